// The shutdown watchdog at its deadline with threads asleep on a disk: a
// folder laid out as /proc/self/task is (one "<tid>/stat" each, the state
// after the name, which may hold blanks and parentheses). While a thread is
// in uninterruptible sleep ('D') the watchdog does not end the process; once
// none is, it does after its limit; a stop that ends meanwhile is in time,
// and its last line comes after the one that says the stop waited.

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvlogging/Logging.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/Gate.h"
#include "main/qvpelmoraservicebase/ServiceWrapperLin.h"
#include "main/qvpelmoraservicebase/StopWatchdog.h"

namespace stopwatchdogdisk
{

namespace fs = boost::filesystem;
using qvpelmoraservicebase::StopWatchdog;

// A task folder of threads with the stat lines given.
class Tasks
{
public:
    Tasks() : root_(fs::temp_directory_path() / fs::unique_path("qv-tasks-%%%%-%%%%"))
    {
        fs::create_directories(root_);
    }
    ~Tasks()
    {
        boost::system::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void Set(const std::string& tid, const std::string& stat)
    {
        fs::create_directories(root_ / tid);
        std::ofstream(fs::path(root_ / tid / "stat").string()) << stat;
    }
    std::string Path() const { return root_.string(); }

private:
    fs::path root_;
};

// As the kernel writes them (fields after the state cut short).
const std::string kSleeping = "4242 (PelmoraMonitorin) S 1 4242 4242 0 -1 4194560 1204 0 0 0\n";
const std::string kOnDisk = "4243 (qv-io) D 1 4242 4242 0 -1 4194368 37 0 0 0\n";
// A name that spells a state of its own.
const std::string kTricky = "4244 (a) D (b) S 1 4242 4242 0 -1 4194368 37 0 0 0\n";

TEST(StopWatchdogDiskTest, CountsTheThreadsInUninterruptibleSleep)
{
    struct Row
    {
        const char* name;
        std::string stat;
        std::size_t onDisk;
    };
    const Row rows[] = {
        {"sleeping", kSleeping, 0},
        {"on a disk", kOnDisk, 1},
        {"a name with ') D ' in it, sleeping", kTricky, 0},
        {"a name with ') S ' in it, on a disk", "4245 (x) S (y) D 1 1 1\n", 1},
        {"a cut line", "4246 (qv", 0},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Tasks tasks;
        tasks.Set("4242", kSleeping);
        tasks.Set("4250", row.stat);
        EXPECT_EQ(StopWatchdog::ThreadsOnDisk(tasks.Path(), 0), row.onDisk);
        // Its own thread is never counted.
        EXPECT_EQ(StopWatchdog::ThreadsOnDisk(tasks.Path(), 4250), 0u);
    }
    // This process's threads: none of them waits on a disk.
    EXPECT_EQ(StopWatchdog::ThreadsOnDisk("/proc/self/task", 0), 0u);
    EXPECT_EQ(StopWatchdog::ThreadsOnDisk("/nonexistent/task", 0), 0u);
}

struct Expiry
{
    std::mutex mutex;
    std::condition_variable changed;
    bool expired = false;

    std::function<void()> Callback()
    {
        return [this] {
            const std::lock_guard<std::mutex> lock(mutex);
            expired = true;
            changed.notify_all();
        };
    }
    // A failure bound only.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return expired; });
    }
    bool Expired()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return expired;
    }
};

// Waits (a failure bound only) until the watchdog has found the stop on a
// disk.
bool WaitedOnDisk(const StopWatchdog& watchdog)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!watchdog.HasWaitedOnDisk())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(StopWatchdogDiskTest, NoEndWhileAThreadSleepsOnADisk)
{
    // The disk answers: the stop's threads leave 'D', and the stop still does
    // not end: the watchdog ends the process after its limit.
    {
        Tasks tasks;
        tasks.Set("4242", kSleeping);
        tasks.Set("4243", kOnDisk);
        Expiry expiry;
        StopWatchdog watchdog(std::chrono::milliseconds(20), expiry.Callback(), -1, tasks.Path());
        watchdog.Arm();
        ASSERT_TRUE(WaitedOnDisk(watchdog));
        EXPECT_FALSE(expiry.Expired()) << "ended while a thread slept on a disk";
        EXPECT_FALSE(watchdog.HasExpired());
        tasks.Set("4243", "4243 (qv-io) S 1 4242 4242 0 -1 4194368 37 0 0 0\n");
        EXPECT_TRUE(expiry.Wait()) << "no end once the disk answered";
        EXPECT_FALSE(watchdog.Finish());
    }
    // The disk answers and the stop ends: in time, never ended.
    {
        Tasks tasks;
        tasks.Set("4243", kOnDisk);
        Expiry expiry;
        StopWatchdog watchdog(std::chrono::milliseconds(20), expiry.Callback(), -1, tasks.Path());
        watchdog.Arm();
        ASSERT_TRUE(WaitedOnDisk(watchdog));
        EXPECT_TRUE(watchdog.Finish());
        EXPECT_FALSE(expiry.Expired());
    }
    // No thread on a disk: the end comes after the limit as ever.
    {
        Tasks tasks;
        tasks.Set("4242", kSleeping);
        tasks.Set("4244", kTricky);
        Expiry expiry;
        StopWatchdog watchdog(std::chrono::milliseconds(20), expiry.Callback(), -1, tasks.Path());
        watchdog.Arm();
        EXPECT_TRUE(expiry.Wait());
        EXPECT_FALSE(watchdog.HasWaitedOnDisk());
    }
}

TEST(StopWatchdogDiskTest, TheDiskWaitLineIsWrittenOnAThreadThatTakesNoStopRequest)
{
    // As in the daemon: every thread but the watchdog's blocks the stop
    // requests, the watchdog's takes them (given a request descriptor).
    sigset_t requests;
    sigemptyset(&requests);
    for (const int request : {SIGINT, SIGHUP, SIGTERM, SIGQUIT})
    {
        sigaddset(&requests, request);
    }
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &requests, &previous), 0);
    int never[2] = {-1, -1};
    ASSERT_EQ(::pipe(never), 0);
    {
        qvtesting::CapturingLogSink log;
        Tasks tasks;
        tasks.Set("4243", kOnDisk);
        Expiry expiry;
        StopWatchdog watchdog(std::chrono::milliseconds(20), expiry.Callback(), never[0], tasks.Path());
        watchdog.Arm();
        ASSERT_TRUE(WaitedOnDisk(watchdog));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!log.Find(L"the stop waits on a disk") && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto line = log.Find(L"the stop waits on a disk");
        ASSERT_TRUE(line.has_value()) << log.Dump();
        EXPECT_EQ(line->thread, "qv-diskwait-log");
        for (const int request : {SIGINT, SIGHUP, SIGTERM, SIGQUIT})
        {
            EXPECT_EQ(sigismember(&line->blocked, request), 1) << "stop request " << request << " taken there";
        }
        EXPECT_TRUE(watchdog.Finish());
    }
    ::close(never[0]);
    ::close(never[1]);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The frame's stop under its watchdog, as the service runs it.
struct Frame : qvpelmoraservicebase::ServiceWrapperLin
{
    using ServiceWrapperLin::RunArmed;
};

// A logger whose lock a thread stuck on a frozen log holds: the lines of
// one thread (by name) wait at the gate, before they are written; every
// other line passes to the capturing sink under it.
class HeldLogger
{
public:
    HeldLogger(const char* thread, qvtesting::Gate& gate) : below_(qvlogging::GetLoggingHooks())
    {
        s_thread = thread;
        s_gate = &gate;
        s_below = below_;
        qvlogging::LoggingHookTable table = below_;
        table.writeSiteLine = &WriteSiteLine;
        qvlogging::InstallLoggingHooks(table);
    }
    ~HeldLogger()
    {
        qvlogging::InstallLoggingHooks(below_);
        s_gate = nullptr;
    }
    HeldLogger(const HeldLogger&) = delete;
    HeldLogger& operator=(const HeldLogger&) = delete;

private:
    static void WriteSiteLine(int level, const qvlogging::LogSite& site, std::uint64_t leftOut,
                              const std::wstring& text)
    {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof(name));
        if (s_gate != nullptr && std::strcmp(name, s_thread) == 0)
        {
            s_gate->Arrive();
        }
        s_below.writeSiteLine(level, site, leftOut, text);
    }

    static inline const char* s_thread = nullptr;
    static inline qvtesting::Gate* s_gate = nullptr;
    static inline qvlogging::LoggingHookTable s_below{};
    const qvlogging::LoggingHookTable below_;
};

TEST(StopWatchdogDiskTest, TheDiskWaitLineReachesTheLogWhenItsThreadIsLate)
{
    // The stop ends while the watchdog waits on a disk (the disk answered
    // its save, but a thread of the process is still there). Its last line,
    // "Shutdown complete", comes after the line that says the stop waited,
    // which is in the log once: its own thread held in the logger (a thread
    // on a frozen log holds the logger's lock) as long as the stop's end
    // would wait, or just coming as the stop ends; and without a wait on a
    // disk nothing is said of one.
    enum class Line
    {
        Held,
        Racing,
        NoDiskWait
    };
    struct Row
    {
        const char* name;
        Line line;
    };
    const Row rows[] = {
        {"its thread held in the logger past the stop's end", Line::Held},
        {"the stop ends as the wait is found", Line::Racing},
        {"no wait on a disk", Line::NoDiskWait},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        qvtesting::CapturingLogSink log;
        qvtesting::Gate gate;
        std::optional<HeldLogger> held;
        if (row.line == Line::Held)
        {
            held.emplace("qv-diskwait-log", gate);
        }
        Tasks tasks;
        tasks.Set("4242", kSleeping);
        tasks.Set("4243", row.line == Line::NoDiskWait ? kSleeping : kOnDisk);
        Expiry expiry;
        StopWatchdog watchdog(std::chrono::milliseconds(row.line == Line::NoDiskWait ? 60000 : 20), expiry.Callback(),
                              -1, tasks.Path());
        watchdog.Arm();
        if (row.line != Line::NoDiskWait)
        {
            ASSERT_TRUE(WaitedOnDisk(watchdog));
        }
        if (row.line == Line::Held)
        {
            ASSERT_TRUE(gate.WaitForArrival());
        }
        std::thread end([&watchdog] { Frame::RunArmed(watchdog, [] {}); });
        if (row.line == Line::Held)
        {
            // Longer than the stop's end waits for the line's thread; the
            // last line must not come meanwhile (the bound only makes the
            // old fault show, the result does not hang on it).
            const auto until = std::chrono::steady_clock::now() + StopWatchdog::kDiskWaitLineWait * 2;
            while (!log.Contains(L"Shutdown complete") && std::chrono::steady_clock::now() < until)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            gate.Open();
        }
        end.join();
        EXPECT_FALSE(expiry.Expired());
        const std::vector<std::wstring> texts = log.Texts();
        std::vector<std::size_t> waits;
        std::vector<std::size_t> completes;
        for (std::size_t i = 0; i < texts.size(); ++i)
        {
            if (texts[i].find(L"the stop waits on a disk") != std::wstring::npos)
            {
                waits.push_back(i);
            }
            if (texts[i].find(L"Shutdown complete") != std::wstring::npos)
            {
                completes.push_back(i);
            }
        }
        ASSERT_EQ(completes.size(), 1u) << log.Dump();
        if (row.line == Line::NoDiskWait)
        {
            EXPECT_TRUE(waits.empty()) << log.Dump();
            continue;
        }
        ASSERT_EQ(waits.size(), 1u) << log.Dump();
        EXPECT_LT(waits[0], completes[0]) << log.Dump();
        // Said by its own thread where that was held, not twice.
        if (row.line == Line::Held)
        {
            EXPECT_EQ(log.Find(L"the stop waits on a disk")->thread, "qv-diskwait-log");
        }
    }
}

}  // namespace stopwatchdogdisk
