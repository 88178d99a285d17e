/*
 * Lets a test drive a check step by step. Work posted to the dispatcher or strand waits in a
 * locked queue until RunAll takes it, and a timer waits in the factory's list until the test calls
 * Fire, so a run with waits is played as RunAll, Fire, RunAll and so on. The functions handed out
 * by FakeClock and ResultRecorder hold a plain pointer to their object, which must outlive them.
 * The queues and the recorder lock because a test may drain on a second thread; the timers and
 * FakeClock do not.
 */
#pragma once

// Fakes for the checks' tests: a dispatcher and a strand that run only when
// the test drains them, recurring timers that fire when the test says, a
// settable clock and uptime, a gate that holds a thread inside the code under
// test, a recorder of delivered results, and helpers for fake file trees.

#include <gtest/gtest.h>
#include "foundation/testing/Gate.h"

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/string_generator.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvasyncwrapper/IStrand.h"
#include "foundation/qvtimeutils/TickCount64.h"
#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"
#include "monitoringdata/qvpelmoramonitoring/IMonitoringStores.h"
#include "monitoringdata/qvproviderapi/CheckResult.h"

namespace checktest
{

// string_generator throws std::runtime_error on text that is not a UUID, so a mistyped constant at
// namespace scope ends the program before any test runs.
inline boost::uuids::uuid Uuid(const char* text)
{
    return boost::uuids::string_generator()(text);
}

// Handlers queue until RunAll; RunAll also runs what they queue.
class ManualDispatcher : public qvasyncwrapper::IDispatcher
{
public:
    void Post(Handler&& handler) override { Push(std::move(handler)); }
    void Post(const Handler& handler) override { Push(handler); }
    void Dispatch(Handler&& handler) override { Push(std::move(handler)); }
    void Dispatch(const Handler& handler) override { Push(handler); }
    bool RunningInThisThread() const override { return false; }

    std::size_t RunAll()
    {
        std::size_t count = 0;
        for (;;)
        {
            Handler next;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty())
                {
                    return count;
                }
                next = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Runs with the lock released: the mutex is not recursive, so a handler that posts to
            // this dispatcher would otherwise lock up.
            next();
            ++count;
        }
    }
    std::size_t Pending() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }
    // Drops queued handlers unrun (they may hold checks that hold this).
    void Clear()
    {
        // Declared outside the locked block, so the handlers are destroyed after the lock is
        // released; what their destructors let go of may call back into this dispatcher.
        std::deque<Handler> dropped;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            dropped.swap(m_queue);
        }
    }

private:
    void Push(Handler handler)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(handler));
    }

    mutable std::mutex m_mutex;
    std::deque<Handler> m_queue;
};

// A strand whose handlers run when the test drains it (on the test's
// thread); Dispatch runs inline while draining, as a real strand does for
// its own handlers. Post may come from any thread.
class ManualStrand : public qvasyncwrapper::IStrand
{
public:
    void Post(Handler&& handler) override { Push(std::move(handler)); }
    void Post(const Handler& handler) override { Push(handler); }
    void Dispatch(Handler&& handler) override { Dispatch(static_cast<const Handler&>(handler)); }
    void Dispatch(const Handler& handler) override
    {
        if (RunningInThisThread())
        {
            handler();
        }
        else
        {
            Push(handler);
        }
    }
    // True just for the thread that is inside Inside; another thread that dispatches meanwhile
    // gets its handler queued.
    bool RunningInThisThread() const override { return m_inside.load() && m_runner == std::this_thread::get_id(); }
    boost::asio::io_context& GetIOContext() override { return m_context; }

    std::size_t RunAll()
    {
        std::size_t count = 0;
        for (;;)
        {
            Handler next;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty())
                {
                    return count;
                }
                next = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Goes through Inside so that a Dispatch made by the handler runs inline, while a Post
            // waits for a later turn of this loop.
            Inside([&]() { next(); });
            ++count;
        }
    }
    // Runs `body` as if on the strand.
    template <class F>
    void Inside(F&& body)
    {
        // The old flag is put back rather than cleared: when a body calls Inside again, the outer
        // one is still on the strand after the inner one returns.
        const bool was = m_inside.load();
        m_runner = std::this_thread::get_id();
        m_inside = true;
        body();
        m_inside = was;
    }
    std::size_t Pending() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

private:
    void Push(Handler handler)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(handler));
    }

    std::atomic<bool> m_inside{false};
    std::thread::id m_runner;
    mutable std::mutex m_mutex;
    std::deque<Handler> m_queue;
    boost::asio::io_context m_context;
};

class ManualRecurringTimer : public qvasyncwrapper::IRecurringTimer
{
public:
    ManualRecurringTimer(std::function<void()> callback, boost::posix_time::time_duration interval, bool repeat)
        : m_callback(std::move(callback)), m_interval(interval), m_repeat(repeat)
    {
    }
    void Start() override
    {
        m_armed = true;
        ++starts;
    }
    void Stop() override
    {
        m_armed = false;
        // With the callback gone Fire returns false for good, even if Start arms the timer again.
        m_callback = nullptr;
        stopped = true;
    }
    void Pause() override
    {
        m_armed = false;
        ++pauses;
    }
    void SetInterval(const boost::posix_time::time_duration& interval) override { m_interval = interval; }
    boost::posix_time::time_duration GetInterval() const override { return m_interval; }
    void SetStopHandler(std::function<void()>) override {}

    bool IsArmed() const { return m_armed; }
    bool Repeats() const { return m_repeat; }
    // Calls the callback when armed; false otherwise.
    bool Fire()
    {
        if (!m_armed || !m_callback)
        {
            return false;
        }
        // Disarmed before the call, so a callback that starts this one-shot timer again for its
        // next wait leaves it armed.
        if (!m_repeat)
        {
            m_armed = false;
        }
        // Calls a copy, because the callback may call Stop, which clears m_callback while the
        // function is still running.
        auto callback = m_callback;
        callback();
        return true;
    }

    int starts = 0;
    int pauses = 0;
    bool stopped = false;

private:
    std::function<void()> m_callback;
    boost::posix_time::time_duration m_interval;
    bool m_repeat;
    bool m_armed = false;
};

class ManualRecurringTimerFactory : public qvasyncwrapper::IRecurringTimerFactory
{
public:
    // The clone has its own empty list: timers made through it do not show up in this factory's
    // list.
    std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> Clone() const override
    {
        return std::make_unique<ManualRecurringTimerFactory>();
    }
    qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer> CreateRecurringTimer(
        const std::function<void()>& callback, const boost::posix_time::time_duration& interval, bool startNow,
        bool repeat, bool) override
    {
        auto timer = std::make_shared<ManualRecurringTimer>(callback, interval, repeat);
        if (startNow)
        {
            timer->Start();
        }
        // Kept for the test as well as for the caller, so a timer can still be inspected or fired
        // after the check has let go of it.
        timers.push_back(timer);
        return qvstd::nn_shared_ptr<qvasyncwrapper::IRecurringTimer>(
            std::shared_ptr<qvasyncwrapper::IRecurringTimer>(timer));
    }

    std::vector<std::shared_ptr<ManualRecurringTimer>> timers;
};

using Gate = qvtesting::Gate;

class FakeUptime : public qvtimeutils::ITickCount64
{
public:
    std::uint64_t GetTickCountSec() const override { return ms / 1000; }
    std::uint64_t GetTickCountMs() const override { return ms; }
    // One hour at the start. Seconds are cut, not rounded: 3601999 ms reads as 3601 s.
    std::atomic<std::uint64_t> ms{3600 * 1000};
};

// The date and the boot clock of a check. Advancing `now` moves both,
// as time passing does; Step moves the date alone, as a set wall clock does.
struct FakeClock
{
    boost::posix_time::ptime now{boost::posix_time::time_from_string("2026-01-01 10:00:00")};
    boost::posix_time::time_duration stepped;
    void Step(const boost::posix_time::time_duration& by)
    {
        now += by;
        stepped += by;
    }
    qvpelmoramonitoring::CheckClock Function()
    {
        // Time zero of this one clock. Elapsed is now less all steps less start, on a base of 1000
        // hours: ten minutes plus a Step of -1 hour put the date 50 minutes before start, while
        // elapsed reads 1000 hours and 10 minutes. Steps made before this call shift the base (24
        // hours make it begin at 976), which leaves differences between readings unchanged.
        const boost::posix_time::ptime start = now;
        return qvpelmoramonitoring::CheckClock([this]() { return now; },
                                               [this, start]() {
                                                   const auto passed = now - stepped - start;
                                                   return std::chrono::hours(1000) +
                                                          std::chrono::milliseconds(passed.total_milliseconds());
                                               });
    }
};

struct Delivered
{
    qvproviderapi::MonitoringData::CheckResult result;
    bool force = false;
    std::uint32_t options = 0;
};

class ResultRecorder
{
public:
    std::function<void(const qvproviderapi::MonitoringData::CheckResult&, bool, std::uint32_t)> Callback()
    {
        return [this](const qvproviderapi::MonitoringData::CheckResult& result, bool force, std::uint32_t options) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_results.push_back({result, force, options});
        };
    }
    // Returns a copy made under the lock. Size and Last go through it and take no lock themselves,
    // since the mutex is not recursive.
    std::vector<Delivered> Results() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }
    std::size_t Size() const { return Results().size(); }
    Delivered Last() const
    {
        const auto all = Results();
        // With nothing recorded this gives a default Delivered, so assert on Size before reading
        // fields.
        return all.empty() ? Delivered{} : all.back();
    }
    void Clear()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_results.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Delivered> m_results;
};

// A private temporary folder, removed with its content.
class TempDir
{
public:
    TempDir()
    {
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() /
                 ("qv_checks_" + std::to_string(::getpid()) + "_" + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overload reports instead of throwing; an exception leaving a destructor
        // would end the test program.
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path Write(const std::string& relative, const std::string& content) const
    {
        // The relative path must not begin with a slash: operator/ would then drop m_path and the
        // file would land outside the folder.
        const auto file = m_path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        return file;
    }

private:
    std::filesystem::path m_path;
};

// A network node store with nothing to report.
class QuietNodeStore final : public qvpelmoramonitoring::INetworkNodeStore
{
public:
    void Initialize(std::uint32_t) override {}
    void ReportPendingNodes() override {}
    std::size_t GetNumberOfNodes(NodeType) const override { return 0; }
    void Shutdown() override {}
};

}  // namespace checktest
