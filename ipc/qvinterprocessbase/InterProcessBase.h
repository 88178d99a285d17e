#pragma once

// The IPC client through which the whole service talks to the main daemon
// (the peer of process type 1). Its connection state machine
// (IpcConnectionStateMachine) makes one TCP connector per connection
// attempt, authenticates the peer and retries with growing time-outs; the
// client runs what follows on an authorised link: process registration,
// the optional administrator proof and "Control_IPC_Connected"; it numbers
// and sends commands with answer callbacks, queues what may not leave yet,
// and takes received commands apart and runs them on its strands.
//
// The class is abstract: the service frame derives its IPC object from it.
// It is always held by std::shared_ptr.
//
// Threads and locks: connector events, timer handlers and registration
// handlers run on the process-wide I/O pool; ConnectToOtherProcess blocks its
// caller. Received commands run on the main strand in arrival order (some
// class-4 types on a second strand). Members are grouped by the lock that
// guards them (QV_GUARDED_BY, checked by the clang thread-safety build).
// Lock order: the InitIpcResponse lock, then the registration lock; the
// send-queue lock, then the state machine's link lock. No lock of the client
// is held while an answer callback, a command handler or a signal slot runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "foundation/qvasyncwrapper/IDeadlineTimer.h"
#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IStrand.h"
#include "foundation/qvstd/ConditionEvent.h"
#include "foundation/qvstd/Signal.h"
#include "foundation/qvstd/ThreadAnnotations.h"
#include "foundation/qvversion/BuildVersion.h"
#include "ipc/qvclientbase/TimedBCommandCallbackContainer.h"
#include "ipc/qvinterprocessbase/AccessDeniedHandler.h"
#include "ipc/qvinterprocessbase/CommandDispatcher.h"
#include "ipc/qvinterprocessbase/CommandSizeLimits.h"
#include "ipc/qvinterprocessbase/ControlCenterIPC.h"
#include "ipc/qvinterprocessbase/IAdminVerificationClient.h"
#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "ipc/qvinterprocessbase/IIpcConfigurationHub.h"
#include "ipc/qvinterprocessbase/IIpcSettings.h"
#include "ipc/qvinterprocessbase/IIpcSettingsReader.h"
#include "ipc/qvinterprocessbase/IpcAuthSettings.h"
#include "ipc/qvinterprocessbase/IpcConnectionStateMachine.h"
#include "ipc/qvinterprocessbase/IpcShutdownState.h"
#include "ipc/qvinterprocessbase/PeerValidator.h"
#include "ipc/qvprocessconnector/ProcessConnector.h"
#include "ipc/qvprocessconnector/TcpProcessConnector.h"

namespace qvinterprocessbase
{

class IpcRouterClock;

// What the client is built from besides its identity; the defaults are
// what the service ships with. Tests replace the timers, the peer check
// and the shared shutdown state.
struct InterProcessOptions
{
    // Timers of the client and of its answer callbacks; null: the
    // process-wide I/O service.
    std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory;
    // Who may listen on the main daemon's port; null: the proc file
    // system check for root.
    std::shared_ptr<IPeerValidator> peerValidator;
    // The administrator proof; null: the token read over the system bus
    // (AdminVerificationClient).
    std::shared_ptr<PrivilegeHandling::IAdminVerificationClient> adminVerifier;
    // The OS session of this process; null: none (0xFFFFFFFF). Asked while
    // the registration is built, on the strand that judges received
    // commands: it answers at once from what is known.
    std::function<std::uint32_t()> ownSessionId;
    // Null: the process-wide state.
    std::shared_ptr<IpcShutdownState> shutdownState;
    std::chrono::milliseconds retryDelay{250};
    std::chrono::seconds abortTimeout{180};
    std::chrono::milliseconds disconnectWait{500};
    // The service frame's wait before its next connection attempt, after a
    // failed one or a lost ready link.
    std::chrono::milliseconds connectionCheckInterval{5000};
    // Commands waiting for a ready link; the oldest ones are dropped
    // (their callbacks get "canceled") beyond this.
    std::size_t maxQueuedCommands = 100000;
    // And beyond this many bytes: the whole queue goes to the link at once
    // when it becomes ready, and must fit well within the link's own bound.
    std::size_t maxQueuedBytes = 16 * 1024 * 1024;
    // Received commands waiting until the link is ready and the owner takes
    // them, by number and by what they hold in memory (a command's
    // footprint, see BCommand::GetMemoryFootprint). At either bound the link
    // is read no further until they are taken or the link is dropped: what
    // the peer sends meanwhile waits in its own buffers. A main daemon sends
    // a few settings and policies of some KiB before the link is ready, so
    // 16 MiB is far beyond a real need and, like the send queue's bound,
    // small beside what the process may hold; one command is always taken,
    // so a command of the frame limit still passes.
    std::size_t maxHeldCommands = 100000;
    std::size_t maxHeldBytes = 16 * 1024 * 1024;
    // Received commands handed to the handlers' strands and not run yet, by
    // number and by memory. Beyond either the link is read no further until
    // half of them are worked off: a peer that sends faster than the
    // handlers run waits, we do not grow. The bytes bound matters for large
    // commands only (1,000 reports of a few KiB fit well within it).
    std::size_t maxCommandsInFlight = 1000;
    std::size_t maxBytesInFlight = 16 * 1024 * 1024;
    // Limits of their own of the kinds of command the owner receives (see
    // CommandSizeLimits); empty: the frame limit alone.
    CommandSizeLimits receivedLimits;
    qvprocessconnector::ConnectorSettings connectorSettings;
};

class InterProcessBase : public IInterProcessBase,
                         public std::enable_shared_from_this<InterProcessBase>,
                         private IIpcConnectionOwner
{
public:
    using State = IpcConnectionStateMachine::State;
    static constexpr State StateIdle = IpcConnectionStateMachine::StateIdle;
    static constexpr State StateConnecting = IpcConnectionStateMachine::StateConnecting;
    static constexpr State StateAuthenticating = IpcConnectionStateMachine::StateAuthenticating;
    static constexpr State StateReady = IpcConnectionStateMachine::StateReady;

    // Results of ConnectToOtherProcess.
    static constexpr std::int32_t kConnectSucceeded = IpcConnectionStateMachine::kConnectSucceeded;
    static constexpr std::int32_t kConnectPending = IpcConnectionStateMachine::kConnectPending;

    // Values of the connected event.
    static constexpr std::int32_t kConnectedEventReady = IpcConnectionStateMachine::kConnectedEventReady;
    static constexpr std::int32_t kConnectedEventGivenUp = IpcConnectionStateMachine::kConnectedEventGivenUp;

    static constexpr std::uint32_t kPeerProcessType = ProcessTypes::Service;

    using Options = InterProcessOptions;

    InterProcessBase(unsigned int processType, const qvversion::BuildVersion& buildVersion, bool verifyAdminAtConnect);
    InterProcessBase(unsigned int processType, const qvversion::BuildVersion& buildVersion, bool verifyAdminAtConnect,
                     Options options);
    ~InterProcessBase() override;
    InterProcessBase(const InterProcessBase&) = delete;
    InterProcessBase& operator=(const InterProcessBase&) = delete;

    // ---- IInterProcessBase ---------------------------------------------
    void ShutDown(std::uint32_t reason, bool final) override;
    std::uint32_t SendCommandNoCallback(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                        std::int32_t routingValue) override;
    std::uint32_t SendCommand(qvbcommand::BCommand& command, std::uint32_t destinationMask, AnswerCallback callback,
                              std::uint32_t timeoutSeconds, bool onlyIfConnected,
                              AdminVerification adminVerification) override;
    void RegisterHandlerForCommand(std::uint8_t commandClass, const std::set<std::uint8_t>& commandTypes,
                                   const IpcPrioritizedHandler& handler) override;
    void SetDefaultHandler(std::uint8_t commandClass, const IpcPrioritizedHandler& handler) override;
    qvstd::SignalConnection ConnectToIpcConnected(ConnectedFunction function) override;
    qvstd::SignalConnection ConnectToProcessInitialized(ProcessInitializedFunction function) override;
    std::int32_t GetStopReason() override { return m_stopReason.load(); }
    std::shared_ptr<IpcRouterClock> SubscribeToRouterClock() override;
    bool IsAdminVerified() override;
    bool IsServiceRunningAsRoot() override;
    bool IsProcessConnected(std::uint32_t processMask) override;
    ProcessInfo GetProcessInfo(std::uint32_t processType) override;
    void SetReadyToProcessCommands(bool ready) override;
    // For the stop, before its final saves: from now on no received command
    // reaches a handler (each is dropped, with a line), so nothing the main
    // daemon asks for is done, or answered as done, once the saves have
    // begun. Returns when a handler that runs has ended; false when one is
    // still running after `bound` (or the caller is one of them).
    bool StopTakingCommands(std::chrono::milliseconds bound);
    std::int32_t ConnectToOtherProcess(std::optional<std::uint16_t> port, bool connectAlways, bool serviceRunning,
                                       std::shared_ptr<IIpcSettings> settings) override;
    bool IsCommandQueued(std::uint32_t commandNumber) override;
    bool WithdrawQueuedCommand(std::uint32_t commandNumber) override;

    // ---- for derived classes and other components ------------------------
    std::shared_ptr<qvprocessconnector::ProcessConnector> GetNetworkConnector() const;
    // The client holds the connection.
    void ConnectToIpcDisconnected(std::function<void()> function);
    // Null while no hub factory is installed.
    std::shared_ptr<IIpcConfigurationHub> GetConfigurationHub();
    bool DispatchToCommandClassHandlers(const qvbcommand::BCommandPtr& command);
    // Connected to the main daemon and "Is_Logged_In" set.
    bool IsLoggedIn(IIpcSettingsReader& settings);
    // With true: the connected-process mask without the service; with false:
    // every other process, ~(service | own type) & 0xffcfff.
    std::uint32_t GetProcessMask(bool connectedOnly) const;
    // Whether a peer may announce itself as `type`: one process, that is a
    // single bit of the registration's destination mask (the service or
    // another process), never this process's own type. Nothing else is
    // recorded, so the peer table holds at most one entry per such bit.
    bool IsPeerProcessType(std::uint32_t type) const;
    // Runs `function` once administrator rights are proven, or with the
    // failure as a callback result.
    void DoAdminVerification(std::function<void(qvclientbase::BCommandCallback::CallbackResult)> function);

    // Blocks until the connected event is notified; true when the link is
    // ready.
    bool WaitForConnect();
    bool KillNetworkConnector();

    State GetState() const { return m_connection.GetState(); }
    std::uint32_t GetOwnProcessType() const { return m_ownProcessType; }
    std::uint32_t GetConnectedProcessMask() const;
    std::uint32_t GetRunningProcessesMask() const;
    std::int32_t GetInitTimeoutSeconds() const { return m_connection.GetInitTimeoutSeconds(); }
    std::int32_t GetConnectResult() const { return m_connection.GetConnectResult(); }
    std::size_t GetQueuedCommandCount() const;
    std::size_t GetHeldCommandCount() const;
    // What the held commands hold in memory (see InterProcessOptions).
    std::size_t GetHeldCommandBytes() const;
    // Received commands handed to the strands and not run yet, in memory.
    std::size_t GetBytesInFlight() const;
    // The link is not being read because held or in-flight commands are at
    // their bound.
    bool IsReceivingPaused() const;

    // ---- the routines of a link -----------------------------------------
    // What a link's ready, connected and close signals run belongs to that
    // link, whatever subsystem it is in: each send it makes through this
    // client (on the signal's thread, or later under RunForReadyLink)
    // leaves on that link or is dropped, never queued for the next link;
    // the ready and connected signals run only while their link is the
    // current ready one.
    // The generation of the link that is ready now; none while none is.
    std::optional<std::uint64_t> CurrentReadyLink() const;
    // The link whose routine this thread runs for this client; none outside
    // one.
    std::optional<std::uint64_t> RoutineLink() const { return SendsBoundToLink(); }
    // Runs `routine` as a routine of link `link` (what it hands on to run
    // later, on a strand), only while that link is the current ready one;
    // false, and nothing run, otherwise.
    bool RunForReadyLink(std::uint64_t link, const std::function<void()>& routine);

protected:
    // A derived client creates the dispatchers of the classes it serves.
    std::shared_ptr<IpcCommandDispatcher> CreateDispatcher(std::uint8_t commandClass);

    // Entry for every command delivered to this process and every received
    // command of an authorised link; what a link carries before that goes to
    // that link's authentication gate instead.
    void ProcessCommand(const qvbcommand::BCommandPtr& command);
    void ReceiveCommands();
    void ProcessQueuedCommands();
    // Sends "Control_InitIPC" on the link of generation `link` only; it is
    // built from what is known now and never waits for a session lookup.
    void SendInitIpc(std::uint64_t link);
    void AbortInitializingIPC() { m_connection.AbortInitializingIPC(); }

    // After the stop began: an answer to a request of ours still reaches its
    // caller (the main daemon took a report; the final save keeps that), it
    // is never run as a command. False when it answers nothing waiting. A
    // client with answers of its own kind (a relay's acknowledgements) adds
    // them.
    virtual bool DeliverAnswerOnly(const qvbcommand::BCommandPtr& command);

    // ---- IInterProcessBase hooks with a base implementation -------------
    void ShutdownInternal(std::uint32_t reason) override;
    void StopCommunication(std::uint32_t reason) override;
    void ProcessControlCommand(const qvbcommand::BCommandPtr& command) override;
    void OnConnectionClosed() override;
    void AddInitIpcParameters(qvbcommand::BCommand& command) override;
    void ReceivedInitIpc(const qvbcommand::BCommandPtr& command) override;
    void ReceivedInitIpcResponse(const qvbcommand::BCommandPtr& command) override;
    void ReceivedDisconnectIpc(const qvbcommand::BCommandPtr& command) override;
    void ReceivedTerminateProcess(const qvbcommand::BCommandPtr& command) override;
    void CheckAllProcessesInitialized() override;
    void FinalizeConnection() override;

    // Derived clients notify it with kConnectedEventGivenUp when they give an
    // attempt up.
    qvstd::ConditionEvent& GetConnectedEvent() { return m_connection.GetConnectedEvent(); }

    // ---- link generations -----------------------------------------------
    // Every link has a generation (see IpcConnectionStateMachine::Link);
    // they only grow. The generation of the link made ready last (0: none):
    // after a successful ConnectToOtherProcess, the link it made ready.
    std::uint64_t GetReadyLink() const { return m_connection.GetReadyLink(); }
    // The generation of the current link, or the one its drop started.
    std::uint64_t GetLinkGeneration() const { return m_connection.GetLink().generation; }
    // A link that was ready (of generation `link`) was dropped, for whatever
    // reason; called once per such link, after the drop and without a lock
    // of the client held. A derived client asks for its next attempt here:
    // the attempt that made the link ready has ended or ends without
    // waiting for it.
    virtual void OnReadyLinkLost(std::uint64_t /*link*/) {}
    // A command of an authorised link above the limit of its kind
    // (InterProcessOptions::receivedLimits), in its turn among the received
    // commands, on the link's strand; it reaches no handler. A derived
    // client may answer it as refused, so the peer can tell.
    virtual void OnCommandAboveItsLimit(const qvbcommand::BCommandPtr& /*command*/) {}
    const Options& GetOptions() const { return m_options; }

private:
    // Of the link `link` only: an answer handled while its link was replaced
    // must neither declare the next link complete nor mark it ready.
    void CheckLinkComplete(std::uint64_t link);
    void FinalizeLink(std::uint64_t link);
    struct PeerEntry
    {
        std::int32_t pid = 0;
        bool runsAsRoot = false;
        bool flag13 = false;
    };

    enum AdminState : std::int32_t
    {
        AdminNotProven = 0,
        AdminProofRunning = 1,
        AdminProven = 2,
    };

    struct QueuedCommand
    {
        qvbcommand::BCommand command;
        std::uint32_t number = 0;
        std::size_t bytes = 0;
        // An answer waits for the link its command came over, and for no
        // other.
        std::optional<std::uint64_t> link;
    };

    // The link a command belongs to. A link's own routine sends on it when
    // it can carry the command now, or not at all; an answer (whatever the
    // handler of a command received on `link` sends) may wait in the queue,
    // but leaves on that link only: with no command number of the request
    // in it, the next link would take it for the answer to its own.
    struct LinkBinding
    {
        std::uint64_t link = 0;
        bool mayWait = false;
    };

    // A received command and the link it came over, as that link was when
    // the command was taken from it.
    struct ReceivedCommand
    {
        qvbcommand::BCommandPtr command;
        std::weak_ptr<qvprocessconnector::ProcessConnector> connector;
        std::uint64_t link = 0;
        bool authorised = false;
        // What it holds in memory, counted against the bounds.
        std::size_t bytes = 0;
        // Above the limit of its kind: refused in its turn, never handled.
        bool aboveLimit = false;
    };

    // ---- IIpcConnectionOwner -------------------------------------------------
    std::shared_ptr<IpcConnectionStateMachine> ShareConnection() override;
    void OnAttemptStarting() override;
    void OnLinkDropped(std::uint64_t link, bool wasReady) override;
    void OnLinkEvent(qvprocessconnector::IProcessConnector::EventFuncError event, std::uint64_t link) override;
    void OnAuthenticated(std::uint64_t link) override;
    void OnAttemptFailed() override;
    bool IsRegistrationBusy() override;
    void OnRetrying() override;

    std::uint32_t ConnectedMask() const QV_EXCLUDES(m_registrationMutex);
    // False, and nothing recorded, for a type no peer can be.
    bool RecordPeer(std::uint32_t type, std::int32_t pid, bool runsAsRoot, bool flag13)
        QV_EXCLUDES(m_registrationMutex);
    // Whether the link of generation `link` has been finalised.
    bool IsLinkFinalized(std::uint64_t link) const QV_EXCLUDES(m_registrationMutex);
    AdminState GetAdminState() const QV_EXCLUDES(m_adminMutex);
    void SetAdminState(AdminState state) QV_EXCLUDES(m_adminMutex);

    // Takes commands from the current link; with `only`, only while that is
    // still the current one.
    void ReceiveCommandsOf(const qvprocessconnector::ProcessConnector* only);
    void PostToStrand(const ReceivedCommand& received) QV_REQUIRES(m_receiveMutex);
    // A posted command of `bytes` has run (or was dropped); the link is read
    // again once enough of them have.
    void CommandLeftStrand(std::size_t bytes);
    // A command above its kind's own limit (InterProcessOptions::
    // receivedLimits), logged; it is dropped before any handler sees it.
    bool AboveItsKindsLimit(const qvbcommand::BCommand& command) const;
    bool HeldAtBound() const QV_REQUIRES(m_receiveMutex);
    bool InFlightAtBound() const QV_REQUIRES(m_receiveMutex);
    // The receive pass stopped at a bound goes on, on the current link's
    // strand.
    void ResumeReceiving();
    // The authentication gate for a command its link received before it was
    // authorised: only "Control_IPCAuth" is taken, anything else aborts.
    void JudgeBeforeAuthorisation(const ReceivedCommand& received);
    void ProcessCommandGuarded(const qvbcommand::BCommandPtr& command);
    // The number of our own request that `command` answers, if it answers one.
    static std::optional<std::uint32_t> AnsweredNumber(const qvbcommand::BCommand& command);
    // Sends on the link of generation `link` only, and drops the command
    // when that link is gone or may not carry it yet: what announces or
    // ends one link must not wait in the queue for the next link.
    void SendOnLink(qvbcommand::BCommand& command, std::uint32_t destinationMask, std::uint64_t link);
    std::uint32_t SendCommandInternal(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                      AnswerCallback callback, std::uint32_t timeoutSeconds, bool onlyIfConnected,
                                      AdminVerification adminVerification, std::optional<LinkBinding> link);
    // The generation of the link whose received command this thread is
    // running for this client; none outside such a command.
    std::optional<std::uint64_t> ReceivedOnLink() const;
    // While it lives, what this thread sends through this client without a
    // link of its own belongs to the link of generation `link`: it leaves
    // on that link or not at all. What a link's ready and close signals
    // make (registrations, subscriptions, their releases) is that link's
    // alone; queued, it would reach the next link on top of what that
    // link's own signals make.
    class LinkSendScope
    {
    public:
        LinkSendScope(const InterProcessBase* client, std::uint64_t link);
        ~LinkSendScope();
        LinkSendScope(const LinkSendScope&) = delete;
        LinkSendScope& operator=(const LinkSendScope&) = delete;

    private:
        const InterProcessBase* const m_savedClient;
        const std::uint64_t m_savedLink;
    };
    // The link this thread's sends belong to (see LinkSendScope).
    std::optional<std::uint64_t> SendsBoundToLink() const;
    void Receive_RouterTime(const qvbcommand::BCommandPtr& command);
    // `link`: the generation of the link the proof was started for.
    void OnAdminVerifiedAtConnect(std::uint32_t processType, PrivilegeHandling::AdminVerificationResult result,
                                  std::uint64_t link);
    void OnAdminVerificationResult(std::uint32_t processType, PrivilegeHandling::AdminVerificationResult result);
    static bool MayProcessEarly(const qvbcommand::BCommand& command, bool verifyAdminAtConnect);
    bool AllowedDuringHandshake(const qvbcommand::BCommand& command) const;
    void SendDirectOrQueue(const qvbcommand::BCommand& command, std::uint32_t number, std::optional<LinkBinding> link);
    void CancelCallbacks(const std::vector<std::uint32_t>& numbers);
    void RecordStopReason(std::int32_t reason);

    // ---- identity: fixed at construction ------------------------------------
    const std::uint32_t m_ownProcessType;
    const qvversion::BuildVersion m_buildVersion;
    const bool m_verifyAdminAtConnect;
    const Options m_options;
    const std::shared_ptr<IpcShutdownState> m_shutdownState;
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> m_timerFactory;
    const std::shared_ptr<PrivilegeHandling::IAdminVerificationClient> m_adminVerifier;

    // ---- connection, authentication and the link's state: locks of its own --
    IpcConnectionStateMachine m_connection;
    // The first recorded stop reason; only ever set once.
    std::atomic<std::int32_t> m_stopReason{0};
    // Cleared once, by StopTakingCommands.
    std::atomic<bool> m_takingCommands{true};

    // ---- registration ----------------------------------------------------------
    // Held while a "Control_InitIPC_Response" or an administrator-proof result
    // is handled; the init timer only tries it. Guards no member.
    std::mutex m_initIpcResponseMutex;
    // Taken after the InitIpcResponse lock.
    mutable qvstd::Mutex m_registrationMutex;
    std::map<std::uint32_t, PeerEntry> m_peers QV_GUARDED_BY(m_registrationMutex);
    std::uint32_t m_connectedMask QV_GUARDED_BY(m_registrationMutex) = 0;
    // The processes that must register before the link is ready.
    std::uint32_t m_runningMask QV_GUARDED_BY(m_registrationMutex) = 0;
    // The generation of the link that was last finalised (0: none). A link
    // is finalised once: a registration answer that arrives again must not
    // announce it again nor replace what its ready signal set up.
    std::uint64_t m_finalizedLink QV_GUARDED_BY(m_registrationMutex) = 0;

    // ---- administrator proof -------------------------------------------------
    // Never held while a waiting function runs.
    mutable qvstd::Mutex m_adminMutex;
    AdminState m_adminState QV_GUARDED_BY(m_adminMutex) = AdminNotProven;
    std::vector<std::function<void(qvclientbase::BCommandCallback::CallbackResult)>> m_pendingProof
        QV_GUARDED_BY(m_adminMutex);

    // ---- sending ---------------------------------------------------------------
    // Taken before the state machine's link lock.
    mutable qvstd::Mutex m_sendQueueMutex;
    std::deque<QueuedCommand> m_sendQueue QV_GUARDED_BY(m_sendQueueMutex);
    std::size_t m_sendQueueBytes QV_GUARDED_BY(m_sendQueueMutex) = 0;
    std::unordered_map<std::uint32_t, std::uint32_t> m_queuedNumbers QV_GUARDED_BY(m_sendQueueMutex);
    // Synchronised by itself.
    qvclientbase::TimedBCommandCallbackContainer m_callbacks;

    // ---- receiving -------------------------------------------------------------
    // Never held while a command handler runs.
    mutable qvstd::Mutex m_receiveMutex;
    // Received commands are processed at once.
    bool m_ready QV_GUARDED_BY(m_receiveMutex) = false;
    // What the owner asked for last; a drain that was asked for earlier
    // does nothing once the owner has said "not ready".
    bool m_readyWanted QV_GUARDED_BY(m_receiveMutex) = false;
    std::deque<ReceivedCommand> m_held QV_GUARDED_BY(m_receiveMutex);
    std::size_t m_heldBytes QV_GUARDED_BY(m_receiveMutex) = 0;
    // The generation of the link whose next command waits until the one it
    // received before authorisation has been judged; 0: none.
    std::uint64_t m_judgingLink QV_GUARDED_BY(m_receiveMutex) = 0;
    std::size_t m_commandsInFlight QV_GUARDED_BY(m_receiveMutex) = 0;
    std::size_t m_bytesInFlight QV_GUARDED_BY(m_receiveMutex) = 0;
    // The receive pass stopped at the held or the in-flight bound.
    bool m_receivePaused QV_GUARDED_BY(m_receiveMutex) = false;
    const std::shared_ptr<qvasyncwrapper::IStrand> m_mainStrand;
    const std::unique_ptr<qvasyncwrapper::IStrand> m_secondStrand;
    qvstd::Mutex m_dispatcherMutex;
    std::map<std::uint8_t, std::shared_ptr<IpcCommandDispatcher>> m_dispatchers QV_GUARDED_BY(m_dispatcherMutex);

    // ---- members of other parts, synchronised by themselves ------------------
    const DeviceManagement::ControlCenterIPC m_controlCenter;
    const std::shared_ptr<PrivilegeHandling::AccessDeniedHandler> m_accessDeniedHandler;

    // ---- subscriptions ---------------------------------------------------------
    qvstd::Mutex m_subscriptionMutex;
    std::weak_ptr<IpcRouterClock> m_routerClock QV_GUARDED_BY(m_subscriptionMutex);
    qvstd::SignalConnection m_clockResubscription QV_GUARDED_BY(m_subscriptionMutex);
    // The slots that refer to this object; disconnected with it.
    std::vector<qvstd::SignalConnection> m_heldConnections QV_GUARDED_BY(m_subscriptionMutex);
    // Its factory may call back into the client, so it has a lock of its own.
    qvstd::Mutex m_hubMutex;
    std::shared_ptr<IIpcConfigurationHub> m_configurationHub QV_GUARDED_BY(m_hubMutex);
    qvstd::SignalConnection m_hubConnection QV_GUARDED_BY(m_hubMutex);

    // ---- signals and events, synchronised by themselves -----------------------
    qvstd::DirectSignal<void()> m_readySignal;
    qvstd::DirectSignal<void(const std::shared_ptr<qvprocessconnector::ProcessConnector>&)> m_connectedSignal;
    qvstd::DirectSignal<void()> m_disconnectedSignal;
    qvstd::DirectSignal<void(unsigned int)> m_processInitializedSignal;
    qvstd::ConditionEvent m_disconnectedEvent{false};
};

}  // namespace qvinterprocessbase
