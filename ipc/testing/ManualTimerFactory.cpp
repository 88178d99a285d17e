/*
 * Implements timers whose waits end on command instead of by the clock. AsyncWait parks a handler
 * in its timer; Fire runs it with success, while a cancel moves it to the factory, where
 * RunCancelled later runs it with operation_aborted. Timers own the factory, and the factory
 * refers to shared timers only through weak pointers, so tracking a timer does not keep it alive.
 * Timer and factory have a mutex each; no method holds both at once, and handlers run with neither
 * held.
 */
#include "ipc/testing/ManualTimerFactory.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace qvtesting
{

namespace
{

// Forwards to the shared factory, so tests keep a handle on what the code
// under test owns.
class FactoryHandle final : public qvasyncwrapper::IDeadlineTimerFactory
{
public:
    explicit FactoryHandle(std::shared_ptr<ManualTimerFactory> factory) : m_factory(std::move(factory)) {}

    std::unique_ptr<IDeadlineTimerFactory> Clone() const override { return m_factory->MakeHandle(); }
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> CreateSharedTimer() override
    {
        return m_factory->CreateSharedTimer();
    }
    std::unique_ptr<qvasyncwrapper::IDeadlineTimer> CreateTimer() override { return m_factory->CreateTimer(); }

private:
    std::shared_ptr<ManualTimerFactory> m_factory;
};

}  // namespace

ManualTimer::ManualTimer(std::shared_ptr<ManualTimerFactory> factory) : m_factory(std::move(factory)) {}

ManualTimer::~ManualTimer()
{
    // The waits outlive the timer: their handlers pass to the factory, which m_factory still keeps
    // alive during this call.
    CancelPending();
}

boost::posix_time::time_duration ManualTimer::ExpiresFromNow() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The duration as last set, not the time left; it does not shrink as the clock runs.
    return m_lastDuration;
}

std::uint64_t ManualTimer::ExpiresFromNow(const boost::posix_time::time_duration& duration)
{
    // Old waits are cancelled before the lock is taken, since CancelPending locks the same
    // non-recursive mutex.
    const std::uint64_t cancelled = CancelPending();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastDuration = duration;
    m_expiry = boost::posix_time::microsec_clock::universal_time() + duration;
    return cancelled;
}

boost::posix_time::ptime ManualTimer::ExpiresAt() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_expiry;
}

std::uint64_t ManualTimer::ExpiresAt(const boost::posix_time::ptime& time)
{
    const std::uint64_t cancelled = CancelPending();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expiry = time;
    // Keeps both views of the expiry in step; a time in the past gives a negative duration.
    m_lastDuration = time - boost::posix_time::microsec_clock::universal_time();
    return cancelled;
}

void ManualTimer::AsyncWait(WaitHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The expiry is not looked at: a wait on a time already past stays pending too.
    m_pending.push_back(std::move(handler));
}

std::uint64_t ManualTimer::Cancel(boost::system::error_code& error)
{
    error.clear();
    return CancelPending();
}

std::uint64_t ManualTimer::Cancel()
{
    return CancelPending();
}

std::uint64_t ManualTimer::CancelPending()
{
    std::vector<WaitHandler> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending.swap(m_pending);
    }
    // Counted now, as the vector is moved away below.
    const std::uint64_t count = pending.size();
    if (count != 0)
    {
        m_factory->AddCancelled(std::move(pending));
    }
    return count;
}

bool ManualTimer::Fire()
{
    std::vector<WaitHandler> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapped out first, so a handler that calls AsyncWait again adds a wait for the next Fire
        // and neither deadlocks nor upsets the loop.
        pending.swap(m_pending);
    }
    for (auto& handler : pending)
    {
        handler(boost::system::error_code());
    }
    return !pending.empty();
}

bool ManualTimer::IsPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_pending.empty();
}

std::vector<ManualTimer::WaitHandler> ManualTimer::TakePending()
{
    std::vector<WaitHandler> pending;
    std::lock_guard<std::mutex> lock(m_mutex);
    pending.swap(m_pending);
    return pending;
}

boost::posix_time::time_duration ManualTimer::LastDuration() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastDuration;
}

std::shared_ptr<ManualTimerFactory> ManualTimerFactory::Create()
{
    // make_shared cannot reach the private constructor. Shared ownership from the start is what
    // lets shared_from_this work in the other methods.
    return std::shared_ptr<ManualTimerFactory>(new ManualTimerFactory());
}

std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> ManualTimerFactory::MakeHandle()
{
    return std::make_unique<FactoryHandle>(shared_from_this());
}

std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> ManualTimerFactory::Clone() const
{
    // shared_from_this yields a pointer to const here; the cast is valid because Create makes a
    // non-const object.
    return std::const_pointer_cast<ManualTimerFactory>(shared_from_this())->MakeHandle();
}

std::shared_ptr<qvasyncwrapper::IDeadlineTimer> ManualTimerFactory::CreateSharedTimer()
{
    auto timer = std::make_shared<ManualTimer>(shared_from_this());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers.push_back(timer);
    ++m_created;
    return timer;
}

std::unique_ptr<qvasyncwrapper::IDeadlineTimer> ManualTimerFactory::CreateTimer()
{
    // Owned by the caller, so not reachable through LiveTimers.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_created;
    return std::make_unique<ManualTimer>(shared_from_this());
}

std::vector<std::shared_ptr<ManualTimer>> ManualTimerFactory::LiveTimers()
{
    std::vector<std::shared_ptr<ManualTimer>> live;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list is rebuilt without expired entries, so it does not keep growing with timers long
    // gone.
    std::vector<std::weak_ptr<ManualTimer>> kept;
    for (const auto& weak : m_timers)
    {
        if (auto timer = weak.lock())
        {
            live.push_back(timer);
            kept.push_back(weak);
        }
    }
    m_timers.swap(kept);
    return live;
}

std::size_t ManualTimerFactory::CreatedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_created;
}

std::size_t ManualTimerFactory::FireAll()
{
    std::size_t fired = 0;
    for (const auto& timer : LiveTimers())
    {
        // Counts timers, not handlers: one timer with three pending waits adds 1.
        fired += timer->Fire() ? 1 : 0;
    }
    return fired;
}

void ManualTimerFactory::AddCancelled(std::vector<qvasyncwrapper::IDeadlineTimer::WaitHandler> handlers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& handler : handlers)
    {
        m_cancelled.push_back(std::move(handler));
    }
}

std::size_t ManualTimerFactory::RunCancelled()
{
    std::vector<qvasyncwrapper::IDeadlineTimer::WaitHandler> cancelled;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Handlers cancelled while these run go to the emptied list and wait for the next call.
        cancelled.swap(m_cancelled);
    }
    for (auto& handler : cancelled)
    {
        handler(boost::asio::error::operation_aborted);
    }
    return cancelled.size();
}

}  // namespace qvtesting
