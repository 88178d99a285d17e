/*
 * Answers a handler's questions about a manager command and carries its reply back through an
 * acknowledgement object. The getters prefer the values given at construction and otherwise read
 * the outer command's parameters. Reply and ReplyError both build a serialised envelope and pass
 * it to Acknowledge, which uses up the acknowledgement, so later replies do nothing.
 */
#include "devicemanagement/MDv2/CommandHandling/ManagerCommand.h"

#include <mutex>

#include "devicemanagement/qvhelper/ManagedDeviceV2Internal.h"

namespace MDv2::CommandHandling
{

namespace md = qvhelper::ManagedDeviceV2Internal;

namespace
{
// Parameters of the outer command.
constexpr std::uint8_t kOuterManagerId = 1;
constexpr std::uint8_t kOuterData = 3;
constexpr std::uint8_t kOuterNumber = 4;
constexpr std::uint8_t kOuterSenderSession = 5;
}  // namespace

// A nil manager id or a session of 0 stands for "not given" and makes the getters fall back to the
// outer command.
ManagerCommand::ManagerCommand(qvbcommand::BCommand command, std::shared_ptr<qvrcmd::RCmdAck> ack,
                               std::uint64_t senderDeviceId, const boost::uuids::uuid& managerId,
                               std::uint32_t senderSession, qvbcommand::BCommand outerCommand)
    : m_outerCommand(std::move(outerCommand)),
      m_command(std::move(command)),
      m_senderDeviceId(senderDeviceId),
      m_managerId(managerId),
      m_senderSession(senderSession),
      m_ack(std::move(ack))
{
}

boost::uuids::uuid ManagerCommand::GetManagerId() const
{
    if (!m_managerId.is_nil())
    {
        return m_managerId;
    }
    return m_outerCommand.GetParamUuid(kOuterManagerId).second;
}

boost::optional<unsigned int> ManagerCommand::GetSenderSessionId() const
{
    if (m_senderSession != 0)
    {
        return m_senderSession;
    }
    const auto [size, session] = m_outerCommand.GetParamUInt32(kOuterSenderSession);
    // The size tells a missing parameter from a zero one: an outer session of 0 is returned as 0,
    // not as none.
    if (size != 0)
    {
        return session;
    }
    return boost::none;
}

std::int32_t ManagerCommand::GetOuterNumber() const
{
    return m_outerCommand.GetParamInt32(kOuterNumber).second;
}

qvstd::ByteArray ManagerCommand::GetOuterData() const
{
    return m_outerCommand.GetParamByteArray(kOuterData);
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
        // Moving the pointer out leaves the member empty, so of two racing replies just one gets
        // it. The call below then runs without the mutex held.
        ack = std::move(m_ack);
    }
    if (ack)
    {
        // Success is passed for error replies too; their code travels inside the data.
        ack->Acknowledge(data, qvrcmd::AckResult::Success);
    }
}

qvstd::ByteArray MakeReplyData(const qvbcommand::BCommand& answer)
{
    // An answer that is already an envelope goes out unchanged, as wrapping it again would nest
    // one envelope in another.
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
    // Carries the result code alone, with no answer parameter.
    qvbcommand::BCommand envelope(md::AnswerEnvelope::kCommandType, md::AnswerEnvelope::kCommandClass, nullptr);
    envelope.SetParamInt32(md::AnswerEnvelope::kResult, code);
    return envelope.Serialize();
}

}  // namespace MDv2::CommandHandling
