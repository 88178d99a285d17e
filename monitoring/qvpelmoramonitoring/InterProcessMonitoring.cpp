#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"

#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"
#include "devicemanagement/MDv2/ManagedDeviceIpcFacade.h"
#include "foundation/qvapplog/Log.h"
#include "monitoring/qvpelmoramonitoring/MDv2CommandChannel.h"
#include "monitoring/qvpelmoramonitoring/MonitoringController.h"
#include "monitoring/qvpelmoramonitoring/MonitoringGlobals.h"

namespace qvpelmoramonitoring
{

namespace
{
std::mutex s_ChannelFactoryMutex;
InterProcessMonitoring::ChannelFactory s_ChannelFactory;

std::vector<std::shared_ptr<IManagerCommandChannel>> MakeChannels()
{
    InterProcessMonitoring::ChannelFactory factory;
    {
        const std::lock_guard<std::mutex> lock(s_ChannelFactoryMutex);
        factory = s_ChannelFactory;
    }
    return factory ? factory() : std::vector<std::shared_ptr<IManagerCommandChannel>>{};
}
}  // namespace

InterProcessMonitoring::InterProcessMonitoring(std::weak_ptr<MonitoringController> controller,
                                               const qvversion::BuildVersion& version,
                                               std::unique_ptr<qvpelmoraservicebase::IProcessSignatureValidator> validator,
                                               qvinterprocessbase::InterProcessOptions options)
    : InterProcessWrapper(kProcessType, version, std::move(validator), std::move(options)),
      m_Controller(std::move(controller)),
      m_BuildVersion(version)
{
    if (!g_Settings)
    {
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"Invalid settings object");
    }
    CreateDispatcher(3);
}

InterProcessMonitoring::~InterProcessMonitoring() = default;

void InterProcessMonitoring::SetChannelFactory(ChannelFactory factory)
{
    const std::lock_guard<std::mutex> lock(s_ChannelFactoryMutex);
    s_ChannelFactory = std::move(factory);
}

std::shared_ptr<MDv2::IManagedDeviceInterface> InterProcessMonitoring::GetManagedDevice() const
{
    const std::lock_guard<std::mutex> lock(m_HandlerMutex);
    return m_ManagedDevice;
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
    auto channels = MakeChannels();
    channels.push_back(std::make_shared<MDv2CommandChannel>(managedDevice));
    auto handler = std::make_shared<MonitoringCommandHandlerPelmora>(controller, std::move(channels), m_BuildVersion);
    const std::lock_guard<std::mutex> lock(m_HandlerMutex);
    m_CommandHandler = std::move(handler);
    m_ManagedDevice = std::move(managedDevice);
}

void InterProcessMonitoring::OnIpcReady()
{
    if (const auto handler = GetCommandHandler())
    {
        handler->Initialize();
    }
    if (const auto controller = m_Controller.lock())
    {
        controller->OnIpcConnected(m_BuildVersion);
    }
}

void InterProcessMonitoring::RenewCommandRegistrations()
{
    if (const auto handler = GetCommandHandler())
    {
        handler->Reregister();
    }
}

void InterProcessMonitoring::OnIpcClosed()
{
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
    }
    if (handler)
    {
        handler->Unregister();
    }
}

}  // namespace qvpelmoramonitoring
