#pragma once

// Questions about the processes of the machine, answered from the proc file
// system: which exist, whether one runs, its executable, command line,
// owner, state, start time and virtual terminal, and whether it holds a file
// or unix socket open. Nothing here changes another process.
//
// Every function takes the proc root (default "/proc") so tests can hand a
// tree of their own; IsProcessRunning also asks the kernel (kill with signal
// 0), so it is about this machine's processes whatever the root.
// A process can end between two reads: every missing or unreadable file
// gives the function's empty result (empty text or list, false, -1).
//
// Thread safety: no state; any thread may call any function.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvsystem
{

inline constexpr const char* kProcRoot = "/proc";

// The fields of /proc/<pid>/stat that this code uses. The command name is
// taken up to the last ')', so a name holding blanks, ')' or " Z " neither
// fakes a state nor shifts the fields after it.
struct ProcessStat
{
    std::string name;
    char state = '\0';
    pid_t parentId = 0;
    pid_t processGroupId = 0;
    pid_t sessionId = 0;
    // Device number of the controlling terminal, 0 without one.
    std::uint32_t ttyNumber = 0;
    // Clock ticks after boot; with the id it names one process for good.
    std::uint64_t startTime = 0;
};

std::optional<ProcessStat> ParseProcessStat(std::string_view text);
std::optional<ProcessStat> ReadProcessStat(pid_t pid, const std::string& procRoot = kProcRoot);

// The ids of the numbered entries of the proc root, in directory order.
std::vector<std::int32_t> GetProcessList(const std::string& procRoot = kProcRoot);
// kill(pid, 0) does not fail with ESRCH and the process is no zombie. Id 0
// addresses the own process group and so is running.
bool IsProcessRunning(pid_t pid, const std::string& procRoot = kProcRoot);
bool IsZombieProcess(pid_t pid, const std::string& procRoot = kProcRoot);
// The target of the exe link without a trailing " (deleted)" (then
// *wasDeleted is set); empty on failure with errno in *errorNumber.
std::string GetProcessExecutablePath(pid_t pid, int* errorNumber = nullptr, bool* wasDeleted = nullptr,
                                     const std::string& procRoot = kProcRoot);
// The arguments up to the first empty one; empty for a kernel thread, a
// zombie and a process that is gone.
std::vector<std::string> GetProcessCommandLine(pid_t pid, const std::string& procRoot = kProcRoot);
// stat of the process's proc directory (its owner is the process's
// effective user); false for id 0 and a process that does not run.
bool GetProcessOwnerStat(struct stat& record, pid_t pid, const std::string& procRoot = kProcRoot);
// N for a process whose controlling terminal is the virtual console ttyN,
// else -1.
int GetProcessVirtualTerminal(pid_t pid, const std::string& procRoot = kProcRoot);
// The virtual console number of a terminal device number as the driver
// table (text of /proc/tty/drivers) describes the "/dev/tty" driver; -1
// when no line covers it.
int VirtualTerminalFromDrivers(std::uint32_t ttyNumber, std::string_view driversText);

// The machine's unix sockets bound to a path, and their inodes. A scan
// over many processes reads it once and hands it to every HasFileOpen.
//
// The kernel prints bound paths raw in net/unix, newlines included, so a
// user can bind a socket under a folder whose name holds a whole forged
// line. For the real /proc the table therefore comes from the kernel's
// socket diagnostics instead, keyed by the device and inode of the socket
// file each socket is bound to: what a path names is found by the file it
// names now, never by text.
class UnixSocketTable
{
public:
    // The text of net/unix, keyed by the paths as written (for proc trees
    // other than the machine's; see above).
    static UnixSocketTable Parse(std::string_view netUnixText);
    // The machine's sockets from the kernel's socket diagnostics; no value
    // when the kernel does not answer.
    static std::optional<UnixSocketTable> ReadFromKernel();
    // For the real /proc: ReadFromKernel, empty without an answer. For
    // another root: its net/unix, empty when it cannot be read.
    static UnixSocketTable Read(const std::string& procRoot = kProcRoot);

    // Every socket bound to the path (a listening socket and the ones it
    // accepted share it).
    const std::vector<std::uint64_t>* InodesOf(const std::string& path) const;
    std::size_t Size() const { return sockets_.size() + files_.size(); }

private:
    // From net/unix text: by path.
    std::unordered_map<std::string, std::vector<std::uint64_t>> sockets_;
    // From the kernel: by {device, inode} of the socket file (the inode as
    // the kernel reports it, cut to 32 bits).
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::vector<std::uint64_t>> files_;
    bool fromKernel_ = false;
};

// Whether one of the process's descriptors refers to the path; for a unix
// socket, to a socket bound to it. Always false for a FIFO. Reads the
// socket table itself.
bool HasFileOpen(pid_t pid, const std::string& path, const std::string& procRoot = kProcRoot);
bool HasFileOpen(pid_t pid, const std::string& path, const UnixSocketTable& sockets,
                 const std::string& procRoot = kProcRoot);

// For each path, the first process (in the order of GetProcessList) that
// HasFileOpen would name, 0 for none: one walk over the processes for all.
std::vector<pid_t> FindFirstHolders(const std::vector<std::string>& paths, const UnixSocketTable& sockets,
                                    const std::string& procRoot = kProcRoot);

// True in this build.
bool Is64BitSystem();
std::wstring GetProcessorModelName();

}  // namespace qvsystem
