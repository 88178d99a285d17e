#pragma once

// Process-wide logging front end. It knows nothing about files: the logger
// installs a table of function pointers and every function here forwards
// through its entry. With no table installed writes are dropped, the level
// reads 0 and the directory reads empty.
//
// Thread safety: every function may be called from any thread. Entries are
// read with atomic loads, so installing a table while other threads log is
// not a data race (tests swap tables; the product installs once at start).

#include <boost/uuid/uuid.hpp>
#include <cerrno>
#include <cstdint>
#include <string>

namespace qvlogging
{

// Identifies one rate-limited call site for the life of the process.
using RateLimitKey = boost::uuids::uuid;

struct LoggingHookTable
{
    void (*writeLine)(const std::wstring& text, int level) = nullptr;
    void (*writeLineWithTime)(const std::wstring& text, int level, const std::wstring& timeText,
                              std::uint64_t threadId) = nullptr;
    void (*writeRateLimited)(int level, const RateLimitKey& key, const std::wstring& text) = nullptr;
    void (*setLoggingEnabled)(bool enabled) = nullptr;
    void (*setLogLevel)(int level) = nullptr;
    int (*getLogLevel)() = nullptr;
    std::wstring (*getLogDirectory)() = nullptr;
    std::wstring (*getCurrentLogFilePath)() = nullptr;
    void (*setLogDirectory)(const std::wstring& directory) = nullptr;
    void (*setProcessTag)(wchar_t tag) = nullptr;
    void (*setLoggingPaused)(bool paused) = nullptr;
};

// Copies all eleven entries into the process-wide table.
void InstallLoggingHooks(const LoggingHookTable& table);

// A copy of the table now installed (all null before any install), so a
// temporary logger can put the previous one back.
LoggingHookTable GetLoggingHooks();

void WriteLogLine(const std::wstring& text, int level);
void WriteRateLimitedLogLine(int level, const RateLimitKey& key, const std::wstring& text);
void SetLoggingEnabled(bool enabled);
void SetLogLevel(int level);
int GetLogLevel();
std::wstring GetLogDirectory();
void SetLogDirectory(const std::wstring& directory);
void SetProcessTag(wchar_t tag);
void SetLoggingPaused(bool paused);

// A fresh random key for a rate-limited call site.
RateLimitKey NewRateLimitKey();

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
