#pragma once

// A registered command handler: a weak reference to it and its priority.
// Lower priorities are asked first. Handlers of the same owner (the same
// control block) count as the same handler; others of equal priority are
// ordered by the address of their owner's control block.
//
// Thread safety: a value type; the handler it names may be destroyed at any
// time, which Lock() reports as null.

#include <cstdint>
#include <functional>
#include <memory>

#include "ipc/qvinterprocessbase/IIpcCommandHandler.h"

namespace qvinterprocessbase
{

template <typename Handler>
class PrioritizedHandler
{
public:
    PrioritizedHandler() = default;
    PrioritizedHandler(const std::shared_ptr<Handler>& handler, std::int32_t priority)
        : m_handler(handler), m_priority(priority)
    {
    }

    std::int32_t GetPriority() const noexcept { return m_priority; }
    std::shared_ptr<Handler> Lock() const noexcept { return m_handler.lock(); }
    bool IsEmpty() const noexcept
    {
        const std::weak_ptr<Handler> empty;
        return !m_handler.owner_before(empty) && !empty.owner_before(m_handler);
    }

    bool SameOwner(const PrioritizedHandler& other) const noexcept
    {
        return !m_handler.owner_before(other.m_handler) && !other.m_handler.owner_before(m_handler);
    }

    // The set order: priority, then owner. Only meaningful between handlers
    // of different owners; the sets check for the same owner first.
    struct Order
    {
        bool operator()(const PrioritizedHandler& a, const PrioritizedHandler& b) const noexcept
        {
            if (a.m_priority != b.m_priority)
            {
                return a.m_priority < b.m_priority;
            }
            return a.m_handler.owner_before(b.m_handler);
        }
    };

private:
    std::weak_ptr<Handler> m_handler;
    std::int32_t m_priority = 0;
};

using IpcPrioritizedHandler = PrioritizedHandler<IIpcCommandHandler>;

}  // namespace qvinterprocessbase
