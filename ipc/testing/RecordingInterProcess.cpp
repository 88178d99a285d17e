/*
 * Keeps what is sent, registered and withdrawn in lists that a test reads back as copies. No
 * command goes anywhere and no callback is run here: a test takes the stored callback and calls it
 * itself. The queue answers come from SetQueued alone, so a sent command does not count as queued.
 */
#include "ipc/testing/RecordingInterProcess.h"

namespace qvtesting
{

std::vector<RecordingInterProcess::Sent> RecordingInterProcess::SentCommands() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent;
}

std::vector<RecordingInterProcess::Registration> RecordingInterProcess::Registrations() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_registrations;
}

void RecordingInterProcess::RefuseSends(bool refuse)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_refuse = refuse;
}

void RecordingInterProcess::SetQueued(std::set<std::uint32_t> numbers)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_queued = std::move(numbers);
}

std::uint32_t RecordingInterProcess::SendCommand(qvbcommand::BCommand& command, std::uint32_t destinationMask,
                                                 AnswerCallback callback, std::uint32_t timeoutSeconds,
                                                 bool onlyIfConnected, AdminVerification adminVerification)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refuse)
    {
        // Leaves before a number is assigned, so a refused command is neither changed nor
        // recorded.
        return 0;
    }
    // A number the sender gave is kept, as the real client keeps it.
    const auto [givenSize, given] = command.GetParamUInt32(qvbcommand::ParamId::CommandNumber);
    // A given 77 stays 77 and leaves the counter alone; a size other than 4 or a value of 0 takes
    // the next number, 1001 at first.
    const std::uint32_t number = givenSize == 4 && given != 0 ? given : ++m_nextNumber;
    // Written before the copy below, so the caller's command and the record carry the same number.
    command.SetParamUInt32(qvbcommand::ParamId::CommandNumber, number);
    m_sent.push_back(
        Sent{command, destinationMask, std::move(callback), timeoutSeconds, onlyIfConnected, adminVerification});
    return number;
}

void RecordingInterProcess::RegisterHandlerForCommand(std::uint8_t commandClass,
                                                      const std::set<std::uint8_t>& commandTypes,
                                                      const qvinterprocessbase::IpcPrioritizedHandler& handler)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_registrations.push_back(Registration{commandClass, commandTypes, handler});
}

bool RecordingInterProcess::IsCommandQueued(std::uint32_t commandNumber)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_queued.count(commandNumber) != 0;
}

bool RecordingInterProcess::WithdrawQueuedCommand(std::uint32_t commandNumber)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Erasing makes a withdrawal succeed once: with 5 queued, the first call returns true and a
    // second one false, and 5 is listed once.
    if (m_queued.erase(commandNumber) == 0)
    {
        return false;
    }
    m_withdrawn.push_back(commandNumber);
    return true;
}

std::vector<std::uint32_t> RecordingInterProcess::WithdrawnCommands() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_withdrawn;
}

}  // namespace qvtesting
