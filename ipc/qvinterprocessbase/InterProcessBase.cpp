#include "ipc/qvinterprocessbase/InterProcessBase.h"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/TcpSocketFactory.h"
#include "foundation/qvsystem/CurrentProcess.h"
#include "ipc/qvinterprocessbase/AdminVerificationClient.h"
#include "ipc/qvinterprocessbase/IpcAuthentication.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"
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

std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> TimerFactoryOrDefault(
    const std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory>& factory)
{
    if (factory)
    {
        return factory;
    }
    return std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(qvasyncwrapper::GetIOContext());
}

qvasyncwrapper::IIOServiceImpl& IoService()
{
    qvasyncwrapper::IIOServiceImpl* service = qvasyncwrapper::GetIOService();
    if (service == nullptr)
    {
        throw std::logic_error("InterProcessBase: the I/O service is gone");
    }
    return *service;
}

std::wstring Decimal(std::int32_t value)
{
    return std::to_wstring(value);
}

}  // namespace

InterProcessBase::InterProcessBase(unsigned int processType, const qvversion::BuildVersion& buildVersion,
                                   bool verifyAdminAtConnect)
    : InterProcessBase(processType, buildVersion, verifyAdminAtConnect, Options())
{
}

InterProcessBase::InterProcessBase(unsigned int processType, const qvversion::BuildVersion& buildVersion,
                                   bool verifyAdminAtConnect, Options options)
    : m_ownProcessType(processType),
      m_buildVersion(buildVersion),
      m_verifyAdminAtConnect(verifyAdminAtConnect),
      m_options(std::move(options)),
      m_shutdownState(m_options.shutdownState ? m_options.shutdownState : IpcShutdownState::ProcessWide()),
      m_timerFactory(TimerFactoryOrDefault(m_options.timerFactory)),
      m_peerValidator(m_options.peerValidator ? m_options.peerValidator
                                              : std::make_shared<ProcNetPeerValidator>()),
      m_adminVerifier(m_options.adminVerifier
                          ? m_options.adminVerifier
                          : std::make_shared<PrivilegeHandling::AdminVerificationClient>()),
      m_authSettings(IpcAuthSettings::Defaults()),
      m_callbacks(m_timerFactory->Clone()),
      m_mainStrand(std::make_shared<qvasyncwrapper::AsioStrand>(IoService())),
      m_secondStrand(std::make_unique<qvasyncwrapper::AsioStrand>(IoService())),
      m_accessDeniedHandler(std::make_shared<PrivilegeHandling::AccessDeniedHandler>(&m_callbacks))
{
    m_initTimer = m_timerFactory->CreateSharedTimer();
    m_retryTimer = m_timerFactory->CreateSharedTimer();
    m_abortTimer = m_timerFactory->CreateSharedTimer();
    m_heldConnections.push_back(
        m_disconnectedSignal.Connect([this] { m_disconnectedEvent.Notify(1, true); }));
}

InterProcessBase::~InterProcessBase()
{
    if (KillNetworkConnector())
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"IPC deleted without calling ShutdownIPC");
    }
    bool timersAlive = false;
    {
        const qvstd::MutexLock lock(m_timerMutex);
        timersAlive = m_initTimer || m_retryTimer || m_abortTimer;
    }
    if (timersAlive)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"IPC deleted but thread or timer still alive");
    }
    // The slot refers to this object.
    const qvstd::MutexLock lock(m_heldConnectionsMutex);
    for (qvstd::SignalConnection& connection : m_heldConnections)
    {
        connection.Disconnect();
    }
}

// ---- connector -----------------------------------------------------------

std::shared_ptr<qvprocessconnector::ProcessConnector> InterProcessBase::GetNetworkConnector() const
{
    const qvstd::MutexLock lock(m_connectorMutex);
    return m_NetworkConnector;
}

void InterProcessBase::SetConnector(std::shared_ptr<qvprocessconnector::ProcessConnector> connector)
{
    const qvstd::MutexLock lock(m_connectorMutex);
    m_NetworkConnector = std::move(connector);
    ++m_linkGeneration;
}

InterProcessBase::Link InterProcessBase::GetLink() const
{
    const qvstd::MutexLock lock(m_connectorMutex);
    return Link{m_NetworkConnector, m_linkGeneration};
}

std::shared_ptr<qvprocessconnector::ProcessConnector> InterProcessBase::TakeConnector()
{
    const qvstd::MutexLock lock(m_connectorMutex);
    return std::move(m_NetworkConnector);
}

void InterProcessBase::CloseAndDropConnector(const wchar_t* logLine)
{
    if (const auto connector = TakeConnector())
    {
        // Reason 0: no event follows.
        connector->CloseConnection(Connector::EventFuncError_NoError);
        if (logLine != nullptr)
        {
            QV_LOG(qvapplog::LogLevel::Info, logLine);
        }
    }
}

bool InterProcessBase::KillNetworkConnector()
{
    const auto connector = TakeConnector();
    if (!connector)
    {
        return false;
    }
    QV_LOG(qvapplog::LogLevel::Warning,
           L"InterProcessBase::KillNetworkConnector(): m_NetworkConnector is not NULL. "
           L"EventFuncError_Closed not received");
    connector->CloseConnection(Connector::EventFuncError_NoError);
    return true;
}

// ---- connecting ------------------------------------------------------------

std::int32_t InterProcessBase::ConnectToOtherProcess(std::optional<std::uint16_t> port, bool connectAlways,
                                                     bool serviceRunning,
                                                     std::shared_ptr<IIpcSettings> settings)
{
    {
        const qvstd::MutexLock lock(m_settingsMutex);
        m_ipcSettings = settings;
        m_authSettings = settings ? settings->GetAuthSettings() : IpcAuthSettings::Defaults();
    }
    std::uint16_t effectivePort = settings ? settings->GetPort() : m_port.load();
    if (port)
    {
        effectivePort = *port;
    }
    m_port.store(effectivePort);
    m_connectResult.store(kConnectPending);

    if (!connectAlways && serviceRunning)
    {
        return m_connectResult.load();
    }
    if (effectivePort == 0)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"no IPC port known");
        return m_connectResult.load();
    }

    m_serviceReachable.store(serviceRunning);
    m_initTimeoutSeconds.store(kInitialInitTimeoutSeconds);
    // A notification left from an earlier attempt must not end this one.
    m_connectedEvent.Reset();
    StartAbortTimer();
    // The outcome is what the connected event says: the link may already be
    // gone again by the time the state is looked at.
    const bool connected = StartTcpCommunicationInternal() && WaitForConnect();
    CancelTimers(false);

    if (connected)
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"InterProcessBase::ConnectToOtherProcess: Process connected to service.");
        m_connectResult.store(kConnectSucceeded);
    }
    else if (serviceRunning)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"Service is running but IPC connection failed");
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"Service status unknown, IPC connection failed");
    }
    return m_connectResult.load();
}

bool InterProcessBase::WaitForConnect()
{
    const std::int32_t value = m_connectedEvent.Wait();
    if (m_state.load() == StateReady && m_ownProcessType != 2)
    {
        if (const auto connector = GetNetworkConnector())
        {
            // From now on a broken link ends the session instead of being
            // retried silently.
            connector->SetBrokenLinkRetry(false);
        }
    }
    if (value != kConnectedEventReady)
    {
        QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::WaitForConnect: IPC connection was aborted.");
    }
    return value == kConnectedEventReady;
}

bool InterProcessBase::StartTcpCommunicationInternal()
{
    std::size_t dropped = 0;
    {
        const qvstd::MutexLock lock(m_receiveMutex);
        dropped = m_held.size();
        m_held.clear();
    }
    if (dropped != 0)
    {
        QV_LOG(qvapplog::LogLevel::Verbose,
               L"InterProcessBase: dropping %1% received command(s) of the last link", dropped);
    }
    m_state.store(StateConnecting);
    m_connectedMask.store(0);
    // A mask of the last link must not declare this one complete.
    m_runningMask.store(0);
    m_adminState.store(0);
    m_disconnectedEvent.Reset();

    qvasyncwrapper::IIOServiceImpl& ioService = IoService();
    qvasyncwrapper::TcpSocketFactory socketFactory(*ioService.GetIOContext());
    const std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
    auto connector = qvprocessconnector::TcpProcessConnector::Create(
        [weakSelf](std::weak_ptr<qvprocessconnector::ProcessConnector> source,
                   Connector::EventFuncError event)
        {
            if (const auto self = weakSelf.lock())
            {
                self->EventFunctionInternal(source, event);
            }
        },
        socketFactory.CreateSocket(), ioService, m_options.connectorSettings);
    QV_LOG(qvapplog::LogLevel::Info,
           L"InterProcessBase::StartTcpCommunicationInternal(): setting m_NetworkConnector to new TCP "
           L"connector");
    SetConnector(connector);
    return connector->StartClient(m_port.load(), m_serviceReachable.load());
}

void InterProcessBase::EventFunctionInternal(
    const std::weak_ptr<qvprocessconnector::ProcessConnector>& source, Connector::EventFuncError event)
{
    const auto reporting = source.lock();
    const auto connector = GetNetworkConnector();
    if (!reporting || reporting != connector)
    {
        // Events of a connector that was replaced or dropped must not touch
        // the current link.
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::EventFunctionInternal(): processConnector no longer valid");
        return;
    }
    switch (event)
    {
        case Connector::EventFuncError_NoError:
        {
            std::int32_t connecting = StateConnecting;
            if (m_state.compare_exchange_strong(connecting, StateAuthenticating))
            {
                const auto self = shared_from_this();
                connector->GetStrand()->Dispatch([self] { self->StartIPCAuthentication(); });
            }
            else if (m_state.load() == StateAuthenticating || m_state.load() == StateReady)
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
            if (m_state.load() == StateReady)
            {
                ReceiveCommands();
            }
            QV_LOG(qvapplog::LogLevel::Info,
                   L"InterProcessBase::EventFunctionInternal(): IPC-Connection Closed");
            OnConnectionClosed();
            m_disconnectedSignal.Emit();
            break;
        case Connector::EventFuncError_Retry:
            if (m_state.load() != StateReady)
            {
                AsyncWaitAndRetryCommunication();
            }
            else
            {
                QV_LOG(qvapplog::LogLevel::Error,
                       L"InterProcessBase::EventFunctionInternal(): DoRetry: EventReadFailed");
                EventReadFailed();
                m_disconnectedSignal.Emit();
            }
            break;
        default:
            break;
    }
}

void InterProcessBase::StartIPCAuthentication()
{
    m_state.store(StateAuthenticating);
    const auto connector = GetNetworkConnector();
    if (!connector)
    {
        QV_LOG(qvapplog::LogLevel::Critical,
               L"InterProcessBase::StartIPCAuthentication(): networkConnector no longer available!");
        AbortInitializingIPC();
        return;
    }
    const std::uint16_t port = m_port.load();
    if (!m_peerValidator->IsTrustedPeer(boost::asio::ip::address_v4::loopback(), port))
    {
        QV_LOG_FN(qvapplog::LogLevel::Error,
                  L"the process listening on port %1% is not trusted, "
                  L"aborting",
                  port);
        if (GetNetworkConnector() == connector)
        {
            AbortInitializingIPC();
        }
        return;
    }
    if (GetNetworkConnector() != connector)
    {
        return;
    }
    connector->SendAuthCommand(IpcAuthentication::StartAuthentication(*connector));
    StartInitTimer();
}

void InterProcessBase::Received_IPCAuth(const qvbcommand::BCommandPtr& command)
{
    const auto connector = GetNetworkConnector();
    if (!connector)
    {
        QV_LOG(qvapplog::LogLevel::Warning,
               L"InterProcessBase::Received_IPCAuth() m_NetworkConnector already destroyed");
        AbortInitializingIPC();
        return;
    }
    const std::int32_t status = connector->GetIPCAuthStatus();
    if (status != Connector::Authenticating)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::Received_IPCAuth() invalid state %1%", status);
        AbortInitializingIPC();
        return;
    }
    IpcAuthSettings settings;
    {
        const qvstd::MutexLock lock(m_settingsMutex);
        settings = m_authSettings;
    }
    qvbcommand::BCommand reply;
    const IpcAuthentication::Verdict verdict =
        IpcAuthentication::CheckServiceAnswer(*connector, *command, settings, reply);
    bool accepted = verdict == IpcAuthentication::Verdict::Accepted;
    if (accepted)
    {
        // A peer that hands our own challenge back would have us compute the
        // answer it owes us.
        const auto [challenge, length] = command->GetParamData(IpcAuthentication::kParamChallenge);
        const auto [answer, answerLength] = command->GetParamData(IpcAuthentication::kParamAnswer);
        const qvstd::ByteArray reflected =
            IpcAuthentication::ComputeAnswer(challenge, length, settings.serviceAnswerConstant);
        accepted = !IpcAuthentication::AnswerMatches(answer, answerLength, reflected);
    }
    if (verdict == IpcAuthentication::Verdict::InvalidState)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::Received_IPCAuth() invalid state %1%", status);
        AbortInitializingIPC();
        return;
    }
    if (!accepted)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::Received_IPCAuth() invalid response");
        AbortInitializingIPC();
        return;
    }
    connector->SendAuthCommand(reply);
    connector->SetIPCAuthStatus(Connector::Authorized);
    SendInitIpc();
}

void InterProcessBase::SendInitIpc()
{
    qvbcommand::BCommand command(kInitIpcType, kControlClass, nullptr);
    AddInitIpcParameters(command);
    const auto connector = GetNetworkConnector();
    SendOnLink(command, kPeerProcessType | GetProcessMask(false), connector.get());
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
    std::uint32_t session = 0xFFFFFFFFu;
    if (m_options.ownSessionId)
    {
        try
        {
            session = m_options.ownSessionId();
        }
        catch (const std::exception& e)
        {
            qvapplog::LogException(L"InterProcessBase::AddInitIpcParameters", e);
        }
    }
    command.SetParamUInt32(ipc_control::init_ipc::kOsSessionId, session);
}

void InterProcessBase::ReceivedInitIpc(const qvbcommand::BCommandPtr& command)
{
    const std::uint32_t type = command->GetParamUInt32(ipc_control::init_ipc::kProcessType).second;
    m_connectedMask.fetch_or(type);
    QV_LOG(qvapplog::LogLevel::Info, L"Received Control_InitIPC processtype=%1%", type);
    const std::int32_t pid = command->GetParamInt32(ipc_control::init_ipc::kPid).second;
    {
        const qvstd::MutexLock lock(m_peerMutex);
        PeerEntry& entry = m_peers[type];
        entry.pid = pid;
        entry.runsAsRoot = command->GetParamBool(ipc_control::init_ipc::kRunsAsRoot).second;
        entry.flag13 = command->GetParamBool(ipc_control::init_ipc::kUnknown13).second;
    }
    if (type == kPeerProcessType)
    {
        if (const auto connector = GetNetworkConnector())
        {
            connector->SetPeerProcessId(pid);
            connector->SetPeerProcessType(static_cast<std::int32_t>(type));
        }
        else
        {
            QV_LOG(qvapplog::LogLevel::Critical,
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
    response.SetParamString(ipc_control::init_ipc_response::kVersionMajor,
                            Decimal(m_buildVersion.GetMajor()));
    response.SetParamString(ipc_control::init_ipc_response::kVersionMinor,
                            Decimal(m_buildVersion.GetMinor()));
    response.SetParamString(ipc_control::init_ipc_response::kVersionBuild,
                            Decimal(m_buildVersion.GetBuild()));
    AddInitIpcResponseParameters(response);
    SendCommand(response, type, {}, 0, false, AdminVerification_None);
    m_processInitializedSignal.Emit(type);
}

void InterProcessBase::ReceivedInitIpcResponse(const qvbcommand::BCommandPtr& command)
{
    std::unique_lock<std::mutex> lock(m_initIpcResponseMutex);
    const auto connector = GetNetworkConnector();
    if (!connector)
    {
        QV_LOG(qvapplog::LogLevel::Critical,
               L"InterProcessBase::ReceivedInitIpcResponse(): networkConnector is no longer available! "
               L"state: %1%",
               m_state.load());
        return;
    }
    const std::uint32_t type = command->GetParamUInt32(ipc_control::init_ipc_response::kProcessType).second;
    m_connectedMask.fetch_or(type);
    const std::int32_t pid = command->GetParamInt32(ipc_control::init_ipc_response::kPid).second;
    {
        const qvstd::MutexLock peerLock(m_peerMutex);
        PeerEntry& entry = m_peers[type];
        entry.pid = pid;
        entry.runsAsRoot = command->GetParamBool(ipc_control::init_ipc_response::kRunsAsRoot).second;
        entry.flag13 = command->GetParamBool(ipc_control::init_ipc_response::kUnknown13).second;
    }
    QV_LOG(qvapplog::LogLevel::Info, L"Received Control_InitIPC_Response processtype=%1%", type);
    const auto [runningSize, running] =
        command->GetParamUInt32(ipc_control::init_ipc_response::kRunningProcesses);
    if (runningSize != 0)
    {
        m_runningMask.store(running);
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
        m_adminState.store(1);
        lock.unlock();
        const std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
        m_adminVerifier->PerformVerification(
            shared_from_this(), kPeerProcessType,
            [weakSelf](std::uint32_t processType, PrivilegeHandling::AdminVerificationResult result)
            {
                if (const auto self = weakSelf.lock())
                {
                    self->OnAdminVerifiedAtConnect(processType, result);
                }
            });
        return;
    }
    CheckAllProcessesInitialized();
}

void InterProcessBase::OnAdminVerifiedAtConnect(std::uint32_t processType,
                                                PrivilegeHandling::AdminVerificationResult result)
{
    const std::lock_guard<std::mutex> lock(m_initIpcResponseMutex);
    if (result == PrivilegeHandling::Verified || result == PrivilegeHandling::VerificationNotNeeded)
    {
        m_adminState.store(2);
        CheckAllProcessesInitialized();
        return;
    }
    QV_LOG(
        qvapplog::LogLevel::Error,
        L"InterProcessBase::ReceivedInitIpcResponse: Failed to prove administrator rights to process: %1%, "
        L"result: %2%. Abort Connection.",
        processType, static_cast<std::uint32_t>(result));
    m_adminState.store(0);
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
    m_connectResult.store(connectResult);
    AbortInitializingIPC();
}

void InterProcessBase::CheckAllProcessesInitialized()
{
    const std::uint32_t running = m_runningMask.load();
    if (running == 0 || running != (m_connectedMask.load() | m_ownProcessType))
    {
        return;
    }
    if (m_verifyAdminAtConnect && m_adminState.load() == 1)
    {
        return;
    }
    QV_LOG(qvapplog::LogLevel::Info, L"IPCConnection: all processes %1% completely initialized", running);
    FinalizeConnection();
}

void InterProcessBase::FinalizeConnection()
{
    const auto connector = GetNetworkConnector();
    if (!connector)
    {
        QV_LOG(qvapplog::LogLevel::Critical,
               L"InterProcessBase::FinalizeConnection(): networkConnector is no longer available! state: %1%",
               m_state.load());
        return;
    }
    CancelTimers(false);
    std::vector<std::uint32_t> refused;
    {
        // The state changes in the same critical section as the flush, so a
        // command sent meanwhile either joins the queue before the flush or
        // leaves after it.
        const qvstd::MutexLock lock(m_sendQueueMutex);
        m_state.store(StateReady);
        if (!m_sendQueue.empty())
        {
            QV_LOG(qvapplog::LogLevel::Verbose, L"InterProcess: Sending %1% queued command(s).",
                   m_sendQueue.size());
        }
        for (const QueuedCommand& queued : m_sendQueue)
        {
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
                qvapplog::LogException(L"InterProcess: sending a queued command", e);
                refused.push_back(queued.number);
            }
        }
        m_sendQueue.clear();
        m_queuedNumbers.clear();
    }
    CancelCallbacks(refused);
    m_readySignal.Emit();
    m_connectedEvent.Notify(kConnectedEventReady, true);
    bool processHeld = false;
    {
        const qvstd::MutexLock lock(m_receiveMutex);
        processHeld = m_ready;
    }
    if (processHeld)
    {
        const auto self = shared_from_this();
        connector->GetStrand()->Post([self] { self->ProcessQueuedCommands(); });
    }
    OnBeforeIpcConnected();
    qvbcommand::BCommand connected(kIpcConnectedType, kControlClass, nullptr);
    // Announces this link: when it is already gone, the next link announces
    // itself.
    SendOnLink(connected, kPeerProcessType, connector.get());
    m_connectedSignal.Emit(connector);
}

void InterProcessBase::AbortInitializingIPC()
{
    CloseAndDropConnector(L"InterProcessBase::AbortInitializingIPC(): resetting m_NetworkConnector");
    EventConnectFailed();
}

void InterProcessBase::OnConnectionClosed()
{
    CloseAndDropConnector(nullptr);
    m_state.store(StateIdle);
}

// ---- timers ----------------------------------------------------------------

void InterProcessBase::StartTimer(TimerKind kind, std::chrono::milliseconds duration)
{
    const qvstd::MutexLock lock(m_timerMutex);
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer>* timer = nullptr;
    std::uint64_t* generation = nullptr;
    switch (kind)
    {
        case TimerKind::Init:
            timer = &m_initTimer;
            generation = &m_initGeneration;
            break;
        case TimerKind::Retry:
            timer = &m_retryTimer;
            generation = &m_retryGeneration;
            break;
        case TimerKind::Abort:
            timer = &m_abortTimer;
            generation = &m_abortGeneration;
            break;
    }
    if (!*timer)
    {
        // Dropped by a stop.
        return;
    }
    const std::uint64_t current = ++*generation;
    (*timer)->ExpiresFromNow(boost::posix_time::milliseconds(duration.count()));
    // Weakly: a wait that never completes (a timer that is dropped) must not
    // keep the client alive.
    const std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
    (*timer)->AsyncWait(
        [weakSelf, kind, current](const boost::system::error_code& error)
        {
            const auto self = weakSelf.lock();
            if (!self)
            {
                return;
            }
            if (kind == TimerKind::Retry)
            {
                self->HandleRetryTimer(current, error);
            }
            else
            {
                self->HandleTimer(kind == TimerKind::Abort, current, error);
            }
        });
}

void InterProcessBase::StartInitTimer()
{
    if (!GetNetworkConnector())
    {
        return;
    }
    StartTimer(TimerKind::Init, std::chrono::seconds(m_initTimeoutSeconds.load()));
}

void InterProcessBase::StartAbortTimer()
{
    StartTimer(TimerKind::Abort, m_options.abortTimeout);
}

void InterProcessBase::CancelTimers(bool drop)
{
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timers[3];
    {
        const qvstd::MutexLock lock(m_timerMutex);
        ++m_initGeneration;
        ++m_retryGeneration;
        ++m_abortGeneration;
        timers[0] = m_initTimer;
        timers[1] = m_retryTimer;
        timers[2] = m_abortTimer;
        if (drop)
        {
            m_initTimer.reset();
            m_retryTimer.reset();
            m_abortTimer.reset();
        }
    }
    // Outside the lock: a cancelled wait may complete at once.
    for (const auto& timer : timers)
    {
        if (timer)
        {
            boost::system::error_code ignored;
            timer->Cancel(ignored);
        }
    }
}

void InterProcessBase::HandleTimer(bool fromAbortTimer, std::uint64_t generation,
                                   const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
    {
        return;
    }
    {
        const qvstd::MutexLock lock(m_timerMutex);
        if (generation != (fromAbortTimer ? m_abortGeneration : m_initGeneration))
        {
            return;
        }
    }
    const std::shared_lock<std::shared_mutex> shutdownLock(m_shutdownState->shutdownLock, std::try_to_lock);
    if (!shutdownLock.owns_lock())
    {
        return;
    }
    const auto connector = GetNetworkConnector();
    if (connector)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"InterProcessBase::HandleTimer: Init-IPC timed out (state: %1%, send: %2%, rec: %3%)",
               m_state.load(), connector->GetBytesSent(), connector->GetBytesReceived());
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Error, L"InterProcessBase::HandleTimer: Init-IPC timed out (state: %1%)",
               m_state.load());
    }
    if (fromAbortTimer)
    {
        GiveUpAttempt();
        return;
    }
    if (!m_serviceReachable.load())
    {
        if (connector && m_state.load() == StateAuthenticating)
        {
            AbortInitializingIPC();
        }
        return;
    }
    {
        std::unique_lock<std::mutex> responseLock(m_initIpcResponseMutex, std::try_to_lock);
        if (!responseLock.owns_lock())
        {
            StartInitTimer();
            return;
        }
    }
    if (m_state.load() != StateReady)
    {
        std::int32_t next = m_initTimeoutSeconds.load() + kInitTimeoutStepSeconds;
        m_initTimeoutSeconds.store(std::min(next, kMaxInitTimeoutSeconds));
        AsyncWaitAndRetryCommunication();
    }
}

void InterProcessBase::GiveUpAttempt()
{
    if (m_state.load() == StateReady)
    {
        return;
    }
    {
        const qvstd::MutexLock lock(m_timerMutex);
        ++m_initGeneration;
        ++m_retryGeneration;
    }
    const bool hadConnector = static_cast<bool>(GetNetworkConnector());
    CloseAndDropConnector(L"InterProcessBase::HandleTimer: giving up the connection attempt");
    m_state.store(StateIdle);
    // Whatever the state, whoever waits for this attempt learns its end.
    m_connectedEvent.Notify(kConnectedEventGivenUp, true);
    if (hadConnector)
    {
        EventConnectFailed();
    }
}

void InterProcessBase::AsyncWaitAndRetryCommunication()
{
    CloseAndDropConnector(nullptr);
    m_state.store(StateIdle);
    StartTimer(TimerKind::Retry, m_options.retryDelay);
}

void InterProcessBase::HandleRetryTimer(std::uint64_t generation, const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
    {
        return;
    }
    {
        const qvstd::MutexLock lock(m_timerMutex);
        if (generation != m_retryGeneration)
        {
            return;
        }
    }
    const std::shared_lock<std::shared_mutex> shutdownLock(m_shutdownState->shutdownLock, std::try_to_lock);
    if (!shutdownLock.owns_lock())
    {
        return;
    }
    const std::uint32_t running = m_runningMask.load();
    const std::uint32_t connected = m_connectedMask.load();
    if (running != 0)
    {
        if (running == connected)
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"InterProcessBase::HandleRetryTimer(): Retrying TCP communication (timeout)");
        }
        else
        {
            QV_LOG(
                qvapplog::LogLevel::Warning,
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
    StartTcpCommunicationInternal();
}

// ---- stop --------------------------------------------------------------------

void InterProcessBase::ShutDown(std::uint32_t reason, bool final)
{
    QV_LOG(qvapplog::LogLevel::Info, L"InterProcessBase::ShutDown: Shutdown IPC");
    const std::unique_lock<std::mutex> shutdownMutex(m_shutdownState->shutdownMutex, std::try_to_lock);
    if (!shutdownMutex.owns_lock())
    {
        return;
    }
    const std::unique_lock<std::shared_mutex> shutdownLock(m_shutdownState->shutdownLock);
    if (!m_shutdownState->shutDownForGood.load())
    {
        ShutdownInternal(reason);
    }
    if (final)
    {
        m_shutdownState->shutDownForGood.store(true);
    }
}

void InterProcessBase::ShutdownInternal(std::uint32_t reason)
{
    StopCommunication(reason);
    m_controlCenter.ClearCallbacks();
    OnAfterShutdown();
}

void InterProcessBase::RecordStopReason(std::int32_t reason)
{
    std::int32_t none = 0;
    m_stopReason.compare_exchange_strong(none, reason);
}

void InterProcessBase::StopCommunication(std::uint32_t reason)
{
    m_callbacks.CancelAll();
    CancelTimers(true);
    RecordStopReason(static_cast<std::int32_t>(reason));

    const auto connector = GetNetworkConnector();
    if (connector && m_state.load() == StateReady)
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
        SendOnLink(disconnect, kPeerProcessType, connector.get());
        if (!connector->GetStrand()->RunningInThisThread())
        {
            m_disconnectedEvent.WaitFor(
                std::chrono::duration_cast<std::chrono::microseconds>(m_options.disconnectWait));
        }
        return;
    }
    if (connector)
    {
        m_state.store(StateIdle);
        CloseAndDropConnector(L"InterProcessBase::StopCommunication(): resetting m_NetworkConnector");
    }
}

void InterProcessBase::ReceivedDisconnectIpc(const qvbcommand::BCommandPtr& command)
{
    const std::uint32_t type = command->GetParamUInt32(ipc_control::disconnect_ipc::kProcessType).second;
    const std::wstring name = command->GetParamString(ipc_control::disconnect_ipc::kReasonName).second;
    const std::int32_t reason = command->GetParamInt32(ipc_control::disconnect_ipc::kReason).second;
    QV_LOG(qvapplog::LogLevel::Info, L"Received Control_DisconnectIPC processtype=%1%, reason=%2% %3%", type,
           reason, name);
    m_connectedMask.fetch_and(~type);
    {
        const qvstd::MutexLock lock(m_peerMutex);
        const auto entry = m_peers.find(type);
        if (entry != m_peers.end())
        {
            entry->second.pid = 0;
        }
    }
    // Last, so the cancelled callbacks already see the peer gone.
    m_callbacks.CancelCallbacksForProcesses(qvclientbase::TimedBCommandCallbackContainer::KeySpace::IpcClient,
                                            type);
}

void InterProcessBase::ReceivedTerminateProcess(const qvbcommand::BCommandPtr&)
{
    {
        const qvstd::MutexLock lock(m_terminateMutex);
        QV_LOG(qvapplog::LogLevel::Info, L"Received Control_TerminateProcess");
        RecordStopReason(TerminatedByNetwork);
    }
    OnCommunicationTerminated();
}

// ---- queries ------------------------------------------------------------------

bool InterProcessBase::IsAdminVerified()
{
    return m_verifyAdminAtConnect || m_adminState.load() == 2;
}

bool InterProcessBase::IsServiceRunningAsRoot()
{
    const qvstd::MutexLock lock(m_peerMutex);
    const auto entry = m_peers.find(kPeerProcessType);
    return entry != m_peers.end() && entry->second.pid != 0 && entry->second.runsAsRoot;
}

bool InterProcessBase::IsProcessConnected(std::uint32_t processMask)
{
    return (m_connectedMask.load() & processMask) != 0;
}

IInterProcessBase::ProcessInfo InterProcessBase::GetProcessInfo(std::uint32_t processType)
{
    const qvstd::MutexLock lock(m_peerMutex);
    const auto entry = m_peers.find(processType);
    if (entry == m_peers.end())
    {
        return {};
    }
    return {entry->second.pid, entry->second.runsAsRoot, entry->second.flag13};
}

std::uint32_t InterProcessBase::GetProcessMask(bool connectedOnly) const
{
    if (connectedOnly)
    {
        return m_connectedMask.load() & ~kPeerProcessType;
    }
    return ~(kPeerProcessType | m_ownProcessType) & 0xffcfffu;
}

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

void InterProcessBase::ConnectToIpcDisconnected(std::function<void()> function)
{
    qvstd::SignalConnection connection = m_disconnectedSignal.Connect(std::move(function));
    const qvstd::MutexLock lock(m_heldConnectionsMutex);
    m_heldConnections.push_back(std::move(connection));
}

std::shared_ptr<IpcRouterClock> InterProcessBase::SubscribeToRouterClock()
{
    const qvstd::MutexLock lock(m_clockMutex);
    if (auto clock = m_routerClock.lock())
    {
        return clock;
    }
    const std::weak_ptr<InterProcessBase> weakSelf = weak_from_this();
    auto clock = IpcRouterClock::Create(
        [weakSelf](qvbcommand::BCommand command)
        {
            if (const auto self = weakSelf.lock())
            {
                self->SendCommand(command, kPeerProcessType, {}, 0, false, AdminVerification_None);
            }
        },
        [weakSelf]
        {
            const auto self = weakSelf.lock();
            return self && self->GetState() == StateReady;
        });
    clock->SubscribeToRouterTime();
    const std::weak_ptr<IpcRouterClock> weakClock = clock;
    m_clockResubscription = m_readySignal.Connect(
        [weakClock]
        {
            if (const auto live = weakClock.lock())
            {
                live->SubscribeToRouterTime();
            }
        });
    m_routerClock = clock;
    return clock;
}

std::shared_ptr<IIpcConfigurationHub> InterProcessBase::GetConfigurationHub()
{
    const qvstd::MutexLock lock(m_hubMutex);
    if (!m_configurationHub)
    {
        const ConfigurationHubFactory factory = GetConfigurationHubFactory();
        if (!factory)
        {
            return nullptr;
        }
        m_configurationHub = factory(shared_from_this());
        if (m_configurationHub)
        {
            const std::weak_ptr<IIpcConfigurationHub> weakHub = m_configurationHub;
            m_hubConnection = m_readySignal.Connect(
                [weakHub]
                {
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
