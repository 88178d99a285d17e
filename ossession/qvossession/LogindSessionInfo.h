#pragma once

// One logind session object with all its properties, kept current through
// PropertiesChanged, its class mapped to a state of the model.
//
// Thread safety: the properties are read and written under the object's
// lock; Refresh is serialised by a lock of its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/qvdbus/SignalFunctor.h"
#include "foundation/qvstd/Signal.h"
#include "ossession/qvossession/LogindConnection.h"
#include "ossession/qvossession/SysSessionInfo.h"

namespace qvossession
{

class LogindSessionInfo : public SysSessionInfo, public std::enable_shared_from_this<LogindSessionInfo>
{
public:
    // A live object of the id from the process-wide cache, or a new one
    // read from logind (path looked up when empty); none on failure.
    static std::shared_ptr<LogindSessionInfo> Create(const std::shared_ptr<LogindConnection>& connection,
                                                     const std::string& id, const std::string& path);
    // The cached live object of the id, nothing created.
    static std::shared_ptr<LogindSessionInfo> FindCached(const std::string& id);

    LogindSessionInfo(std::shared_ptr<LogindConnection> connection, std::string id, std::string path);
    ~LogindSessionInfo() override;

    std::string ToString() const override;
    std::string GetSeat() const override;
    std::string GetSessionType() const override { return GetString("Type"); }
    bool IsIdle() const override { return GetBool("IdleHint"); }
    bool IsRemote() const override { return GetBool("Remote"); }
    bool Matches(const SysSession& session) const override;

    qvstd::SignalConnection RegisterChanged(std::function<void()> callback);
    const std::string& GetSessionId() const { return m_sessionId; }
    std::string GetObjectPath() const;

    std::string GetTTY() const { return GetString("TTY"); }
    std::string GetDisplay() const { return GetString("Display"); }
    std::string GetService() const { return GetString("Service"); }
    std::string GetClass() const { return GetString("Class"); }
    std::string GetLogindState() const { return GetString("State"); }
    std::string GetDefaultControlGroup() const { return GetString("DefaultControlGroup"); }
    std::string GetRemoteHost() const { return GetString("RemoteHost"); }
    std::string GetRemoteUser() const { return GetString("RemoteUser"); }
    // 0 (no VT) reads as -1.
    int GetVTNr() const;
    std::uint32_t GetLeader() const { return GetUInt32("Leader"); }
    std::uint32_t GetAudit() const { return GetUInt32("Audit"); }
    std::uint64_t GetTimestamp() const { return GetUInt64("Timestamp"); }
    std::uint64_t GetIdleSinceHint() const { return GetUInt64("IdleSinceHint"); }
    bool GetKillProcesses() const { return GetBool("KillProcesses"); }

    // Re-reads every property; true when one that counts changed.
    bool Refresh();
    // Refresh, and on a change the changed signal.
    bool RefreshAndNotify();
    void OnPropertiesChanged(const qvdbus::VariantList& arguments);

    // Closing and its leader process gone.
    bool IsStale() const;

private:
    bool Initialize();
    void UpdateState();
    std::string GetString(const std::string& name) const;
    bool GetBool(const std::string& name) const;
    std::uint32_t GetUInt32(const std::string& name) const;
    std::uint64_t GetUInt64(const std::string& name) const;

    const std::shared_ptr<LogindConnection> m_connection;
    const std::string m_sessionId;
    std::string m_path;
    // Owned by the bus connection once attached.
    qvdbus::SignalFunctorBase* m_subscription = nullptr;
    qvstd::DirectSignal<void()> m_changed;
    qvdbus::VariantMap m_properties;
    std::mutex m_refreshMutex;
};

// Copies a logind session's data into a session of the model; true when
// something changed. false for kinds it does not serve and when the
// session's leader process is gone.
bool UpdateSessionFromLogindInfo(const std::shared_ptr<SysSession>& session, const LogindSessionInfo& information);

}  // namespace qvossession
