#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"

#include <algorithm>

#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"
#include "devicemanagement/MDv2/ManagedDeviceIpcFacade.h"
#include "foundation/qvapplog/Log.h"
#include "monitoring/qvpelmoramonitoring/MDv2CommandChannel.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/qvpelmoramonitoring/ReceivedCommandLimits.h"
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionFactory.h"

namespace qvpelmoramonitoring
{

namespace
{

// The service's own limits of what it receives, unless the caller brings
// a table.
qvinterprocessbase::InterProcessOptions WithReceivedLimits(qvinterprocessbase::InterProcessOptions options)
{
    if (options.receivedLimits.IsEmpty())
    {
        options.receivedLimits = ReceivedCommandLimits();
    }
    return options;
}

}  // namespace

InterProcessMonitoring::InterProcessMonitoring(
    std::weak_ptr<MonitoringController> controller, const qvversion::BuildVersion& version,
    std::shared_ptr<qvsettings::SettingsAccessAdapter> settings, ChannelFactory channels,
    std::unique_ptr<qvpelmoraservicebase::IProcessSignatureValidator> validator,
    qvinterprocessbase::InterProcessOptions options, std::string globalConfigurationPath,
    std::shared_ptr<const qvossession::OwnSessionCache> sessions)
    : InterProcessWrapper(kProcessType, version, std::move(settings), std::move(validator),
                          WithReceivedLimits(std::move(options)), std::move(globalConfigurationPath),
                          std::move(sessions)),
      m_Controller(std::move(controller)),
      m_ChannelFactory(std::move(channels)),
      m_BuildVersion(version)
{
    if (!GetSettings())
    {
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"Invalid settings object");
    }
    CreateDispatcher(3);
}

InterProcessMonitoring::~InterProcessMonitoring() = default;

std::shared_ptr<MDv2::IManagedDeviceInterface> InterProcessMonitoring::GetManagedDevice() const
{
    const std::lock_guard<std::mutex> lock(m_HandlerMutex);
    return m_ManagedDevice;
}

std::optional<std::uint64_t> InterProcessMonitoring::ReadyLink() const
{
    // Judged by the link generation, not by a flag the ready and close
    // routines set: a link lost as it became ready may run its ready routine
    // after its close, and must not pass for ready then.
    const std::optional<std::uint64_t> current = CurrentReadyLink();
    const std::lock_guard<std::mutex> lock(m_HandlerMutex);
    return current && *current == m_ReadyLink ? current : std::nullopt;
}

std::shared_ptr<MonitoringCommandHandlerPelmora> InterProcessMonitoring::GetCommandHandler() const
{
    const std::lock_guard<std::mutex> lock(m_HandlerMutex);
    return m_CommandHandler;
}

void InterProcessMonitoring::ProcessClass3Command(const qvbcommand::BCommandPtr& command)
{
    if (DispatchToCommandClassHandlers(command))
    {
        return;
    }
    // The main daemon may send any number of these.
    QV_LOG(qvapplog::LogLevel::Warning,
           L"InterProcessMonitoring::ProcessCommandForCommandClass: Command %1% for class %2% not handled !",
           static_cast<unsigned>(command->GetCommandType()), static_cast<unsigned>(command->GetCommandClass()));
}

void InterProcessMonitoring::OnIpcPrepare()
{
    if (const auto old = GetCommandHandler())
    {
        old->Unregister();
    }
    std::weak_ptr<IMonitoringController> controller;
    if (const auto locked = m_Controller.lock())
    {
        controller = locked;
    }
    // The second managed-device interface is built anew with each
    // connection; the handler keeps it through its channel.
    const std::weak_ptr<qvinterprocessbase::IInterProcessBase> self = weak_from_this();
    const auto facade = std::make_shared<MDv2::ManagedDeviceIpcFacade>(self);
    auto managedDevice = MDv2::InterProcess::ManagedDeviceInterfaceIpc::Create(facade);
    // Notifications to a manager go back over this connection's interface
    // and the secure network.
    auto notificationFactory = std::make_shared<SendNotificationToSessionFactory>(
        std::weak_ptr<MDv2::IManagedDeviceInterface>(managedDevice), GetSecureNetwork());
    auto channels = m_ChannelFactory ? m_ChannelFactory() : std::vector<std::shared_ptr<IManagerCommandChannel>>{};
    channels.push_back(std::make_shared<MDv2CommandChannel>(managedDevice));
    const std::weak_ptr<MonitoringController> weakController = m_Controller;
    auto handler = std::make_shared<MonitoringCommandHandlerPelmora>(
        controller, std::move(channels), m_BuildVersion,
        [weakController] {
            if (const auto locked = weakController.lock())
            {
                locked->TriggerCheckNow();
            }
        },
        self, std::move(notificationFactory));
    const std::lock_guard<std::mutex> lock(m_HandlerMutex);
    m_CommandHandler = std::move(handler);
    m_ManagedDevice = std::move(managedDevice);
}

void InterProcessMonitoring::OnIpcReady()
{
    // Runs as a routine of the link that became ready (and only while it is
    // the current ready one): what it sends leaves on that link or not at
    // all.
    const std::optional<std::uint64_t> link = RoutineLink();
    if (!link)
    {
        return;
    }
    const auto handler = GetCommandHandler();
    if (handler)
    {
        handler->Initialize();
    }
    {
        // Ready once the handler is registered: the connect routine comes
        // after it, never races it.
        const std::lock_guard<std::mutex> lock(m_HandlerMutex);
        m_ReadyLink = std::max(m_ReadyLink, *link);
        if (handler && handler == m_CommandHandler)
        {
            m_RegisteredLink = *link;
        }
    }
    if (const auto controller = m_Controller.lock())
    {
        controller->OnIpcConnected(m_BuildVersion);
    }
}

void InterProcessMonitoring::RenewCommandRegistrations()
{
    const std::optional<std::uint64_t> link = ReadyLink();
    std::shared_ptr<MonitoringCommandHandlerPelmora> handler;
    {
        const std::lock_guard<std::mutex> lock(m_HandlerMutex);
        // Without a ready link there is nothing to register for: the next
        // link-up registers.
        if (!m_CommandHandler || !link || m_RegisteredLink == *link)
        {
            return;
        }
        handler = m_CommandHandler;
        m_RegisteredLink = *link;
    }
    // On that link or not at all.
    RunForReadyLink(*link, [&handler] { handler->Reregister(); });
}

void InterProcessMonitoring::OnIpcClosed()
{
    // The close of a link that is no longer the current one (a newer link
    // is ready) must not release what the newer link registered.
    const std::optional<std::uint64_t> closing = RoutineLink();
    const std::optional<std::uint64_t> ready = ReadyLink();
    if (closing && ready && *ready > *closing)
    {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_HandlerMutex);
        m_RegisteredLink = 0;
    }
    if (const auto handler = GetCommandHandler())
    {
        handler->Unregister();
    }
}

void InterProcessMonitoring::OnIpcShutdown()
{
    std::shared_ptr<MonitoringCommandHandlerPelmora> handler;
    {
        const std::lock_guard<std::mutex> lock(m_HandlerMutex);
        handler = std::move(m_CommandHandler);
        m_ManagedDevice.reset();
        m_ReadyLink = 0;
    }
    if (handler)
    {
        handler->Unregister();
    }
}

}  // namespace qvpelmoramonitoring
