#pragma once

// Hands a received command to the handlers registered for its command type,
// one dispatcher per command class.
//
// Handlers are asked in priority order; once one has taken the command, the
// remaining handlers of the same priority are still asked and the walk ends
// at the next priority. When nobody took it, the default handler is asked.
// Handlers are held weakly and disappear after their owner is gone.
//
// Thread safety: Dispatch may run on several threads at once (it holds the
// handler lock for reading while the handlers run). A registration that
// arrives while a dispatch runs - also one made by a handler from inside
// HandleIpcCommand - is queued and takes effect at the start of the next
// dispatch, so handlers never deadlock by registering. A handler may also
// dispatch again on its own thread (a command it sends to its own process):
// the nested dispatch walks under the lock its caller already holds and
// leaves the work that needs the lock exclusively (pending registrations,
// forgetting gone handlers) to a later outermost dispatch.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvinterprocessbase/PrioritizedHandler.h"

namespace qvinterprocessbase
{

template <typename PrioritizedHandlerType>
class CommandDispatcher
{
public:
    using HandlerSet = std::set<PrioritizedHandlerType, typename PrioritizedHandlerType::Order>;

    virtual ~CommandDispatcher() = default;

    // True when at least one live handler (or the default handler) was asked.
    virtual bool Dispatch(const qvbcommand::BCommandPtr& command)
    {
        if (!command)
        {
            return false;
        }
        // Taking the lock again on a thread that holds it would deadlock
        // against a waiting writer, and exclusively it would deadlock at once.
        const bool nested = IsDispatchingOnThisThread();
        if (!nested)
        {
            ApplyPendingRegistrations();
        }

        bool called = false;
        bool expiredSeen = false;
        {
            std::shared_lock<std::shared_mutex> readLock(m_handlerLock, std::defer_lock);
            if (!nested)
            {
                readLock.lock();
            }
            const DispatchScope scope(this);
            bool taken = false;
            const auto entry = m_handlers.find(command->GetCommandType());
            if (entry != m_handlers.end())
            {
                std::optional<std::int32_t> takenPriority;
                for (const PrioritizedHandlerType& registered : entry->second)
                {
                    if (takenPriority && registered.GetPriority() != *takenPriority)
                    {
                        break;
                    }
                    const auto handler = registered.Lock();
                    if (!handler)
                    {
                        expiredSeen = true;
                        continue;
                    }
                    called = true;
                    if (handler->HandleIpcCommand(command) && !takenPriority)
                    {
                        takenPriority = registered.GetPriority();
                    }
                }
                taken = takenPriority.has_value();
            }
            if (!taken && m_defaultHandler)
            {
                if (const auto handler = m_defaultHandler->Lock())
                {
                    called = true;
                    handler->HandleIpcCommand(command);
                }
            }
        }
        if (expiredSeen && !nested)
        {
            // Under the write lock, so a dispatch on another strand never
            // walks a set that is being changed.
            const std::unique_lock<std::shared_mutex> writeLock(m_handlerLock);
            RemoveExpired(command->GetCommandType());
        }
        return called;
    }

protected:
    // Registers the handler for each type; queued while a dispatch runs.
    void Register(const std::set<std::uint8_t>& types, const PrioritizedHandlerType& handler)
    {
        std::unique_lock<std::shared_mutex> writeLock(m_handlerLock, std::defer_lock);
        if (IsDispatchingOnThisThread() || !writeLock.try_lock())
        {
            Enqueue(Pending{types, handler, false});
            return;
        }
        Apply(types, handler);
    }

    // Replaces the default handler; queued while a dispatch runs.
    void ReplaceDefault(const PrioritizedHandlerType& handler)
    {
        std::unique_lock<std::shared_mutex> writeLock(m_handlerLock, std::defer_lock);
        if (IsDispatchingOnThisThread() || !writeLock.try_lock())
        {
            Enqueue(Pending{{}, handler, true});
            return;
        }
        m_defaultHandler = handler;
    }

private:
    // Marks this dispatcher as dispatching on the current thread while it
    // lives.
    class DispatchScope
    {
    public:
        explicit DispatchScope(const CommandDispatcher* dispatcher) : m_dispatcher(dispatcher)
        {
            ActiveOnThisThread().push_back(dispatcher);
        }
        ~DispatchScope()
        {
            auto& active = ActiveOnThisThread();
            const auto it = std::find(active.rbegin(), active.rend(), m_dispatcher);
            if (it != active.rend())
            {
                active.erase(std::next(it).base());
            }
        }
        DispatchScope(const DispatchScope&) = delete;
        DispatchScope& operator=(const DispatchScope&) = delete;

    private:
        const CommandDispatcher* const m_dispatcher;
    };

    static std::vector<const CommandDispatcher*>& ActiveOnThisThread()
    {
        static thread_local std::vector<const CommandDispatcher*> active;
        return active;
    }

    bool IsDispatchingOnThisThread() const
    {
        const auto& active = ActiveOnThisThread();
        return std::find(active.begin(), active.end(), this) != active.end();
    }

    struct Pending
    {
        std::set<std::uint8_t> types;
        PrioritizedHandlerType handler;
        bool isDefault = false;
    };

    void Enqueue(Pending pending)
    {
        const std::lock_guard<std::mutex> lock(m_pendingMutex);
        m_pending.push_back(std::move(pending));
        m_hasPending.store(true);
    }

    void ApplyPendingRegistrations()
    {
        if (!m_hasPending.load())
        {
            return;
        }
        // The handler lock before the pending mutex, in the order a handler
        // that registers from inside a dispatch takes them: the other way
        // round, a dispatch on the other strand would hold the pending mutex
        // while waiting for that handler's dispatch to end, and the handler
        // would wait for the pending mutex.
        const std::unique_lock<std::shared_mutex> writeLock(m_handlerLock);
        const std::lock_guard<std::mutex> pendingLock(m_pendingMutex);
        if (m_pending.empty())
        {
            return;
        }
        for (const Pending& pending : m_pending)
        {
            if (pending.isDefault)
            {
                m_defaultHandler = pending.handler;
            }
            else
            {
                Apply(pending.types, pending.handler);
            }
        }
        m_pending.clear();
        m_hasPending.store(false);
    }

    // Under the write lock.
    void Apply(const std::set<std::uint8_t>& types, const PrioritizedHandlerType& handler)
    {
        for (const std::uint8_t type : types)
        {
            HandlerSet& handlers = m_handlers[type];
            bool duplicate = false;
            for (const PrioritizedHandlerType& registered : handlers)
            {
                if (registered.SameOwner(handler))
                {
                    duplicate = true;
                    break;
                }
            }
            if (duplicate)
            {
                QV_LOG(qvapplog::LogLevel::Error,
                       L"IpcCommandDispatcher::RegisterHandlerForCommand: This Handler for CommandType: %1% was "
                       L"already registered",
                       static_cast<int>(type));
                continue;
            }
            handlers.insert(handler);
        }
    }

    // Under the write lock.
    void RemoveExpired(std::uint8_t type)
    {
        const auto entry = m_handlers.find(type);
        if (entry == m_handlers.end())
        {
            return;
        }
        for (auto it = entry->second.begin(); it != entry->second.end();)
        {
            it = it->Lock() ? std::next(it) : entry->second.erase(it);
        }
    }

    std::shared_mutex m_handlerLock;
    std::map<std::uint8_t, HandlerSet> m_handlers;
    std::optional<PrioritizedHandlerType> m_defaultHandler;

    std::mutex m_pendingMutex;
    std::deque<Pending> m_pending;
    std::atomic<bool> m_hasPending{false};
};

// The dispatcher of one command class of the IPC client.
class IpcCommandDispatcher final : public CommandDispatcher<IpcPrioritizedHandler>
{
public:
    void RegisterHandlerForCommand(const std::set<std::uint8_t>& types, const IpcPrioritizedHandler& handler)
    {
        Register(types, handler);
    }
    void SetDefaultHandler(const IpcPrioritizedHandler& handler) { ReplaceDefault(handler); }
};

}  // namespace qvinterprocessbase
