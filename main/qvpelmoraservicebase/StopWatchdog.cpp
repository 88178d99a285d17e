#include "main/qvpelmoraservicebase/StopWatchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvsystem/CrashHandler.h"
#include "foundation/qvsystem/SignalHandler.h"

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

// The line that says the stop waits on a disk: said once, by whichever of
// its thread and the stop's end comes first, and never after the stop's end
// has passed.
struct StopWatchdog::DiskWaitLine
{
    // Held while the line is written: a second sayer waits for a write
    // under way (which may wait on a frozen log) instead of writing again.
    std::mutex writing;
    // Never held across a write: the watchdog's thread takes it too.
    std::mutex mutex;
    std::condition_variable changed;
    bool found = false;
    bool said = false;
    bool ended = false;
    std::size_t onDisk = 0;

    // Whether the line is to be said: false once the stop's end has passed.
    bool Found(std::size_t threads)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (ended)
        {
            return false;
        }
        found = true;
        onDisk = threads;
        return true;
    }

    void Say()
    {
        const std::lock_guard<std::mutex> write(writing);
        std::size_t threads = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (said || !found)
            {
                return;
            }
            threads = onDisk;
        }
        QV_LOG_UNLIMITED(qvapplog::LogLevel::Warning,
                         L"Shutdown watchdog: the stop waits on a disk (%1% threads in uninterruptible sleep); a "
                         L"SIGKILL would not end the process before that disk answers and would lose what the stop "
                         L"saves then, so it waits for the disk",
                         threads);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            said = true;
        }
        changed.notify_all();
    }

    void SayBeforeTheEnd(std::chrono::milliseconds forItsThread)
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ended = true;
            if (!found || changed.wait_for(lock, forItsThread, [this] { return said; }))
            {
                return;
            }
        }
        Say();
    }
};

StopWatchdog::StopWatchdog(std::chrono::milliseconds limit, std::function<void()> expired, int stopRequestFd,
                           std::string taskFolder)
    : limit_(limit),
      expired_(std::move(expired)),
      stopRequestFd_(stopRequestFd),
      taskFolder_(std::move(taskFolder)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      diskWaitLine_(std::make_shared<DiskWaitLine>())
{
    thread_ = std::thread([this] { Run(); });
}

StopWatchdog::~StopWatchdog()
{
    // Whatever watches on (the frame's watchdog after the start's) says its
    // own wait only: this one's comes before the stop's last line.
    SayDiskWaitBeforeTheEnd();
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

void StopWatchdog::SayDiskWaitBeforeTheEnd(std::chrono::milliseconds forItsThread)
{
    diskWaitLine_->SayBeforeTheEnd(forItsThread);
}

void StopWatchdog::Wake()
{
    if (wakeFd_ >= 0)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof(one));
    }
}

std::size_t StopWatchdog::ThreadsOnDisk(const std::string& taskFolder, long except)
{
    // By hand (opendir, read): nothing here may allocate much or wait, and
    // /proc never waits on a disk.
    DIR* folder = ::opendir(taskFolder.c_str());
    if (folder == nullptr)
    {
        return 0;
    }
    std::size_t onDisk = 0;
    while (const dirent* entry = ::readdir(folder))
    {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid == except)
        {
            continue;
        }
        const std::string path = taskFolder + "/" + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            continue;
        }
        char text[512];
        const ssize_t got = ::read(fd, text, sizeof(text) - 1);
        ::close(fd);
        if (got <= 0)
        {
            continue;
        }
        text[got] = '\0';
        // "tid (name) S ...": the name may hold blanks and parentheses, so
        // the state follows the last ')'.
        const char* close = std::strrchr(text, ')');
        if (close != nullptr && close[1] == ' ' && close[2] == 'D')
        {
            ++onDisk;
        }
    }
    ::closedir(folder);
    return onDisk;
}

void StopWatchdog::StartDiskWaitLine()
{
    // The line's thread takes no stop request: it may sleep on the disk,
    // where a request would wait with it. It is made with them blocked (a
    // thread starts with its maker's mask), then this thread takes them
    // again.
    sigset_t requests;
    ::sigemptyset(&requests);
    for (const int request : {SIGINT, SIGHUP, SIGTERM, SIGQUIT})
    {
        ::sigaddset(&requests, request);
    }
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &requests, &previous);
    try
    {
        std::thread([line = diskWaitLine_] {
            ::pthread_setname_np(::pthread_self(), "qv-diskwait-log");
            line->Say();
        }).detach();
    }
    catch (const std::system_error&)
    {
        // No thread to be had: the stop's end says it.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void StopWatchdog::Run()
{
    const long self = static_cast<long>(::syscall(SYS_gettid));
    ::pthread_setname_np(::pthread_self(), "qv-watchdog");
    if (stopRequestFd_ >= 0)
    {
        // The stop requests are handled here, on a thread that never waits
        // on a disk, when the others block them.
        qvsystem::SignalHandler::TakeStopRequestsHere();
    }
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
            std::int64_t left = armedAt + std::chrono::nanoseconds(limit_).count() - Now();
            // A crash meanwhile ends the process by its own signal once its
            // stack dump and core file are written (its waits are bounded):
            // a SIGKILL would cut the core short and pass for the crash in
            // the exit status. On a busy machine the writing outlasts the
            // limit.
            if (left <= 0 && qvsystem::CrashHandler::Handling())
            {
                armedAt_.store(Now());
                left = std::chrono::nanoseconds(limit_).count();
            }
            // At the deadline, and every wake after the first wait on a disk.
            if (left <= 0 || waitedOnDisk_.load())
            {
                if (const std::size_t onDisk = ThreadsOnDisk(taskFolder_, self); onDisk > 0)
                {
                    // A SIGKILL would gain no time and lose what the stop
                    // saves once the disk answers.
                    if (!waitedOnDisk_.exchange(true))
                    {
                        ::pthread_setname_np(::pthread_self(), "qv-diskwait");
                        if (diskWaitLine_->Found(onDisk))
                        {
                            StartDiskWaitLine();
                        }
                    }
                    armedAt_.store(Now());
                    left = std::chrono::nanoseconds(limit_).count();
                }
            }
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
            if (waitedOnDisk_.load())
            {
                // Whether the disk still holds the stop, every second.
                timeoutMs = std::min(timeoutMs, 1000);
            }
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
