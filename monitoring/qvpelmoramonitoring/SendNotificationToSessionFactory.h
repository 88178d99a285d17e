/*
 * Turns the addressing data of a manager's command into an ISendNotificationToSession, so that the
 * code that notifies need not know which protocol is used. The factory keeps weak references to
 * the links and gives them to the senders; each create call returns a new sender with its own
 * state.
 */
#pragma once

// Makes the notification sender that fits a manager's command.
//
// Thread safety: any thread; it holds only weak references.

#include <memory>

#include "devicemanagement/MDv2/IManagedDeviceInterface.h"
#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"
#include "ipc/qvsecurenetwork/ISecureNetwork.h"
#include "monitoring/qvpelmoramonitoring/ISendNotificationToSession.h"

namespace qvpelmoramonitoring
{

class SendNotificationToSessionFactory final : public ISendNotificationToSessionFactory
{
public:
    // Null `link`: the process-wide control-center link.
    SendNotificationToSessionFactory(
        std::weak_ptr<MDv2::IManagedDeviceInterface> managedDevice,
        std::weak_ptr<qvsecurenetwork::ISecureNetwork> secureNetwork,
        std::shared_ptr<qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation> link = nullptr);

    // Uses the control-center link alone; the two other references may have expired without effect
    // on this sender.
    std::shared_ptr<ISendNotificationToSession> CreateMDv1Sender(std::int64_t sender, std::int32_t value1,
                                                                 std::int32_t value2,
                                                                 const boost::uuids::uuid& targetId) override;
    // A new sender knows neither the manager's account nor its key, so keeping one sender for
    // several notifications to the same manager saves repeated lookups.
    std::shared_ptr<ISendNotificationToSession> CreateMDv2Sender(const boost::uuids::uuid& managerId,
                                                                 std::int64_t destination,
                                                                 std::uint32_t value) override;

private:
    // The references are const and set once in the constructor, which is why the create methods
    // need no lock.
    const std::weak_ptr<MDv2::IManagedDeviceInterface> m_ManagedDevice;
    const std::weak_ptr<qvsecurenetwork::ISecureNetwork> m_SecureNetwork;
    const std::weak_ptr<qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation> m_Link;
};

}  // namespace qvpelmoramonitoring
