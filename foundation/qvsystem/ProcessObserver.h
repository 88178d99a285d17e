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

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/qvasyncwrapper/IRecurringTimer.h"
#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvstd/Signal.h"
#include "foundation/qvsystem/SignalHandler.h"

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
    // Watching a child that is watched already adds the signal to it; a new
    // child that got the id of one whose exit is still on its way is
    // watched on its own.
    void WatchChild(pid_t pid, std::shared_ptr<ExitSignal> signal);

    // Delivers reaped children's exits and reports polled processes that
    // ended; stops the timer when nothing is left. The timer calls it.
    void Tick();

    std::size_t WatchedCount() const;

private:
    struct Child
    {
        pid_t pid = 0;
        // Nothing when the signal handler could not take the child (its
        // table was full): the tick reaps it itself.
        std::optional<SignalHandler::ChildWatch> watch;
        std::vector<std::shared_ptr<ExitSignal>> signals;
    };

    void EnsureTimerLocked();
    void ChildEnded(std::uint64_t key, int exitCode);
    static void Emit(pid_t pid, const std::vector<std::shared_ptr<ExitSignal>>& signals, int exitCode);

    const std::unique_ptr<qvasyncwrapper::IRecurringTimerFactory> timers_;

    mutable std::mutex mutex_;
    std::map<pid_t, std::weak_ptr<ExitSignal>> processes_;
    // By a key of their own, never by id: the id of a child whose exit has
    // not been delivered yet may already belong to the next child.
    std::map<std::uint64_t, Child> children_;
    std::uint64_t lastChildKey_ = 0;
    std::shared_ptr<qvasyncwrapper::IRecurringTimer> timer_;
};

}  // namespace qvsystem
