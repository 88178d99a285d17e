#pragma once

// The connect and authenticate half of the IPC client: one TCP connector per
// connection attempt, the link's state (idle, connecting, authenticating,
// ready), the mutual challenge authentication, and the init, retry and abort
// timers with growing time-outs. What an authorised link carries
// (registration, sending, receiving) belongs to its owner, InterProcessBase,
// which it calls through IIpcConnectionOwner.
//
// Threads and locks: connector events and timer handlers run on the I/O
// pool; ConnectToOtherProcess and WaitForConnect block their caller. Two
// locks, neither held while the owner, a connector or a timer is called:
// the link lock (the connector, its generation and the state, read on every
// send) and the attempt lock (port, settings, time-outs and timers). The
// owner's send-queue lock may be held when the link lock is taken, never
// the other way round.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/qvasyncwrapper/IDeadlineTimer.h"
#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvstd/ConditionEvent.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/IIpcSettings.h"
#include "ipc/qvinterprocessbase/IpcAuthSettings.h"
#include "ipc/qvinterprocessbase/IpcShutdownState.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/qvprocessconnector/ProcessConnector.h"
#include "ipc/qvprocessconnector/TcpProcessConnector.h"

namespace qvinterprocessbase
{

class IpcConnectionStateMachine;

// What the state machine needs from the client that owns it. Called without
// any lock of the machine held.
class IIpcConnectionOwner
{
public:
    virtual ~IIpcConnectionOwner() = default;

    // The machine as a part of its owner: holding it holds the owner. Pending
    // connector events and timer waits keep it weakly.
    virtual std::shared_ptr<IpcConnectionStateMachine> ShareConnection() = 0;
    // A new connector is about to be made; what the last link left is void.
    virtual void OnAttemptStarting() = 0;
    // The connector of generation `link` was dropped: nothing it delivered
    // will run. `wasReady`: the link had been made ready (MarkReady), so
    // the attempt that made it has ended and the next one is the owner's
    // to ask for; a link dropped before it was ready is retried by the
    // machine itself or ends its attempt.
    virtual void OnLinkDropped(std::uint64_t link, bool wasReady) = 0;
    // An event of the current connector (of generation `link`) that the
    // machine does not consume: new bytes on an authenticating or ready
    // link, a failed connect, a failed read, a close, a broken ready link.
    virtual void OnLinkEvent(qvprocessconnector::IProcessConnector::EventFuncError event, std::uint64_t link) = 0;
    // The peer has proven itself and the link of generation `link` is
    // authorised; what it sends in reply belongs to that link alone.
    virtual void OnAuthenticated(std::uint64_t link) = 0;
    // The attempt failed or was aborted.
    virtual void OnAttemptFailed() = 0;
    // A registration answer is being handled; the init time-out waits for it.
    virtual bool IsRegistrationBusy() = 0;
    // The retry timer is about to start a new attempt.
    virtual void OnRetrying() = 0;
};

// What the machine is built from; see InterProcessOptions.
struct IpcConnectionSettings
{
    std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory;
    std::shared_ptr<IPeerValidator> peerValidator;
    std::shared_ptr<IpcShutdownState> shutdownState;
    std::chrono::milliseconds retryDelay{250};
    std::chrono::seconds abortTimeout{180};
    qvprocessconnector::ConnectorSettings connectorSettings;
    // Once ready, a broken link ends the session instead of being retried.
    bool endSessionOnBrokenLink = true;
};

class IpcConnectionStateMachine
{
public:
    enum State : std::int32_t
    {
        StateIdle = 0,
        StateConnecting = 1,
        StateAuthenticating = 2,
        StateReady = 3,
    };

    static constexpr std::int32_t kConnectSucceeded = 0;
    static constexpr std::int32_t kConnectPending = 3;
    static constexpr std::int32_t kConnectedEventReady = 1;
    static constexpr std::int32_t kConnectedEventGivenUp = 4;
    static constexpr std::int32_t kInitialInitTimeoutSeconds = 4;
    static constexpr std::int32_t kInitTimeoutStepSeconds = 4;
    static constexpr std::int32_t kMaxInitTimeoutSeconds = 16;

    // A consistent view of the link: a command of an earlier generation is
    // stale. Each new connector starts a generation, and so does every drop
    // of one: an attempt that is aborted, given up or retried, and a link
    // that the peer closed. The generation is what every close, timer and
    // success is judged by: a close belongs to its own link, a timer to the
    // link it was started for, and a success ends only what belongs to an
    // older link.
    struct Link
    {
        std::shared_ptr<qvprocessconnector::ProcessConnector> connector;
        std::uint64_t generation = 0;
        State state = StateIdle;
    };

    // Makes the init, retry and abort timers, in that order.
    IpcConnectionStateMachine(IIpcConnectionOwner& owner, IpcConnectionSettings settings);
    IpcConnectionStateMachine(const IpcConnectionStateMachine&) = delete;
    IpcConnectionStateMachine& operator=(const IpcConnectionStateMachine&) = delete;

    // ---- connecting ---------------------------------------------------------
    // Blocks until the link is ready or the attempt was given up.
    std::int32_t ConnectToOtherProcess(std::optional<std::uint16_t> port, bool connectAlways, bool serviceRunning,
                                       std::shared_ptr<IIpcSettings> settings);
    // Blocks until the connected event is notified; true when the link is
    // ready.
    bool WaitForConnect();
    // Makes and starts the connector of a new attempt; false, and no
    // connector made, once StopAttempts has run.
    bool StartTcpCommunicationInternal();
    // The client shuts down: no attempt starts from now on, whichever
    // thread asks (an attempt of the owner's, the retry timer), so nothing
    // of a link can begin after the stop has closed the last one.
    void StopAttempts() QV_EXCLUDES(m_linkMutex);
    // Starts the authentication of `connector` (of generation `link`) while
    // it is the current link.
    void StartIPCAuthentication(const std::shared_ptr<qvprocessconnector::ProcessConnector>& connector,
                                std::uint64_t link);
    // The peer's "Control_IPCAuth" received over `connector` (of generation
    // `link`) while it is authenticating; nothing is done for a link that
    // is no longer the current one.
    void Received_IPCAuth(const qvbcommand::BCommandPtr& command,
                          const std::shared_ptr<qvprocessconnector::ProcessConnector>& connector, std::uint64_t link);
    // Drops the connector and reports the attempt failed.
    void AbortInitializingIPC();
    // AbortInitializingIPC when `connector` is still the current one.
    void AbortIfCurrent(const std::shared_ptr<qvprocessconnector::ProcessConnector>& connector);
    // Drops the link and tries a new one after `delay`; the init time-out
    // of the dropped link is void.
    void AsyncWaitAndRetryCommunication(std::chrono::milliseconds delay);
    void StartInitTimer();
    void StartAbortTimer();
    // The link of generation `link` is ready, in one step with checking that
    // it is still the current link: false (and nothing changed) when it was
    // dropped meanwhile, whose retry then stands.
    bool MarkReady(std::uint64_t link) QV_EXCLUDES(m_linkMutex);
    // The generation of the link made ready last; 0: none yet.
    std::uint64_t GetReadyLink() const QV_EXCLUDES(m_linkMutex);
    // The generation of the current link when it is ready; none while no
    // link is, or the one made ready last has been dropped.
    std::optional<std::uint64_t> GetCurrentReadyLink() const QV_EXCLUDES(m_linkMutex);

    // ---- state ----------------------------------------------------------------
    Link GetLink() const QV_EXCLUDES(m_linkMutex);
    std::shared_ptr<qvprocessconnector::ProcessConnector> GetNetworkConnector() const QV_EXCLUDES(m_linkMutex);
    State GetState() const QV_EXCLUDES(m_linkMutex);
    void SetState(State state) QV_EXCLUDES(m_linkMutex);
    // Drops the connector (no event follows), starts a new generation and
    // goes idle; logs `logLine` when there was one.
    void CloseLink(const wchar_t* logLine);
    // True when a connector was left to kill.
    bool KillNetworkConnector();

    // Cancels the waits of all timers; with `drop` the timers go for good.
    void CancelTimers(bool drop);
    // The link of generation `link` is ready: cancels the abort timer and
    // the init and retry timers that belong to it or to an older link. A
    // retry for a link dropped after it stays.
    void CancelTimersUpTo(std::uint64_t link);
    bool TimersAlive() const QV_EXCLUDES(m_attemptMutex);

    std::int32_t GetConnectResult() const QV_EXCLUDES(m_attemptMutex);
    void SetConnectResult(std::int32_t result) QV_EXCLUDES(m_attemptMutex);
    std::int32_t GetInitTimeoutSeconds() const QV_EXCLUDES(m_attemptMutex);

    // Auto-reset; notified with kConnectedEventReady when the link is ready,
    // with kConnectedEventGivenUp when an attempt is given up.
    qvstd::ConditionEvent& GetConnectedEvent() { return m_connectedEvent; }

private:
    enum class TimerKind
    {
        Init,
        Retry,
        Abort,
    };

    void EventFunctionInternal(const std::weak_ptr<qvprocessconnector::ProcessConnector>& source,
                               qvprocessconnector::IProcessConnector::EventFuncError event);
    // A link taken out of the machine; every drop passes here.
    struct Dropped
    {
        std::shared_ptr<qvprocessconnector::ProcessConnector> connector;
        // The generation it had.
        std::uint64_t link = 0;
        bool wasReady = false;
    };

    // Takes the connector out and starts a new generation; the state goes
    // idle. Under the link lock.
    Dropped TakeLinkLocked() QV_REQUIRES(m_linkMutex);
    // TakeLinkLocked under the lock, only when the connector is `only`, if
    // given.
    Dropped TakeLink(const qvprocessconnector::ProcessConnector* only = nullptr) QV_EXCLUDES(m_linkMutex);
    // Closes what was taken (no event follows) and tells the owner; false
    // when nothing was.
    bool FinishDrop(const Dropped& dropped, const wchar_t* logLine);
    // False when there was no connector to drop (or not `only`).
    bool CloseAndDropConnector(const wchar_t* logLine, const qvprocessconnector::ProcessConnector* only = nullptr);
    // The link that ended before it was ready was taken out: tried again
    // after the retry delay the first time, then after a delay that doubles
    // up to the longest init time-out, so a peer that keeps closing is not
    // hammered.
    void RetryLostLink(const Dropped& dropped);
    // Starts the retry timer for a new link after `delay`, unless a link
    // newer than generation `after` exists by then.
    void StartRetryTimer(std::chrono::milliseconds delay, std::uint64_t after);
    // `link`: the generation the timer belongs to.
    void StartTimer(TimerKind kind, std::chrono::milliseconds duration, std::uint64_t link) QV_EXCLUDES(m_attemptMutex);
    void HandleTimer(bool fromAbortTimer, std::uint64_t generation, std::uint64_t link,
                     const boost::system::error_code& error);
    void HandleRetryTimer(std::uint64_t generation, std::uint64_t after, const boost::system::error_code& error);
    void GiveUpAttempt();
    bool IsCurrentTimer(TimerKind kind, std::uint64_t generation) const QV_EXCLUDES(m_attemptMutex);

    IIpcConnectionOwner& m_owner;
    const IpcConnectionSettings m_settings;

    // ---- the link: read on every send -------------------------------------
    mutable qvstd::Mutex m_linkMutex;
    std::shared_ptr<qvprocessconnector::ProcessConnector> m_NetworkConnector QV_GUARDED_BY(m_linkMutex);
    // Counts the connectors made and the attempts dropped.
    std::uint64_t m_linkGeneration QV_GUARDED_BY(m_linkMutex) = 0;
    State m_state QV_GUARDED_BY(m_linkMutex) = StateIdle;
    std::uint64_t m_readyLink QV_GUARDED_BY(m_linkMutex) = 0;
    // Set by StopAttempts, in the same critical section in which a new
    // connector would be installed.
    bool m_attemptsStopped QV_GUARDED_BY(m_linkMutex) = false;

    // ---- the attempt --------------------------------------------------------
    mutable qvstd::Mutex m_attemptMutex;
    std::uint16_t m_port QV_GUARDED_BY(m_attemptMutex) = 0;
    // Decides whether a refused connection is a broken link and what the
    // init time-out does; set once the service has answered over TCP.
    bool m_serviceReachable QV_GUARDED_BY(m_attemptMutex) = false;
    std::int32_t m_initTimeoutSeconds QV_GUARDED_BY(m_attemptMutex) = kInitialInitTimeoutSeconds;
    std::chrono::milliseconds m_lostLinkDelay QV_GUARDED_BY(m_attemptMutex){0};
    std::int32_t m_connectResult QV_GUARDED_BY(m_attemptMutex) = kConnectPending;
    std::shared_ptr<IIpcSettings> m_ipcSettings QV_GUARDED_BY(m_attemptMutex);
    IpcAuthSettings m_authSettings QV_GUARDED_BY(m_attemptMutex);
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_initTimer QV_GUARDED_BY(m_attemptMutex);
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_retryTimer QV_GUARDED_BY(m_attemptMutex);
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> m_abortTimer QV_GUARDED_BY(m_attemptMutex);
    // A handler that finds another generation is stale.
    std::uint64_t m_initGeneration QV_GUARDED_BY(m_attemptMutex) = 0;
    std::uint64_t m_retryGeneration QV_GUARDED_BY(m_attemptMutex) = 0;
    std::uint64_t m_abortGeneration QV_GUARDED_BY(m_attemptMutex) = 0;
    // The link generation each timer's wait belongs to: the init timer's
    // link, and the generation the retry timer follows (the one its drop
    // started).
    std::uint64_t m_initLink QV_GUARDED_BY(m_attemptMutex) = 0;
    std::uint64_t m_retryLink QV_GUARDED_BY(m_attemptMutex) = 0;

    // Synchronised by itself.
    qvstd::ConditionEvent m_connectedEvent{true};
};

}  // namespace qvinterprocessbase
