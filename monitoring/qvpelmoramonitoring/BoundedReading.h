#pragma once

// A reading that can block for ever (statvfs, or an open, on a dead network
// mount) runs on a thread of its own, so that it costs only the check that
// asked: the check's worker waits a bounded time for it and, when it does not
// come, goes back to the pool; the reading's thread then finishes the run
// itself once the reading returns. The check stays busy meanwhile, so a hung
// reading never gets a second thread.
//
// Thread safety: ReadWithinTime may be called from any thread; `late` runs on
// the reading's thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qvpelmoramonitoring
{

// Runs a job somewhere it may block; null stands for a detached thread.
using ReaderLauncher = std::function<void(std::function<void()>)>;

inline constexpr std::chrono::seconds kDefaultReadWait{10};

inline ReaderLauncher ReaderLauncherOrThread(ReaderLauncher launcher)
{
    if (launcher)
    {
        return launcher;
    }
    return [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
}

// The result of `read` when it comes within `wait`; otherwise none, and
// `late` gets the result on the reading's thread when it finally comes.
template <typename Result>
std::optional<Result> ReadWithinTime(const ReaderLauncher& launcher, std::chrono::milliseconds wait,
                                     std::function<Result()> read, std::function<void(const Result&)> late)
{
    struct Pending
    {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
        bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    launcher([pending, read = std::move(read), late = std::move(late)]() {
        Result result = read();
        bool finishHere = false;
        {
            const std::lock_guard<std::mutex> lock(pending->mutex);
            finishHere = pending->abandoned;
            if (!finishHere)
            {
                pending->result = result;
            }
        }
        if (finishHere)
        {
            late(result);
        }
        else
        {
            pending->done.notify_all();
        }
    });
    std::unique_lock<std::mutex> lock(pending->mutex);
    pending->done.wait_for(lock, wait, [&]() { return pending->result.has_value(); });
    if (!pending->result)
    {
        pending->abandoned = true;
    }
    return pending->result;
}

}  // namespace qvpelmoramonitoring
