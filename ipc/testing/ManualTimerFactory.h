#pragma once

// Deadline timers that only fire when a test says so, for code that takes an
// IDeadlineTimerFactory. A wait is pending from AsyncWait until it is fired
// (handler gets success) or cancelled (by Cancel, a new expiry or the
// timer's destruction). Cancelled handlers are held until RunCancelled, so,
// as with real timers, they never run inside the call that cancelled them.
//
// Thread-safe: timers may be used and fired from any thread; handlers run
// on the thread that fires them, without any lock held.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"

namespace qvtesting
{

class ManualTimerFactory;

class ManualTimer final : public qvasyncwrapper::IDeadlineTimer
{
public:
    explicit ManualTimer(std::shared_ptr<ManualTimerFactory> factory);
    ~ManualTimer() override;

    boost::posix_time::time_duration ExpiresFromNow() const override;
    std::uint64_t ExpiresFromNow(const boost::posix_time::time_duration& duration) override;
    boost::posix_time::ptime ExpiresAt() const override;
    std::uint64_t ExpiresAt(const boost::posix_time::ptime& time) override;
    void AsyncWait(WaitHandler handler) override;
    std::uint64_t Cancel(boost::system::error_code& error) override;
    std::uint64_t Cancel() override;

    // Runs the pending handlers with success; false when none was pending.
    bool Fire();
    bool IsPending() const;
    // Takes the pending handlers out without running them, as when an
    // expired wait's handler is already queued for a worker.
    std::vector<WaitHandler> TakePending();
    // The duration last given to ExpiresFromNow.
    boost::posix_time::time_duration LastDuration() const;

private:
    std::uint64_t CancelPending();

    const std::shared_ptr<ManualTimerFactory> m_factory;
    mutable std::mutex m_mutex;
    std::vector<WaitHandler> m_pending;
    boost::posix_time::time_duration m_lastDuration;
    boost::posix_time::ptime m_expiry;
};

class ManualTimerFactory final : public qvasyncwrapper::IDeadlineTimerFactory,
                                 public std::enable_shared_from_this<ManualTimerFactory>
{
public:
    static std::shared_ptr<ManualTimerFactory> Create();

    // The container-facing factory: a handle on this shared one.
    std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> MakeHandle();

    std::unique_ptr<IDeadlineTimerFactory> Clone() const override;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> CreateSharedTimer() override;
    std::unique_ptr<qvasyncwrapper::IDeadlineTimer> CreateTimer() override;

    // Timers still alive, in order of creation.
    std::vector<std::shared_ptr<ManualTimer>> LiveTimers();
    std::size_t CreatedCount() const;
    // Fires every pending wait of every live timer; returns how many.
    std::size_t FireAll();
    // Runs the handlers of cancelled waits with operation_aborted.
    std::size_t RunCancelled();

private:
    friend class ManualTimer;
    ManualTimerFactory() = default;
    void AddCancelled(std::vector<qvasyncwrapper::IDeadlineTimer::WaitHandler> handlers);

    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<ManualTimer>> m_timers;
    std::size_t m_created = 0;
    std::vector<qvasyncwrapper::IDeadlineTimer::WaitHandler> m_cancelled;
};

}  // namespace qvtesting
