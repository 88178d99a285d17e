#pragma once

// The logger's view of its settings: the configured level, the time a
// raised level was first seen, the pause flag and the maximum file size.
// Implementations may be called from any thread, but never while the
// logger holds its line lock.

#include <cstdint>
#include <string>

namespace qvapplog
{

class ILogSettings
{
public:
    virtual ~ILogSettings() = default;

    virtual std::int32_t GetLogLevel() = 0;
    virtual std::int32_t GetDefaultLogLevel() = 0;
    virtual std::wstring GetLogLevelVerboseStarted() = 0;
    virtual std::wstring GetDefaultLogLevelVerboseStarted() = 0;
    virtual bool IsLoggingPaused() = 0;
    // Megabytes.
    virtual std::int32_t GetMaxLogFileSize() = 0;
    virtual void SetLogLevel(std::int32_t level) = 0;
    virtual void SetLogLevelVerboseStarted(const std::wstring& text) = 0;
    virtual void SetLoggingPaused(bool paused) = 0;
};

}  // namespace qvapplog
