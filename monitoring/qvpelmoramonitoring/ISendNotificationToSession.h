#pragma once

// Notifications from the command handler back to the manager whose command
// it handles, through the managed-device version that carried the command.

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>

#include "ipc/qvbcommand/BCommand.h"

namespace qvpelmoramonitoring
{

class ISendNotificationToSession
{
public:
    virtual ~ISendNotificationToSession() = default;
    // May be called more than once on the same sender.
    virtual void SendNotificationToSession(const qvbcommand::BCommand& command) = 0;
};

class ISendNotificationToSessionFactory
{
public:
    virtual ~ISendNotificationToSessionFactory() = default;
    // For a packet of the control-center link: its sender, senderBrumletId,
    // replyValue and replyUuid.
    virtual std::shared_ptr<ISendNotificationToSession> CreateMDv1Sender(std::int64_t sender, std::int32_t value1,
                                                                         std::int32_t value2,
                                                                         const boost::uuids::uuid& targetId) = 0;
    // For an MDv2 manager command: the manager, the sending device and a
    // value of the command (0 when it had none).
    virtual std::shared_ptr<ISendNotificationToSession> CreateMDv2Sender(const boost::uuids::uuid& managerId,
                                                                         std::int64_t destination,
                                                                         std::uint32_t value) = 0;
};

}  // namespace qvpelmoramonitoring
