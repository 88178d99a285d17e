/*
 * Sends a notification command as an encrypted packet over the control-center link and logs the
 * outcome. The addressing values are fixed at construction, so repeated calls on one object go to
 * the same recipient. Nothing is reported back to the caller: a failed send shows up only in the
 * log.
 */
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionMDv1.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvpelmoramonitoring
{

SendNotificationToSessionMDv1::SendNotificationToSessionMDv1(
    std::weak_ptr<qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation> link, std::int64_t sender,
    std::int32_t value1, std::int32_t value2, const boost::uuids::uuid& targetId)
    : m_Link(std::move(link)), m_Sender(sender), m_Value1(value1), m_Value2(value2), m_TargetId(targetId)
{
}

void SendNotificationToSessionMDv1::SendNotificationToSession(const qvbcommand::BCommand& command)
{
    // The locked pointer keeps the link alive until the call returns, so it cannot vanish between
    // the check and the send. If it is already gone, the notification is dropped without a log
    // line.
    const auto link = m_Link.lock();
    if (!link)
    {
        return;
    }
    // The callback captures nothing, so it stays valid even if this sender is destroyed before the
    // answer comes.
    link->SendEncryptedPacket(m_Sender, m_Value1, m_Value2, m_TargetId, command,
                              [](const boost::system::error_code& error, const qvbcommand::BCommand&) {
                                  if (!error)
                                  {
                                      QV_LOG_FN(qvapplog::LogLevel::Info,
                                                L"Manager "
                                                L"notification success");
                                  }
                                  else
                                  {
                                      QV_LOG_FN(qvapplog::LogLevel::Error,
                                                L"Manager "
                                                L"notification Error: %1%",
                                                qvstd::Utf8ToWide(error.message()));
                                  }
                              });
}

}  // namespace qvpelmoramonitoring
