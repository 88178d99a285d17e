// The shutdown watchdog at its deadline with threads asleep on a disk: a
// folder laid out as /proc/self/task is (one "<tid>/stat" each, the state
// after the name, which may hold blanks and parentheses). While a thread is
// in uninterruptible sleep ('D') the watchdog does not end the process; once
// none is, it does after its limit; a stop that ends meanwhile is in time.

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/testing/CapturingLogSink.h"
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

}  // namespace stopwatchdogdisk
