/*
 * Keeps one process-wide map from child pid to start time behind a mutex, and accepts a pid only
 * while the start time in its current stat equals the recorded one.
 */
#include "foundation/qvsystem/StartedProcesses.h"

#include <map>
#include <mutex>

#include "foundation/qvsystem/ProcessQueries.h"

namespace qvsystem::StartedProcesses
{
namespace
{

struct Table
{
    std::mutex mutex;
    std::map<pid_t, std::uint64_t> startTimes;
};

Table& TheTable()
{
    static Table table;
    return table;
}

}  // namespace

void Add(pid_t pid, std::uint64_t startTime)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    // Assignment rather than insert: a recycled pid overwrites the start time left by the earlier
    // child.
    table.startTimes[pid] = startTime;
}

void Forget(pid_t pid)
{
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    const auto it = table.startTimes.find(pid);
    if (it == table.startTimes.end())
    {
        return;
    }
    // Read under the lock: a child added meanwhile is running by then.
    const auto stat = ReadProcessStat(pid);
    if (!stat || stat->startTime != it->second)
    {
        table.startTimes.erase(it);
    }
}

bool IsStartedHere(pid_t pid)
{
    std::uint64_t startTime = 0;
    {
        Table& table = TheTable();
        std::lock_guard lock(table.mutex);
        const auto it = table.startTimes.find(pid);
        if (it == table.startTimes.end())
        {
            return false;
        }
        startTime = it->second;
    }
    // The recorded time was copied out, so this read runs without the mutex. No stat result means
    // false.
    const auto stat = ReadProcessStat(pid);
    return stat && stat->startTime == startTime;
}

}  // namespace qvsystem::StartedProcesses
