/*
 * Runs this process's end of the IPC link to the main daemon: registration, an optional
 * administrator proof, the flush of queued commands, and the stop. The connection state machine
 * reports its events to this object; an authenticated link sends Control_InitIPC, the answers fill
 * the process masks, and complete masks lead through CheckLinkComplete to FinalizeLink, which
 * makes the link ready and announces it. Links are told apart by generation number, so answers,
 * proofs and queued commands tied to a replaced link are dropped. Registration, admin state, send
 * queue, received commands, subscriptions and hub are guarded by separate mutexes.
 */
#include "ipc/qvinterprocessbase/InterProcessBase.h"

#include <unistd.h>

#include <algorithm>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvstd/HeapCost.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "ipc/qvinterprocessbase/AdminVerificationClient.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
#include "ipc/qvinterprocessbase/IpcIoService.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "ipc/qvinterprocessbase/IpcRouterClock.h"

namespace qvinterprocessbase
{

namespace
{

using Connector = qvprocessconnector::IProcessConnector;

constexpr std::uint8_t kControlClass = ipc_control::kCommandClass;
constexpr std::uint8_t kInitIpcType = ipc_control::ToByte(ipc_control::ControlType::kInitIpc);
constexpr std::uint8_t kInitIpcResponseType = ipc_control::ToByte(ipc_control::ControlType::kInitIpcResponse);
constexpr std::uint8_t kIpcConnectedType = ipc_control::ToByte(ipc_control::ControlType::kIpcConnected);
constexpr std::uint8_t kDisconnectIpcType = ipc_control::ToByte(ipc_control::ControlType::kDisconnectIpc);

// Keeps m_timerFactory non-null: without a factory in the options, the timers run on the shared
// I/O context. The constructor relies on this when it calls Clone() on the result.
std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> TimerFactoryOrDefault(
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory>& factory)
{
    if (factory)
    {
        return factory;
    }
    return std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(qvasyncwrapper::GetIOContext());
}

std::wstring Decimal(std::int32_t value)
{
    return std::to_wstring(value);
}

// Gathers what the state machine needs into one value. The constructor calls this from its
// initialiser list with m_options, not with the options parameter, which has been moved from by
// then.
IpcConnectionSettings ConnectionSettings(const InterProcessOptions& options,
                                         std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory,
                                         std::shared_ptr<IpcShutdownState> shutdownState, unsigned int processType)
{
    IpcConnectionSettings settings;
    settings.timerFactory = std::move(timerFactory);
    // A validator is filled in here when the options bring none, so the state machine is never
    // handed a null one.
    settings.peerValidator = options.peerValidator ? options.peerValidator : std::make_shared<ProcNetPeerValidator>();
    settings.shutdownState = std::move(shutdownState);
    settings.retryDelay = options.retryDelay;
    settings.abortTimeout = options.abortTimeout;
    settings.connectorSettings = options.connectorSettings;
    // Process type 2 is the single exception: each other type asks for its session to end when the
    // link breaks.
    settings.endSessionOnBrokenLink = processType != 2;
    return settings;
}

}  // namespace

InterProcessBase::InterProcessBase(unsigned int processType, const qvversion::BuildVersion& buildVersion,
                                   bool verifyAdminAtConnect)
    : InterProcessBase(processType, buildVersion, verifyAdminAtConnect, Options())
{
}

// C++ initialises members in the order the class declares them, not in the order of this list.
// m_options must therefore be declared before m_shutdownState, m_timerFactory and m_adminVerifier,
// and those it feeds before m_connection and m_callbacks. m_connection receives *this while later
// members do not exist yet, so nothing may call back into this object until the constructor is
// done.
InterProcessBase::InterProcessBase(unsigned int processType, const qvversion::BuildVersion& buildVersion,
                                   bool verifyAdminAtConnect, Options options)
    : m_ownProcessType(processType),
      m_buildVersion(buildVersion),
      m_verifyAdminAtConnect(verifyAdminAtConnect),
      m_options(std::move(options)),
      m_shutdownState(m_options.shutdownState ? m_options.shutdownState : IpcShutdownState::ProcessWide()),
      m_timerFactory(TimerFactoryOrDefault(m_options.timerFactory)),
      m_adminVerifier(m_options.adminVerifier ? m_options.adminVerifier
                                              : std::make_shared<PrivilegeHandling::AdminVerificationClient>()),
      m_connection(*this, ConnectionSettings(m_options, m_timerFactory, m_shutdownState, processType)),
      m_callbacks(m_timerFactory->Clone()),
      m_mainStrand(std::make_shared<qvasyncwrapper::AsioStrand>(IoService())),
      m_secondStrand(std::make_unique<qvasyncwrapper::AsioStrand>(IoService())),
      m_accessDeniedHandler(std::make_shared<PrivilegeHandling::AccessDeniedHandler>(&m_callbacks))
{
    // Turns the disconnected signal into an event a thread can wait on; StopCommunication waits
    // for it after it has sent its disconnect command. The slot holds a bare this, which is why
    // the connection is kept for the destructor to cut.
    qvstd::SignalConnection connection = m_disconnectedSignal.Connect([this] { m_disconnectedEvent.Notify(1, true); });
    const qvstd::MutexLock lock(m_subscriptionMutex);
    m_heldConnections.push_back(std::move(connection));
}

// A connector or a timer found here means that the owner skipped the stop; both cases are logged,
// and destruction goes on. The slots are disconnected last, before the members they refer to are
// destroyed.
InterProcessBase::~InterProcessBase()
{
    if (KillNetworkConnector())
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"IPC deleted without calling ShutdownIPC");
    }
    if (m_connection.TimersAlive())
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"IPC deleted but thread or timer still alive");
    }
    // The slot refers to this object.
    const qvstd::MutexLock lock(m_subscriptionMutex);
    for (qvstd::SignalConnection& connection : m_heldConnections)
    {
        connection.Disconnect();
    }
}

// ---- the state machine's owner -------------------------------------------------

std::shared_ptr<qvprocessconnector::ProcessConnector> InterProcessBase::GetNetworkConnector() const
{
    return m_connection.GetNetworkConnector();
}

bool InterProcessBase::KillNetworkConnector()
{
    return m_connection.KillNetworkConnector();
}

std::int32_t InterProcessBase::ConnectToOtherProcess(std::optional<std::uint16_t> port, bool connectAlways,
                                                     bool serviceRunning, std::shared_ptr<IIpcSettings> settings)
{
    return m_connection.ConnectToOtherProcess(port, connectAlways, serviceRunning, std::move(settings));
}

bool InterProcessBase::WaitForConnect()
{
    return m_connection.WaitForConnect();
}

// The client must already be owned by a shared_ptr: shared_from_this() throws std::bad_weak_ptr
// otherwise, so this cannot be called from the constructor.
std::shared_ptr<IpcConnectionStateMachine> InterProcessBase::ShareConnection()
{
    // Aliasing: whoever holds the state machine holds the whole client.
    return std::shared_ptr<IpcConnectionStateMachine>(shared_from_this(), &m_connection);
}

// Brings the per-link state back to its start before a new attempt: held commands, both masks, the
// admin proof and the disconnected event. Each group is reset under its own lock, one after the
// other, so no two of these mutexes are held together.
void InterProcessBase::OnAttemptStarting()
{
    std::size_t dropped = 0;
    {
        const qvstd::MutexLock lock(m_receiveMutex);
        dropped = m_held.size();
        // Swapping with an empty deque also gives up the old storage, which clear() may keep. The
        // count is taken before it so that the log line can be written outside the lock.
        std::deque<ReceivedCommand>().swap(m_held);
        m_heldBytes = 0;
        // The new link is read from its first bytes on; each receive pass
        // looks at the bounds itself.
        m_receivePaused = false;
    }
    if (dropped != 0)
    {
        QV_LOG(qvapplog::LogLevel::Verbose, L"InterProcessBase: dropping %1% received command(s) of the last link",
               dropped);
    }
    {
        const qvstd::MutexLock lock(m_registrationMutex);
        m_connectedMask = 0;
        // A mask of the last link must not declare this one complete.
        m_runningMask = 0;
    }
    // A proof counts for the link it was made on. Left at AdminProven, the state would vouch for a
    // link that has proven nothing.
    SetAdminState(AdminNotProven);
    // Without the reset, a stop on the new link would find the event still set by the last one and
    // would not wait for its own disconnect.
    m_disconnectedEvent.Reset();
}

// Removes the received commands of the given link and of older ones from the front of m_held. The
// search stops at the first later generation, so it relies on m_held being in link order: with
// held links 3, 3, 4 and link 3 dropped, `later` points at the 4, two commands go and one stays.
void InterProcessBase::OnLinkDropped(std::uint64_t link, bool wasReady)
{
    std::size_t dropped = 0;
    std::size_t bytes = 0;
    {
        const qvstd::MutexLock lock(m_receiveMutex);
        // Generations only grow: what the dropped link and any before it
        // delivered goes; a later link's commands stay.
        const auto later = std::find_if(m_held.begin(), m_held.end(),
                                        [link](const ReceivedCommand& held) { return held.link > link; });
        dropped = static_cast<std::size_t>(later - m_held.begin());
        for (auto it = m_held.begin(); it != later; ++it)
        {
            bytes += it->bytes;
        }
        // When nothing newer is held, the deque's storage is given up along with its elements;
        // otherwise just the front part is erased and the newer commands keep their order.
        if (later == m_held.end())
        {
            std::deque<ReceivedCommand>().swap(m_held);
        }
        else
        {
            m_held.erase(m_held.begin(), later);
        }
        // The counter is unsigned, so the subtraction is capped at its current value: taking 500
        // from 300 gives 0 instead of wrapping round to a huge number.
        m_heldBytes -= std::min(bytes, m_heldBytes);
    }
    if (dropped != 0)
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"InterProcessBase: dropping %1% received command(s) holding %2% bytes of a link that is gone", dropped,
               bytes);
    }
    // Done after the receive lock is released, so that threads delivering commands do not wait for
    // it, and skipped for drops below the threshold.
    if (bytes >= qvstd::kReleaseFreedHeapBytes)
    {
        qvstd::ReleaseFreedHeap();
    }
    if (wasReady)
    {
        OnReadyLinkLost(link);
    }
}

// Entry point for what happens on the wire. Failures and closes first run their hook or close the
// link, and then emit the disconnected signal, whose slots include the one that sets
// m_disconnectedEvent. A thread waiting in StopCommunication therefore wakes after that work is
// done.
void InterProcessBase::OnLinkEvent(Connector::EventFuncError event, std::uint64_t link)
{
    // What the hooks and the close signal send is the ending link's: gone
    // with it, never queued for the next.
    const LinkSendScope sendsOf(this, link);
    switch (event)
    {
        case Connector::EventFuncError_NoError:
        {
            // Commands are read while the link authenticates as well as when it is ready, because
            // the authentication itself needs the peer's answers. In other states the event is
            // ignored. The state is read once so that both comparisons see the same value.
            const State state = GetState();
            if (state == StateAuthenticating || state == StateReady)
            {
                ReceiveCommands();
            }
            break;
        }
        case Connector::EventFuncError_ConnectFailed:
            EventConnectFailed();
            break;
        case Connector::EventFuncError_ReadFailed:
            QV_LOG(qvapplog::LogLevel::Error,
                   L"InterProcessBase::EventFunctionInternal(): IPC-Connection EventReadFailed");
            EventReadFailed();
            m_disconnectedSignal.Emit();
            break;
        case Connector::EventFuncError_Closed:
            // What the peer sent just before it closed may still be unread. It is received first,
            // because OnConnectionClosed takes the link away; a link that never became ready is
            // closed without this last read.
            if (GetState() == StateReady)
            {
                ReceiveCommands();
            }
            QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::EventFunctionInternal(): IPC-Connection Closed");
            OnConnectionClosed();
            m_disconnectedSignal.Emit();
            break;
        case Connector::EventFuncError_Retry:
            // The state machine retries a link that is not ready yet.
            QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::EventFunctionInternal(): DoRetry: EventReadFailed");
            EventReadFailed();
            m_disconnectedSignal.Emit();
            break;
        default:
            break;
    }
}

void InterProcessBase::OnAuthenticated(std::uint64_t link)
{
    SendInitIpc(link);
}

void InterProcessBase::OnAttemptFailed()
{
    EventConnectFailed();
}

// Probes the mutex that ReceivedInitIpcResponse and OnAdminVerifiedAtConnect hold while they work.
// A failed try-lock means busy; a successful one is released on return, so the answer is a
// snapshot. A thread that already holds the mutex must not call this, since std::mutex does not
// allow a try-lock by its owner.
bool InterProcessBase::IsRegistrationBusy()
{
    std::unique_lock<std::mutex> responseLock(m_initIpcResponseMutex, std::try_to_lock);
    return !responseLock.owns_lock();
}

// The masks tell in the log how far the failed attempt came, so they must be read before
// OnAttemptStarting zeroes them. Both are copied in one critical section to form a matching pair,
// and the logging happens outside it. A zero running mask means that no answer has yet said which
// processes run.
void InterProcessBase::OnRetrying()
{
    std::uint32_t running = 0;
    std::uint32_t connected = 0;
    {
        const qvstd::MutexLock lock(m_registrationMutex);
        running = m_runningMask;
        connected = m_connectedMask;
    }
    if (running != 0)
    {
        if (running == connected)
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"InterProcessBase::HandleRetryTimer(): Retrying TCP communication (timeout)");
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"InterProcessBase::HandleRetryTimer(): Retrying TCP communication (some processes failed to "
                   L"respond: %1% / %2%)",
                   connected, running);
        }
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::HandleRetryTimer(): Retrying TCP communication (failed to connect to "
               L"service)");
    }
    OnBeforeRetry();
}

// ---- registration --------------------------------------------------------------

std::uint32_t InterProcessBase::ConnectedMask() const
{
    const qvstd::MutexLock lock(m_registrationMutex);
    return m_connectedMask;
}

std::uint32_t InterProcessBase::GetConnectedProcessMask() const
{
    return ConnectedMask();
}

std::uint32_t InterProcessBase::GetRunningProcessesMask() const
{
    const qvstd::MutexLock lock(m_registrationMutex);
    return m_runningMask;
}

// Accepts exactly one process bit, and it must belong to a possible peer. The expression type &
// (type - 1) clears the lowest set bit: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails. Zero would
// pass that test too, hence the separate check.
bool InterProcessBase::IsPeerProcessType(std::uint32_t type) const
{
    const std::uint32_t peers = kPeerProcessType | GetProcessMask(false);
    return type != 0 && (type & (type - 1)) == 0 && (type & peers) == type;
}

// The type is checked before anything is stored, so a refused peer leaves neither a mask bit nor
// an entry. The check also bounds m_peers, because m_peers[type] creates an entry on first use. A
// peer that registers again overwrites its earlier entry. The mask and the entry change under one
// lock, so readers do not see one without the other.
bool InterProcessBase::RecordPeer(std::uint32_t type, std::int32_t pid, bool runsAsRoot, bool flag13)
{
    if (!IsPeerProcessType(type))
    {
        return false;
    }
    const qvstd::MutexLock lock(m_registrationMutex);
    m_connectedMask |= type;
    PeerEntry& entry = m_peers[type];
    entry.pid = pid;
    entry.runsAsRoot = runsAsRoot;
    entry.flag13 = flag13;
    return true;
}

// Generation 0 stands for no link and never counts as finalised, even while m_finalizedLink is
// itself 0.
bool InterProcessBase::IsLinkFinalized(std::uint64_t link) const
{
    const qvstd::MutexLock lock(m_registrationMutex);
    return link != 0 && m_finalizedLink == link;
}

InterProcessBase::AdminState InterProcessBase::GetAdminState() const
{
    const qvstd::MutexLock lock(m_adminMutex);
    return m_adminState;
}

void InterProcessBase::SetAdminState(AdminState state)
{
    const qvstd::MutexLock lock(m_adminMutex);
    m_adminState = state;
}

// Addressed to the daemon and to every other possible peer type in one command; each that receives
// it is expected to answer with its own Control_InitIPC_Response.
void InterProcessBase::SendInitIpc(std::uint64_t link)
{
    qvbcommand::BCommand command(kInitIpcType, kControlClass, nullptr);
    AddInitIpcParameters(command);
    // Built for this link: when it is gone meanwhile, the next link sends
    // its own registration, and one is all a main daemon may see.
    SendOnLink(command, kPeerProcessType | GetProcessMask(false), link);
}

void InterProcessBase::AddInitIpcParameters(qvbcommand::BCommand& command)
{
    command.SetParamInt32(ipc_control::init_ipc::kPid, static_cast<std::int32_t>(getpid()));
    command.SetParamUInt32(ipc_control::init_ipc::kProcessType, m_ownProcessType);
    command.SetParamBool(ipc_control::init_ipc::kRunsAsRoot, qvsystem::IsRootUser());
    command.SetParamBool(ipc_control::init_ipc::kUnknown13, false);
    command.SetParamString(ipc_control::init_ipc::kVersionMajor, Decimal(m_buildVersion.GetMajor()));
    command.SetParamString(ipc_control::init_ipc::kVersionMinor, Decimal(m_buildVersion.GetMinor()));
    command.SetParamString(ipc_control::init_ipc::kVersionBuild, Decimal(m_buildVersion.GetBuild()));
    // Asked on the strand that judges received commands: the function must
    // answer from what is known (see InterProcessOptions).
    std::uint32_t session = 0xFFFFFFFFu;
    // With no function, or when it throws a std::exception, the session goes out as 0xFFFFFFFF.
    // The exception is stopped here because the registration must still be sent: without it the
    // link would never complete.
    if (m_options.ownSessionId)
    {
        try
        {
            session = m_options.ownSessionId();
        }
        catch (const std::exception& e)
        {
            QV_LOG_EXCEPTION(L"InterProcessBase::AddInitIpcParameters", e);
        }
    }
    command.SetParamUInt32(ipc_control::init_ipc::kOsSessionId, session);
}

// Handles a peer that introduces itself. The peer is recorded first, then answered with this
// process's own identity, and the initialised signal comes last, so its slots already find the
// peer in the connected mask and in GetProcessInfo.
void InterProcessBase::ReceivedInitIpc(const qvbcommand::BCommandPtr& command)
{
    const std::uint32_t type = command->GetParamUInt32(ipc_control::init_ipc::kProcessType).second;
    const std::int32_t pid = command->GetParamInt32(ipc_control::init_ipc::kPid).second;
    if (!RecordPeer(type, pid, command->GetParamBool(ipc_control::init_ipc::kRunsAsRoot).second,
                    command->GetParamBool(ipc_control::init_ipc::kUnknown13).second))
    {
        // No process has that type, or it is our own: the answer would go
        // to nobody, or back to this process as if the service had sent it.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::ReceivedInitIpc(): refused Control_InitIPC of process type %1%", type);
        return;
    }
    // A peer may send any number of these: the log keeps a few and counts
    // the rest.
    QV_LOG(qvapplog::LogLevel::Info, L"Received Control_InitIPC processtype=%1%", type);
    // The connector stands for the link to the daemon, so it is told the daemon's identity alone.
    // Other peers register over the same link and are kept in m_peers.
    if (type == kPeerProcessType)
    {
        if (const auto connector = GetNetworkConnector())
        {
            connector->SetPeerProcessId(pid);
            connector->SetPeerProcessType(static_cast<std::int32_t>(type));
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"InterProcessBase::ReceivedInitIpc(): networkConnector is no longer valid!");
        }
    }
    if (type == ProcessTypes::TypeWithHook)
    {
        OnProcessType4Initialized();
    }
    qvbcommand::BCommand response(kInitIpcResponseType, kControlClass, nullptr);
    response.SetParamUInt32(ipc_control::init_ipc_response::kProcessType, m_ownProcessType);
    response.SetParamInt32(ipc_control::init_ipc_response::kPid, static_cast<std::int32_t>(getpid()));
    response.SetParamBool(ipc_control::init_ipc_response::kRunsAsRoot, qvsystem::IsRootUser());
    response.SetParamString(ipc_control::init_ipc_response::kVersionMajor, Decimal(m_buildVersion.GetMajor()));
    response.SetParamString(ipc_control::init_ipc_response::kVersionMinor, Decimal(m_buildVersion.GetMinor()));
    response.SetParamString(ipc_control::init_ipc_response::kVersionBuild, Decimal(m_buildVersion.GetBuild()));
    AddInitIpcResponseParameters(response);
    SendCommand(response, type, {}, 0, false, AdminVerification_None);
    m_processInitializedSignal.Emit(type);
}

// Takes one peer's answer: checks its link, records the peer, stores the running mask, and then
// either starts the administrator proof or checks whether the link is complete. The mutex is held
// throughout, so answers are handled one at a time and IsRegistrationBusy can see them; only the
// proof branch lets go of it early.
void InterProcessBase::ReceivedInitIpcResponse(const qvbcommand::BCommandPtr& command)
{
    std::unique_lock<std::mutex> lock(m_initIpcResponseMutex);
    const IpcConnectionStateMachine::Link link = m_connection.GetLink();
    const auto receivedOn = ReceivedOnLink();
    // An answer handled during link 5 but received on link 4 is dropped here. A command without a
    // receiving link passes, since there is nothing to compare. The connector and generation come
    // from one GetLink() call and so belong together.
    if (link.connector && receivedOn && *receivedOn != link.generation)
    {
        // The answer of a link that is gone; the current link registers on
        // its own.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::ReceivedInitIpcResponse(): the answer's link is gone, dropped");
        return;
    }
    const auto& connector = link.connector;
    if (!connector)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::ReceivedInitIpcResponse(): networkConnector is no longer available! "
               L"state: %1%",
               static_cast<std::int32_t>(GetState()));
        return;
    }
    const std::uint32_t type = command->GetParamUInt32(ipc_control::init_ipc_response::kProcessType).second;
    const std::int32_t pid = command->GetParamInt32(ipc_control::init_ipc_response::kPid).second;
    if (!RecordPeer(type, pid, command->GetParamBool(ipc_control::init_ipc_response::kRunsAsRoot).second,
                    command->GetParamBool(ipc_control::init_ipc_response::kUnknown13).second))
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::ReceivedInitIpcResponse(): refused Control_InitIPC_Response of process "
               L"type %1%",
               type);
        return;
    }
    QV_LOG(qvapplog::LogLevel::Info, L"Received Control_InitIPC_Response processtype=%1%", type);
    if (IsLinkFinalized(link.generation))
    {
        // The peer is known now, but a ready link is neither proven nor
        // finalised again: that would announce it once more and replace
        // the registrations its ready signal made.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::ReceivedInitIpcResponse(): the link is ready already; the answer of "
               L"process type %1% does not finalise it again",
               type);
        return;
    }
    // The first element is the size, and 0 leaves the mask alone. An answer without this field
    // therefore cannot wipe out the mask that an earlier answer brought; an answer that has it
    // replaces the mask as a whole.
    const auto [runningSize, running] = command->GetParamUInt32(ipc_control::init_ipc_response::kRunningProcesses);
    if (runningSize != 0)
    {
        {
            const qvstd::MutexLock registrationLock(m_registrationMutex);
            m_runningMask = running;
        }
        QV_LOG(qvapplog::LogLevel::Info, L"Received Control_InitIPC_Response runningProcesses=%1%", running);
    }
    if (type == kPeerProcessType)
    {
        connector->SetPeerProcessId(pid);
        connector->SetPeerProcessType(static_cast<std::int32_t>(type));
        OnServiceResponseRecorded();
        SetServiceInitFlag(command->GetParamBool(ipc_control::init_ipc_response::kServiceInitialized).second);
    }
    if (type == ProcessTypes::TypeWithHook)
    {
        OnProcessType4Initialized();
    }
    if (m_verifyAdminAtConnect && type == kPeerProcessType)
    {
        // Set before the mutex is released: another peer's answer may now be handled and fill the
        // masks, and CheckLinkComplete must then see the running proof and hold back. The mutex
        // has to go before the verifier starts, because the result handler locks it again; a
        // result delivered at once on this thread would otherwise deadlock.
        SetAdminState(AdminProofRunning);
        lock.unlock();
        const std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
        // The generation travels with the callback so that the result is matched to the link it
        // was made on. The weak pointer keeps a pending proof from extending the client's life
        // through this callback. No completeness check follows here; a successful proof makes it.
        const std::uint64_t proven = link.generation;
        m_adminVerifier->PerformVerification(
            shared_from_this(), kPeerProcessType,
            [weakSelf, proven](std::uint32_t processType, PrivilegeHandling::AdminVerificationResult result) {
                if (const auto self = weakSelf.lock())
                {
                    self->OnAdminVerifiedAtConnect(processType, result, proven);
                }
            });
        return;
    }
    CheckLinkComplete(link.generation);
}

// Ends the proof that ReceivedInitIpcResponse started. A result of Verified or
// VerificationNotNeeded lets the registration complete, at once if the masks are already full; the
// others record a connect result and abort the connection.
void InterProcessBase::OnAdminVerifiedAtConnect(std::uint32_t processType,
                                                PrivilegeHandling::AdminVerificationResult result, std::uint64_t link)
{
    const std::lock_guard<std::mutex> lock(m_initIpcResponseMutex);
    if (m_connection.GetLink().generation != link)
    {
        // The proof of a link that is gone: the current link proves itself,
        // and must neither be ended nor taken as proven by this one.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::ReceivedInitIpcResponse: the proof's link is gone, its result (%1%) dropped",
               static_cast<std::uint32_t>(result));
        return;
    }
    if (result == PrivilegeHandling::Verified || result == PrivilegeHandling::VerificationNotNeeded)
    {
        SetAdminState(AdminProven);
        CheckLinkComplete(link);
        return;
    }
    QV_LOG(qvapplog::LogLevel::Error,
           L"InterProcessBase::ReceivedInitIpcResponse: Failed to prove administrator rights to process: %1%, "
           L"result: %2%. Abort Connection.",
           processType, static_cast<std::uint32_t>(result));
    SetAdminState(AdminNotProven);
    // The reasons for a failed proof fold into three connect results: 2 when the exchange itself
    // broke down, 5 when the rights were denied or not proven, and 1 for the rest.
    // SecretReadFailed, for example, gives 5.
    std::int32_t connectResult = 1;
    switch (result)
    {
        case PrivilegeHandling::SecretTransferFailed:
        case PrivilegeHandling::ProtocolViolation:
        case PrivilegeHandling::CommunicationError:
            connectResult = 2;
            break;
        case PrivilegeHandling::SecretTransferDenied:
        case PrivilegeHandling::SecretReadFailed:
        case PrivilegeHandling::VerificationFailed:
            connectResult = 5;
            break;
        default:
            break;
    }
    // Stored before the abort, so that the reason is already in place when the attempt ends.
    m_connection.SetConnectResult(connectResult);
    AbortInitializingIPC();
}

// The caller must hold m_initIpcResponseMutex, as for CheckLinkComplete.
void InterProcessBase::CheckAllProcessesInitialized()
{
    CheckLinkComplete(m_connection.GetLink().generation);
}

// Finalises the link once every process the peer named has registered. This process never records
// itself, so its own bit is added first: with own type 8 and a running mask of 11, connected 3
// gives 3 | 8 = 11 and completes, while connected 1 gives 9 and waits. Incomplete cases return
// silently, since the next answer or the proof's result checks again.
void InterProcessBase::CheckLinkComplete(std::uint64_t link)
{
    if (m_connection.GetLink().generation != link)
    {
        // Its answer was handled as the link was replaced: what it recorded
        // may stand in the next link's masks, which registers on its own.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase: the registration's link is gone; the next link registers on its own");
        return;
    }
    std::uint32_t running = 0;
    std::uint32_t connected = 0;
    {
        const qvstd::MutexLock lock(m_registrationMutex);
        if (link == 0 || m_finalizedLink == link)
        {
            return;
        }
        running = m_runningMask;
        connected = m_connectedMask;
    }
    if (running == 0 || running != (connected | m_ownProcessType))
    {
        return;
    }
    if (m_verifyAdminAtConnect && GetAdminState() == AdminProofRunning)
    {
        return;
    }
    {
        // Callers hold the InitIpcResponse lock, so no second caller can be
        // between the test above and this.
        const qvstd::MutexLock lock(m_registrationMutex);
        // Marks the link before FinalizeLink runs, because that method refuses a link without the
        // mark. The mark also makes this a one-time step per link: a later check returns early
        // instead of emitting the ready signal again.
        m_finalizedLink = link;
    }
    QV_LOG(qvapplog::LogLevel::Info, L"IPCConnection: all processes %1% completely initialized", running);
    FinalizeLink(link);
}

// Does not mark the link itself: a current link that CheckLinkComplete has not marked is refused
// with a warning.
void InterProcessBase::FinalizeConnection()
{
    FinalizeLink(m_connection.GetLink().generation);
}

// Makes a completely registered link ready. The order matters: mark ready and flush the send
// queue, cancel the attempt's timers, cancel the callbacks of unsent commands, emit the ready
// signal, wake waiting threads, release held received commands, and announce the link. The link
// may drop at any point in between, so it is judged again before each set of routines.
void InterProcessBase::FinalizeLink(std::uint64_t generation)
{
    const IpcConnectionStateMachine::Link link = m_connection.GetLink();
    const auto& connector = link.connector;
    if (!connector)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::FinalizeConnection(): networkConnector is no longer available! state: %1%",
               static_cast<std::int32_t>(GetState()));
        return;
    }
    if (link.generation != generation || !IsLinkFinalized(link.generation))
    {
        // The link that registered completely is gone; this one has not.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::FinalizeConnection(): the link changed before it was finalised");
        return;
    }
    // Collects the numbers of commands that did not go out. Their callbacks are cancelled after
    // the block, so whatever runs then does not meet a held send-queue mutex.
    std::vector<std::uint32_t> refused;
    {
        // The state changes in the same critical section as the flush, so a
        // command sent meanwhile either joins the queue before the flush or
        // leaves after it.
        const qvstd::MutexLock lock(m_sendQueueMutex);
        if (!m_connection.MarkReady(link.generation))
        {
            // Dropped since it registered: the drop has started what
            // follows, which nothing of this link may cancel.
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"InterProcessBase::FinalizeConnection(): the link ended before it was finalised");
            return;
        }
        if (!m_sendQueue.empty())
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"InterProcess: Sending %1% queued command(s).", m_sendQueue.size());
        }
        std::size_t ofEarlierLinks = 0;
        for (const QueuedCommand& queued : m_sendQueue)
        {
            // A queued command without a link goes out on whichever link becomes ready. One bound
            // to a link goes out on that link alone: an answer queued for link 4 is dropped when
            // link 5 flushes.
            if (queued.link && *queued.link != link.generation)
            {
                // The answer of a link that is gone.
                ++ofEarlierLinks;
                refused.push_back(queued.number);
                continue;
            }
            // One command that cannot be framed must not hold the rest back.
            try
            {
                if (!connector->SendCommand(queued.command))
                {
                    QV_LOG(qvapplog::LogLevel::Error, L"InterProcess: the link refused a queued command (%1%)",
                           queued.number);
                    refused.push_back(queued.number);
                }
            }
            catch (const std::exception& e)
            {
                QV_LOG_EXCEPTION(L"InterProcess: sending a queued command", e);
                refused.push_back(queued.number);
            }
        }
        // The queue, its byte count and its number set describe the same commands and are emptied
        // together under the lock. Refused commands go too; they are not kept for the next link.
        m_sendQueue.clear();
        m_sendQueueBytes = 0;
        m_queuedNumbers.clear();
        if (ofEarlierLinks != 0)
        {
            QV_LOG(qvapplog::LogLevel::Info, L"InterProcess: dropped %1% queued answer(s) of a link that is gone",
                   ofEarlierLinks);
        }
    }
    // Its own timers and older ones; a retry that its drop has started
    // meanwhile stays.
    m_connection.CancelTimersUpTo(link.generation);
    CancelCallbacks(refused);
    // A link dropped as it became ready runs none of its routines: the
    // drop has asked for the next link, which runs its own.
    const bool stands = RunForReadyLink(link.generation, [this] { m_readySignal.Emit(); });
    // Comes after the ready signal, so a woken thread finds its slots already run if the link
    // still stood. It is notified even when `stands` is false, so waking up does not prove that
    // the link is still there.
    GetConnectedEvent().Notify(kConnectedEventReady, true);
    bool processHeld = false;
    {
        const qvstd::MutexLock lock(m_receiveMutex);
        processHeld = m_ready;
    }
    // Posted to the strand instead of called here: the InitIpcResponse mutex may still be held by
    // the caller, and a held command can be another registration answer, which locks it. The
    // shared pointer keeps the client alive until the posted work has run.
    if (processHeld)
    {
        const auto self = shared_from_this();
        connector->GetStrand()->Post([self] { self->ProcessQueuedCommands(); });
    }
    if (!stands)
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"InterProcessBase::FinalizeConnection(): the link ended as it became ready; its routines do not run");
        return;
    }
    // Checks the link a second time, because the ready signal's slots may have taken long enough
    // for it to drop. The daemon is told before the connected signal is emitted, so the
    // announcement is sent ahead of whatever the slots send.
    RunForReadyLink(link.generation, [this, &link] {
        OnBeforeIpcConnected();
        qvbcommand::BCommand connected(kIpcConnectedType, kControlClass, nullptr);
        // Announces this link: when it is already gone, the next link
        // announces itself.
        SendOnLink(connected, kPeerProcessType, link.generation);
        m_connectedSignal.Emit(link.connector);
    });
}

std::optional<std::uint64_t> InterProcessBase::CurrentReadyLink() const
{
    return m_connection.GetCurrentReadyLink();
}

// Runs the routine only if the given link is the current ready one, and returns whether it ran.
// With no ready link the optional is empty and compares unequal to every generation, so the answer
// is false. The scope binds the routine's sends to this link.
bool InterProcessBase::RunForReadyLink(std::uint64_t link, const std::function<void()>& routine)
{
    const LinkSendScope sendsOf(this, link);
    // Judged once; should the link go while the routine runs, what it sends
    // after that goes with the link.
    if (CurrentReadyLink() != link)
    {
        return false;
    }
    routine();
    return true;
}

void InterProcessBase::OnConnectionClosed()
{
    m_connection.CloseLink(nullptr);
}

// ---- stop --------------------------------------------------------------------

void InterProcessBase::ShutDown(std::uint32_t reason, bool final)
{
    QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::ShutDown: Shutdown IPC");
    // A stop that finds another in progress returns at once instead of waiting. This also keeps a
    // stop that is triggered from another thread during the first from queuing up behind it.
    const std::unique_lock<std::mutex> shutdownMutex(m_shutdownState->shutdownMutex, std::try_to_lock);
    if (!shutdownMutex.owns_lock())
    {
        return;
    }
    // The exclusive lock is granted once every shared holder has let go, and keeps new ones out
    // while the stop runs.
    const std::unique_lock<std::shared_mutex> shutdownLock(m_shutdownState->shutdownLock);
    if (!m_shutdownState->shutDownForGood.load())
    {
        // First, before the stop waits for an attempt in progress: an
        // attempt that starts from now on (the service frame's, a retry)
        // would make a link after the stop has closed the last one, and
        // hold the client on the I/O pool past the stop. Only the last
        // stop: after any other the link is made again.
        if (final)
        {
            m_connection.StopAttempts();
        }
        ShutdownInternal(reason);
    }
    // Set after the work and still under both locks, so a later stop finds it and skips
    // ShutdownInternal. The state is process-wide unless the options supply one, so the flag holds
    // for every client that shares it.
    if (final)
    {
        m_shutdownState->shutDownForGood.store(true);
    }
}

// Communication stops before the control center's callbacks are cleared, and OnAfterShutdown runs
// when both are done.
void InterProcessBase::ShutdownInternal(std::uint32_t reason)
{
    StopCommunication(reason);
    m_controlCenter.ClearCallbacks();
    OnAfterShutdown();
}

// The first reason wins: the exchange succeeds only while the stored value is 0. If the daemon's
// terminate command has recorded TerminatedByNetwork, a ShutDown that follows does not replace it.
void InterProcessBase::RecordStopReason(std::int32_t reason)
{
    std::int32_t none = 0;
    m_stopReason.compare_exchange_strong(none, reason);
}

// Cancels callbacks and timers first, so that no retry starts during the stop. A ready link is
// ended by telling the daemon and waiting for the disconnect; a link that is not ready has no
// registered peer to tell and is closed directly.
void InterProcessBase::StopCommunication(std::uint32_t reason)
{
    m_callbacks.CancelAll();
    m_connection.CancelTimers(true);
    RecordStopReason(static_cast<std::int32_t>(reason));

    const auto link = m_connection.GetLink();
    const auto& connector = link.connector;
    if (connector && link.state == StateReady)
    {
        qvbcommand::BCommand disconnect(kDisconnectIpcType, kControlClass, nullptr);
        disconnect.SetParamInt32(ipc_control::disconnect_ipc::kReason, m_stopReason.load());
        const std::wstring name = DisconnectReasonName(reason);
        if (!name.empty())
        {
            disconnect.SetParamString(ipc_control::disconnect_ipc::kReasonName, name);
        }
        disconnect.SetParamUInt32(ipc_control::disconnect_ipc::kProcessType, m_ownProcessType);
        // Ends this link only; sent on a later link it would end that one.
        SendOnLink(disconnect, kPeerProcessType, link.generation);
        // The link's events run on this strand, so waiting on it would block the very event that
        // ends the wait. On other threads the wait is limited by disconnectWait.
        if (!connector->GetStrand()->RunningInThisThread())
        {
            m_disconnectedEvent.WaitFor(
                std::chrono::duration_cast<std::chrono::microseconds>(m_options.disconnectWait));
        }
        return;
    }
    if (connector)
    {
        m_connection.CloseLink(L"InterProcessBase::StopCommunication(): resetting m_NetworkConnector");
    }
}

// A peer has left, but the link itself may go on for the others: this clears the peer's connected
// bit and cancels the callbacks waiting for it, and does not close the link.
void InterProcessBase::ReceivedDisconnectIpc(const qvbcommand::BCommandPtr& command)
{
    const std::uint32_t type = command->GetParamUInt32(ipc_control::disconnect_ipc::kProcessType).second;
    const std::wstring name = command->GetParamString(ipc_control::disconnect_ipc::kReasonName).second;
    const std::int32_t reason = command->GetParamInt32(ipc_control::disconnect_ipc::kReason).second;
    // The main daemon may send any number of these.
    QV_LOG(qvapplog::LogLevel::Info, L"Received Control_DisconnectIPC processtype=%1%, reason=%2% %3%", type, reason,
           name);
    {
        const qvstd::MutexLock lock(m_registrationMutex);
        m_connectedMask &= ~type;
        const auto entry = m_peers.find(type);
        if (entry != m_peers.end())
        {
            // The entry stays in the map, and pid 0 marks the peer as gone. IsServiceRunningAsRoot
            // tests for that, since runsAsRoot keeps its last value.
            entry->second.pid = 0;
        }
    }
    // Last, so the cancelled callbacks already see the peer gone.
    m_callbacks.CancelCallbacksForProcesses(qvclientbase::TimedBCommandCallbackContainer::KeySpace::IpcClient, type);
}

// The reason is recorded before the hook runs, so a stop started from the hook reports this one
// and not its own.
void InterProcessBase::ReceivedTerminateProcess(const qvbcommand::BCommandPtr&)
{
    QV_LOG(qvapplog::LogLevel::Info, L"Received Control_TerminateProcess");
    RecordStopReason(TerminatedByNetwork);
    OnCommunicationTerminated();
}

// ---- queries ------------------------------------------------------------------

bool InterProcessBase::IsAdminVerified()
{
    return m_verifyAdminAtConnect || GetAdminState() == AdminProven;
}

bool InterProcessBase::IsServiceRunningAsRoot()
{
    const qvstd::MutexLock lock(m_registrationMutex);
    const auto entry = m_peers.find(kPeerProcessType);
    return entry != m_peers.end() && entry->second.pid != 0 && entry->second.runsAsRoot;
}

// One matching bit is enough: for mask 6 the answer is true when either type 2 or type 4 is
// connected.
bool InterProcessBase::IsProcessConnected(std::uint32_t processMask)
{
    return (ConnectedMask() & processMask) != 0;
}

// A type that never registered gives a value-initialised result. One that has disconnected gives
// pid 0 with the flags it last reported, so a caller should look at the pid first.
IInterProcessBase::ProcessInfo InterProcessBase::GetProcessInfo(std::uint32_t processType)
{
    const qvstd::MutexLock lock(m_registrationMutex);
    const auto entry = m_peers.find(processType);
    if (entry == m_peers.end())
    {
        return {};
    }
    return {entry->second.pid, entry->second.runsAsRoot, entry->second.flag13};
}

// Other processes' types, without the daemon: those connected now, or all that could exist.
// IsPeerProcessType and SendInitIpc add the daemon's bit themselves.
std::uint32_t InterProcessBase::GetProcessMask(bool connectedOnly) const
{
    if (connectedOnly)
    {
        return ConnectedMask() & ~kPeerProcessType;
    }
    // The constant keeps bits 0 to 11 and 14 to 23. Types 0x1000 and 0x2000 and anything from
    // 0x1000000 up are therefore never in the result, nor is this process's own type.
    return ~(kPeerProcessType | m_ownProcessType) & 0xffcfffu;
}

// The stored setting counts only while the daemon is connected; without it the answer is false,
// whatever the setting says.
bool InterProcessBase::IsLoggedIn(IIpcSettingsReader& settings)
{
    return IsProcessConnected(kPeerProcessType) && settings.GetBool(IpcSettingKeys::kIsLoggedIn);
}

qvstd::SignalConnection InterProcessBase::ConnectToIpcConnected(ConnectedFunction function)
{
    return m_connectedSignal.Connect(std::move(function));
}

qvstd::SignalConnection InterProcessBase::ConnectToProcessInitialized(ProcessInitializedFunction function)
{
    return m_processInitializedSignal.Connect(std::move(function));
}

// Unlike the other two subscriptions, this one returns no connection: the client holds it and cuts
// it in its destructor. The function stays subscribed for the client's whole life, so what it
// captures must live as long or be held weakly.
void InterProcessBase::ConnectToIpcDisconnected(std::function<void()> function)
{
    qvstd::SignalConnection connection = m_disconnectedSignal.Connect(std::move(function));
    const qvstd::MutexLock lock(m_subscriptionMutex);
    m_heldConnections.push_back(std::move(connection));
}

// Callers share one clock for as long as one of them holds it; after the last lets go, the next
// call makes a new one. The lock covers both the look-up and the creation, so two threads cannot
// each make a clock. The clock's functions hold the client weakly, so a clock that outlives it
// sends nothing and reports not ready.
std::shared_ptr<IpcRouterClock> InterProcessBase::SubscribeToRouterClock()
{
    const qvstd::MutexLock lock(m_subscriptionMutex);
    if (auto clock = m_routerClock.lock())
    {
        return clock;
    }
    const std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
    auto clock = IpcRouterClock::Create(
        [weakSelf](qvbcommand::BCommand command) {
            if (const auto self = weakSelf.lock())
            {
                self->SendCommand(command, kPeerProcessType, {}, 0, false, AdminVerification_None);
            }
        },
        [weakSelf] {
            const auto self = weakSelf.lock();
            return self && self->GetState() == StateReady;
        },
        std::make_shared<qvtimeutils::DurationClock>(), IpcRouterClock::kDefaultResendInterval,
        std::make_shared<qvtimeutils::WallClock>(), nullptr, m_timerFactory);
    clock->SubscribeToRouterTime();
    const std::weak_ptr<IpcRouterClock> weakClock = clock;
    // The subscription has to be renewed on each link that becomes ready. The slot holds the clock
    // weakly, so the signal does not keep it alive once its users are gone.
    m_clockResubscription = m_readySignal.Connect([weakClock] {
        if (const auto live = weakClock.lock())
        {
            live->SubscribeToRouterTime();
        }
    });
    m_routerClock = clock;
    return clock;
}

// The hub is made on first use and then kept as long as the client. The factory runs with
// m_hubMutex held, so it must not call back into this method. It receives a shared pointer to the
// client; since the client owns the hub, a hub that stores that pointer strongly would keep both
// alive.
std::shared_ptr<IIpcConfigurationHub> InterProcessBase::GetConfigurationHub()
{
    const qvstd::MutexLock lock(m_hubMutex);
    if (!m_configurationHub)
    {
        const ConfigurationHubFactory factory = GetConfigurationHubFactory();
        if (!factory)
        {
            // Nothing is remembered in this case, so a later call succeeds once a factory has been
            // installed. A factory that returns null is likewise asked again next time.
            return nullptr;
        }
        m_configurationHub = factory(shared_from_this());
        if (m_configurationHub)
        {
            const std::weak_ptr<IIpcConfigurationHub> weakHub = m_configurationHub;
            // Connected only for a hub that was really made. The ready signal is emitted after the
            // send queue has been flushed, so registrations the hub renews here follow the
            // commands that were queued earlier.
            m_hubConnection = m_readySignal.Connect([weakHub] {
                if (const auto hub = weakHub.lock())
                {
                    hub->HandleIPCConnect();
                }
            });
        }
    }
    return m_configurationHub;
}

}  // namespace qvinterprocessbase
