#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qvlogging
{

// Collects the key/value lines of the start-up block that the logger writes
// at the top of every log file.
class IStartupInfo
{
public:
    using Entries = std::vector<std::pair<std::wstring, std::wstring>>;

    virtual ~IStartupInfo() = default;

    // Appends the block's lines in order; keys carry their colon.
    virtual void GetStartupInfo(Entries& entries) = 0;
};

}  // namespace qvlogging
