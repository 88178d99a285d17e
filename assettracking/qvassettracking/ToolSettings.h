#pragma once

// Where the inventory looks for its tools, and how long each may run.
// A value; Find may be called from any thread.

#include <chrono>
#include <string>
#include <vector>

namespace qvassettracking
{

// Where the tools are looked for, and how long each may take. Tests point
// the folders at scripts of their own.
struct ToolSettings
{
    std::vector<std::string> folders{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    // lshw probes every bus and is known to hang on some hardware.
    std::chrono::milliseconds hardwareTimeout{std::chrono::seconds(120)};
    std::chrono::milliseconds packageTimeout{std::chrono::seconds(120)};
    std::chrono::milliseconds releaseTimeout{std::chrono::seconds(10)};

    // The first executable regular file of that name in the folders; empty
    // when there is none.
    std::string Find(const std::string& name) const;
};

}  // namespace qvassettracking
