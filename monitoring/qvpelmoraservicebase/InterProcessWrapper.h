#pragma once

// The service's own layer on the IPC client: where and when to connect (the
// main daemon's port from its global configuration, a fresh attempt 5
// seconds after every failure or lost ready link, each judged by the link
// generation it belongs to), the class-1 control commands
// the service answers itself, its own registration parameters, the main
// daemon's version, and five hooks for the monitoring IPC object.
//
// Connection attempts block until the handshake ends, so they never run on
// a worker of the I/O pool (with a single worker that would deadlock), nor
// on the caller of StartConnection (the service frame's thread, which must
// see a stop request at once): every attempt runs on the object's own
// connection thread, and the shutdown ends the one in progress. No attempt
// holds the process-wide IPC shutdown lock while it waits.
//
// Thread safety: public operations may be called from any thread; hooks
// run on the I/O pool (the first OnIpcPrepare on the caller of
// StartConnection).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/qvstd/SignalConnection.h"
#include "foundation/qvversion/BuildVersion.h"
#include "foundation/qvversion/VersionString.h"
#include "ipc/qvinterprocessbase/InterProcessBase.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"
#include "ossession/qvossession/OwnSessionCache.h"
#include "settings/qvsettings/ISettings.h"

namespace qvsettings
{
class SettingsAccessAdapter;
}

namespace qvremotesettings
{
class IIpcRemoteSettingsHandler;
}

namespace qvpelmoraservicebase
{

// Checks who listens on the main daemon's side of the link.
class IProcessSignatureValidator
{
public:
    virtual ~IProcessSignatureValidator() = default;
    virtual bool Validate(const qvprocessconnector::ProcessConnector& connector) = 0;
};

class InterProcessWrapper : public qvinterprocessbase::InterProcessBase
{
public:
    static constexpr std::int32_t kDefaultIpcPort = 5939;

    // `settings`: the service's settings object (null: the built-in port,
    // no settings over the link).
    // `globalConfigurationPath`: the main daemon's global configuration,
    // which names the port to connect to and whose "Version" decides the
    // session id of the registration.
    // `sessions`: what is known of the OS sessions; the registration names
    // the session from it (options.ownSessionId, when given, names the own
    // one instead) and never waits for it. Null: no session.
    InterProcessWrapper(std::uint32_t processType, const qvversion::BuildVersion& version,
                        std::shared_ptr<qvsettings::SettingsAccessAdapter> settings,
                        std::unique_ptr<IProcessSignatureValidator> validator,
                        qvinterprocessbase::InterProcessOptions options = {},
                        std::string globalConfigurationPath = "/opt/quorvantis/config/global.conf",
                        std::shared_ptr<const qvossession::OwnSessionCache> sessions = nullptr);
    ~InterProcessWrapper() override;

    // Runs on the connection thread when the first attempt has ended, with
    // whether the link stands.
    using FirstAttemptDone = std::function<void(bool connected)>;

    void SetRemoteSettingsHandler(std::shared_ptr<qvremotesettings::IIpcRemoteSettingsHandler> handler);
    // Starts connecting and returns at once; the attempts run on the
    // connection thread, a new one 5 seconds after each failure. The first
    // waits up to `firstSessionWait` for the session lookup's first answer,
    // so that the registration names the session when it is known in time
    // (past it, or at a shutdown, it goes on without).
    void StartConnection(std::chrono::milliseconds firstSessionWait = std::chrono::milliseconds::zero(),
                         FirstAttemptDone firstAttemptDone = {});
    qvversion::VersionString GetQVVersion() const;
    const std::shared_ptr<qvsettings::SettingsAccessAdapter>& GetSettings() const { return m_Settings; }
    // "IPC_Port_Service" of the main daemon's global configuration, else of
    // `settings` (5939 by default, and without settings); a value that is
    // no TCP port is refused (logged) for 5939.
    std::int32_t GetIpcPort() const;
    static std::int32_t GetIpcPort(const std::string& globalConfigurationPath,
                                   qvsettings::ISettings* settings = nullptr);

    // One connection attempt; true when the link stands. Blocks until the
    // handshake has ended (or the shutdown ends it).
    bool CheckForIpcConnection();
    void StartIpcRetryConnection();
    // Whether a connection check is due (the link is being waited for).
    bool IsConnectionCheckScheduled();

    // Whether the main daemon's global configuration names the one version
    // ("Version", blanks around it ignored) that takes the first OS session
    // as the service's session.
    static bool WantsFirstSession(const std::string& globalConfigurationPath);

    // The main daemon's version as sent in its registration answer; the
    // numbers read before an unreadable one are kept, the rest are 0.
    static qvversion::VersionString ParseQVVersion(const qvbcommand::BCommand& response, bool& valid);

    // ---- hooks for the service's IPC object --------------------------------
    virtual void RenewCommandRegistrations() {}

protected:
    // The process-wide secure-network relay this link feeds.
    std::weak_ptr<qvsecurenetwork::ISecureNetwork> GetSecureNetwork() const { return m_SecureNetworkRef; }

    virtual void OnIpcPrepare() {}
    virtual void OnIpcReady() {}
    virtual void OnIpcClosed() {}
    virtual void OnIpcShutdown() {}

    void ShutdownInternal(std::uint32_t reason) override;
    void ProcessControlCommand(const qvbcommand::BCommandPtr& command) override;
    bool DeliverAnswerOnly(const qvbcommand::BCommandPtr& command) override;
    void EventConnectFailed() override;
    void EventReadFailed() override;
    void OnCommunicationTerminated() override;
    void OnReadyLinkLost(std::uint64_t link) override;
    // A policy above its limit is answered as refused by the settings
    // handler.
    void OnCommandAboveItsLimit(const qvbcommand::BCommandPtr& command) override;
    std::uint32_t GetClientNumber() override { return 0; }
    void AddInitIpcParameters(qvbcommand::BCommand& command) override;
    void ReceivedInitIpcResponse(const qvbcommand::BCommandPtr& command) override;

private:
    void HandleIpcReady();
    void HandleIpcClosed();
    // Asks the connection thread for an attempt one check interval from now
    // (or sooner, when one is due earlier), on behalf of the link of
    // generation `link`: the link that was lost, or the latest one when an
    // attempt failed. Nothing when a newer link has been confirmed ready
    // already: that loss is over.
    void ScheduleConnectionCheck(std::uint64_t link);
    // The attempt made the link of generation `ready` stand: a check asked
    // for on behalf of an older link is void; one for that link itself (it
    // was lost again already) or a newer one stays.
    void ConfirmConnection(std::uint64_t ready);
    void ConnectionThreadMain();
    // Before the first attempt: waits for the session lookup's first answer
    // until `deadline` or a stop.
    void WaitForFirstSession(std::chrono::steady_clock::time_point deadline);
    void StopConnectionThread();

    const std::shared_ptr<qvsettings::SettingsAccessAdapter> m_Settings;
    const std::string m_GlobalConfigurationPath;
    const std::shared_ptr<const qvossession::OwnSessionCache> m_Sessions;
    std::shared_ptr<qvinterprocessbase::SecureNetwork> m_SecureNetwork;
    // Set once at construction, so the hooks read it without a lock while
    // the shutdown drops m_SecureNetwork.
    const std::weak_ptr<qvsecurenetwork::ISecureNetwork> m_SecureNetworkRef;
    std::unique_ptr<IProcessSignatureValidator> m_SignatureValidator;
    std::shared_ptr<qvremotesettings::IIpcRemoteSettingsHandler> m_RemoteSettingsHandler;

    mutable std::mutex m_VersionMutex;
    qvversion::VersionString m_QVVersion;

    // The connection check: scheduled under m_RetryMutex, run by
    // m_ConnectionThread.
    std::mutex m_RetryMutex;
    std::condition_variable m_RetryChanged;
    const std::chrono::milliseconds m_CheckInterval;
    bool m_CheckScheduled = false;
    std::chrono::steady_clock::time_point m_CheckDue;
    // The newest link generation the scheduled check was asked for.
    std::uint64_t m_CheckForLink = 0;
    // The newest link a successful attempt made stand.
    std::uint64_t m_ConfirmedLink = 0;
    // Set by StartConnection, taken by the first attempt.
    bool m_FirstAttempt = false;
    bool m_FirstSessionWanted = false;
    std::chrono::steady_clock::time_point m_FirstSessionDeadline;
    FirstAttemptDone m_FirstAttemptDone;
    bool m_Stopping = false;
    bool m_ThreadDone = false;
    std::thread m_ConnectionThread;

    qvstd::SignalConnection m_ReadyConnection;
};

}  // namespace qvpelmoraservicebase
