#include "foundation/qvsystem/SignalHandler.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/qvapplog/Log.h"

namespace qvsystem
{
namespace
{

constexpr int kHandledSignals[] = {SIGCHLD, SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1};
constexpr int kFatalSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE};

bool IsFatal(int signalNumber)
{
    for (const int fatal : kFatalSignals)
    {
        if (fatal == signalNumber)
        {
            return true;
        }
    }
    return false;
}

// Signal number in the high half, sender in the low half: one lock-free word
// so the handler and the poller never see a torn pair.
constinit std::atomic<std::uint64_t> g_pending{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

constinit std::atomic<SignalHandler::FatalAction*> g_fatalAction{nullptr};
constinit std::atomic<bool> g_installed{false};

// Watched children. The handler cannot take a lock, so it walks this fixed
// table; a slot's state moves Free -> Claimed -> Watching <-> Reaping ->
// Exited -> Free, each step by one atomic operation.
enum SlotState : int
{
    Free = 0,
    Claimed = 1,
    Watching = 2,
    Reaping = 3,
    Exited = 4
};
constexpr int kLostStatus = -1;

struct ChildSlot
{
    std::atomic<pid_t> pid{0};
    std::atomic<int> state{Free};
    std::atomic<int> status{0};
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::size_t kChildSlotCount = 256;
constinit ChildSlot g_childSlots[kChildSlotCount];

// SIGUSR1 only asks for a log line; every other recorded signal ends the
// process, so it stays until the poller takes it and a later signal must not
// wipe it out. A lock-free loop: with SA_NODEFER a nested handler may store
// between the load and the exchange.
void Record(int signalNumber, pid_t sender)
{
    const std::uint64_t record = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(signalNumber)) << 32) |
                                 static_cast<std::uint32_t>(sender);
    std::uint64_t current = g_pending.load();
    while (current == 0 || static_cast<int>(current >> 32) == SIGUSR1)
    {
        if (g_pending.compare_exchange_weak(current, record))
        {
            return;
        }
    }
}

// Async-signal-safe: atomics and waitpid only.
void ReapWatchedChildren()
{
    for (ChildSlot& slot : g_childSlots)
    {
        int expected = Watching;
        if (!slot.state.compare_exchange_strong(expected, Reaping))
        {
            continue;
        }
        const pid_t pid = slot.pid.load();
        int status = 0;
        pid_t result = 0;
        do
        {
            result = ::waitpid(pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == pid)
        {
            slot.status.store(status);
            slot.state.store(Exited);
        }
        else if (result < 0)
        {
            // Someone else reaped it; its status is gone.
            slot.status.store(kLostStatus);
            slot.state.store(Exited);
        }
        else
        {
            slot.state.store(Watching);
        }
    }
}

void OnSignal(int signalNumber, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    if (IsFatal(signalNumber))
    {
        SignalHandler::FatalAction* action = g_fatalAction.load();
        if (action != nullptr && *action)
        {
            (*action)(signalNumber, info, context);
        }
    }
    if (signalNumber == SIGCHLD)
    {
        if (info != nullptr)
        {
            ReapWatchedChildren();
        }
    }
    else
    {
        // si_pid is meaningful only for signals sent by a process.
        const pid_t sender = (info != nullptr && info->si_code <= 0) ? info->si_pid : 0;
        Record(signalNumber, sender);
    }
    errno = savedErrno;
}

struct ObserverRegistry
{
    std::mutex mutex;
    std::map<pid_t, SignalHandler::ChildExitObserver> observers;
};

ObserverRegistry& Registry()
{
    static ObserverRegistry registry;
    return registry;
}

int ExitCodeOf(int status)
{
    if (status == kLostStatus)
    {
        return -1;
    }
    if (WIFEXITED(status))
    {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status))
    {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

void SetDisposition(int signalNumber, void (*handler)(int))
{
    struct sigaction action
    {
    };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
}

// Puts the default dispositions back at process exit, before the fatal
// action is released.
struct ExitGuard
{
    ~ExitGuard()
    {
        if (g_installed.load())
        {
            SignalHandler::RestoreDefaults();
        }
        delete g_fatalAction.exchange(nullptr);
    }
} g_exitGuard;

}  // namespace

void SignalHandler::Install(FatalAction fatalAction)
{
    delete g_fatalAction.exchange(new FatalAction(std::move(fatalAction)));

    struct sigaction action
    {
    };
    action.sa_sigaction = &OnSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: a child exiting must not make blocking calls on other
    // threads fail with EINTR.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_NOCLDSTOP | SA_RESTART;
    for (const int signalNumber : kHandledSignals)
    {
        ::sigaction(signalNumber, &action, nullptr);
    }
    action.sa_flags |= SA_RESETHAND;
    for (const int signalNumber : kFatalSignals)
    {
        ::sigaction(signalNumber, &action, nullptr);
    }
    SetDisposition(SIGPIPE, SIG_IGN);
    g_installed.store(true);
}

void SignalHandler::RestoreDefaults()
{
    for (const int signalNumber : kHandledSignals)
    {
        SetDisposition(signalNumber, SIG_DFL);
    }
    for (const int signalNumber : kFatalSignals)
    {
        SetDisposition(signalNumber, SIG_DFL);
    }
    SetDisposition(SIGPIPE, SIG_DFL);
}

bool SignalHandler::HasTerminationSignal()
{
    return g_pending.load() != 0;
}

std::optional<SignalHandler::TerminationReport> SignalHandler::TakeTerminationReport()
{
    const std::uint64_t pending = g_pending.exchange(0);
    if (pending == 0)
    {
        return std::nullopt;
    }
    TerminationReport report;
    report.signalNumber = static_cast<int>(static_cast<std::uint32_t>(pending >> 32));
    report.senderProcessId = static_cast<pid_t>(static_cast<std::uint32_t>(pending));

    if (IsFatal(report.signalNumber))
    {
        QV_LOG(qvapplog::LogLevel::Info, L"Process received fatal %1%", FatalSignalName(report.signalNumber));
    }
    const std::wstring sender =
        report.senderProcessId == ::getpid() ? std::wstring(L"self") : std::to_wstring(report.senderProcessId);
    QV_LOG(qvapplog::LogLevel::Info, L"Process received %1% from process: %2%",
           TerminationSignalName(report.signalNumber), sender);
    return report;
}

int SignalHandler::ProcessPendingSignal()
{
    const auto report = TakeTerminationReport();
    return report ? report->signalNumber : 0;
}

bool SignalHandler::RegisterChildObserver(pid_t processId, ChildExitObserver observer)
{
    if (processId <= 0)
    {
        return false;
    }
    {
        ObserverRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        bool watched = false;
        for (ChildSlot& slot : g_childSlots)
        {
            const int state = slot.state.load();
            if (state != Free && state != Claimed && slot.pid.load() == processId)
            {
                watched = true;
                break;
            }
        }
        if (!watched)
        {
            ChildSlot* claimed = nullptr;
            for (ChildSlot& slot : g_childSlots)
            {
                int expected = Free;
                if (slot.state.compare_exchange_strong(expected, Claimed))
                {
                    claimed = &slot;
                    break;
                }
            }
            if (claimed == nullptr)
            {
                QV_LOG_FN(qvapplog::LogLevel::Error, L"no free slot for process %1%", processId);
                return false;
            }
            claimed->pid.store(processId);
            claimed->status.store(0);
            claimed->state.store(Watching);
        }
        registry.observers[processId] = std::move(observer);
    }
    // A child that ended before it was watched sent its SIGCHLD already.
    ReapWatchedChildren();
    return true;
}

std::size_t SignalHandler::DeliverChildExits()
{
    ReapWatchedChildren();

    std::vector<std::pair<ChildExitObserver, int>> calls;
    {
        ObserverRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        for (ChildSlot& slot : g_childSlots)
        {
            if (slot.state.load() != Exited)
            {
                continue;
            }
            const pid_t pid = slot.pid.load();
            const int status = slot.status.load();
            slot.pid.store(0);
            slot.state.store(Free);
            const auto it = registry.observers.find(pid);
            if (it != registry.observers.end())
            {
                calls.emplace_back(std::move(it->second), ExitCodeOf(status));
                registry.observers.erase(it);
            }
        }
    }
    for (auto& [observer, exitCode] : calls)
    {
        if (observer)
        {
            observer(exitCode);
        }
    }
    return calls.size();
}

std::wstring SignalHandler::TerminationSignalName(int signalNumber)
{
    switch (signalNumber)
    {
        case SIGHUP:
            return L"SIGHUP";
        case SIGINT:
            return L"SIGINT";
        case SIGQUIT:
            return L"SIGQUIT";
        case SIGUSR1:
            return L"SIGUSR1";
        case SIGTERM:
            return L"SIGTERM";
        default:
            return std::to_wstring(signalNumber);
    }
}

std::wstring SignalHandler::FatalSignalName(int signalNumber)
{
    switch (signalNumber)
    {
        case SIGILL:
            return L"SIGILL";
        case SIGABRT:
            return L"SIGABRT";
        case SIGFPE:
            return L"SIGFPE";
        case SIGSEGV:
            return L"SIGSEGV";
        case SIGPIPE:
            return L"SIGPIPE";
        default:
            return {};
    }
}

}  // namespace qvsystem
