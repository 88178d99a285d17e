#pragma once

// Whether a named process runs. Implementations are stateless and may be
// called from any thread.

#include <optional>
#include <string>

namespace qvpelmoramonitoring
{

class IProcessDataProvider
{
public:
    virtual ~IProcessDataProvider() = default;
    // None when the processes cannot be listed (or the name is empty).
    virtual std::optional<bool> IsProcessRunning(const std::string& name) = 0;
};

}  // namespace qvpelmoramonitoring
