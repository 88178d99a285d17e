#include "foundation/qvsystem/ProcessUnix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessControl.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "foundation/qvsystem/StartedProcesses.h"
#include "foundation/qvsystem/UniqueFd.h"

namespace qvsystem
{
namespace
{

using Clock = std::chrono::steady_clock;

// How long WaitForExit waits for a killed child to end before it leaves the
// reaping to the observer.
constexpr auto kReapWait = std::chrono::seconds(5);
// The slice in which a wait looks for an interruption request.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";

std::wstring Wide(const std::string& text)
{
    return qvstd::Utf8ToWide(text);
}

std::wstring ErrorText(int error)
{
    return qvstd::Utf8ToWide(std::strerror(error));
}

// What the child tells the parent of its failures; nothing when exec
// succeeded.
enum class ChildStage : int
{
    IdentitySwitch = 1,
    Redirection = 2,
    WorkingDirectory = 3,
    Exec = 4,
};

struct ChildReport
{
    ChildStage stage;
    // Redirection: the target descriptor; identity switch: the failed parts
    // as UserSwitch bits.
    int detail;
    int error;
};

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls are allowed (other threads may have held the
// allocator's or the logger's locks at the moment of the fork).
struct ChildPlan
{
    std::string program;
    std::vector<std::string> argumentStorage;
    std::vector<char*> argv;
    std::vector<std::string> environmentStorage;
    std::vector<char*> envp;
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string redirect[3];
    std::string workingDir;
    // The writing end of a close-on-exec pipe the child's reports go to;
    // exec closes it. Not memory of the parent's: the compiler does not
    // know the child writes it, and an optimized build may read the value
    // it last stored itself.
    int reportFd = -1;
};

// At most three redirections, the working folder and exec (a failed
// identity switch ends the child at once); each report is written at once,
// far below PIPE_BUF.
constexpr std::size_t kMaxReports = 5;

void WriteReport(const ChildPlan& plan, ChildStage stage, int detail, int error)
{
    const ChildReport report{stage, detail, error};
    [[maybe_unused]] const ssize_t written = ::write(plan.reportFd, &report, sizeof(report));
}

[[noreturn]] void RunChild(const ChildPlan& plan)
{
    // A group of its own, so that escalation can reach everything it starts.
    ::setpgid(0, 0);
    SignalHandler::RestoreDefaults();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.switchUser)
    {
        // Raw calls: the process has one thread now, and the libc wrappers
        // are not async-signal-safe.
        int failed = 0;
        if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0)
        {
            failed = UserSwitch::Real | UserSwitch::SupplementaryGroups;
        }
        else if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0)
        {
            failed = UserSwitch::Real | UserSwitch::Gid;
        }
        else if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0)
        {
            failed = UserSwitch::Real | UserSwitch::Uid;
        }
        if (failed != 0)
        {
            WriteReport(plan, ChildStage::IdentitySwitch, failed, errno);
            ::_exit(1);
        }
    }

    SetCloseOnExecForAll();

    // Opened as the target user, so it gets no file the user could not open.
    const int openFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target)
    {
        if (plan.redirect[target].empty())
        {
            continue;
        }
        const int fd = ::open(plan.redirect[target].c_str(), openFlags[target] | O_NOCTTY);
        if (fd < 0)
        {
            WriteReport(plan, ChildStage::Redirection, target, errno);
            continue;
        }
        if (fd != target)
        {
            ::dup2(fd, target);
            ::close(fd);
        }
    }

    if (!plan.workingDir.empty() && ::chdir(plan.workingDir.c_str()) != 0)
    {
        WriteReport(plan, ChildStage::WorkingDirectory, 0, errno);
    }

    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    WriteReport(plan, ChildStage::Exec, 0, errno);
    ::_exit(1);
}

// The program file for a command: as given when it holds a '/', else the
// first executable file of that name in an absolute folder of the search
// path. Empty when none is found.
std::string ResolveProgram(const std::string& command, const std::string& searchPath)
{
    if (command.find('/') != std::string::npos)
    {
        return command;
    }
    std::string_view folders = searchPath.empty() ? std::string_view(kDefaultSearchPath) : std::string_view(searchPath);
    while (!folders.empty())
    {
        const auto end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        folders.remove_prefix(end == std::string_view::npos ? folders.size() : end + 1);
        // Relative entries ("", ".") would depend on the working folder.
        if (folder.empty() || folder.front() != '/')
        {
            continue;
        }
        std::string candidate(folder);
        candidate += '/';
        candidate += command;
        struct stat record
        {
        };
        if (::stat(candidate.c_str(), &record) == 0 && S_ISREG(record.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
    }
    return {};
}

std::vector<gid_t> SupplementaryGroups(const SysUser& user, gid_t gid)
{
    if (user.GetName().empty())
    {
        return {gid};
    }
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(user.GetName().c_str(), gid, groups.data(), &count) < 0)
    {
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Until the process no longer runs (true), the time is up or the calling
// Boost thread is asked to stop (false).
bool WaitUntilEnded(pid_t pid, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // Without a pid descriptor (old kernels) the state is polled.
    const UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;)
    {
        if (!IsProcessRunning(pid))
        {
            return true;
        }
        if (boost::this_thread::interruption_requested())
        {
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
        {
            return false;
        }
        if (pidFd.IsValid())
        {
            pollfd entry{pidFd.Get(), POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kWaitSlice)).count()));
        }
        else
        {
            ::usleep(1000);
        }
    }
}

}  // namespace

ProcessUnix::ProcessUnix(int pid, std::shared_ptr<ProcessObserver> observer) : pid_(pid), observer_(std::move(observer))
{
}

void ProcessUnix::SetPid(int pid)
{
    pid_ = pid;
}

std::shared_ptr<ProcessObserver> ProcessUnix::Observer()
{
    if (!observer_)
    {
        observer_ = ProcessObserver::Instance();
    }
    return observer_;
}

qvstd::SignalConnection ProcessUnix::ExitSignal(ExitCallback callback)
{
    if (!exitSignal_)
    {
        exitSignal_ = std::make_shared<ProcessObserver::ExitSignal>();
        if (pid_ <= 0)
        {
            // No single process to watch (0 is the own process group).
        }
        else if (IsChildProcess(pid_))
        {
            Observer()->WatchChild(pid_, exitSignal_);
        }
        else
        {
            Observer()->Watch(pid_, exitSignal_);
        }
    }
    return exitSignal_->Connect(std::move(callback));
}

int ProcessUnix::CreateProcess(const std::string& command, const std::vector<std::string>& arguments)
{
    SysUser user(static_cast<std::int32_t>(::geteuid()), static_cast<std::int32_t>(::getegid()));
    return CreateProcessAsUser(user, command, arguments);
}

int ProcessUnix::CreateProcessAsUser(const SysUser& user, const std::string& command,
                                     const std::vector<std::string>& arguments)
{
    QV_LOG(qvapplog::LogLevel::Info, L"CreateProcess '%s' as user %s (%i), marked with '%s'", Wide(command),
           Wide(user.GetName()), user.GetUid(), Wide(kSpawnMarkerVariable));

    const uid_t effectiveUid = ::geteuid();
    const bool switchUser = user.IsValid() && static_cast<uid_t>(user.GetUid()) != effectiveUid;
    // Starting it as ourselves instead could hand root to a program meant to
    // run as someone else; a user without a group (no account) would keep
    // ours.
    if (!user.IsValid() || (switchUser && !user.HasGid()))
    {
        QV_LOG(qvapplog::LogLevel::Error, L"CreateProcess failed: %1% (pipe %2%)", EINVAL, 0);
        return -1;
    }
    ChildPlan plan;
    Environment childEnvironment = GetUserEnvironment(user);
    childEnvironment.Merge(environment_);
    childEnvironment[kSpawnMarkerVariable] = command;

    plan.program = ResolveProgram(command, childEnvironment.Get("PATH"));
    if (plan.program.empty())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"Starting process \"%1%\": exec failed: errno %2% (%3%)", Wide(command),
               ENOENT, ErrorText(ENOENT));
        return -1;
    }
    plan.argumentStorage = arguments.empty() ? std::vector<std::string>{command} : arguments;
    for (std::string& argument : plan.argumentStorage)
    {
        plan.argv.push_back(argument.data());
    }
    plan.argv.push_back(nullptr);
    for (const auto& [name, value] : childEnvironment.Entries())
    {
        plan.environmentStorage.push_back(name + "=" + value);
    }
    for (std::string& entry : plan.environmentStorage)
    {
        plan.envp.push_back(entry.data());
    }
    plan.envp.push_back(nullptr);

    plan.switchUser = switchUser;
    if (plan.switchUser)
    {
        plan.uid = static_cast<uid_t>(user.GetUid());
        plan.gid = static_cast<gid_t>(user.GetGid());
        plan.groups = SupplementaryGroups(user, plan.gid);
    }
    plan.redirect[0] = redirections_.input;
    plan.redirect[1] = redirections_.output;
    plan.redirect[2] = redirections_.error;
    plan.workingDir = workingDir_;
    int reportPipe[2] = {-1, -1};
    if (::pipe2(reportPipe, O_CLOEXEC) != 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"CreateProcess failed: %1% (pipe %2%)", errno, 1);
        return -1;
    }
    UniqueFd reportRead(reportPipe[0]);
    UniqueFd reportWrite(reportPipe[1]);
    // Above the standard descriptors, which the child's redirections replace.
    if (reportWrite.Get() <= STDERR_FILENO)
    {
        UniqueFd moved(::fcntl(reportWrite.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!moved.IsValid())
        {
            QV_LOG(qvapplog::LogLevel::Error, L"CreateProcess failed: %1% (pipe %2%)", errno, 1);
            return -1;
        }
        reportWrite = std::move(moved);
    }
    plan.reportFd = reportWrite.Get();

    // No handler of the daemon may run in the child while it shares the
    // parent's memory: every signal stays blocked until the child has reset
    // the dispositions.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // vfork: the parent waits until the child has called exec or ended, so
    // the reports are complete on return, and no page tables are copied.
    const pid_t pid = ::vfork();
    if (pid == 0)
    {
        RunChild(plan);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    reportWrite.Reset();
    if (pid < 0)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"CreateProcess failed: %1% (pipe %2%)", forkError, 0);
        return -1;
    }
    // Up to the end of the pipe, which exec (or the child's end) brought;
    // only a child another thread starts at this moment can hold it open a
    // little longer, until its own exec.
    ChildReport reports[kMaxReports] = {};
    std::size_t reportBytes = 0;
    while (reportBytes < sizeof(reports))
    {
        const ssize_t got =
            ::read(reportRead.Get(), reinterpret_cast<char*>(reports) + reportBytes, sizeof(reports) - reportBytes);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            break;
        }
        reportBytes += static_cast<std::size_t>(got);
    }
    const int reportCount = static_cast<int>(reportBytes / sizeof(ChildReport));
    // Also from here: whichever of the two runs first, the group exists
    // before anyone signals it.
    ::setpgid(pid, pid);

    for (int index = 0; index < reportCount; ++index)
    {
        const ChildReport& report = reports[index];
        switch (report.stage)
        {
            case ChildStage::IdentitySwitch:
                QV_LOG(qvapplog::LogLevel::Error,
                       L"Starting process: %1% - change from user (and group) %2% to %3% (%4%) failed - error=%5%",
                       Wide(command), effectiveUid, plan.uid, plan.gid, report.detail);
                break;
            case ChildStage::Redirection:
                QV_LOG(qvapplog::LogLevel::Error, L"Could not open '%1%' to redirect fd %2%: %3%",
                       Wide(plan.redirect[std::clamp(report.detail, 0, 2)]), report.detail, ErrorText(report.error));
                break;
            case ChildStage::WorkingDirectory:
                QV_LOG(qvapplog::LogLevel::Error, L"Error changing working directory to %1%: %2%",
                       Wide(plan.workingDir), ErrorText(report.error));
                break;
            case ChildStage::Exec:
                QV_LOG(qvapplog::LogLevel::Error, L"Starting process \"%1%\": exec failed: errno %2% (%3%)",
                       Wide(command), report.error, ErrorText(report.error));
                break;
        }
    }

    // Read before the child can be reaped: id and start time name it for
    // the signalling check.
    if (const auto stat = ReadProcessStat(pid))
    {
        StartedProcesses::Add(pid, stat->startTime);
    }
    pid_ = pid;
    programName_ = arguments.empty() ? command : arguments.front();

    // Every child is watched, so it is reaped however it ends.
    exitSignal_ = std::make_shared<ProcessObserver::ExitSignal>();
    if (exitObserver_)
    {
        // The slot keeps its own connection and drops it when called, so
        // the observer runs once even without a caller holding anything.
        auto holder = std::make_shared<qvstd::SignalConnection>();
        *holder = exitSignal_->Connect([holder, observer = exitObserver_](int exitCode) {
            holder->Release();
            (*observer)(exitCode);
        });
    }
    Observer()->WatchChild(pid, exitSignal_);

    QV_LOG(qvapplog::LogLevel::Verbose, L"CreateProcess succeeded");
    return pid;
}

SysUser ProcessUnix::GetUser() const
{
    struct stat record
    {
    };
    if (!GetProcessOwnerStat(record, pid_))
    {
        return SysUser::Invalid();
    }
    return SysUser(static_cast<std::int32_t>(record.st_uid));
}

int ProcessUnix::GetVirtualTerminal() const
{
    return GetProcessVirtualTerminal(pid_);
}

void ProcessUnix::SendSignal(int signalNumber)
{
    if (pid_ <= 0 || !VerifyName())
    {
        return;
    }
    // A child started here leads its own group: the signal reaches what
    // it started too.
    const bool groupLeader = pid_ != ::getpid() && ::getpgid(pid_) == pid_;
    Process::Signal(groupLeader ? -pid_ : pid_, signalNumber);
}

void ProcessUnix::Terminate()
{
    SendSignal(SIGTERM);
}

void ProcessUnix::Kill()
{
    SendSignal(SIGKILL);
}

void ProcessUnix::WaitForExit(int gracefulMilliseconds, int terminateMilliseconds)
{
    if (pid_ <= 0 || !IsRunning())
    {
        return;
    }
    if (WaitUntilEnded(pid_, std::chrono::milliseconds(std::max(gracefulMilliseconds, 0))))
    {
        return;
    }
    Terminate();
    if (WaitUntilEnded(pid_, std::chrono::milliseconds(std::max(terminateMilliseconds, 0))))
    {
        return;
    }
    Kill();
    if (StartedProcesses::IsStartedHere(pid_) && WaitUntilEnded(pid_, kReapWait))
    {
        SignalHandler::DeliverChildExits();
    }
}

Environment ProcessUnix::GetProcessEnvironment() const
{
    return Environment(static_cast<pid_t>(pid_));
}

std::string ProcessUnix::GetExecutablePath(int* errorNumber) const
{
    return GetProcessExecutablePath(pid_, errorNumber);
}

std::vector<std::string> ProcessUnix::GetCommandLine() const
{
    return GetProcessCommandLine(pid_);
}

bool ProcessUnix::VerifyName() const
{
    if (pid_ == ::getpid() || StartedProcesses::IsStartedHere(pid_))
    {
        return true;
    }
    if (programName_.empty())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"Process: name is empty for %1%", pid_);
        return false;
    }
    QV_LOG(qvapplog::LogLevel::Error, L"Process: %1% (%2%) mismatch: '%3%'", Wide(programName_), pid_,
           Wide(GetExecutablePath()));
    return false;
}

bool ProcessUnix::IsRunning() const
{
    return IsProcessRunning(pid_);
}

bool ProcessUnix::HasFileOpen(const std::string& path) const
{
    return qvsystem::HasFileOpen(pid_, path);
}

bool ProcessUnix::IsZombie() const
{
    return IsZombieProcess(pid_);
}

std::string ProcessUnix::GetSpawnMarker() const
{
    return GetProcessEnvironment().Get(kSpawnMarkerVariable);
}

}  // namespace qvsystem
