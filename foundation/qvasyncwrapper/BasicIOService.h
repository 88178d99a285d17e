#pragma once

// The worker pool: a fixed number of Boost threads that run one io_context,
// one handler per step.
//
// An exception that escapes a handler is logged at level 400 and the worker
// goes on. Joining is bounded: a worker that does not end within the join
// time-out makes the pool stop the io_context (queued work is abandoned);
// a worker that still does not end within a second time-out is detached and
// left behind, so a handler that never returns cannot hang the caller of
// Stop for ever. Workers share ownership of the io_context, so one that is
// left behind never touches freed memory.
//
// Thread safety: see IIOServiceImpl. The destructor neither stops nor joins;
// it releases the work guard, so the workers leave once they run dry.
// DestroyIOContext and the destructor let go of the io_context; it is
// destroyed once no worker and no object made on it (ShareContext) holds it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include "foundation/qvasyncwrapper/IIOServiceImpl.h"

namespace qvasyncwrapper
{

class BasicIOService : public IIOServiceImpl
{
public:
    // Called once in each worker, with its index, before it runs a handler.
    using ThreadStartHook = std::function<void(std::uint64_t threadIndex)>;

    static constexpr std::chrono::milliseconds kDefaultJoinTimeout{5000};

    // Starts the workers at once; throws boost::thread_resource_error when a
    // thread cannot be created (workers created before keep running).
    BasicIOService(std::uint64_t threadCount, ThreadStartHook hook,
                   std::chrono::milliseconds joinTimeout = kDefaultJoinTimeout);
    ~BasicIOService() override;
    BasicIOService(const BasicIOService&) = delete;
    BasicIOService& operator=(const BasicIOService&) = delete;

    boost::asio::io_context* GetIOContext() override;
    // A share in the io_context of the pool that `context` belongs to; null
    // for any other io_context. Objects made on a pool's io_context (its
    // timers) hold it, so that an owner that lets them go only after
    // DestroyIOContext (a detached thread, a static, a handler that ran
    // late) cannot touch a freed io_context: the io_context goes with the
    // last of them.
    static std::shared_ptr<void> ShareContext(boost::asio::io_context& context);
    void Stop() override;
    void DestroyIOContext() override;
    void Restart() override;
    bool IsStopped() const override;
    bool RunningInThisThread() const override;
    std::uint64_t GetThreadCount() const override;
    void SetThreadCount(std::uint64_t count) override;
    void OnWorkPosted() override {}
    void OnThreadsChanging() override {}
    bool RunOne(std::uint64_t threadIndex) override;

private:
    struct Core;
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    static void WorkerLoop(const std::shared_ptr<Core>& core, std::uint64_t threadIndex, std::uint64_t generation);
    void StartThreads(std::uint64_t count);
    void JoinThreads();
    void RefuseCallFromWorker() const;

    std::uint64_t m_threadCount;
    // What the workers need; they hold it too, see above.
    std::shared_ptr<Core> m_core;
    std::optional<WorkGuard> m_workGuard;
    std::atomic<bool> m_stopped{false};
    std::vector<std::unique_ptr<boost::thread>> m_threads;
    // Identity the workers carry in a thread-local mark; compared, never followed.
    const void* const m_mark;
    const std::chrono::milliseconds m_joinTimeout;
    std::mutex m_mutex;
};

}  // namespace qvasyncwrapper
