#pragma once

#include <cstdint>
#include <string>

namespace qvlogging
{

// One log line as listeners of the logger receive it.
struct LoggingData
{
    int level = 0;
    std::wstring text;
    std::wstring timeText;
    std::uint64_t threadId = 0;
};

}  // namespace qvlogging
