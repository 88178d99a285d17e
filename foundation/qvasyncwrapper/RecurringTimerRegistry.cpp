/*
 * Keeps the set of started timers and stops them together. RecurringTimer itself inserts and
 * erases entries under this registry's mutex; the code here only walks the set.
 */
#include "foundation/qvasyncwrapper/RecurringTimerRegistry.h"

#include <exception>

#include "foundation/qvasyncwrapper/RecurringTimer.h"

namespace qvasyncwrapper
{

RecurringTimerRegistry& RecurringTimerRegistry::Global()
{
    // Never destroyed: completions on workers may still reach it during exit.
    static RecurringTimerRegistry* const registry = new RecurringTimerRegistry();
    return *registry;
}

void RecurringTimerRegistry::StopAll()
{
    std::exception_ptr firstFailure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex that Start also takes: a Start that was waiting finds the flag and
        // stops its timer rather than adding it.
        m_allStopped = true;
        for (const auto& timer : m_timers)
        {
            try
            {
                // Stop takes only the timer's own mutex and leaves the set alone; completions that
                // would erase entries wait for the registry's mutex, so the iteration stays valid.
                timer->Stop();
            }
            catch (...)
            {
                if (!firstFailure)
                {
                    firstFailure = std::current_exception();
                }
            }
        }
    }
    if (firstFailure)
    {
        std::rethrow_exception(firstFailure);
    }
}

bool RecurringTimerRegistry::IsAllStopped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allStopped;
}

std::size_t RecurringTimerRegistry::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timers.size();
}

bool RecurringTimerRegistry::Contains(const RecurringTimer& timer) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& registered : m_timers)
    {
        if (registered.get() == &timer)
        {
            return true;
        }
    }
    return false;
}

}  // namespace qvasyncwrapper
