#include "foundation/qvsystem/InheritedDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qvsystem
{
namespace
{

constexpr char kLoaderTraceVariable[] = "LD_DEBUG_OUTPUT=";
// Without /proc every number is tried, up to the descriptor limit but not
// past this.
constexpr int kHighestTried = 1 << 16;

struct FileId
{
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// The loader opens its trace file without following a link: a link there
// (or anything it leads to) is none of its.
FileId IdOf(const char* path) noexcept
{
    struct stat status
    {
    };
    if (::lstat(path, &status) != 0 || S_ISLNK(status.st_mode))
    {
        return {};
    }
    return {true, status.st_dev, status.st_ino};
}

// The loader's trace file, named as the C library's loader names it: the
// variable's value (an empty one too, which names a file in the folder the
// process started in) with ".<process id>" appended. Only that: a file the
// value names alone (a caller's log, /dev/stderr, a pipe under /dev/fd) is
// no file of the loader's.
FileId LoaderTraceFile(const char* const* environment) noexcept
{
    const std::size_t prefix = sizeof(kLoaderTraceVariable) - 1;
    const char* value = nullptr;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry)
    {
        if (std::strncmp(*entry, kLoaderTraceVariable, prefix) == 0)
        {
            value = *entry + prefix;
        }
    }
    if (value == nullptr)
    {
        return {};
    }
    const std::size_t length = std::strlen(value);
    // Any name the loader could open, with '.', at most 10 digits and the
    // terminating zero; a longer one it could not open either.
    char path[PATH_MAX + 12];
    if (length + 12 > sizeof(path))
    {
        return {};
    }
    std::memcpy(path, value, length);
    char digits[16];
    std::size_t count = 0;
    for (auto pid = static_cast<unsigned long>(::getpid()); pid != 0 || count == 0; pid /= 10)
    {
        digits[count++] = static_cast<char>('0' + pid % 10);
    }
    std::size_t at = length;
    path[at++] = '.';
    while (count > 0)
    {
        path[at++] = digits[--count];
    }
    path[at] = '\0';
    return IdOf(path);
}

}  // namespace

void InheritedDescriptors::Record(const char* const* environment) noexcept
{
    count_ = 0;
    const FileId loaderTrace = LoaderTraceFile(environment);
    const auto consider = [&](int fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        struct stat status
        {
        };
        if (count_ == kCapacity || flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &status) != 0)
        {
            return;
        }
        if (loaderTrace.known && loaderTrace.device == status.st_dev && loaderTrace.inode == status.st_ino)
        {
            return;
        }
        descriptors_[count_++] = {fd, status.st_dev, status.st_ino};
    };

    // The list of open descriptors, read without the C library's directory
    // functions (they allocate). Its own descriptor has close-on-exec.
    const int list = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list >= 0)
    {
        alignas(struct dirent64) char buffer[4096];
        ssize_t got = 0;
        while ((got = ::getdents64(list, buffer, sizeof(buffer))) > 0)
        {
            for (ssize_t at = 0; at < got;)
            {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                at += entry->d_reclen;
                int fd = 0;
                const char* digit = entry->d_name;
                for (; *digit >= '0' && *digit <= '9' && fd <= (INT_MAX - 9) / 10; ++digit)
                {
                    fd = fd * 10 + (*digit - '0');
                }
                if (*digit == '\0' && digit != entry->d_name && fd > STDERR_FILENO && fd != list)
                {
                    consider(fd);
                }
            }
        }
        ::close(list);
        return;
    }
    struct rlimit limit
    {
    };
    int highest = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    {
        highest =
            limit.rlim_cur > static_cast<rlim_t>(kHighestTried) ? kHighestTried : static_cast<int>(limit.rlim_cur);
    }
    for (int fd = STDERR_FILENO + 1; fd < highest; ++fd)
    {
        consider(fd);
    }
}

std::vector<InheritedDescriptors::Descriptor> InheritedDescriptors::Recorded() const
{
    return {descriptors_.begin(), descriptors_.begin() + static_cast<std::ptrdiff_t>(count_)};
}

std::vector<int> InheritedDescriptors::StillOpen(const std::vector<Descriptor>& recorded)
{
    std::vector<int> open;
    for (const Descriptor& descriptor : recorded)
    {
        const int flags = ::fcntl(descriptor.fd, F_GETFD);
        struct stat status
        {
        };
        // The program opens its own with close-on-exec: one that has it
        // took the number again, even where its file looks the same (all
        // eventfds share one inode).
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(descriptor.fd, &status) == 0 &&
            status.st_dev == descriptor.device && status.st_ino == descriptor.inode)
        {
            open.push_back(descriptor.fd);
        }
    }
    return open;
}

}  // namespace qvsystem
