#pragma once

// Pending answer callbacks by (key space, command number), each with its own
// deadline timer. Whoever takes a callback out completes it, so every
// callback completes exactly once: with the answer, a time-out, a
// cancellation or an access-denied result. A callback that is replaced under
// its key, or added after CancelAll, or still stored when the container is
// destroyed, completes as canceled.
//
// Thread safety: every operation may be called from any thread. The mutex
// is never held while a callback runs, so a callback may add new ones.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvclientbase/BCommandCallback.h"

namespace qvclientbase
{

class TimedBCommandCallbackContainer
{
public:
    enum class KeySpace : std::uint8_t
    {
        // Commands sent by the IPC client; the only space in use.
        IpcClient = 2,
    };

    // Without a factory, timers come from the process-wide I/O service,
    // which is created on the first time-out.
    explicit TimedBCommandCallbackContainer(
        std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory = nullptr);
    ~TimedBCommandCallbackContainer();
    TimedBCommandCallbackContainer(const TimedBCommandCallbackContainer&) = delete;
    TimedBCommandCallbackContainer& operator=(const TimedBCommandCallbackContainer&) = delete;

    // Stores the callback; a time-out of 0 seconds starts no timer. Null
    // callbacks are ignored.
    void AddCallback(KeySpace keySpace, std::uint32_t commandNumber, std::shared_ptr<IBCommandCallback> callback,
                     std::uint32_t timeoutSeconds);
    // Removes the entry and cancels its timer; null when there is none. The
    // caller must complete what it gets.
    std::shared_ptr<IBCommandCallback> TakeCallback(KeySpace keySpace, std::uint32_t commandNumber);
    // TakeCallback, then OnAnswer; false when there was no entry.
    bool CompleteWithAnswer(KeySpace keySpace, std::uint32_t commandNumber, const qvbcommand::BCommand& answer);
    // Cancels every callback of the space whose destination mask shares a
    // bit with processMask.
    void CancelCallbacksForProcesses(KeySpace keySpace, std::uint32_t processMask);
    // Cancels every callback and closes the container for good.
    void CancelAll();

    // Number of pending callbacks.
    std::size_t Size() const;

private:
    struct State;
    using Key = std::pair<std::uint8_t, std::uint32_t>;

    static void OnTimer(const std::weak_ptr<State>& weakState, Key key, std::uint64_t generation,
                        const boost::system::error_code& error);

    std::shared_ptr<State> m_state;
};

}  // namespace qvclientbase
