#pragma once

#include <string>

namespace qvapplog
{

// The edition's log file names and folder.
class IApplicationLogPaths
{
public:
    virtual ~IApplicationLogPaths() = default;

    virtual std::wstring GetOldLogFileName() = 0;
    virtual std::wstring GetSecondLogFileName() = 0;
    virtual std::wstring GetCurrentLogFileName() = 0;
    // Ends with "/".
    virtual std::wstring GetLogDirectory() = 0;
    virtual std::wstring GetFixedLogDirectory() = 0;
};

}  // namespace qvapplog
