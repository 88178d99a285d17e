#include "main/qvpelmoraservicebase/StopWatchdog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qvpelmoraservicebase
{
namespace
{

std::int64_t Now()
{
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // 0 means unarmed.
    return std::max<std::int64_t>(now, 1);
}

}  // namespace

StopWatchdog::StopWatchdog(std::chrono::milliseconds limit, std::function<void()> expired, int stopRequestFd)
    : limit_(limit),
      expired_(std::move(expired)),
      stopRequestFd_(stopRequestFd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    thread_ = std::thread([this] { Run(); });
}

StopWatchdog::~StopWatchdog()
{
    Finish();
    thread_.join();
    if (wakeFd_ >= 0)
    {
        ::close(wakeFd_);
    }
}

void StopWatchdog::Arm()
{
    std::int64_t unarmed = 0;
    if (armedAt_.compare_exchange_strong(unarmed, Now()))
    {
        Wake();
    }
}

bool StopWatchdog::Finish()
{
    int waiting = kWaiting;
    if (state_.compare_exchange_strong(waiting, kFinished))
    {
        Wake();
        return true;
    }
    return waiting == kFinished;
}

void StopWatchdog::Wake()
{
    if (wakeFd_ >= 0)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof(one));
    }
}

void StopWatchdog::Run()
{
    for (;;)
    {
        if (state_.load() != kWaiting)
        {
            return;
        }
        const std::int64_t armedAt = armedAt_.load();
        int timeoutMs = -1;
        if (armedAt != 0)
        {
            const std::int64_t left = armedAt + std::chrono::nanoseconds(limit_).count() - Now();
            if (left <= 0)
            {
                int waiting = kWaiting;
                if (state_.compare_exchange_strong(waiting, kExpired) && expired_)
                {
                    expired_();
                }
                return;
            }
            // Rounded up: never wakes before the deadline only to sleep again.
            timeoutMs = static_cast<int>(std::min<std::int64_t>((left + 999999) / 1000000, 60000));
        }
        pollfd waits[2] = {{wakeFd_, POLLIN, 0}, {stopRequestFd_, POLLIN, 0}};
        // Once armed the request descriptor, readable for good, is no longer
        // watched.
        const nfds_t count = (armedAt == 0 && stopRequestFd_ >= 0) ? 2 : 1;
        if (wakeFd_ < 0 && count == 1 && timeoutMs < 0)
        {
            // No descriptor of its own (none could be made): Finish and Arm
            // are seen within a tenth of a second.
            timeoutMs = 100;
        }
        const int ready = ::poll(waits, count, timeoutMs);
        if (ready > 0)
        {
            if ((waits[0].revents & POLLIN) != 0)
            {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t taken = ::read(wakeFd_, &value, sizeof(value));
            }
            if (count == 2 && (waits[1].revents & POLLIN) != 0)
            {
                Arm();
            }
        }
    }
}

}  // namespace qvpelmoraservicebase
