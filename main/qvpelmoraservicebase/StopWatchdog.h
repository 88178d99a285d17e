#pragma once

// The shutdown watchdog: a thread that exists before the stop begins, so
// that its deadline runs from the stop request on, whatever the thread that
// takes the request does first (its log lines may wait on a frozen disk).
// It is armed by the first stop request the signal handling records (its
// descriptor, without any other thread) or by Arm; given that descriptor,
// its thread takes the stop requests the other threads block
// (SignalHandler::BlockStopRequests), so that their handler never waits on
// a thread asleep on a disk; once armed, `expired`
// runs on its thread unless Finish comes within `limit`. Arming twice keeps
// the first deadline.
//
// Before `expired` runs it looks whether a thread of the process sleeps on
// a disk (state 'D' in /proc/self/task/*/stat): a SIGKILL ends no such
// thread before its disk answers (the process is reaped only then), and it
// would end the saves the stop makes once the disk is back. So while one
// does, it keeps waiting and names its own thread "qv-diskwait"; the stop
// gets its full limit again from the last time a thread was seen there. The
// watchdog's own thread never touches a disk.
//
// The wait is said in the log once, before the stop's last line: by a
// thread of its own, "qv-diskwait-log", which takes no stop request (the
// line may wait on that disk too, or that thread may come late), or else by
// SayDiskWaitBeforeTheEnd, which the stop's end calls first.
//
// Thread safety: Arm, Finish, HasExpired and SayDiskWaitBeforeTheEnd from
// any thread; one owner destroys it, which says the wait as the stop's end
// does, finishes and joins the thread (after `expired` has returned, if it
// runs).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qvpelmoraservicebase
{

class StopWatchdog
{
public:
    // `stopRequestFd`: polled for POLLIN until armed, never read; -1: only
    // Arm arms it. `taskFolder`: where the process's threads are listed.
    StopWatchdog(std::chrono::milliseconds limit, std::function<void()> expired, int stopRequestFd,
                 std::string taskFolder = "/proc/self/task");
    ~StopWatchdog();
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

    void Arm();
    // Whether the stop finished in time: false when `expired` runs or ran.
    bool Finish();
    bool HasExpired() const { return state_.load() == kExpired; }
    // Whether it has found the stop waiting on a disk at its deadline.
    bool HasWaitedOnDisk() const { return waitedOnDisk_.load(); }
    // For the stop's end, before its last line: when the wait on a disk has
    // been found, its line is in the log once this returns (its own thread
    // is given `forItsThread` to say it; a write of it under way is waited
    // for). A wait found after this call is not said: the stop's work is
    // done by then, and its line would come after the last one.
    void SayDiskWaitBeforeTheEnd(std::chrono::milliseconds forItsThread = kDiskWaitLineWait);

    static constexpr std::chrono::seconds kDiskWaitLineWait{2};

    // How many threads listed in `taskFolder` (each "<tid>/stat") other
    // than `except` are in uninterruptible sleep.
    static std::size_t ThreadsOnDisk(const std::string& taskFolder, long except);

private:
    static constexpr int kWaiting = 0;
    static constexpr int kFinished = 1;
    static constexpr int kExpired = 2;

    void Run();
    void Wake();
    void StartDiskWaitLine();

    const std::chrono::milliseconds limit_;
    const std::function<void()> expired_;
    const int stopRequestFd_;
    const std::string taskFolder_;
    const int wakeFd_;
    std::atomic<int> state_{kWaiting};
    // steady_clock nanoseconds of the first Arm; 0 while unarmed.
    std::atomic<std::int64_t> armedAt_{0};
    std::atomic<bool> waitedOnDisk_{false};
    // Shared with the line's thread, which may outlive the watchdog.
    struct DiskWaitLine;
    const std::shared_ptr<DiskWaitLine> diskWaitLine_;
    std::thread thread_;
};

}  // namespace qvpelmoraservicebase
