#pragma once

// The set of started recurring timers, so that they can all be stopped
// together at service end. The process-wide registry (Global) lives for the
// whole process; a private one (for tests) must outlive its timers.
//
// Lock order: the registry's mutex before a timer's own mutex, never after.

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

namespace qvasyncwrapper
{

class RecurringTimer;

class RecurringTimerRegistry
{
public:
    RecurringTimerRegistry() = default;
    RecurringTimerRegistry(const RecurringTimerRegistry&) = delete;
    RecurringTimerRegistry& operator=(const RecurringTimerRegistry&) = delete;

    static RecurringTimerRegistry& Global();

    // Sets the all-stopped flag and stops every registered timer, in address
    // order, with the registry's mutex held: a stop handler must not call
    // Start of a recurring timer nor wait for a timer's completion. Every
    // timer is stopped even when a stop handler throws; the first exception
    // is raised afterwards. The timers leave when their cancelled waits
    // complete, which needs their pool still running.
    void StopAll();

    bool IsAllStopped() const;
    std::size_t Size() const;
    bool Contains(const RecurringTimer& timer) const;

private:
    friend class RecurringTimer;

    mutable std::mutex m_mutex;
    std::set<std::shared_ptr<RecurringTimer>> m_timers;
    bool m_allStopped = false;
};

}  // namespace qvasyncwrapper
