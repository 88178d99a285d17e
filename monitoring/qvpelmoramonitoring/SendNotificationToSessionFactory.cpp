/*
 * Builds the two kinds of notification sender and hands each the links it sends through. The MDv1
 * sender gets the control-center link, the MDv2 sender the managed-device interface and the secure
 * network; the remaining arguments are passed on unchanged. No link is checked here: a sender
 * finds out only when it sends whether its link still exists.
 */
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionFactory.h"

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterInstallation.h"
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionMDv1.h"
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionMDv2.h"

namespace qvpelmoramonitoring
{

// m_Link is weak and does not keep a passed link alive, so the caller has to hold it for as long
// as MDv1 notifications should go out.
SendNotificationToSessionFactory::SendNotificationToSessionFactory(
    std::weak_ptr<MDv2::IManagedDeviceInterface> managedDevice,
    std::weak_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
    std::shared_ptr<qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation> link)
    : m_ManagedDevice(std::move(managedDevice)),
      m_SecureNetwork(std::move(secureNetwork)),
      m_Link(link ? link : qvinterprocessbase::DeviceManagement::GetControlCenterImplementation())
{
}

std::shared_ptr<ISendNotificationToSession> SendNotificationToSessionFactory::CreateMDv1Sender(
    std::int64_t sender, std::int32_t value1, std::int32_t value2, const boost::uuids::uuid& targetId)
{
    return std::make_shared<SendNotificationToSessionMDv1>(m_Link, sender, value1, value2, targetId);
}

std::shared_ptr<ISendNotificationToSession> SendNotificationToSessionFactory::CreateMDv2Sender(
    const boost::uuids::uuid& managerId, std::int64_t destination, std::uint32_t value)
{
    return std::make_shared<SendNotificationToSessionMDv2>(m_ManagedDevice, m_SecureNetwork, managerId, destination,
                                                           value);
}

}  // namespace qvpelmoramonitoring
