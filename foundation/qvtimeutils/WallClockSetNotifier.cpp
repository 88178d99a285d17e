#include "foundation/qvtimeutils/WallClockSetNotifier.h"

#include <errno.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvtimeutils
{

WallClockSetNotifier::WallClockSetNotifier()
{
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
    {
        const int error = errno;
        QV_LOG(qvapplog::LogLevel::Warning,
               L"WallClockSetNotifier: no timer descriptor (%1%); settings of the wall clock are seen only by the "
               L"steps a reading finds",
               qvstd::Utf8ToWide(std::strerror(error)));
        return;
    }
    // An absolute expiry at the end of time: it never expires, and the
    // kernel cancels it at each setting of the clock. It stays armed after
    // a cancelled read, so it is armed once: arming again would forget a
    // setting made between the read and the new arming.
    itimerspec spec{};
    spec.it_value.tv_sec = std::numeric_limits<time_t>::max();
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0)
    {
        const int error = errno;
        ::close(fd);
        QV_LOG(qvapplog::LogLevel::Warning,
               L"WallClockSetNotifier: the timer cannot be armed to be cancelled on a setting of the clock (%1%); "
               L"settings of the wall clock are seen only by the steps a reading finds",
               qvstd::Utf8ToWide(std::strerror(error)));
        return;
    }
    m_fd = fd;
}

WallClockSetNotifier::~WallClockSetNotifier()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
}

std::uint64_t WallClockSetNotifier::SetsSoFar()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
    {
        return m_sets;
    }
    std::uint64_t expirations = 0;
    const ssize_t read = ::read(m_fd, &expirations, sizeof(expirations));
    if (read < 0 && errno == ECANCELED)
    {
        // One or more settings since the last read.
        ++m_sets;
    }
    // EAGAIN: none. An expiry at the end of time never comes.
    return m_sets;
}

}  // namespace qvtimeutils
