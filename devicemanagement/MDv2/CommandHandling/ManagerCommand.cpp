#include "devicemanagement/MDv2/CommandHandling/ManagerCommand.h"

#include <mutex>

#include "devicemanagement/qvhelper/ManagedDeviceV2Internal.h"

namespace MDv2::CommandHandling
{

namespace md = qvhelper::ManagedDeviceV2Internal;

ManagerCommand::ManagerCommand(qvbcommand::BCommand command, std::shared_ptr<qvrcmd::RCmdAck> ack,
                               std::uint64_t senderDeviceId, const boost::uuids::uuid& managerId,
                               std::uint32_t senderSession)
    : m_command(std::move(command)),
      m_senderDeviceId(senderDeviceId),
      m_managerId(managerId),
      m_senderSession(senderSession),
      m_ack(std::move(ack))
{
}

boost::optional<unsigned int> ManagerCommand::GetSenderSessionId() const
{
    if (m_senderSession != 0)
    {
        return m_senderSession;
    }
    return boost::none;
}

void ManagerCommand::Reply(const qvbcommand::BCommand& answer)
{
    Acknowledge(MakeReplyData(answer));
}

void ManagerCommand::ReplyError(int code)
{
    Acknowledge(MakeErrorReplyData(code));
}

void ManagerCommand::Acknowledge(const qvstd::ByteArray& data)
{
    // The acknowledgement itself has no lock; replies may race.
    std::shared_ptr<qvrcmd::RCmdAck> ack;
    {
        const std::lock_guard<std::mutex> lock(m_ackMutex);
        ack = std::move(m_ack);
    }
    if (ack)
    {
        ack->Acknowledge(data, qvrcmd::AckResult::Success);
    }
}

qvstd::ByteArray MakeReplyData(const qvbcommand::BCommand& answer)
{
    if (answer.GetCommandClass() == md::AnswerEnvelope::kCommandClass &&
        answer.GetCommandType() == md::AnswerEnvelope::kCommandType)
    {
        return answer.Serialize();
    }
    qvbcommand::BCommand envelope(md::AnswerEnvelope::kCommandType, md::AnswerEnvelope::kCommandClass, nullptr);
    envelope.SetParamInt32(md::AnswerEnvelope::kResult, 0);
    envelope.SetParamByteArray(md::AnswerEnvelope::kAnswer, answer.Serialize());
    return envelope.Serialize();
}

qvstd::ByteArray MakeErrorReplyData(int code)
{
    qvbcommand::BCommand envelope(md::AnswerEnvelope::kCommandType, md::AnswerEnvelope::kCommandClass, nullptr);
    envelope.SetParamInt32(md::AnswerEnvelope::kResult, code);
    return envelope.Serialize();
}

}  // namespace MDv2::CommandHandling
