/*
 * Keeps one process-wide set of options behind a mutex and hands it out by value, so a later set
 * does not alter the copy a caller already holds.
 */
#include "ossession/qvossession/SessionSourceOptions.h"

#include <mutex>

#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"

namespace qvossession
{

namespace
{
std::mutex g_optionsMutex;
// Built on first use. The reference may only be used while g_optionsMutex is held.
SessionSourceOptions& Options()
{
    static SessionSourceOptions options;
    return options;
}
}  // namespace

SessionSourceOptions GetSessionSourceOptions()
{
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    return Options();
}

void SetSessionSourceOptions(SessionSourceOptions options)
{
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    Options() = std::move(options);
}

std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> SessionTimerFactory()
{
    const SessionSourceOptions options = GetSessionSourceOptions();
    if (options.timerFactory)
    {
        return options.timerFactory;
    }
    // Each call without a configured factory makes a new one.
    return std::make_shared<qvasyncwrapper::RecurringTimerFactory>();
}

}  // namespace qvossession
