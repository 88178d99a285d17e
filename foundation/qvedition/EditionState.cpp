/*
 * Holds one id behind a writer mutex and atomics for lock-free readers; a first id of 0 also
 * counts as set.
 */
#include "foundation/qvedition/EditionState.h"

namespace qvedition
{

void EditionState::SetEditionId(std::int32_t id)
{
    std::lock_guard lock(writeMutex_);
    if (set_.load(std::memory_order_relaxed) && id == 0)
    {
        return;
    }
    // The id is stored before the flag, so a reader that sees set_ true then reads a stored id.
    id_.store(id, std::memory_order_release);
    set_.store(true, std::memory_order_release);
}

std::int32_t EditionState::GetEditionId() const
{
    return id_.load(std::memory_order_acquire);
}

bool EditionState::IsEditionSet() const
{
    return set_.load(std::memory_order_acquire);
}

}  // namespace qvedition
