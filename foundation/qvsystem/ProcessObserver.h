#pragma once

// Watches for the end of processes on behalf of process objects.
//
// A child of this process is reaped by the signal handler; the observer's
// tick hands its exit status on. Any other process is polled: once it no
// longer runs, its watchers get -1 (its status is not ours to know), between
// 0 and one interval after it ended. The tick runs on a recurring timer of
// 5 seconds while anything is watched.
//
// One instance is shared process-wide (Instance) while some process object
// holds it; a child that is still watched keeps it alive until its exit has
// been delivered, so no child is left unreaped.
//
// Thread safety: every operation may be called from any thread; the maps are
// guarded by one mutex, and signals are raised with no lock held.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvstd/Signal.h"

namespace qvsystem
{

class ProcessObserver : public std::enable_shared_from_this<ProcessObserver>
{
public:
    using ExitSignal = qvstd::DirectSignal<void(int)>;
    static constexpr long kTickSeconds = 5;

    explicit ProcessObserver(std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> timers);
    ~ProcessObserver();
    ProcessObserver(const ProcessObserver&) = delete;
    ProcessObserver& operator=(const ProcessObserver&) = delete;

    // The process-wide instance on the process-wide pool's timers.
    static std::shared_ptr<ProcessObserver> Instance();

    // A process that is not a child: held weakly; a later registration of
    // the same id replaces it.
    void Watch(pid_t pid, const std::shared_ptr<ExitSignal>& signal);
    // A child of this process: held until its exit has been delivered.
    void WatchChild(pid_t pid, std::shared_ptr<ExitSignal> signal);

    // Delivers reaped children's exits and reports polled processes that
    // ended; stops the timer when nothing is left. The timer calls it.
    void Tick();

    std::size_t WatchedCount() const;

private:
    void EnsureTimerLocked();
    void ChildEnded(pid_t pid, int exitCode);

    const std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> timers_;

    mutable std::mutex mutex_;
    std::map<pid_t, std::weak_ptr<ExitSignal>> processes_;
    std::map<pid_t, std::vector<std::shared_ptr<ExitSignal>>> children_;
    // Children the signal handler could not take (its table was full);
    // the tick reaps them itself.
    std::set<pid_t> unregisteredChildren_;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> timer_;
};

}  // namespace qvsystem
