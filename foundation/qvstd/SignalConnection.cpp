/*
 * Copies, moves and ends slot references through atomic operations on m_slot, so one handle can
 * serve several threads.
 */
#include "foundation/qvstd/SignalConnection.h"

namespace qvstd
{

SignalConnection& SignalConnection::operator=(const SignalConnection& other) noexcept
{
    if (this != &other)
    {
        m_slot.store(other.m_slot.load());
    }
    return *this;
}

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept
{
    if (this != &other)
    {
        m_slot.store(other.m_slot.exchange(nullptr));
    }
    return *this;
}

bool SignalConnection::IsConnected() const noexcept
{
    const auto slot = m_slot.load();
    return slot && slot->connected.load();
}

void SignalConnection::Disconnect() noexcept
{
    if (const auto slot = m_slot.exchange(nullptr))
    {
        // Other handles may still hold the slot, so this flag, not the dropped reference, ends the
        // observation for them.
        slot->connected.store(false);
    }
}

}  // namespace qvstd
