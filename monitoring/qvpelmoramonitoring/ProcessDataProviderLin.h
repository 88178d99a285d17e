#pragma once

// Walks the numeric folders of "/proc" and compares each process's "exe"
// target, or else its first "cmdline" argument, with a name. Stateless.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "monitoring/qvpelmoramonitoring/IProcessDataProvider.h"

namespace qvpelmoramonitoring
{

class ProcessDataProviderLin final : public IProcessDataProvider
{
public:
    // A first argument longer than this (no NUL within it) cannot be a path
    // and is not read further.
    static constexpr std::size_t kMaxFirstArgument = 64 * 1024;

    explicit ProcessDataProviderLin(std::filesystem::path procRoot = "/proc");

    std::optional<bool> IsProcessRunning(const std::string& name) override;

    static std::optional<std::string> GetExecutableFromProcPath(const std::filesystem::path& processDir);
    // The bytes before the first NUL; none for an empty or missing file.
    static std::optional<std::string> ReadCmdlineFile(const std::filesystem::path& cmdlinePath);
    // A name with a leading "/" matches the whole path; any other name the
    // path's last component. An empty name never matches.
    static bool NameMatches(std::string_view path, std::string_view name);
    static bool IsProcessFolderName(std::string_view name);

private:
    const std::filesystem::path m_procRoot;
};

}  // namespace qvpelmoramonitoring
