/*
 * Answers questions about processes from the proc file system, netlink and a few system calls.
 * Proc files are read whole by ReadWholeFile and handed to parsers that work on plain text and
 * need no live process. The search for holders of a file compares the link texts under fd; the
 * path of a unix socket is first turned into socket inodes by a UnixSocketTable, because such
 * links show only the inode. No state is kept between calls, and a process may end between two
 * reads, so the answers describe a moment already past.
 */
#include "foundation/qvsystem/ProcessQueries.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessorInfo.h"
#include "foundation/qvsystem/UniqueFd.h"

namespace qvsystem
{
namespace
{

// A null name gives the folder of the process: root /proc and pid 42 give /proc/42, and with the
// name stat /proc/42/stat.
std::string ProcPath(const std::string& procRoot, pid_t pid, const char* name)
{
    std::string path = procRoot;
    path += '/';
    path += std::to_string(pid);
    if (name != nullptr)
    {
        path += '/';
        path += name;
    }
    return path;
}

// The whole file by plain reads: proc files have no size, and stdio's
// buffering and locking cost more than the read itself.
bool ReadWholeFile(const std::string& path, std::string& text)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.IsValid())
    {
        return false;
    }
    text.clear();
    std::size_t used = 0;
    text.resize(4096);
    for (;;)
    {
        const ssize_t got = ::read(fd.Get(), text.data() + used, text.size() - used);
        if (got < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        if (got == 0)
        {
            break;
        }
        used += static_cast<std::size_t>(got);
        // Grown as soon as it is full, because a read into no room returns 0 and would pass for
        // the end of the file. With 5000 bytes, the first 4096 fill the buffer, it doubles to
        // 8192, and the loop ends at the read that returns 0.
        if (used == text.size())
        {
            text.resize(text.size() * 2);
        }
    }
    text.resize(used);
    return true;
}

// Splits at runs of blanks.
class Fields
{
public:
    explicit Fields(std::string_view text) : text_(text) {}

    std::optional<std::string_view> Next()
    {
        const auto begin = text_.find_first_not_of(" \t\n");
        if (begin == std::string_view::npos)
        {
            return std::nullopt;
        }
        auto end = text_.find_first_of(" \t\n", begin);
        if (end == std::string_view::npos)
        {
            end = text_.size();
        }
        const std::string_view field = text_.substr(begin, end - begin);
        // The blank that ended the field stays in front of the remaining text, so Rest begins with
        // it.
        text_.remove_prefix(end);
        return field;
    }
    bool Skip(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            if (!Next())
            {
                return false;
            }
        }
        return true;
    }
    std::string_view Rest() const { return text_; }

private:
    std::string_view text_;
};

// Accepts a field only as a whole: 12 is a number, while 12x, an empty field or a value too large
// for the type is not. The value counts only when true is returned, as 12x still leaves 12 in it.
template <class Number>
bool ToNumber(std::optional<std::string_view> field, Number& value)
{
    if (!field)
    {
        return false;
    }
    const char* end = field->data() + field->size();
    const auto [stop, error] = std::from_chars(field->data(), end, value);
    return error == std::errc() && stop == end;
}

// Calls `visit` with the target of each descriptor link of the process
// until it returns true.
template <class Visit>
void VisitDescriptorTargets(pid_t pid, const std::string& procRoot, Visit&& visit)
{
    const std::string fdFolder = ProcPath(procRoot, pid, "fd");
    DIR* folder = ::opendir(fdFolder.c_str());
    // A process that has ended, or whose folder may not be read, is treated as one without
    // descriptors.
    if (folder == nullptr)
    {
        return;
    }
    char link[4096];
    for (const dirent* entry = ::readdir(folder); entry != nullptr; entry = ::readdir(folder))
    {
        if (entry->d_name[0] == '.')
        {
            continue;
        }
        // A descriptor closed meanwhile is just not a match.
        const ssize_t length = ::readlinkat(::dirfd(folder), entry->d_name, link, sizeof(link));
        // A length equal to the buffer size may mean a target that was cut off, so it is passed
        // over.
        if (length > 0 && static_cast<std::size_t>(length) < sizeof(link) &&
            visit(std::string_view(link, static_cast<std::size_t>(length))))
        {
            break;
        }
    }
    ::closedir(folder);
}

// What a descriptor of a holder of the path links to: the sockets bound to
// it for a unix socket, else the path; none for a FIFO or a missing path.
std::vector<std::string> HolderTargets(const std::string& path, const UnixSocketTable& sockets)
{
    std::vector<std::string> targets;
    struct stat record
    {
    };
    if (::stat(path.c_str(), &record) != 0 || S_ISFIFO(record.st_mode))
    {
        return targets;
    }
    if (S_ISSOCK(record.st_mode))
    {
        if (const auto* inodes = sockets.InodesOf(path))
        {
            for (const std::uint64_t inode : *inodes)
            {
                targets.push_back("socket:[" + std::to_string(inode) + "]");
            }
        }
    }
    // A socket file that the table does not know is looked for by its path, like a regular file.
    if (targets.empty())
    {
        targets.push_back(path);
    }
    return targets;
}

// The texts must match exactly, so a path has to be written as the kernel writes it: absolute and
// with symbolic links resolved. A file deleted while open does not match, since its link then ends
// in " (deleted)".
bool AnyDescriptorLinksTo(pid_t pid, const std::vector<std::string>& targets, const std::string& procRoot)
{
    const std::string fdFolder = ProcPath(procRoot, pid, "fd");
    DIR* folder = ::opendir(fdFolder.c_str());
    if (folder == nullptr)
    {
        // A process that has ended or belongs to another user is an everyday case and is not
        // logged.
        if (errno != ENOENT && errno != EACCES)
        {
            const int error = errno;
            QV_LOG(qvapplog::LogLevel::Error, L"HasFileOpen Error %1% %2% %3%", error, qvstd::Utf8ToWide(fdFolder),
                   L"");
        }
        return false;
    }
    bool found = false;
    char link[4096];
    while (!found)
    {
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr)
        {
            break;
        }
        if (entry->d_name[0] == '.')
        {
            continue;
        }
        // A descriptor closed meanwhile is just not a match.
        const ssize_t length = ::readlinkat(::dirfd(folder), entry->d_name, link, sizeof(link));
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof(link))
        {
            continue;
        }
        const std::string_view target(link, static_cast<std::size_t>(length));
        for (const std::string& wanted : targets)
        {
            if (target == wanted)
            {
                found = true;
                break;
            }
        }
    }
    ::closedir(folder);
    return found;
}

}  // namespace

std::optional<ProcessStat> ParseProcessStat(std::string_view text)
{
    // The name may itself hold blanks and parentheses, so it runs from the first opening to the
    // last closing one. The text 42 (a) b) S 1 42 42 1026 gives the name "a) b"; what follows
    // starts with state S, parent 1, group 42, session 42 and terminal number 1026.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    {
        return std::nullopt;
    }
    ProcessStat stat;
    stat.name = std::string(text.substr(open + 1, close - open - 1));
    // Fields from 3 (state) on, counted as in proc(5).
    Fields fields(text.substr(close + 1));
    const auto state = fields.Next();
    if (!state || state->size() != 1)
    {
        return std::nullopt;
    }
    stat.state = state->front();
    int ttyNumber = 0;
    if (!ToNumber(fields.Next(), stat.parentId) || !ToNumber(fields.Next(), stat.processGroupId) ||
        !ToNumber(fields.Next(), stat.sessionId) || !ToNumber(fields.Next(), ttyNumber))
    {
        return std::nullopt;
    }
    // The file shows this number as signed; the cast keeps its bits for major() and minor().
    stat.ttyNumber = static_cast<std::uint32_t>(ttyNumber);
    // 8 tpgid ... 21 itrealvalue, then 22 starttime.
    if (!fields.Skip(14) || !ToNumber(fields.Next(), stat.startTime))
    {
        return std::nullopt;
    }
    return stat;
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid, const std::string& procRoot)
{
    if (pid <= 0)
    {
        return std::nullopt;
    }
    std::string text;
    if (!ReadWholeFile(ProcPath(procRoot, pid, "stat"), text))
    {
        return std::nullopt;
    }
    return ParseProcessStat(text);
}

// The ids come in the order of readdir, and processes that start or end during the walk may be in
// the list or not. An empty list also stands for a root that could not be opened.
std::vector<std::int32_t> GetProcessList(const std::string& procRoot)
{
    std::vector<std::int32_t> processes;
    DIR* folder = ::opendir(procRoot.c_str());
    if (folder == nullptr)
    {
        const int error = errno;
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"Could not open '%1%'. errno: %2%\t (%3%)",
                       qvstd::Utf8ToWide(procRoot), error, qvstd::Utf8ToWide(std::strerror(error)));
        return processes;
    }
    while (const dirent* entry = ::readdir(folder))
    {
        const char* name = entry->d_name;
        std::size_t digits = 0;
        while (name[digits] >= '0' && name[digits] <= '9')
        {
            ++digits;
        }
        std::int32_t pid = 0;
        if (digits > 0 && std::from_chars(name, name + digits, pid).ec == std::errc())
        {
            processes.push_back(pid);
        }
    }
    ::closedir(folder);
    return processes;
}

// Signal 0 only tests for the process. Just ESRCH means that it is gone; EPERM means that it
// exists but belongs to someone else. A zombie still answers kill, so its state is looked up too
// and it counts as not running.
bool IsProcessRunning(pid_t pid, const std::string& procRoot)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
    {
        return false;
    }
    return !IsZombieProcess(pid, procRoot);
}

// A stat file that cannot be read or parsed gives false, the same answer as for a live process.
bool IsZombieProcess(pid_t pid, const std::string& procRoot)
{
    const auto stat = ReadProcessStat(pid, procRoot);
    return stat && stat->state == 'Z';
}

// On failure the result is empty, errorNumber is set and wasDeleted is left as it was; on success
// errorNumber is left as it was. Callers must therefore initialise both. A link of /usr/bin/tool
// (deleted) gives /usr/bin/tool with wasDeleted true.
std::string GetProcessExecutablePath(pid_t pid, int* errorNumber, bool* wasDeleted, const std::string& procRoot)
{
    static constexpr std::string_view kDeleted = " (deleted)";
    char buffer[4096];
    const ssize_t length = ::readlink(ProcPath(procRoot, pid, "exe").c_str(), buffer, sizeof(buffer));
    if (length < 0)
    {
        if (errorNumber != nullptr)
        {
            *errorNumber = errno;
        }
        return {};
    }
    std::string path(buffer, static_cast<std::size_t>(length));
    const bool deleted = path.size() >= kDeleted.size() && path.ends_with(kDeleted);
    if (deleted)
    {
        path.resize(path.size() - kDeleted.size());
    }
    if (wasDeleted != nullptr)
    {
        *wasDeleted = deleted;
    }
    return path;
}

std::vector<std::string> GetProcessCommandLine(pid_t pid, const std::string& procRoot)
{
    std::vector<std::string> arguments;
    std::string text;
    // A zombie's or a kernel thread's file is empty; no separate test needed.
    if (pid <= 0 || !ReadWholeFile(ProcPath(procRoot, pid, "cmdline"), text))
    {
        return arguments;
    }
    std::string_view rest(text);
    while (!rest.empty())
    {
        const auto end = rest.find('\0');
        // A zero byte ends an argument, so sleep, zero, 5, zero gives the two arguments sleep and
        // 5. Without a last zero byte, end is npos and substr takes all that is left.
        const std::string_view argument = rest.substr(0, end);
        if (argument.empty())
        {
            break;
        }
        arguments.emplace_back(argument);
        if (end == std::string_view::npos)
        {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return arguments;
}

// The owner is read off the folder of the process, as st_uid and st_gid of the record. The record
// may be used only after true.
bool GetProcessOwnerStat(struct stat& record, pid_t pid, const std::string& procRoot)
{
    if (pid <= 0 || !IsProcessRunning(pid, procRoot))
    {
        return false;
    }
    return ::stat(ProcPath(procRoot, pid, nullptr).c_str(), &record) == 0;
}

// Splits the terminal number into major and minor and looks for the /dev/tty line whose major and
// range of minors fit. Number 1026 is 4 * 256 + 2, so major 4 and minor 2; a line with /dev/tty, 4
// and 1-63 makes it terminal 2. Number 1088 has minor 64, outside that range, and gives -1.
int VirtualTerminalFromDrivers(std::uint32_t ttyNumber, std::string_view driversText)
{
    const unsigned ttyMajor = major(ttyNumber);
    const unsigned ttyMinor = minor(ttyNumber);
    int terminal = -1;
    while (!driversText.empty())
    {
        const auto end = driversText.find('\n');
        Fields fields(driversText.substr(0, end));
        driversText.remove_prefix(end == std::string_view::npos ? driversText.size() : end + 1);

        fields.Next();  // driver name
        const auto device = fields.Next();
        unsigned driverMajor = 0;
        if (!device || *device != "/dev/tty" || !ToNumber(fields.Next(), driverMajor) || driverMajor != ttyMajor)
        {
            continue;
        }
        // Only a range of minors ("1-63") describes the consoles.
        const auto range = fields.Next();
        const auto dash = range ? range->find('-') : std::string_view::npos;
        unsigned first = 0;
        unsigned last = 0;
        if (dash == std::string_view::npos ||
            !ToNumber(std::optional<std::string_view>(range->substr(0, dash)), first) ||
            !ToNumber(std::optional<std::string_view>(range->substr(dash + 1)), last))
        {
            continue;
        }
        if (ttyMinor >= first && ttyMinor <= last)
        {
            terminal = static_cast<int>(ttyMinor);
        }
    }
    return terminal;
}

int GetProcessVirtualTerminal(pid_t pid, const std::string& procRoot)
{
    const auto stat = ReadProcessStat(pid, procRoot);
    // Terminal number 0 means that the process has no controlling terminal.
    if (!stat || stat->ttyNumber == 0)
    {
        return -1;
    }
    std::string drivers;
    if (!ReadWholeFile(procRoot + "/tty/drivers", drivers))
    {
        return -1;
    }
    return VirtualTerminalFromDrivers(stat->ttyNumber, drivers);
}

// A line ending in 01 12345 /run/x.sock files inode 12345 under /run/x.sock. The path is taken
// from Rest and not from Next because it may hold blanks. Sockets without a path are left out, and
// one path can collect several inodes, such as those of a listener and its accepted connections.
UnixSocketTable UnixSocketTable::Parse(std::string_view netUnixText)
{
    UnixSocketTable table;
    bool header = true;
    while (!netUnixText.empty())
    {
        const auto end = netUnixText.find('\n');
        const std::string_view line = netUnixText.substr(0, end);
        netUnixText.remove_prefix(end == std::string_view::npos ? netUnixText.size() : end + 1);
        if (header)
        {
            header = false;
            continue;
        }
        // Num RefCount Protocol Flags Type St Inode [Path]
        Fields fields(line);
        std::uint64_t inode = 0;
        if (!fields.Skip(6) || !ToNumber(fields.Next(), inode))
        {
            continue;
        }
        std::string_view path = fields.Rest();
        const auto begin = path.find_first_not_of(' ');
        if (begin == std::string_view::npos)
        {
            continue;
        }
        path.remove_prefix(begin);
        table.sockets_[std::string(path)].push_back(inode);
    }
    return table;
}

// A table is returned only once NLMSG_DONE has arrived. An error message, a failed receive or the
// timeout gives nothing, so a partial list is not taken for a whole one.
std::optional<UnixSocketTable> UnixSocketTable::ReadFromKernel()
{
    const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.IsValid())
    {
        return std::nullopt;
    }
    // The kernel answers at once; the bound only keeps a wedged answer from
    // holding the caller.
    const timeval bound{2, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    struct
    {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    // Asks for the device and inode of the file a socket is bound to, which are the key of files_.
    message.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.Get(), &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message)))
    {
        return std::nullopt;
    }
    UnixSocketTable table;
    table.fromKernel_ = true;
    // Aligned for the message headers.
    std::vector<nlmsghdr> buffer(65536 / sizeof(nlmsghdr));
    for (;;)
    {
        const ssize_t got = ::recv(fd.Get(), buffer.data(), buffer.size() * sizeof(nlmsghdr), 0);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            return std::nullopt;
        }
        // NLMSG_OK and NLMSG_NEXT spelled out, without their mixed signs.
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        std::size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= static_cast<std::size_t>(got))
        {
            const auto* header = reinterpret_cast<const nlmsghdr*>(bytes + offset);
            // A length below the header size could keep the offset from advancing, and one beyond
            // the remaining bytes would lead to reading past what was received.
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > static_cast<std::size_t>(got) - offset)
            {
                break;
            }
            offset += NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_type == NLMSG_DONE)
            {
                return table;
            }
            if (header->nlmsg_type == NLMSG_ERROR)
            {
                return std::nullopt;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            {
                continue;
            }
            const auto* socket = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            int attributesLeft = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
            for (auto* attribute = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(attribute, attributesLeft);
                 attribute = RTA_NEXT(attribute, attributesLeft))
            {
                // A socket that is bound to no file carries no such attribute and so does not
                // enter the table.
                if (attribute->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(attribute) < sizeof(unix_diag_vfs))
                {
                    continue;
                }
                unix_diag_vfs file{};
                std::memcpy(&file, RTA_DATA(attribute), sizeof(file));
                // The kernel's own device number: 12 bits major, 20 minor.
                const std::uint64_t device =
                    (static_cast<std::uint64_t>(file.udiag_vfs_dev >> 20) << 32) | (file.udiag_vfs_dev & 0xFFFFFu);
                // Device 8:1 arrives as 8 * 1048576 + 1 = 8388609 and becomes 8 * 4294967296 + 1,
                // the same form that InodesOf builds from st_dev. Both places must change
                // together.
                table.files_[{device, file.udiag_vfs_ino}].push_back(socket->udiag_ino);
            }
        }
    }
}

UnixSocketTable UnixSocketTable::Read(const std::string& procRoot)
{
    // Netlink describes the running system, so any other root is read from its own text file.
    if (procRoot == kProcRoot)
    {
        if (auto table = ReadFromKernel())
        {
            return std::move(*table);
        }
        QV_LOG(qvapplog::LogLevel::Error, L"UnixSocketTable: the kernel lists no unix sockets");
        // Marked as coming from the kernel so that InodesOf goes by file identity, as with a full
        // table; it finds nothing, and the searches fall back to the path.
        UnixSocketTable empty;
        empty.fromKernel_ = true;
        return empty;
    }
    std::string text;
    if (!ReadWholeFile(procRoot + "/net/unix", text))
    {
        return {};
    }
    return Parse(text);
}

// A table parsed from text is searched by the path as it was bound, one from the kernel by device
// and inode, so there another name for the same socket file works too. The pointer refers into the
// table and must not outlive it. Null means that no socket is known for the path.
const std::vector<std::uint64_t>* UnixSocketTable::InodesOf(const std::string& path) const
{
    if (!fromKernel_)
    {
        const auto it = sockets_.find(path);
        return it == sockets_.end() ? nullptr : &it->second;
    }
    struct stat record
    {
    };
    if (::stat(path.c_str(), &record) != 0 || !S_ISSOCK(record.st_mode))
    {
        return nullptr;
    }
    const std::uint64_t device = (static_cast<std::uint64_t>(major(record.st_dev)) << 32) | minor(record.st_dev);
    // The kernel's message carries the inode in 32 bits, so st_ino is cut to the same width to
    // match.
    const auto it = files_.find({device, static_cast<std::uint32_t>(record.st_ino)});
    return it == files_.end() ? nullptr : &it->second;
}

// Reads the socket table afresh for a socket path, and not at all for other files. To ask about
// many processes or paths, read the table once and pass it to the other overload.
bool HasFileOpen(pid_t pid, const std::string& path, const std::string& procRoot)
{
    struct stat record
    {
    };
    if (pid <= 0 || ::stat(path.c_str(), &record) != 0)
    {
        return false;
    }
    if (S_ISSOCK(record.st_mode))
    {
        return HasFileOpen(pid, path, UnixSocketTable::Read(procRoot), procRoot);
    }
    return HasFileOpen(pid, path, UnixSocketTable(), procRoot);
}

bool HasFileOpen(pid_t pid, const std::string& path, const UnixSocketTable& sockets, const std::string& procRoot)
{
    struct stat record
    {
    };
    if (pid <= 0 || ::stat(path.c_str(), &record) != 0 || S_ISFIFO(record.st_mode))
    {
        return false;
    }
    std::vector<std::string> targets;
    if (S_ISSOCK(record.st_mode))
    {
        if (const auto* inodes = sockets.InodesOf(path))
        {
            for (const std::uint64_t inode : *inodes)
            {
                targets.push_back("socket:[" + std::to_string(inode) + "]");
            }
        }
    }
    if (targets.empty())
    {
        targets.push_back(path);
    }
    return AnyDescriptorLinksTo(pid, targets, procRoot);
}

bool Is64BitSystem()
{
    return true;
}

std::wstring GetProcessorModelName()
{
    return qvstd::Utf8ToWide(ProcessorInfo().GetModelName());
}

// Maps link texts to path indexes, so one walk over the processes serves all paths. Entry i of the
// result belongs to paths[i], and 0 means no holder was found. For /a, /a, /b the map holds /a
// with 0 and 1 and /b with 2; a process with /a open fills the first two entries, and open falls
// from 3 to 1.
std::vector<pid_t> FindFirstHolders(const std::vector<std::string>& paths, const UnixSocketTable& sockets,
                                    const std::string& procRoot)
{
    std::vector<pid_t> holders(paths.size(), 0);
    std::unordered_map<std::string, std::vector<std::size_t>> wanted;
    for (std::size_t index = 0; index < paths.size(); ++index)
    {
        for (std::string& target : HolderTargets(paths[index], sockets))
        {
            wanted[std::move(target)].push_back(index);
        }
    }
    // Counts the paths still without a holder; at 0 both the descriptor walk and the process walk
    // stop early.
    std::size_t open = paths.size();
    if (wanted.empty())
    {
        return holders;
    }
    std::string key;
    for (const std::int32_t pid : GetProcessList(procRoot))
    {
        if (pid <= 0)
        {
            continue;
        }
        VisitDescriptorTargets(pid, procRoot, [&](std::string_view target) {
            key.assign(target);
            const auto found = wanted.find(key);
            if (found != wanted.end())
            {
                for (const std::size_t index : found->second)
                {
                    // A socket path can have several targets, so its index may turn up again. The
                    // test keeps the first holder and counts the path once.
                    if (holders[index] == 0)
                    {
                        holders[index] = pid;
                        --open;
                    }
                }
                // By now the indexes of this target have a holder, so later descriptors need not
                // match it.
                wanted.erase(found);
            }
            return open == 0;
        });
        if (open == 0)
        {
            break;
        }
    }
    return holders;
}

}  // namespace qvsystem
