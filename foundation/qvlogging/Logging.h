#pragma once

// Process-wide logging front end. It knows nothing about files: the logger
// installs a table of function pointers and every function here forwards
// through its entry. With no table installed writes are dropped, the level
// reads 0 and the directory reads empty.
//
// Thread safety: every function may be called from any thread. Entries are
// read with atomic loads, so installing a table while other threads log is
// not a data race (tests swap tables; the product installs once at start).

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

namespace qvlogging
{

// What a line tells. Most lines say what the program does, and a budget
// keeps a flood of them from rotating the log's history away. An outcome
// line says what became of a user's data: a check result, an inventory
// entry, a network node or a store file made, reported, failed, set aside
// or lost, with its counts. The log is the only account of those, and one
// line's counts cannot be told from another's "-- N previous log entries
// omitted --", so no budget drops an outcome line: there are as many as the
// data they tell of, which the daemon makes itself and bounds in its stores.
enum class LogLineClass : std::uint8_t
{
    Ordinary,
    Outcome,
};

// How many lines one call site may write: `burst` lines at once, then one
// more every `intervalMs`. A burst of 0 means no bound: for the few lines
// that must never be dropped. Outcome lines have no bound either.
struct LogBudget
{
    std::uint32_t burst = 0;
    std::uint32_t intervalMs = 0;
    LogLineClass lineClass = LogLineClass::Ordinary;
};

// Every call site's budget unless it says otherwise: enough for any site
// that logs what happens, too little for a flood from outside to matter.
inline constexpr LogBudget kDefaultLogBudget{20, 1000};
// A retry that keeps failing (a bus that is not there, a file that stays
// unreadable): said once, then at a slow pace.
inline constexpr LogBudget kRetryLogBudget{1, 30 * 60 * 1000};
inline constexpr LogBudget kUnlimitedLogBudget{0, 0};
inline constexpr LogBudget kOutcomeLogBudget{0, 0, LogLineClass::Outcome};

// The budget state of one call site, a static object of the logging
// macros' expansion, so every site has its own for the life of the
// process. Thread-safe.
class LogSite
{
public:
    constexpr explicit LogSite(LogBudget budget) : budget_(budget) {}
    LogSite(const LogSite&) = delete;
    LogSite& operator=(const LogSite&) = delete;

    bool IsOutcome() const { return budget_.lineClass == LogLineClass::Outcome; }
    // Whatever its burst says, an outcome line is never dropped.
    bool IsUnlimited() const { return budget_.burst == 0 || IsOutcome(); }
    const LogBudget& Budget() const { return budget_; }

    // Whether a line at `nowMs` (a monotonic clock) fits into the budget.
    // When it does, `leftOut` is how many lines of the site were left out
    // since the last one written; when not, the line is counted.
    bool Take(std::uint64_t nowMs, std::uint64_t& leftOut);

private:
    const LogBudget budget_;
    std::mutex mutex_;
    bool started_ = false;
    std::uint64_t available_ = 0;
    std::uint64_t refilledMs_ = 0;
    std::uint64_t leftOut_ = 0;
};

struct LoggingHookTable
{
    void (*writeLine)(const std::wstring& text, int level) = nullptr;
    void (*writeLineWithTime)(const std::wstring& text, int level, const std::wstring& timeText,
                              std::uint64_t threadId) = nullptr;
    // A line from a call site (the logging macros): the site, and how many
    // of its lines were left out before this one.
    void (*writeSiteLine)(int level, const LogSite& site, std::uint64_t leftOut, const std::wstring& text) = nullptr;
    // Asks the logger's clock whether a line of a bounded site fits
    // (LogSite::Take); without this entry every line does.
    bool (*takeLogBudget)(LogSite& site, std::uint64_t& leftOut) = nullptr;
    void (*setLoggingEnabled)(bool enabled) = nullptr;
    void (*setLogLevel)(int level) = nullptr;
    int (*getLogLevel)() = nullptr;
    std::wstring (*getLogDirectory)() = nullptr;
    std::wstring (*getCurrentLogFilePath)() = nullptr;
    void (*setLogDirectory)(const std::wstring& directory) = nullptr;
    void (*setProcessTag)(wchar_t tag) = nullptr;
    void (*setLoggingPaused)(bool paused) = nullptr;
};

// Copies all twelve entries into the process-wide table.
void InstallLoggingHooks(const LoggingHookTable& table);

// A copy of the table now installed (all null before any install), so a
// temporary logger can put the previous one back.
LoggingHookTable GetLoggingHooks();

void WriteLogLine(const std::wstring& text, int level);
void WriteSiteLogLine(int level, const LogSite& site, std::uint64_t leftOut, const std::wstring& text);
// Whether the site's next line fits its budget; always for an unlimited
// site, without asking the logger.
bool TakeLogBudget(LogSite& site, std::uint64_t& leftOut);
void SetLoggingEnabled(bool enabled);
void SetLogLevel(int level);
int GetLogLevel();
std::wstring GetLogDirectory();
void SetLogDirectory(const std::wstring& directory);
void SetProcessTag(wchar_t tag);
void SetLoggingPaused(bool paused);

// Keeps the caller's errno across building a log line. The logger reports
// errno on error lines, and it must be the value of the failed call the line
// is about, not whatever formatting left behind; logging also must not
// disturb the errno the caller goes on to inspect.
class ErrnoGuard
{
public:
    ErrnoGuard() noexcept : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

    int Saved() const noexcept { return saved_; }
    void Restore() const noexcept { errno = saved_; }

private:
    const int saved_;
};

}  // namespace qvlogging
