#pragma once

// Handle of one connected slot. It holds the only strong reference to the
// slot (the signal holds it weakly): when the last copy of a connection is
// destroyed or released, the slot is never called again. Disconnect() ends
// the observation for every copy at once.
//
// Thread safety: one connection object may be used from several threads
// (the slot reference is held in an atomic shared pointer).

#include <atomic>
#include <memory>

#include "foundation/qvstd/SlotList.h"

namespace qvstd
{

class SignalConnection
{
public:
    SignalConnection() noexcept = default;
    explicit SignalConnection(std::shared_ptr<detail::SlotBase> slot) noexcept : m_slot(std::move(slot)) {}

    SignalConnection(const SignalConnection& other) noexcept : m_slot(other.m_slot.load()) {}
    SignalConnection(SignalConnection&& other) noexcept : m_slot(other.m_slot.exchange(nullptr)) {}
    SignalConnection& operator=(const SignalConnection& other) noexcept;
    SignalConnection& operator=(SignalConnection&& other) noexcept;
    ~SignalConnection() = default;

    // True while the slot exists and has not been disconnected.
    bool IsConnected() const noexcept;
    // Marks the slot disconnected (for all copies) and drops this reference.
    void Disconnect() noexcept;
    // Drops this handle's reference; the observation ends with the last one.
    void Release() noexcept { m_slot.store(nullptr); }

    std::shared_ptr<detail::SlotBase> GetSlot() const noexcept { return m_slot.load(); }

private:
    std::atomic<std::shared_ptr<detail::SlotBase>> m_slot;
};

// Reads an atomic one-byte flag.
inline bool IsFlagSet(const std::atomic<bool>& flag) noexcept
{
    return flag.load();
}

}  // namespace qvstd
