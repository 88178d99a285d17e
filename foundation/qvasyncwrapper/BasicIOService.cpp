/*
 * Runs an io_context on a resizable set of threads and keeps that context alive for whoever still
 * uses it. The context, the start hook and the counters that tell workers to leave sit in a shared
 * Core, held by the pool and by each worker, so a detached thread still has valid state. Workers
 * run one handler per step and check those counters after it. Stop and Restart drop the work guard
 * first, so that the context can run out of work, and then join. A registry maps each context to a
 * weak reference to its Core, from which ShareContext makes a share.
 */
#include "foundation/qvasyncwrapper/BasicIOService.h"

#include <cxxabi.h>
#include <cerrno>
#include <exception>
#include <string>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/thread/exceptions.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CThread.h"

namespace qvasyncwrapper
{

namespace
{

// The io_context of every pool that exists, and who shares it. Never
// destroyed: timers may go during the static destructors.
std::mutex& ContextsMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::unordered_map<const boost::asio::io_context*, std::weak_ptr<void>>& Contexts()
{
    static auto* contexts = new std::unordered_map<const boost::asio::io_context*, std::weak_ptr<void>>;
    return *contexts;
}

}  // namespace

struct BasicIOService::Core
{
    explicit Core(ThreadStartHook startHook) : hook(std::move(startHook)) {}
    // Runs before the members are destroyed, so the entry is gone before the address of the
    // io_context can be used again.
    ~Core()
    {
        const std::lock_guard<std::mutex> lock(ContextsMutex());
        Contexts().erase(&ioContext);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    boost::asio::io_context ioContext;
    ThreadStartHook hook;
    // Workers that still have to leave because the pool was shrunk.
    std::atomic<std::int32_t> exitTokens{0};
    // Bumped when workers are left behind by a join, so that they leave after
    // their current handler instead of joining the next generation.
    std::atomic<std::uint64_t> generation{0};
};

namespace
{

// Core address of the pool whose worker this thread is, null on other threads.
thread_local const void* t_poolMark = nullptr;

// The count never drops below zero. With one token and two workers, one swaps 1 for 0; the other's
// exchange fails, reloads 0 and returns false.
bool TakeExitToken(std::atomic<std::int32_t>& tokens)
{
    std::int32_t left = tokens.load();
    while (left > 0)
    {
        if (tokens.compare_exchange_weak(left, left - 1))
        {
            return true;
        }
    }
    return false;
}

void LogEscapedException(const std::wstring& what)
{
    try
    {
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"exception escaped a handler: %1%", what);
    }
    catch (...)
    {
        // The worker must survive a failing log line as well.
    }
}

boost::chrono::steady_clock::duration ToBoost(std::chrono::milliseconds timeout)
{
    return boost::chrono::milliseconds(timeout.count());
}

}  // namespace

BasicIOService::BasicIOService(std::uint64_t threadCount, ThreadStartHook hook, std::chrono::milliseconds joinTimeout)
    : m_threadCount(threadCount),
      m_core(std::make_shared<Core>(std::move(hook))),
      m_mark(m_core.get()),
      m_joinTimeout(joinTimeout)
{
    {
        const std::lock_guard<std::mutex> lock(ContextsMutex());
        Contexts()[&m_core->ioContext] = m_core;
    }
    // Must precede the threads: without outstanding work run_one returns 0 and a new worker would
    // leave at once.
    m_workGuard.emplace(m_core->ioContext.get_executor());
    StartThreads(threadCount);
}

std::shared_ptr<void> BasicIOService::ShareContext(boost::asio::io_context& context)
{
    const std::lock_guard<std::mutex> lock(ContextsMutex());
    const auto found = Contexts().find(&context);
    // The registry holds weak references, so this is also null when the last owner of the Core is
    // already letting go.
    return found != Contexts().end() ? found->second.lock() : nullptr;
}

BasicIOService::~BasicIOService()
{
    for (auto& thread : m_threads)
    {
        if (thread->joinable())
        {
            thread->detach();
        }
    }
    m_threads.clear();
    // The guard refers to the io_context and must go before the Core, which may be freed by the
    // next step.
    m_workGuard.reset();
    m_core.reset();
}

boost::asio::io_context* BasicIOService::GetIOContext()
{
    return m_core ? &m_core->ioContext : nullptr;
}

void BasicIOService::WorkerLoop(const std::shared_ptr<Core>& core, std::uint64_t threadIndex, std::uint64_t generation)
{
    // Set before the hook, so the hook already counts as running in the pool.
    t_poolMark = core.get();
    try
    {
        if (core->hook)
        {
            core->hook(threadIndex);
        }
    }
    catch (const abi::__forced_unwind&)
    {
        // Thread cancellation unwinds the stack with this exception; swallowing it in the
        // catch-all below would abort the process.
        throw;
    }
    catch (const std::exception& e)
    {
        LogEscapedException(qvstd::Utf8ToWide(e.what()));
    }
    catch (...)
    {
        LogEscapedException(L"unknown exception");
    }

    for (;;)
    {
        bool ran = false;
        try
        {
            // Blocks until a handler ran; 0 means the context was stopped or has no work left.
            ran = core->ioContext.run_one() > 0;
        }
        catch (const abi::__forced_unwind&)
        {
            throw;
        }
        catch (const std::exception& e)
        {
            // A handler that threw still counts as a step; otherwise the loop would end and the
            // pool lose a worker.
            ran = true;
            LogEscapedException(qvstd::Utf8ToWide(e.what()));
        }
        catch (...)
        {
            ran = true;
            LogEscapedException(L"unknown exception");
        }
        if (!ran)
        {
            break;
        }
        // Checked before the tokens, so that a worker left behind does not use up one meant for
        // its successors.
        if (core->generation.load(std::memory_order_relaxed) != generation)
        {
            break;
        }
        if (core->exitTokens.load(std::memory_order_relaxed) > 0 && TakeExitToken(core->exitTokens))
        {
            break;
        }
    }
    t_poolMark = nullptr;
}

void BasicIOService::StartThreads(std::uint64_t count)
{
    if (!m_core)
    {
        return;
    }
    const std::uint64_t generation = m_core->generation.load();
    for (std::uint64_t i = 0; i < count; ++i)
    {
        // Workers that left in a shrink keep their slot until the next join, so indices are not
        // reused: after 4 threads shrink to 2, the next one started gets index 4.
        const std::uint64_t index = m_threads.size();
        m_threads.push_back(std::make_unique<boost::thread>(
            [core = m_core, index, generation] { WorkerLoop(core, index, generation); }));
    }
}

void BasicIOService::RefuseCallFromWorker() const
{
    if (t_poolMark == m_mark)
    {
        boost::throw_exception(
            boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                         "boost thread: trying joining itself"));
    }
}

void BasicIOService::JoinThreads()
{
    OnThreadsChanging();

    // Each worker gets the full time-out from the moment its own join begins.
    for (auto& thread : m_threads)
    {
        if (!qvsystem::JoinUninterrupted(*thread, boost::chrono::steady_clock::now() + ToBoost(m_joinTimeout)))
        {
            if (m_core)
            {
                m_core->ioContext.stop();
            }
            break;
        }
    }

    // After the stop every worker leaves once its current handler returns; one
    // that still does not is left behind rather than hanging the caller.
    const auto deadline = boost::chrono::steady_clock::now() + ToBoost(m_joinTimeout);
    std::size_t abandoned = 0;
    for (auto& thread : m_threads)
    {
        // Skips workers joined in the first pass. The deadline is shared: with 5000 ms, three
        // stuck workers cost 5 seconds together, not 15.
        if (thread->joinable() && !qvsystem::JoinUninterrupted(*thread, deadline))
        {
            thread->detach();
            ++abandoned;
        }
    }
    if (abandoned > 0)
    {
        if (m_core)
        {
            // A worker started under generation 0 sees 1 after its handler and leaves;
            // StartThreads hands the new value to later workers.
            m_core->generation.fetch_add(1);
        }
        QV_LOG_FN(qvapplog::LogLevel::Critical, L"%1% worker thread(s) did not end and were left behind", abandoned);
    }
    m_threads.clear();
}

void BasicIOService::Stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped.load())
    {
        return;
    }
    // Refuses before anything is changed, so the pool keeps working after the throw.
    RefuseCallFromWorker();
    m_workGuard.reset();
    JoinThreads();
    // Set only after the join, so handlers that drain meanwhile still see RunningInThisThread
    // return true.
    m_stopped.store(true);
}

void BasicIOService::Restart()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped.load() || !m_core)
    {
        return;
    }
    RefuseCallFromWorker();
    m_workGuard.reset();
    JoinThreads();
    // Tokens of a shrink that no worker took would end the new workers.
    m_core->exitTokens.store(0);
    m_workGuard.emplace(m_core->ioContext.get_executor());
    // A context that ran dry or was stopped makes run_one return 0 until restarted, so this must
    // come before the new threads.
    m_core->ioContext.restart();
    StartThreads(m_threadCount);
}

void BasicIOService::DestroyIOContext()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // From here on the Core pointer is null, and Restart, SetThreadCount and RunOne do nothing.
    m_workGuard.reset();
    m_core.reset();
}

bool BasicIOService::IsStopped() const
{
    return m_stopped.load();
}

bool BasicIOService::RunningInThisThread() const
{
    return !m_stopped.load() && t_poolMark == m_mark;
}

std::uint64_t BasicIOService::GetThreadCount() const
{
    return m_threadCount;
}

void BasicIOService::SetThreadCount(std::uint64_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (count == 0 || count == m_threadCount || !m_core)
    {
        return;
    }
    if (count > m_threadCount)
    {
        StartThreads(count - m_threadCount);
        m_threadCount = count;
        return;
    }
    // Shrinking from 8 to 5 adds three tokens and posts three empty handlers; any worker may take
    // a token, after whichever handler it has just run.
    const std::uint64_t leaving = m_threadCount - count;
    m_threadCount = count;
    // Added, not set: tokens of an earlier shrink may still be waiting.
    m_core->exitTokens.fetch_add(static_cast<std::int32_t>(leaving));
    for (std::uint64_t i = 0; i < leaving; ++i)
    {
        // Wakes an idle worker, which then takes a token.
        boost::asio::post(m_core->ioContext, [] {});
    }
    OnThreadsChanging();
}

bool BasicIOService::RunOne(std::uint64_t /*threadIndex*/)
{
    // Runs on the calling thread without marking it as a worker, and an exception of the handler
    // reaches the caller.
    return m_core && m_core->ioContext.run_one() > 0;
}

}  // namespace qvasyncwrapper
