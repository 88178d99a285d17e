/*
 * Implements a client on InterProcessBase that counts connection events and keeps class 3 commands
 * in a record guarded by m_mutex. A test reads the record with GetRecord or blocks in Wait until
 * it meets a condition. Control commands are routed to the handshake, the relay, registered
 * handlers or the base class. A free function adds a wait limited by lack of progress instead of
 * total time.
 */
#include "ipc/testing/TestInterProcessClient.h"

#include <thread>

namespace qvtesting
{

std::shared_ptr<TestInterProcessClient> TestInterProcessClient::Create(Options options, bool verifyAdminAtConnect,
                                                                       std::uint32_t processType)
{
    return std::make_shared<TestInterProcessClient>(processType, verifyAdminAtConnect, std::move(options));
}

TestInterProcessClient::TestInterProcessClient(std::uint32_t processType, bool verifyAdminAtConnect, Options options)
    : InterProcessBase(processType, qvversion::BuildVersion(15, 2, 7, L"", "", L""), verifyAdminAtConnect,
                       std::move(options))
{
    CreateDispatcher(1);
    CreateDispatcher(3);
}

void TestInterProcessClient::SetRelay(std::shared_ptr<qvinterprocessbase::SecureNetwork> relay)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_relay = std::move(relay);
}

void TestInterProcessClient::SetBeforeIpcConnected(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_beforeIpcConnected = std::move(hook);
}

void TestInterProcessClient::OnBeforeIpcConnected()
{
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Copied so that the hook runs without the mutex and may itself call GetRecord or the
        // setters.
        hook = m_beforeIpcConnected;
    }
    if (hook)
    {
        hook();
    }
}

TestInterProcessClient::Record TestInterProcessClient::GetRecord() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_record;
}

bool TestInterProcessClient::Wait(const std::function<bool(const Record&)>& predicate,
                                  std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs with m_mutex held, so it must use its argument and not call GetRecord. On
    // timeout the result is the predicate's last answer.
    return m_changed.wait_for(lock, timeout, [&] { return predicate(m_record); });
}

void TestInterProcessClient::OnCommunicationTerminated()
{
    Update([](Record& r) { ++r.terminated; });
}

void TestInterProcessClient::EventConnectFailed()
{
    // The count comes before the event, so that a thread woken by it can find the failure
    // recorded.
    Update([](Record& r) { ++r.connectFailed; });
    // As the service frame does: this attempt is over.
    GetConnectedEvent().Notify(kConnectedEventGivenUp, true);
}

void TestInterProcessClient::EventReadFailed()
{
    Update([](Record& r) { ++r.readFailed; });
}

void TestInterProcessClient::OnBeforeRetry()
{
    Update([](Record& r) { ++r.retries; });
}

void TestInterProcessClient::ProcessControlCommand(const qvbcommand::BCommandPtr& command)
{
    switch (command->GetCommandType())
    {
        case 2:
            ReceivedInitIpcResponse(command);
            return;
        case 76:
        {
            std::shared_ptr<qvinterprocessbase::SecureNetwork> relay;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                // The copy keeps the relay alive during the call, which then runs without the
                // mutex. With no relay set, the command is dropped and does not reach the
                // handlers.
                relay = m_relay;
            }
            if (relay)
            {
                relay->HandleAcknowledge(*command);
            }
            return;
        }
        default:
            break;
    }
    // Registered handlers come first; the base class sees only what they did not take.
    if (DispatchToCommandClassHandlers(command))
    {
        return;
    }
    InterProcessBase::ProcessControlCommand(command);
}

void TestInterProcessClient::ProcessClass3Command(const qvbcommand::BCommandPtr& command)
{
    // Recorded before the handlers run, so a test that sees a handler's effect can find the
    // command too.
    Update([&](Record& r) { r.class3Commands.push_back(*command); });
    DispatchToCommandClassHandlers(command);
}

bool WaitUntilWhileProgressing(const std::function<bool()>& condition, const std::function<std::uint64_t()>& progress,
                               std::chrono::milliseconds stall)
{
    std::uint64_t seen = progress();
    auto deadline = std::chrono::steady_clock::now() + stall;
    while (!condition())
    {
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t current = progress();
        if (current != seen)
        {
            seen = current;
            // With a stall of 100 ms and a change seen at 80 ms, the deadline moves from 100 to
            // 180. Any change counts, and there is no overall limit while changes keep coming.
            deadline = now + stall;
        }
        else if (now >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qvtesting
