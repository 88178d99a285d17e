#pragma once

// Small fixtures for the operating-system tests: a temporary folder, a
// forked child whose reports and standard error come back to the test, and
// a system account created for a test (root only).

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qvostest
{

// The user "nobody" of Debian.
constexpr uid_t kOtherUser = 65534;

class TempDir
{
public:
    // `base` empty: TMPDIR, else /tmp.
    explicit TempDir(const std::string& base = {})
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string root = !base.empty() ? base : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        std::string pattern = root + "/qvos-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
        {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
        // Other users (the accounts some tests switch to) must reach inside.
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir()
    {
        boost::system::error_code error;
        boost::filesystem::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << text;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// Async-signal-safe enough for a forked child: one write loop.
inline void Report(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const ssize_t written = ::write(fd, data, left);
        if (written <= 0)
        {
            if (written < 0 && errno == EINTR)
            {
                continue;
            }
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

struct ChildResult
{
    int status = -1;
    // What the child wrote to its report descriptor (also what processes it
    // started wrote there, until all of them closed it).
    std::string report;
    std::string standardError;

    bool Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool KilledBy(int signalNumber) const { return WIFSIGNALED(status) && WTERMSIG(status) == signalNumber; }
    std::string Describe() const
    {
        std::ostringstream text;
        if (WIFEXITED(status))
        {
            text << "exit " << WEXITSTATUS(status);
        }
        else if (WIFSIGNALED(status))
        {
            text << "signal " << WTERMSIG(status);
        }
        else
        {
            text << "status " << status;
        }
        text << ", report [" << report << "], stderr [" << standardError << "]";
        return text.str();
    }
};

// Runs `body` in a forked child that ends with _exit(body's result), so no
// test machinery of the parent runs twice. The child's standard error is
// captured. `beforeWait`, when given, runs in the parent with the child's
// pid before the reports are read.
inline ChildResult RunInChild(const std::function<int(int reportFd)>& body,
                              const std::function<void(pid_t)>& beforeWait = {})
{
    int reportPipe[2];
    int errorPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0)
    {
        throw std::runtime_error("pipe failed");
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if (child == 0)
    {
        ::close(reportPipe[0]);
        ::close(errorPipe[0]);
        ::dup2(errorPipe[1], STDERR_FILENO);
        ::close(errorPipe[1]);
        // The report descriptor stays open across fork but not exec.
        int result = 125;
        try
        {
            result = body(reportPipe[1]);
        }
        catch (...)
        {
            result = 124;
        }
        ::_exit(result);
    }
    ::close(reportPipe[1]);
    ::close(errorPipe[1]);
    if (beforeWait)
    {
        beforeWait(child);
    }
    ChildResult result;
    pollfd fds[2] = {{reportPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    std::string* targets[2] = {&result.report, &result.standardError};
    int open = 2;
    while (open > 0)
    {
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || fds[i].revents == 0)
            {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0)
            {
                targets[i]->append(buffer, static_cast<std::size_t>(got));
            }
            else if (got == 0 || errno != EINTR)
            {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR)
    {
    }
    return result;
}

// Waits for a child (one RunInChild started, from its `beforeWait`) to end
// without reaping it, which RunInChild does; its exit status, or 128 + the
// signal that ended it.
inline int AwaitEndWithoutReaping(pid_t pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR)
    {
    }
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// The exit status of RunInNewPidNamespace's child when the kernel refused a
// new pid namespace (no CAP_SYS_ADMIN, as in some containers).
inline constexpr int kNoPidNamespace = 126;

// Runs `body` as the first process (pid 1) of a pid namespace of its own
// (with its own proc file system mounted in a private mount namespace),
// inside a forked child as RunInChild does. Ids handed out there follow
// SetNextProcessId alone, so a test can give a new process the id of one
// that just ended. The namespace and everything in it ends with `body`.
inline ChildResult RunInNewPidNamespace(const std::function<int(int reportFd)>& body)
{
    return RunInChild([&body](int reportFd) {
        // A mount namespace as well, for a proc file system that shows the
        // new namespace's ids.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
        {
            return kNoPidNamespace;
        }
        const pid_t init = ::fork();
        if (init < 0)
        {
            return kNoPidNamespace;
        }
        if (init == 0)
        {
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            {
                ::_exit(kNoPidNamespace);
            }
            int result = 125;
            try
            {
                result = body(reportFd);
            }
            catch (...)
            {
                result = 124;
            }
            ::_exit(result);
        }
        int status = 0;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR)
        {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
}

// The exit status a child gives when the kernel refused it a mount
// namespace or the mount (no CAP_SYS_ADMIN, as in some containers).
inline constexpr int kNoMount = 126;

// In a forked child: a mount namespace of its own with a tmpfs of `bytes`
// at `folder`, which only this child sees. False when the kernel refuses.
inline bool MountSmallFileSystem(const std::string& folder, std::size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// Fills the file system of `folder` with one file until not a byte more
// fits; the file's path, empty when it could not be made.
inline std::string FillFileSystem(const std::string& folder)
{
    const std::string path = folder + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return {};
    }
    const std::string block(4096, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2)
    {
        while (::write(fd, block.data(), size) > 0)
        {
        }
    }
    ::close(fd);
    return path;
}

// In such a namespace: the next process started gets `pid` (if it is free).
inline bool SetNextProcessId(pid_t pid)
{
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    const std::string text = std::to_string(pid - 1);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

inline bool IsRoot()
{
    return ::geteuid() == 0;
}

inline bool CommandExists(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

// A system account made for one test suite; removed again on destruction.
class TestUser
{
public:
    // `home` is created for the account and handed to it.
    explicit TestUser(const std::string& home) : name_(NewName()), home_(home)
    {
        const std::string command =
            "/usr/sbin/useradd -M -d '" + home + "' -s /bin/sh -c 'Os Test' " + name_ + " >/dev/null 2>&1";
        // Test processes running side by side contend for the lock of the
        // account files; useradd does not wait for it.
        int attempts = 0;
        while (std::system(command.c_str()) != 0)
        {
            if (++attempts == 40)
            {
                throw std::runtime_error("useradd failed");
            }
            ::usleep(50 * 1000);
        }
        struct passwd* entry = ::getpwnam(name_.c_str());
        if (entry == nullptr)
        {
            throw std::runtime_error("account not found after useradd");
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        boost::filesystem::create_directories(home_);
        if (::chown(home_.c_str(), uid_, gid_) != 0)
        {
            throw std::runtime_error("chown of home failed");
        }
    }
    ~TestUser()
    {
        const std::string command = "/usr/sbin/userdel " + name_ + " >/dev/null 2>&1";
        for (int attempt = 0; attempt < 40 && std::system(command.c_str()) != 0; ++attempt)
        {
            ::usleep(50 * 1000);
        }
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Home() const { return home_; }
    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }

    static bool CanCreate() { return IsRoot() && CommandExists("/usr/sbin/useradd"); }

private:
    static std::string NewName()
    {
        static int counter = 0;
        return "qvos" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
    }

    std::string name_;
    std::string home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace qvostest
