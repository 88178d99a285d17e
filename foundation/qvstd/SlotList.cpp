#include "foundation/qvstd/SlotList.h"

#include <algorithm>

#include "foundation/qvstd/SignalConnection.h"

namespace qvstd::detail
{

namespace
{

// Priority 0 sorts after every other priority, so appending a priority-0
// entry and bisecting for the others keep one consistent order.
std::uint32_t SortKey(std::uint16_t priority)
{
    return priority == 0 ? 0x10000u : priority;
}

}  // namespace

SlotList::SlotList() : m_changed(std::make_shared<std::atomic<bool>>(false)) {}

SlotList::SlotList(SlotList&& other) : m_changed(std::make_shared<std::atomic<bool>>(false))
{
    std::lock_guard<std::mutex> lock(other.m_mutex);
    m_entries.swap(other.m_entries);
}

void SlotList::Insert(const std::shared_ptr<SlotBase>& slot, std::uint16_t priority)
{
    std::vector<std::shared_ptr<SlotBase>> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    PurgeLocked(released);
    if (priority == 0)
    {
        m_entries.push_back(Entry{slot, priority});
        return;
    }
    const auto pos = std::upper_bound(m_entries.begin(), m_entries.end(), SortKey(priority),
                                      [](std::uint32_t key, const Entry& e) { return key < SortKey(e.priority); });
    m_entries.insert(pos, Entry{slot, priority});
}

SlotSnapshot SlotList::GetSlotsForEmit()
{
    std::vector<std::shared_ptr<SlotBase>> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    return SnapshotLocked(released);
}

SlotSnapshot SlotList::GetSlotsForEmitTo(const SignalConnection& connection)
{
    auto target = connection.GetSlot();
    std::vector<std::shared_ptr<SlotBase>> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    SlotSnapshot snapshot = SnapshotLocked(released);
    snapshot.hasTarget = true;
    snapshot.target = std::move(target);
    return snapshot;
}

bool SlotList::IsEmpty()
{
    std::vector<std::shared_ptr<SlotBase>> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    PurgeLocked(released);
    return m_entries.empty();
}

std::size_t SlotList::Size()
{
    std::vector<std::shared_ptr<SlotBase>> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    PurgeLocked(released);
    return m_entries.size();
}

void SlotList::DisconnectAll()
{
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries.swap(m_entries);
    }
    // Outside the mutex: the last reference to a slot may go here, and its
    // function's destructor may touch this signal.
    for (auto& entry : entries)
    {
        if (auto slot = entry.slot.lock())
        {
            slot->connected.store(false);
        }
    }
}

void SlotList::PurgeLocked(std::vector<std::shared_ptr<SlotBase>>& released)
{
    // A slot locked here may lose its last other reference meanwhile; it is
    // handed to the caller so it dies after the mutex is released (its
    // function's destructor may use this signal).
    std::erase_if(m_entries, [&released](const Entry& e) {
        auto slot = e.slot.lock();
        if (!slot)
        {
            return true;
        }
        const bool dead = !slot->connected.load();
        released.push_back(std::move(slot));
        return dead;
    });
    m_changed->store(false);
}

SlotSnapshot SlotList::SnapshotLocked(std::vector<std::shared_ptr<SlotBase>>& released)
{
    if (m_changed->load())
    {
        PurgeLocked(released);
    }
    SlotSnapshot snapshot;
    snapshot.changed = m_changed;
    snapshot.slots.reserve(m_entries.size());
    for (const auto& entry : m_entries)
    {
        snapshot.slots.push_back(entry.slot);
    }
    return snapshot;
}

}  // namespace qvstd::detail
