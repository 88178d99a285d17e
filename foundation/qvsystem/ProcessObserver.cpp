/*
 * Tells process objects that a process has ended, driven by one recurring tick. Watch and
 * WatchChild enter processes under the mutex and start the timer if none runs; Tick takes out what
 * has ended and stops the timer once both maps are empty. Children registered with SignalHandler
 * come back through ChildEnded by key, children it did not take are reaped by Tick itself, and
 * other processes are polled with IsProcessRunning. On these paths the entry leaves its map under
 * the lock and signals are raised after its release, so a slot may call back in here.
 */
#include "foundation/qvsystem/ProcessObserver.h"

#include <sys/wait.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cerrno>
#include <utility>

#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "foundation/qvsystem/StartedProcesses.h"

namespace qvsystem
{

ProcessObserver::ProcessObserver(std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> timers)
    : timers_(std::move(timers))
{
}

ProcessObserver::~ProcessObserver()
{
    if (timer_)
    {
        timer_->Stop();
    }
}

// The static reference is weak, so the observer goes with its last owner and the next call makes a
// new one. The mutex keeps two callers from making one each.
std::shared_ptr<ProcessObserver> ProcessObserver::Instance()
{
    static std::mutex mutex;
    static std::weak_ptr<ProcessObserver> instance;
    std::lock_guard lock(mutex);
    auto observer = instance.lock();
    if (!observer)
    {
        observer = std::make_shared<ProcessObserver>(std::make_unique<qvasyncwrapper::RecurringTimerFactory>());
        instance = observer;
    }
    return observer;
}

void ProcessObserver::Watch(pid_t pid, const std::shared_ptr<ExitSignal>& signal)
{
    std::lock_guard lock(mutex_);
    processes_[pid] = signal;
    EnsureTimerLocked();
}

// Joins an entry the tick reaps, joins an entry with the same watch, or makes a new one. When one
// child is watched twice, its entry moves from key 1 to key 2 and holds both signals; left under
// 1, ChildEnded(2) would find nothing and neither would be raised.
void ProcessObserver::WatchChild(pid_t pid, std::shared_ptr<ExitSignal> signal)
{
    std::lock_guard lock(mutex_);
    EnsureTimerLocked();
    // A child the tick reaps itself is on record until it has been reaped,
    // so its id is still its own.
    for (auto& [key, child] : children_)
    {
        if (child.pid == pid && !child.watch)
        {
            child.signals.push_back(std::move(signal));
            return;
        }
    }
    // Registered under the lock: the observer's call waits for it, so it
    // finds the entry made here. The registration holds the observer: the
    // child's exit must be delivered (and the child reaped) even when every
    // process object is gone by then.
    const std::uint64_t key = ++lastChildKey_;
    const auto watch = SignalHandler::RegisterChildObserver(
        pid, [self = shared_from_this(), key](int exitCode) { self->ChildEnded(key, exitCode); });
    if (watch)
    {
        for (auto it = children_.begin(); it != children_.end(); ++it)
        {
            if (it->second.watch == watch)
            {
                // The same child, whose observer now calls with the new key.
                auto node = children_.extract(it);
                node.key() = key;
                node.mapped().signals.push_back(std::move(signal));
                children_.insert(std::move(node));
                return;
            }
        }
    }
    children_[key] = Child{pid, watch, {std::move(signal)}};
}

void ProcessObserver::Tick()
{
    bool haveWatchedChildren = false;
    std::vector<std::pair<Child, int>> reapedHere;
    {
        std::lock_guard lock(mutex_);
        for (auto it = children_.begin(); it != children_.end();)
        {
            if (it->second.watch)
            {
                haveWatchedChildren = true;
                ++it;
                continue;
            }
            int status = 0;
            const pid_t result = ::waitpid(it->second.pid, &status, WNOHANG);
            if (result == 0)
            {
                ++it;
                continue;
            }
            // Stays -1 when waitpid fails, as no status is known then. A child that calls exit(3)
            // gives 3, one killed by SIGKILL (9) gives 128 + 9 = 137.
            int exitCode = -1;
            if (result > 0 && WIFEXITED(status))
            {
                exitCode = WEXITSTATUS(status);
            }
            else if (result > 0 && WIFSIGNALED(status))
            {
                exitCode = 128 + WTERMSIG(status);
            }
            // Off the record at once: from here the id may be the next
            // child's.
            reapedHere.emplace_back(std::move(it->second), exitCode);
            it = children_.erase(it);
        }
    }
    for (const auto& [child, exitCode] : reapedHere)
    {
        Emit(child.pid, child.signals, exitCode);
    }
    // Called with the mutex free, since ChildEnded locks it and it is not recursive.
    if (haveWatchedChildren)
    {
        SignalHandler::DeliverChildExits();
    }

    std::vector<std::shared_ptr<ExitSignal>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = processes_.begin(); it != processes_.end();)
        {
            auto signal = it->second.lock();
            if (!signal)
            {
                it = processes_.erase(it);
            }
            else if (IsProcessRunning(it->first))
            {
                ++it;
            }
            else
            {
                ended.push_back(std::move(signal));
                it = processes_.erase(it);
            }
        }
        // Decided under the lock that registrations take: a new entry is either seen here and
        // keeps the timer, or comes later, finds no timer and creates one.
        if (processes_.empty() && children_.empty() && timer_)
        {
            timer_->Stop();
            timer_.reset();
        }
    }
    for (const auto& signal : ended)
    {
        if (signal->SlotCount() > 0)
        {
            signal->Emit(-1);
        }
    }
}

std::size_t ProcessObserver::WatchedCount() const
{
    std::lock_guard lock(mutex_);
    return processes_.size() + children_.size();
}

// The caller holds mutex_. The callback refers to the observer weakly, as a strong reference would
// tie timer and observer into a ring; the pointer locked in the callback keeps the observer alive
// for the length of the tick.
void ProcessObserver::EnsureTimerLocked()
{
    if (timer_)
    {
        return;
    }
    timer_ = timers_
                 ->CreateRecurringTimer(
                     [weak = weak_from_this()] {
                         if (auto self = weak.lock())
                         {
                             self->Tick();
                         }
                     },
                     boost::posix_time::seconds(kTickSeconds),
                     {qvasyncwrapper::TimerStart::kNow, qvasyncwrapper::TimerRepeat::kRepeat,
                      qvasyncwrapper::TimerPace::kAfterCallback})
                 .as_nullable();
}

void ProcessObserver::ChildEnded(std::uint64_t key, int exitCode)
{
    Child child;
    {
        std::lock_guard lock(mutex_);
        const auto it = children_.find(key);
        if (it == children_.end())
        {
            return;
        }
        child = std::move(it->second);
        children_.erase(it);
    }
    Emit(child.pid, child.signals, exitCode);
}

void ProcessObserver::Emit(pid_t pid, const std::vector<std::shared_ptr<ExitSignal>>& signals, int exitCode)
{
    // Done before the slots run: the id is free by now, and a process started by a slot may get
    // it.
    StartedProcesses::Forget(pid);
    for (const auto& signal : signals)
    {
        signal->Emit(exitCode);
    }
}

}  // namespace qvsystem
