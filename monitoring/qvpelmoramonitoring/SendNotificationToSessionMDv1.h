#pragma once

// A notification through the control-center link: an encrypted packet
// (function 11) back to the sender of the manager's packet.
//
// Thread safety: any thread; the link is held weakly.

#include <memory>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"
#include "monitoring/qvpelmoramonitoring/ISendNotificationToSession.h"

namespace qvpelmoramonitoring
{

class SendNotificationToSessionMDv1 final : public ISendNotificationToSession
{
public:
    SendNotificationToSessionMDv1(
        std::weak_ptr<qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation> link, std::int64_t sender,
        std::int32_t value1, std::int32_t value2, const boost::uuids::uuid& targetId);

    void SendNotificationToSession(const qvbcommand::BCommand& command) override;

private:
    const std::weak_ptr<qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation> m_Link;
    const std::int64_t m_Sender;
    const std::int32_t m_Value1;
    const std::int32_t m_Value2;
    const boost::uuids::uuid m_TargetId;
};

}  // namespace qvpelmoramonitoring
