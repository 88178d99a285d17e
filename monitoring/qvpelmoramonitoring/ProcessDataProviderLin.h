#pragma once

// Walks the numeric folders of "/proc" and compares each process's "exe"
// target, or else its first "cmdline" argument, with a name. An "exe"
// target whose binary was replaced or removed since the start ("<path>
// (deleted)") counts as that path. A script run by an interpreter is found
// by its own path too: the kernel starts "#!/bin/sh" scripts as
// "/bin/sh ./job.sh", so the script is the argument after the interpreter.
//
// A script is read only when it is a regular file reached without a link,
// opened without blocking (a FIFO named on a command line must not hold the
// walk). A walk that could not examine some processes because this process
// ran short of descriptors or memory, and found no match, gives no answer:
// the process may well be among those not seen.
//
// A walk costs four system calls per process that does not match (readlink
// of "exe", open, one read and close of "cmdline"); what only a candidate
// match needs (its "cwd", "stat") is read for that candidate alone.
//
// Thread safety: may be called from any thread; the only state is the set
// of processes whose unreadable files were already logged.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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
    enum class Found
    {
        No,
        Yes,
        // The process's files could not be read (other user, hidden).
        Unreadable,
        // This process ran short of descriptors or memory (errno in
        // `shortage`): nothing is known about the process examined.
        Failed,
    };
    Found ExamineProcess(int procFd, const std::string& pid, const std::string& name, std::string& buffer,
                         std::vector<std::string>& unreadable, int& shortage);
    static Found IsRunByInterpreter(int procFd, const std::string& pid, std::string_view first, std::string_view script,
                                    const std::optional<std::string>& scriptPath, int& shortage);
    void NoteUnreadable(const std::string& pid, const char* file, int error, std::vector<std::string>& unreadable);

    const std::filesystem::path m_procRoot;

    std::mutex m_unreadableMutex;
    // Processes whose unreadable files were logged; renewed by each full
    // walk so that the set holds only processes that still exist.
    std::unordered_set<std::string> m_loggedUnreadable;
};

}  // namespace qvpelmoramonitoring
