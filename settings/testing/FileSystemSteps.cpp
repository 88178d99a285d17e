/*
 * Defines fsync, rename, renameat2, link, unlink and mkdir so that a test can act between two of
 * them and put folders back as last synced. Each makes the raw system call and hands the result to
 * Counted, which calls Step on success; Step counts, records a synced folder under the set root,
 * then runs the actions that are due. A record is a numbered copy of one folder's files with a
 * list of its sub folders, and a restore takes the highest number. Counter, actions and root are
 * shared by the whole process.
 */
#include "settings/testing/FileSystemSteps.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvsettingstest::steps
{
namespace
{

// Guards the three variables below. Step lets go of it before it records or runs actions, so an
// action may call AtStep or StepsSoFar without a deadlock.
std::mutex g_mutex;
int g_steps = 0;
std::multimap<int, std::function<void()>> g_actions;
std::string g_root;
// A depth, not a flag: RecordFolderNow and RestoreDurableState call themselves with an Uncounted
// alive at each level, and counting must resume only when the outermost one ends.
thread_local int t_uncounted = 0;

std::string Encoded(const std::string& folder)
{
    std::string name = folder;
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// As lstat does not follow links, a symbolic link is neither a folder nor a file here and is left
// out. A folder that cannot be opened reads as empty.
std::vector<std::string> Entries(const std::string& folder, bool folders)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
    {
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        struct stat info
        {
        };
        if (name == "." || name == ".." || ::lstat((folder + "/" + name).c_str(), &info) != 0)
        {
            continue;
        }
        if (folders ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode))
        {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool Copy(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
    {
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buffer[65536];
    ssize_t got = 0;
    while (out >= 0 && (got = ::read(in, buffer, sizeof(buffer))) > 0)
    {
        if (::write(out, buffer, static_cast<std::size_t>(got)) != got)
        {
            break;
        }
    }
    ::close(in);
    if (out >= 0)
    {
        ::close(out);
    }
    return out >= 0;
}

void RemoveAll(const std::string& path)
{
    for (const std::string& sub : Entries(path, true))
    {
        RemoveAll(path + "/" + sub);
    }
    for (const std::string& file : Entries(path, false))
    {
        ::syscall(SYS_unlinkat, AT_FDCWD, (path + "/" + file).c_str(), 0);
    }
    ::syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), AT_REMOVEDIR);
}

// The folder as it is, under root as "<encoded>.<n>" with its sub folders'
// names in "<encoded>.<n>.folders"; the highest complete n counts.
void Record(const std::string& root, const std::string& folder)
{
    const std::string base = root + "/" + Encoded(folder);
    int next = 0;
    for (const std::string& name : Entries(root, true))
    {
        // With _t_a.0 and _t_a.1 present, the folder /t/a gets number 2.
        const std::string prefix = Encoded(folder) + ".";
        if (name.rfind(prefix, 0) == 0 && name.find(".part") == std::string::npos)
        {
            next = std::max(next, std::atoi(name.c_str() + prefix.size()) + 1);
        }
    }
    // Filled under a .part name and renamed last, after its folder list, so a process killed
    // halfway leaves nothing that a restore would take for a complete record.
    const std::string part = base + "." + std::to_string(next) + ".part";
    ::syscall(SYS_mkdirat, AT_FDCWD, part.c_str(), 0700);
    for (const std::string& file : Entries(folder, false))
    {
        Copy(folder + "/" + file, part + "/" + file);
    }
    std::string folders;
    for (const std::string& sub : Entries(folder, true))
    {
        folders += sub + "\n";
    }
    const int list = ::open((part + ".folders").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (list >= 0)
    {
        (void)!::write(list, folders.data(), folders.size());
        ::close(list);
    }
    ::syscall(SYS_renameat2, AT_FDCWD, (part + ".folders").c_str(), AT_FDCWD,
              (base + "." + std::to_string(next) + ".folders").c_str(), 0);
    ::syscall(SYS_renameat2, AT_FDCWD, part.c_str(), AT_FDCWD, (base + "." + std::to_string(next)).c_str(), 0);
}

void Step(int fd)
{
    if (t_uncounted > 0)
    {
        return;
    }
    // The due actions are moved out under the lock and run after it. The folder is recorded before
    // they run, so an action that ends the process right after an fsync still finds that fsync
    // recorded.
    std::vector<std::function<void()>> due;
    std::string root;
    {
        std::lock_guard lock(g_mutex);
        ++g_steps;
        root = g_root;
        for (auto it = g_actions.begin(); it != g_actions.end() && it->first <= g_steps;)
        {
            due.push_back(std::move(it->second));
            it = g_actions.erase(it);
        }
    }
    // Keeps renames and syncs done by the actions from being counted, which would call Step again
    // from within itself.
    Uncounted uncounted;
    struct stat info
    {
    };
    if (fd >= 0 && !root.empty() && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
    {
        char target[PATH_MAX] = {};
        // fsync gives only a descriptor, so the folder's path is read from its link in /proc.
        // readlink writes no terminator; the length ends the string.
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (length > 0)
        {
            Record(root, std::string(target, static_cast<std::size_t>(length)));
        }
    }
    for (auto& action : due)
    {
        action();
    }
}

}  // namespace

int Counted(long result, int fd = -1);

int Counted(long result, int fd)
{
    // Step makes calls of its own that may change errno, so the caller's value is put back. A
    // failed call is no step.
    const int error = errno;
    if (result == 0)
    {
        Step(fd);
    }
    errno = error;
    return static_cast<int>(result);
}

void AtStep(int at, std::function<void()> action)
{
    std::lock_guard lock(g_mutex);
    // With 5 steps done, at = 1 is stored as 6 and runs right after the next counted call.
    g_actions.emplace(g_steps + at, std::move(action));
}

int StepsSoFar()
{
    std::lock_guard lock(g_mutex);
    return g_steps;
}

Uncounted::Uncounted()
{
    ++t_uncounted;
}

Uncounted::~Uncounted()
{
    --t_uncounted;
}

void RecordDurableState(const std::string& root)
{
    std::lock_guard lock(g_mutex);
    g_root = root;
}

void RecordFolderNow(const std::string& root, const std::string& folder)
{
    Uncounted uncounted;
    Record(root, folder);
    for (const std::string& sub : Entries(folder, true))
    {
        RecordFolderNow(root, folder + "/" + sub);
    }
}

void RestoreDurableState(const std::string& root, const std::string& folder)
{
    Uncounted uncounted;
    int last = -1;
    const std::string prefix = Encoded(folder) + ".";
    for (const std::string& name : Entries(root, true))
    {
        // The rest must be digits alone: records of /t/a.b also start with _t_a. but go on with
        // b.0.
        if (name.rfind(prefix, 0) == 0 && name.find(".part") == std::string::npos &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
        {
            last = std::max(last, std::atoi(name.c_str() + prefix.size()));
        }
    }
    if (last < 0)
    {
        return;  // never synced: as it is
    }
    const std::string recorded = root + "/" + prefix + std::to_string(last);
    std::vector<std::string> folders;
    {
        const int list = ::open((recorded + ".folders").c_str(), O_RDONLY | O_CLOEXEC);
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while (list >= 0 && (got = ::read(list, buffer, sizeof(buffer))) > 0)
        {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        if (list >= 0)
        {
            ::close(list);
        }
        std::size_t at = 0;
        while (at < text.size())
        {
            const std::size_t end = text.find('\n', at);
            folders.push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }
    // What the folder holds now goes first, then the recorded files are copied in: a file made
    // since the record is gone, and a changed one has its recorded bytes again.
    for (const std::string& file : Entries(folder, false))
    {
        ::syscall(SYS_unlinkat, AT_FDCWD, (folder + "/" + file).c_str(), 0);
    }
    for (const std::string& sub : Entries(folder, true))
    {
        if (std::find(folders.begin(), folders.end(), sub) == folders.end())
        {
            RemoveAll(folder + "/" + sub);
        }
    }
    for (const std::string& file : Entries(recorded, false))
    {
        Copy(recorded + "/" + file, folder + "/" + file);
    }
    // A recorded sub folder that was deleted since is made anew; for one that still stands,
    // mkdirat fails and the result is ignored.
    for (const std::string& sub : folders)
    {
        ::syscall(SYS_mkdirat, AT_FDCWD, (folder + "/" + sub).c_str(), 0700);
        RestoreDurableState(root, folder + "/" + sub);
    }
}

}  // namespace qvsettingstest::steps

using qvsettingstest::steps::Counted;

// The calls the seam counts, made as the C library makes them.
extern "C" int fsync(int fd)
{
    // The raw system call is needed, since calling fsync here would call this definition again.
    // Only this one passes its descriptor on, so no other call leads to a record.
    return Counted(::syscall(SYS_fsync, fd), fd);
}

extern "C" int rename(const char* from, const char* to) __THROW
{
    return Counted(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) __THROW
{
    return Counted(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

extern "C" int link(const char* from, const char* to) __THROW
{
    return Counted(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int unlink(const char* path) __THROW
{
    return Counted(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

extern "C" int mkdir(const char* path, mode_t mode) __THROW
{
    return Counted(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}
