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

void ProcessObserver::WatchChild(pid_t pid, std::shared_ptr<ExitSignal> signal)
{
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        auto& signals = children_[pid];
        first = signals.empty();
        signals.push_back(std::move(signal));
        EnsureTimerLocked();
    }
    if (!first)
    {
        return;
    }
    // The registration holds the observer: the child's exit must be
    // delivered (and the child reaped) even when every process object is
    // gone by then.
    const bool registered = SignalHandler::RegisterChildObserver(
        pid, [self = shared_from_this(), pid](int exitCode) { self->ChildEnded(pid, exitCode); });
    if (!registered)
    {
        std::lock_guard lock(mutex_);
        unregisteredChildren_.insert(pid);
    }
}

void ProcessObserver::Tick()
{
    bool haveChildren = false;
    std::vector<std::pair<pid_t, int>> reapedHere;
    {
        std::lock_guard lock(mutex_);
        haveChildren = !children_.empty();
        for (auto it = unregisteredChildren_.begin(); it != unregisteredChildren_.end();)
        {
            int status = 0;
            const pid_t result = ::waitpid(*it, &status, WNOHANG);
            if (result == 0)
            {
                ++it;
                continue;
            }
            int exitCode = -1;
            if (result > 0 && WIFEXITED(status))
            {
                exitCode = WEXITSTATUS(status);
            }
            else if (result > 0 && WIFSIGNALED(status))
            {
                exitCode = 128 + WTERMSIG(status);
            }
            reapedHere.emplace_back(*it, exitCode);
            it = unregisteredChildren_.erase(it);
        }
    }
    for (const auto& [pid, exitCode] : reapedHere)
    {
        ChildEnded(pid, exitCode);
    }
    if (haveChildren)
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

void ProcessObserver::ChildEnded(pid_t pid, int exitCode)
{
    std::vector<std::shared_ptr<ExitSignal>> signals;
    {
        std::lock_guard lock(mutex_);
        const auto it = children_.find(pid);
        if (it != children_.end())
        {
            signals = std::move(it->second);
            children_.erase(it);
        }
    }
    StartedProcesses::Forget(pid);
    for (const auto& signal : signals)
    {
        signal->Emit(exitCode);
    }
}

}  // namespace qvsystem
