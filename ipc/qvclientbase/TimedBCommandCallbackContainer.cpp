/*
 * Keeps callbacks in a map under one mutex and lets the answer, the timer and the cancel paths
 * compete for them. Whichever path erases the entry under the mutex owns the callback and
 * completes it after unlocking; the losers find no matching entry and do nothing. Timer handlers
 * reach the map through a weak reference to the shared state, so they may run after the container
 * is gone. CancelAll closes the container, after which a new callback is canceled at once instead
 * of stored.
 */
#include "ipc/qvclientbase/TimedBCommandCallbackContainer.h"

#include <vector>

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IOService.h"

namespace qvclientbase
{

// Held by a shared pointer so that a timer handler can lock it for the length of its run, even
// while the container is being destroyed.
struct TimedBCommandCallbackContainer::State
{
    struct Entry
    {
        std::shared_ptr<IBCommandCallback> callback;
        std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
        // Tells a late time-out of an earlier entry under the same key from
        // one of this entry.
        std::uint64_t generation = 0;
    };

    mutable std::mutex mutex;
    std::map<Key, Entry> entries;
    bool closed = false;
    // Grows by one with each stored entry and is never reset, so a key that is used again gets a
    // different number.
    std::uint64_t nextGeneration = 1;
    std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory;

    // Under mutex.
    qvasyncwrapper::IDeadlineTimerFactory& Factory()
    {
        // Created on first need, so a container that never stores a callback with a time-out does
        // not touch the I/O service. A factory passed to the constructor is used instead.
        if (!timerFactory)
        {
            timerFactory = std::make_unique<qvasyncwrapper::AsioDeadlineTimerFactory>(qvasyncwrapper::GetIOContext());
        }
        return *timerFactory;
    }
};

namespace
{

// Null is normal here: entries without a time-out have no timer. Cancelling cannot call back a
// wait whose handler is already queued with success, so callers must also erase or replace the
// entry; OnTimer then finds nothing to complete.
void CancelTimer(const std::shared_ptr<qvasyncwrapper::IDeadlineTimer>& timer)
{
    if (timer)
    {
        boost::system::error_code ignored;
        timer->Cancel(ignored);
    }
}

}  // namespace

TimedBCommandCallbackContainer::TimedBCommandCallbackContainer(
    std::unique_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory)
    : m_state(std::make_shared<State>())
{
    m_state->timerFactory = std::move(timerFactory);
}

TimedBCommandCallbackContainer::~TimedBCommandCallbackContainer()
{
    // Normally CancelAll ran before; anything left still gets its one call.
    CancelAll();
}

void TimedBCommandCallbackContainer::AddCallback(KeySpace keySpace, std::uint32_t commandNumber,
                                                 std::shared_ptr<IBCommandCallback> callback,
                                                 std::uint32_t timeoutSeconds)
{
    if (!callback)
    {
        return;
    }
    const Key key(static_cast<std::uint8_t>(keySpace), commandNumber);
    // Both are declared outside the locked block, so the replaced callback and its timer are
    // released only after the mutex is free.
    std::shared_ptr<IBCommandCallback> toCancel;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> oldTimer;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->closed)
        {
            // The callback still gets its one call, but below, once the mutex is released.
            toCancel = std::move(callback);
        }
        else
        {
            State::Entry entry;
            entry.callback = std::move(callback);
            entry.generation = m_state->nextGeneration++;
            // With 0 the entry has no deadline and stays until it is answered, replaced, taken or
            // canceled.
            if (timeoutSeconds != 0)
            {
                try
                {
                    auto timer = m_state->Factory().CreateSharedTimer();
                    timer->ExpiresFromNow(boost::posix_time::seconds(timeoutSeconds));
                    std::weak_ptr<State> weakState = m_state;
                    const std::uint64_t generation = entry.generation;
                    // The wait starts while the mutex is held, so a handler that fires at once on
                    // another thread blocks in OnTimer until the entry is in the map. The handler
                    // holds the state weakly, because the state owns the timer and a strong
                    // reference would form a cycle.
                    timer->AsyncWait([weakState, key, generation](const boost::system::error_code& error) {
                        OnTimer(weakState, key, generation, error);
                    });
                    entry.timer = std::move(timer);
                }
                catch (const std::exception& e)
                {
                    // A timer failure does not reject the callback: it is stored below without a
                    // deadline, like one with a time-out of 0.
                    QV_LOG_FN(qvapplog::LogLevel::Error, L"no timer for command %1%: %2%", commandNumber, e.what());
                }
            }
            auto [it, inserted] = m_state->entries.try_emplace(key);
            if (!inserted)
            {
                // The key was taken, so the old callback is moved out before the new entry
                // overwrites it. If command 7 had generation 1 and is added again as generation 2,
                // a late time-out carrying 1 no longer matches.
                toCancel = std::move(it->second.callback);
                oldTimer = std::move(it->second.timer);
                CancelTimer(oldTimer);
            }
            it->second = std::move(entry);
        }
    }
    if (toCancel)
    {
        // Runs without the mutex, because the callback may call AddCallback again and std::mutex
        // is not recursive.
        toCancel->OnCancel();
    }
}

std::shared_ptr<IBCommandCallback> TimedBCommandCallbackContainer::TakeCallback(KeySpace keySpace,
                                                                                std::uint32_t commandNumber)
{
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
    std::shared_ptr<IBCommandCallback> callback;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto it = m_state->entries.find(Key(static_cast<std::uint8_t>(keySpace), commandNumber));
        if (it == m_state->entries.end())
        {
            return nullptr;
        }
        timer = std::move(it->second.timer);
        callback = std::move(it->second.callback);
        // Erasing under the mutex is what decides ownership: a time-out or cancellation that comes
        // later finds no entry for this callback.
        m_state->entries.erase(it);
        CancelTimer(timer);
    }
    return callback;
}

bool TimedBCommandCallbackContainer::CompleteWithAnswer(KeySpace keySpace, std::uint32_t commandNumber,
                                                        const qvbcommand::BCommand& answer)
{
    const std::shared_ptr<IBCommandCallback> callback = TakeCallback(keySpace, commandNumber);
    if (!callback)
    {
        return false;
    }
    callback->OnAnswer(answer);
    return true;
}

void TimedBCommandCallbackContainer::CancelCallbacksForProcesses(KeySpace keySpace, std::uint32_t processMask)
{
    const auto space = static_cast<std::uint8_t>(keySpace);
    // A copy of the pending callbacks, so that GetDestinationMask, a virtual call, runs without
    // the mutex. Callbacks added after the copy are not looked at.
    std::vector<std::pair<Key, std::shared_ptr<IBCommandCallback>>> candidates;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Keys sort by space first and number second, so the entries of one space are adjacent and
        // begin at or after (space, 0).
        for (auto it = m_state->entries.lower_bound(Key(space, 0));
             it != m_state->entries.end() && it->first.first == space; ++it)
        {
            candidates.emplace_back(it->first, it->second.callback);
        }
    }
    for (const auto& [key, callback] : candidates)
    {
        // One common bit is enough: a mask of 6 against a processMask of 4 gives 4 and is
        // canceled, against 1 it gives 0 and is left pending. A destination mask of 0 never
        // matches.
        if ((callback->GetDestinationMask() & processMask) == 0)
        {
            continue;
        }
        std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            const auto it = m_state->entries.find(key);
            // Completed in between, or replaced by a callback of its own.
            if (it != m_state->entries.end() && it->second.callback == callback)
            {
                timer = std::move(it->second.timer);
                m_state->entries.erase(it);
                CancelTimer(timer);
                taken = true;
            }
        }
        if (taken)
        {
            callback->OnCancel();
        }
    }
}

void TimedBCommandCallbackContainer::CancelAll()
{
    std::map<Key, State::Entry> taken;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        taken.swap(m_state->entries);
        // Set in the same locked section as the swap, so no callback can be stored between
        // emptying the map and closing it. A second call finds an empty map and does nothing more.
        m_state->closed = true;
        for (auto& [key, entry] : taken)
        {
            CancelTimer(entry.timer);
        }
    }
    for (auto& [key, entry] : taken)
    {
        entry.callback->OnCancel();
    }
}

std::size_t TimedBCommandCallbackContainer::Size() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->entries.size();
}

void TimedBCommandCallbackContainer::OnTimer(const std::weak_ptr<State>& weakState, Key key, std::uint64_t generation,
                                             const boost::system::error_code& error)
{
    // A canceled wait reports an error. Whoever canceled it has already taken charge of the
    // callback.
    if (error)
    {
        return;
    }
    const std::shared_ptr<State> state = weakState.lock();
    if (!state)
    {
        return;
    }
    std::shared_ptr<IBCommandCallback> callback;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        const auto it = state->entries.find(key);
        // A missing entry was completed by another path; a different generation belongs to a newer
        // callback under the same key, which must keep its own deadline.
        if (it == state->entries.end() || it->second.generation != generation)
        {
            return;
        }
        // Moved to a local so that the timer is not destroyed while the mutex is held.
        timer = std::move(it->second.timer);
        callback = std::move(it->second.callback);
        state->entries.erase(it);
    }
    callback->OnTimeout();
}

}  // namespace qvclientbase
