#pragma once

// An IPC client for tests: implements what the service frame's client
// implements (registration answers, the relay's acknowledgements, class-1
// and class-3 dispatch) and records the hooks it is called with.
//
// Thread-safe: counters and records may be read from any thread; Wait
// blocks (bounded) until a predicate over them holds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/tests/TestLatch.h"
#include "ipc/qvinterprocessbase/InterProcessBase.h"
#include "ipc/qvinterprocessbase/SecureNetwork.h"

namespace qvtesting
{

class TestInterProcessClient final : public qvinterprocessbase::InterProcessBase
{
public:
    struct Record
    {
        int connectFailed = 0;
        int readFailed = 0;
        int terminated = 0;
        int retries = 0;
        std::vector<qvbcommand::BCommand> class3Commands;
    };

    static std::shared_ptr<TestInterProcessClient> Create(Options options, bool verifyAdminAtConnect = false,
                                                          std::uint32_t processType = 0x8000);

    TestInterProcessClient(std::uint32_t processType, bool verifyAdminAtConnect, Options options);

    // Hands every command 76 to this relay.
    void SetRelay(std::shared_ptr<qvinterprocessbase::SecureNetwork> relay);
    // Runs between the link becoming ready and its "Control_IPC_Connected",
    // on the thread that completes the handshake.
    void SetBeforeIpcConnected(std::function<void()> hook);

    Record GetRecord() const;
    // Bounded wait for a condition on the record.
    bool Wait(const std::function<bool(const Record&)>& predicate,
              std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    using InterProcessBase::CreateDispatcher;
    using InterProcessBase::GetConnectedEvent;
    using InterProcessBase::ProcessCommand;

protected:
    void OnCommunicationTerminated() override;
    void EventConnectFailed() override;
    void EventReadFailed() override;
    void OnBeforeRetry() override;
    void OnBeforeIpcConnected() override;
    std::uint32_t GetClientNumber() override { return 73; }
    void ProcessControlCommand(const qvbcommand::BCommandPtr& command) override;
    void ProcessClass3Command(const qvbcommand::BCommandPtr& command) override;

private:
    template <typename F>
    void Update(F&& change)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            change(m_record);
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Record m_record;
    std::shared_ptr<qvinterprocessbase::SecureNetwork> m_relay;
    std::function<void()> m_beforeIpcConnected;
};

// The same for long runs of work on a loaded machine: fails only when
// `progress` (a count the work moves on) stands still for the whole stall
// time, however long the run takes.
bool WaitUntilWhileProgressing(const std::function<bool()>& condition, const std::function<std::uint64_t()>& progress,
                               std::chrono::milliseconds stall = std::chrono::seconds(60));

}  // namespace qvtesting
