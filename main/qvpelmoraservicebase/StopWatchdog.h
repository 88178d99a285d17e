#pragma once

// The shutdown watchdog: a thread that exists before the stop begins, so
// that its deadline runs from the stop request on, whatever the thread that
// takes the request does first (its log lines may wait on a frozen disk).
// It is armed by the first stop request the signal handling records (its
// descriptor, without any other thread) or by Arm; once armed, `expired`
// runs on its thread unless Finish comes within `limit`. Arming twice keeps
// the first deadline.
//
// Thread safety: Arm, Finish and HasExpired from any thread; one owner
// destroys it, which finishes and joins the thread (after `expired` has
// returned, if it runs).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace qvpelmoraservicebase
{

class StopWatchdog
{
public:
    // `stopRequestFd`: polled for POLLIN until armed, never read; -1: only
    // Arm arms it.
    StopWatchdog(std::chrono::milliseconds limit, std::function<void()> expired, int stopRequestFd);
    ~StopWatchdog();
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

    void Arm();
    // Whether the stop finished in time: false when `expired` runs or ran.
    bool Finish();
    bool HasExpired() const { return state_.load() == kExpired; }

private:
    static constexpr int kWaiting = 0;
    static constexpr int kFinished = 1;
    static constexpr int kExpired = 2;

    void Run();
    void Wake();

    const std::chrono::milliseconds limit_;
    const std::function<void()> expired_;
    const int stopRequestFd_;
    const int wakeFd_;
    std::atomic<int> state_{kWaiting};
    // steady_clock nanoseconds of the first Arm; 0 while unarmed.
    std::atomic<std::int64_t> armedAt_{0};
    std::thread thread_;
};

}  // namespace qvpelmoraservicebase
