/*
 * Passes logging calls on to functions installed at run time. Each hook lives in its own atomic
 * pointer; a wrapper loads it and, when it is null, drops the call or returns a neutral default.
 * LogSite::Take does not use the hooks: it is a token bucket that decides whether a site may write
 * now and counts the lines it held back.
 */
#include "foundation/qvlogging/Logging.h"

#include <algorithm>
#include <atomic>

namespace qvlogging
{
namespace
{

struct AtomicHookTable
{
    std::atomic<decltype(LoggingHookTable::writeLine)> writeLine{nullptr};
    std::atomic<decltype(LoggingHookTable::writeLineWithTime)> writeLineWithTime{nullptr};
    std::atomic<decltype(LoggingHookTable::writeSiteLine)> writeSiteLine{nullptr};
    std::atomic<decltype(LoggingHookTable::takeLogBudget)> takeLogBudget{nullptr};
    std::atomic<decltype(LoggingHookTable::setLoggingEnabled)> setLoggingEnabled{nullptr};
    std::atomic<decltype(LoggingHookTable::setLogLevel)> setLogLevel{nullptr};
    std::atomic<decltype(LoggingHookTable::getLogLevel)> getLogLevel{nullptr};
    std::atomic<decltype(LoggingHookTable::getLogDirectory)> getLogDirectory{nullptr};
    std::atomic<decltype(LoggingHookTable::getCurrentLogFilePath)> getCurrentLogFilePath{nullptr};
    std::atomic<decltype(LoggingHookTable::setLogDirectory)> setLogDirectory{nullptr};
    std::atomic<decltype(LoggingHookTable::setProcessTag)> setProcessTag{nullptr};
    std::atomic<decltype(LoggingHookTable::setLoggingPaused)> setLoggingPaused{nullptr};
};

// Constant-initialised, so it is usable from other objects' static
// initialisers.
constinit AtomicHookTable g_hooks;

}  // namespace

// Each pointer is replaced atomically but the table as a whole is not: a thread logging meanwhile
// may meet old and new hooks mixed. A null field puts that call back to its default. Release pairs
// with the acquire loads, so what this thread set up beforehand is visible to whoever calls the
// new hook.
void InstallLoggingHooks(const LoggingHookTable& table)
{
    g_hooks.writeLine.store(table.writeLine, std::memory_order_release);
    g_hooks.writeLineWithTime.store(table.writeLineWithTime, std::memory_order_release);
    g_hooks.writeSiteLine.store(table.writeSiteLine, std::memory_order_release);
    g_hooks.takeLogBudget.store(table.takeLogBudget, std::memory_order_release);
    g_hooks.setLoggingEnabled.store(table.setLoggingEnabled, std::memory_order_release);
    g_hooks.setLogLevel.store(table.setLogLevel, std::memory_order_release);
    g_hooks.getLogLevel.store(table.getLogLevel, std::memory_order_release);
    g_hooks.getLogDirectory.store(table.getLogDirectory, std::memory_order_release);
    g_hooks.getCurrentLogFilePath.store(table.getCurrentLogFilePath, std::memory_order_release);
    g_hooks.setLogDirectory.store(table.setLogDirectory, std::memory_order_release);
    g_hooks.setProcessTag.store(table.setProcessTag, std::memory_order_release);
    g_hooks.setLoggingPaused.store(table.setLoggingPaused, std::memory_order_release);
}

LoggingHookTable GetLoggingHooks()
{
    // Read field by field, so an install running at the same time can yield a mixture.
    LoggingHookTable table;
    table.writeLine = g_hooks.writeLine.load(std::memory_order_acquire);
    table.writeLineWithTime = g_hooks.writeLineWithTime.load(std::memory_order_acquire);
    table.writeSiteLine = g_hooks.writeSiteLine.load(std::memory_order_acquire);
    table.takeLogBudget = g_hooks.takeLogBudget.load(std::memory_order_acquire);
    table.setLoggingEnabled = g_hooks.setLoggingEnabled.load(std::memory_order_acquire);
    table.setLogLevel = g_hooks.setLogLevel.load(std::memory_order_acquire);
    table.getLogLevel = g_hooks.getLogLevel.load(std::memory_order_acquire);
    table.getLogDirectory = g_hooks.getLogDirectory.load(std::memory_order_acquire);
    table.getCurrentLogFilePath = g_hooks.getCurrentLogFilePath.load(std::memory_order_acquire);
    table.setLogDirectory = g_hooks.setLogDirectory.load(std::memory_order_acquire);
    table.setProcessTag = g_hooks.setProcessTag.load(std::memory_order_acquire);
    table.setLoggingPaused = g_hooks.setLoggingPaused.load(std::memory_order_acquire);
    return table;
}

void WriteLogLine(const std::wstring& text, int level)
{
    // Loaded once into a local: testing and then loading again could call through a pointer
    // cleared in between.
    if (auto fn = g_hooks.writeLine.load(std::memory_order_acquire))
    {
        fn(text, level);
    }
}

void WriteSiteLogLine(int level, const LogSite& site, std::uint64_t leftOut, const std::wstring& text)
{
    if (auto fn = g_hooks.writeSiteLine.load(std::memory_order_acquire))
    {
        fn(level, site, leftOut, text);
    }
}

bool TakeLogBudget(LogSite& site, std::uint64_t& leftOut)
{
    leftOut = 0;
    // Answered before the hook is looked up, so an unlimited site is never held back by it.
    if (site.IsUnlimited())
    {
        return true;
    }
    if (auto fn = g_hooks.takeLogBudget.load(std::memory_order_acquire))
    {
        return fn(site, leftOut);
    }
    return true;
}

// With a burst of 3 and an interval of 1000, four calls at time 0 give three lines and one held
// back. At 2500 two are earned, the call succeeds with `leftOut` 1, and one stays available. The
// refill time moves to 2000, not 2500, so the half interval already waited still counts and the
// next one is earned at 3000.
bool LogSite::Take(std::uint64_t nowMs, std::uint64_t& leftOut)
{
    leftOut = 0;
    if (IsUnlimited())
    {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_)
    {
        started_ = true;
        available_ = budget_.burst;
        refilledMs_ = nowMs;
    }
    else if (nowMs < refilledMs_)
    {
        // Another clock (a test's) went back: count from here.
        refilledMs_ = nowMs;
    }
    else if (budget_.intervalMs > 0)
    {
        // An interval of 0 does not get here, which avoids a division by zero; such a site earns
        // nothing after its burst.
        const std::uint64_t earned = (nowMs - refilledMs_) / budget_.intervalMs;
        if (earned > 0)
        {
            // Comparing first keeps the sum from overflowing after a very long wait.
            available_ =
                earned >= budget_.burst ? budget_.burst : std::min<std::uint64_t>(budget_.burst, available_ + earned);
            // A full budget earns nothing more while it waits.
            refilledMs_ = available_ == budget_.burst ? nowMs : refilledMs_ + earned * budget_.intervalMs;
        }
    }
    if (available_ == 0)
    {
        ++leftOut_;
        return false;
    }
    --available_;
    // The count goes out with the next line allowed and restarts at 0, so each line held back is
    // reported once.
    leftOut = leftOut_;
    leftOut_ = 0;
    return true;
}

void SetLoggingEnabled(bool enabled)
{
    // Without a hook the setting is lost: nothing here keeps it for a hook installed later.
    if (auto fn = g_hooks.setLoggingEnabled.load(std::memory_order_acquire))
    {
        fn(enabled);
    }
}

void SetLogLevel(int level)
{
    if (auto fn = g_hooks.setLogLevel.load(std::memory_order_acquire))
    {
        fn(level);
    }
}

int GetLogLevel()
{
    if (auto fn = g_hooks.getLogLevel.load(std::memory_order_acquire))
    {
        return fn();
    }
    return 0;
}

std::wstring GetLogDirectory()
{
    if (auto fn = g_hooks.getLogDirectory.load(std::memory_order_acquire))
    {
        return fn();
    }
    // Empty when no hook is installed, so callers have to expect an empty path.
    return {};
}

void SetLogDirectory(const std::wstring& directory)
{
    if (auto fn = g_hooks.setLogDirectory.load(std::memory_order_acquire))
    {
        fn(directory);
    }
}

void SetProcessTag(wchar_t tag)
{
    if (auto fn = g_hooks.setProcessTag.load(std::memory_order_acquire))
    {
        fn(tag);
    }
}

void SetLoggingPaused(bool paused)
{
    if (auto fn = g_hooks.setLoggingPaused.load(std::memory_order_acquire))
    {
        fn(paused);
    }
}

}  // namespace qvlogging
