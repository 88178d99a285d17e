#pragma once

// The OS session of this process (and the machine's first session), found
// off the paths that must never wait for an outside party: the registration
// with the main daemon and the stop. A thread of its own starts the session
// manager (whose start lasts as long as the X servers it asks let it), asks
// it, and asks again whenever a session comes, goes, changes or the table
// is rebuilt. Readers get what is known at once; before the first answer
// that is "not known yet".
//
// Threads: Start and Stop from the owner's thread, the readers from any
// thread; one mutex guards the answers. The manager is started, asked and
// let go on the cache's thread only, so no caller ever waits for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ossession/qvossession/ISysSessionInfoManager.h"

namespace qvossession
{

class OwnSessionCache
{
public:
    // What the registration says for "no session".
    static constexpr std::uint32_t kNoSession = 0xFFFFFFFFu;
    // How long Stop waits by default for the thread to let the manager go;
    // a thread still held by an X server past it is left to end by itself.
    static constexpr std::chrono::milliseconds kStopWait{1000};

    using ManagerSource = std::function<std::shared_ptr<ISysSessionInfoManager>()>;

    // `source`: the session manager (default: the process-wide one, started
    // on first use).
    explicit OwnSessionCache(ManagerSource source = {});
    // Stops with kStopWait.
    ~OwnSessionCache();
    OwnSessionCache(const OwnSessionCache&) = delete;
    OwnSessionCache& operator=(const OwnSessionCache&) = delete;

    // Starts the thread; a second call does nothing.
    void Start();
    // No more questions from here on; waits at most `wait` for the thread.
    // The answers known so far stay readable. Until the thread has ended, no
    // X server is asked in the process, and the probe children asking one
    // when Stop began are ended: a lookup that an X server holds ends at
    // once and leaves no child behind.
    void Stop(std::chrono::milliseconds wait = kStopWait);

    // No value: not known yet; -1: this process runs in no session.
    std::optional<int> OwnSessionId() const;
    // No value: not known yet; -1: the machine has no session.
    std::optional<int> FirstSessionId() const;
    // The own session as the registration states it: kNoSession while not
    // known or none.
    std::uint32_t OwnSessionIdOrNone() const;

    // Blocks until the first answer (or the end of the thread) or `limit`;
    // true when an answer is known.
    bool WaitForAnswer(std::chrono::milliseconds limit) const;

    // Blocks until no thread of any cache runs any more, or `limit`; true
    // when none runs. A thread that a Stop did not wait for may still wait
    // for an outside party: the process must not destroy its statics under
    // it.
    static bool WaitForAllThreads(std::chrono::milliseconds limit);

private:
    struct Shared
    {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        bool stopping = false;
        // Something changed since the last question.
        bool dirty = true;
        bool finished = false;
        std::optional<int> own;
        std::optional<int> first;
        // Held from Stop to the end of the thread.
        std::shared_ptr<void> probeRefusal;
    };

    static void Run(const std::shared_ptr<Shared>& shared, const ManagerSource& source);

    const ManagerSource m_source;
    // Shared with the thread, which may outlive this object after a Stop
    // that did not wait for it.
    const std::shared_ptr<Shared> m_shared;
    std::mutex m_threadMutex;
    std::thread m_thread;
};

}  // namespace qvossession
