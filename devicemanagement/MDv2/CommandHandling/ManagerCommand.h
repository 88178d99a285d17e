#pragma once

// A manager command received through MDv2. Its answer goes out through the
// acknowledgement it carries, once. Its own manager id and session value
// take precedence over those of the outer command, which only commands
// carried by another command have.
//
// Thread safety: the accessors only read; Reply and ReplyError may be
// called from any thread, the first one wins.

#include <memory>
#include <mutex>

#include "devicemanagement/MDv2/CommandHandling/IManagerCommandInternal.h"
#include "ipc/qvrcmd/RCmdAck.h"

namespace MDv2::CommandHandling
{

class ManagerCommand final : public IManagerCommandInternal
{
public:
    ManagerCommand(qvbcommand::BCommand command, std::shared_ptr<qvrcmd::RCmdAck> ack, std::uint64_t senderDeviceId,
                   const boost::uuids::uuid& managerId, std::uint32_t senderSession,
                   qvbcommand::BCommand outerCommand = {});

    const qvbcommand::BCommand& GetCommand() const override { return m_command; }
    boost::uuids::uuid GetManagerId() const override;
    boost::optional<unsigned int> GetSenderSessionId() const override;
    std::uint64_t GetSenderDeviceId() const override { return m_senderDeviceId; }
    void Reply(const qvbcommand::BCommand& answer) override;
    void ReplyError(int code) override;

    const qvbcommand::BCommand& GetOuterCommand() const override { return m_outerCommand; }
    qvstd::ByteArray GetSerializedCommand() const override { return m_command.Serialize(); }
    std::int32_t GetOuterNumber() const override;
    qvstd::ByteArray GetOuterData() const override;

private:
    void Acknowledge(const qvstd::ByteArray& data);

    const qvbcommand::BCommand m_outerCommand;
    const qvbcommand::BCommand m_command;
    const std::uint64_t m_senderDeviceId;
    const boost::uuids::uuid m_managerId;
    const std::uint32_t m_senderSession;
    std::mutex m_ackMutex;
    std::shared_ptr<qvrcmd::RCmdAck> m_ack;
};

// The answer data: the answer itself when it is already an answer
// envelope, else the envelope with result 0 around it.
qvstd::ByteArray MakeReplyData(const qvbcommand::BCommand& answer);
qvstd::ByteArray MakeErrorReplyData(int code);

}  // namespace MDv2::CommandHandling
