#include "foundation/qvsystem/SignalHandler.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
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
// BlockStopRequests ran: Install leaves the stop requests blocked.
constinit std::atomic<bool> g_stopRequestsBlocked{false};
// Counted up by the handler for each recorded signal, so the main loop can
// sleep until one comes instead of polling; made once, by Install.
constinit std::atomic<int> g_wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// Counted up by the handler for each stop request and never read: readable
// from the first one on, for a watchdog that must not depend on the thread
// that takes the request (whose log line may wait on a frozen disk).
constinit std::atomic<int> g_stopFd{-1};

bool IsStopRequest(int signalNumber)
{
    return signalNumber == SIGINT || signalNumber == SIGHUP || signalNumber == SIGTERM || signalNumber == SIGQUIT;
}

// Async-signal-safe.
void CountUp(int fd)
{
    if (fd >= 0)
    {
        const std::uint64_t one = 1;
        // A saturated counter is readable all the same.
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof(one));
    }
}

// Async-signal-safe.
void WakeTheWaiter()
{
    CountUp(g_wakeFd.load());
}

// Watched children. The handler cannot take a lock, so it walks this fixed
// table; a slot's state moves Free -> Claimed -> Watching <-> Reaping ->
// Exited -> Free, each step by one atomic operation. A slot whose child has
// no observer goes from Reaping straight back to Free: nobody would ever
// take its exit.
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
    // Set, like the generation, only by whoever holds the slot as Claimed.
    std::atomic<bool> hasObserver{false};
    // Counts the registrations the slot has held, so that a watch names one
    // child even after the kernel gave its id to the next.
    std::atomic<std::uint32_t> generation{0};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The table grows by chunks, so any number of children may be in flight at
// once. A chunk is allocated under the registry's lock, published before the
// count that makes the handler walk it, and never freed: the handler may be
// walking it at any time.
constexpr std::size_t kChunkSlots = 256;
constexpr std::size_t kMaxChunks = 1024;
constinit ChildSlot g_firstChunk[kChunkSlots];
constinit std::atomic<ChildSlot*> g_chunks[kMaxChunks]{g_firstChunk};
constinit std::atomic<std::size_t> g_chunkCount{1};
static_assert(std::atomic<ChildSlot*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

std::size_t SlotCount()
{
    return g_chunkCount.load() * kChunkSlots;
}

// Async-signal-safe; index below SlotCount().
ChildSlot& SlotAt(std::size_t index)
{
    return g_chunks[index / kChunkSlots].load()[index % kChunkSlots];
}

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

// Counts the SIGCHLDs the handler took. A SIGCHLD that arrives while a
// slot is held for reaping (between a waitpid that found the child still
// running and the slot's return to Watching) finds nothing to do: whoever
// holds the slot walks the table again when the count moved.
constinit std::atomic<std::uint32_t> g_childSignals{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Async-signal-safe: atomics and waitpid only.
void ReapWatchedChildrenOnce()
{
    const std::size_t count = SlotCount();
    for (std::size_t index = 0; index < count; ++index)
    {
        ChildSlot& slot = SlotAt(index);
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
        if (result == 0)
        {
            slot.state.store(Watching);
        }
        else if (!slot.hasObserver.load())
        {
            slot.pid.store(0);
            slot.state.store(Free);
        }
        else
        {
            // A failure means someone else reaped it; its status is gone.
            slot.status.store(result == pid ? status : kLostStatus);
            slot.state.store(Exited);
        }
    }
}

void ReapWatchedChildren()
{
    std::uint32_t seen = g_childSignals.load();
    for (;;)
    {
        ReapWatchedChildrenOnce();
        const std::uint32_t now = g_childSignals.load();
        if (now == seen)
        {
            return;
        }
        seen = now;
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
            g_childSignals.fetch_add(1);
            ReapWatchedChildren();
        }
    }
    else
    {
        // si_pid is meaningful only for signals sent by a process.
        const pid_t sender = (info != nullptr && info->si_code <= 0) ? info->si_pid : 0;
        Record(signalNumber, sender);
        if (IsStopRequest(signalNumber))
        {
            CountUp(g_stopFd.load());
        }
        WakeTheWaiter();
    }
    errno = savedErrno;
}

// The observers by slot; a slot's entry is set while it is Claimed and
// taken when its exit is delivered.
struct ObserverRegistry
{
    std::mutex mutex;
    // Grows with the table.
    std::vector<SignalHandler::ChildExitObserver> observers =
        std::vector<SignalHandler::ChildExitObserver>(kChunkSlots);
};

ObserverRegistry& Registry()
{
    static ObserverRegistry registry;
    return registry;
}

// Only registrations claim free slots, and they hold the registry's lock.
bool HasFreeSlot()
{
    for (std::size_t index = 0; index < SlotCount(); ++index)
    {
        if (SlotAt(index).state.load() == Free)
        {
            return true;
        }
    }
    return false;
}

// Under the registry's lock.
void AddChunk(ObserverRegistry& registry)
{
    const std::size_t count = g_chunkCount.load();
    if (count == kMaxChunks)
    {
        return;
    }
    registry.observers.resize((count + 1) * kChunkSlots);
    g_chunks[count].store(new ChildSlot[kChunkSlots]);
    g_chunkCount.store(count + 1);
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
    for (std::atomic<int>* slot : {&g_wakeFd, &g_stopFd})
    {
        if (slot->load() < 0)
        {
            const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            int none = -1;
            if (fd >= 0 && !slot->compare_exchange_strong(none, fd))
            {
                ::close(fd);
            }
        }
    }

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
    // A starter may leave signals blocked (a mask survives exec): a stop
    // request would then wait for good, and a child's end would never be
    // seen. What is handled here is taken, whatever the starter blocked.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signalNumber : kHandledSignals)
    {
        if (!(g_stopRequestsBlocked.load() && IsStopRequest(signalNumber)))
        {
            sigaddset(&handled, signalNumber);
        }
    }
    for (const int signalNumber : kFatalSignals)
    {
        sigaddset(&handled, signalNumber);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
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

namespace
{
sigset_t StopRequests()
{
    sigset_t requests;
    sigemptyset(&requests);
    for (const int signalNumber : {SIGINT, SIGHUP, SIGTERM, SIGQUIT})
    {
        sigaddset(&requests, signalNumber);
    }
    return requests;
}
}  // namespace

void SignalHandler::BlockStopRequests()
{
    g_stopRequestsBlocked.store(true);
    const sigset_t requests = StopRequests();
    ::pthread_sigmask(SIG_BLOCK, &requests, nullptr);
}

void SignalHandler::TakeStopRequestsHere()
{
    const sigset_t requests = StopRequests();
    ::pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
}

bool SignalHandler::IsInstalled()
{
    return g_installed.load();
}

bool SignalHandler::HasTerminationSignal()
{
    return g_pending.load() != 0;
}

int SignalHandler::StopRequestDescriptor()
{
    return g_stopFd.load();
}

int SignalHandler::PeekPendingSignal()
{
    return static_cast<int>(static_cast<std::uint32_t>(g_pending.load() >> 32));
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

void SignalHandler::WaitForSignal()
{
    const int fd = g_wakeFd.load();
    if (fd < 0)
    {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return;
    }
    // A signal recorded after this check has counted the descriptor up.
    if (HasTerminationSignal())
    {
        return;
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, -1) > 0)
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = ::read(fd, &count, sizeof(count));
    }
}

void SignalHandler::WakeWaiter()
{
    WakeTheWaiter();
}

int SignalHandler::ProcessPendingSignal()
{
    const auto report = TakeTerminationReport();
    return report ? report->signalNumber : 0;
}

std::optional<SignalHandler::ChildWatch> SignalHandler::RegisterChildObserver(pid_t processId,
                                                                              ChildExitObserver observer)
{
    if (processId <= 0)
    {
        return std::nullopt;
    }
    // Destroyed with no lock held.
    ChildExitObserver replaced;
    std::optional<ChildWatch> watch;
    {
        ObserverRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        // A slot still watching this id holds the same child: a child keeps
        // its id until it is reaped. One whose child was reaped (exit not
        // delivered yet) belongs to an earlier child whose id the kernel has
        // handed out again; the new child gets a slot of its own.
        for (std::uint32_t index = 0; index < SlotCount() && !watch; ++index)
        {
            ChildSlot& slot = SlotAt(index);
            while (slot.pid.load() == processId)
            {
                int state = Watching;
                if (slot.state.compare_exchange_strong(state, Claimed))
                {
                    replaced = std::exchange(registry.observers[index], std::move(observer));
                    slot.hasObserver.store(static_cast<bool>(registry.observers[index]));
                    watch = ChildWatch{index, slot.generation.load()};
                    slot.state.store(Watching);
                    break;
                }
                if (state != Reaping)
                {
                    break;
                }
                // A reaper is between its waitpid and the outcome, which
                // decides whether this is still the same child.
                ::sched_yield();
            }
        }
        if (!watch && !HasFreeSlot())
        {
            AddChunk(registry);
        }
        for (std::uint32_t index = 0; index < SlotCount() && !watch; ++index)
        {
            ChildSlot& slot = SlotAt(index);
            int expected = Free;
            if (!slot.state.compare_exchange_strong(expected, Claimed))
            {
                continue;
            }
            const std::uint32_t generation = slot.generation.load() + 1;
            slot.generation.store(generation);
            slot.pid.store(processId);
            slot.status.store(0);
            registry.observers[index] = std::move(observer);
            slot.hasObserver.store(static_cast<bool>(registry.observers[index]));
            watch = ChildWatch{index, generation};
            slot.state.store(Watching);
        }
        if (!watch)
        {
            QV_LOG_FN(qvapplog::LogLevel::Error, L"no free slot for process %1%", processId);
            return std::nullopt;
        }
    }
    // A child that ended before it was watched sent its SIGCHLD already.
    ReapWatchedChildren();
    return watch;
}

std::size_t SignalHandler::DeliverChildExits()
{
    ReapWatchedChildren();

    std::vector<std::pair<ChildExitObserver, int>> calls;
    {
        ObserverRegistry& registry = Registry();
        std::lock_guard lock(registry.mutex);
        for (std::size_t index = 0; index < SlotCount(); ++index)
        {
            ChildSlot& slot = SlotAt(index);
            if (slot.state.load() != Exited)
            {
                continue;
            }
            ChildExitObserver observer = std::move(registry.observers[index]);
            registry.observers[index] = nullptr;
            const int status = slot.status.load();
            slot.pid.store(0);
            slot.state.store(Free);
            if (observer)
            {
                calls.emplace_back(std::move(observer), ExitCodeOf(status));
            }
        }
    }
    for (auto& [observer, exitCode] : calls)
    {
        observer(exitCode);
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
