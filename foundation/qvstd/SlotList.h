#pragma once

// The signature-independent part of qvstd::Signal: a list of weakly held
// slots. See Signal.h for the contract.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qvstd
{

class SignalConnection;

namespace detail
{

// State every slot shares, whatever the signal's signature.
struct SlotBase
{
    std::atomic<bool> connected{true};
    std::atomic<bool> called{false};

    SlotBase() = default;
    SlotBase(const SlotBase&) = delete;
    SlotBase& operator=(const SlotBase&) = delete;
    virtual ~SlotBase() = default;
};

// The slots one emission works on, taken under the list's mutex and walked
// without it.
struct SlotSnapshot
{
    std::vector<std::weak_ptr<SlotBase>> slots;
    // Shared with the list so an emission can still flag dead slots after
    // the signal has gone.
    std::shared_ptr<std::atomic<bool>> changed;
    // When hasTarget is set only `target` may be called (it may be null when
    // the connection had no slot any more: then nothing is called).
    bool hasTarget = false;
    std::shared_ptr<SlotBase> target;
};

class SlotList
{
public:
    SlotList();
    // Takes over the other's entries; the other is left empty.
    SlotList(SlotList&& other);
    SlotList(const SlotList&) = delete;
    SlotList& operator=(const SlotList&) = delete;
    ~SlotList() = default;

    // Priority 0 appends. Other priorities are kept in ascending order ahead
    // of all priority-0 slots; equal priorities keep connection order.
    void Insert(const std::shared_ptr<SlotBase>& slot, std::uint16_t priority);

    SlotSnapshot GetSlotsForEmit();
    SlotSnapshot GetSlotsForEmitTo(const SignalConnection& connection);

    bool IsEmpty();
    std::size_t Size();
    // Empties the list and marks every live slot disconnected, so even
    // snapshots taken earlier no longer call them.
    void DisconnectAll();

private:
    struct Entry
    {
        std::weak_ptr<SlotBase> slot;
        std::uint16_t priority = 0;
    };

    void PurgeLocked(std::vector<std::shared_ptr<SlotBase>>& released);
    SlotSnapshot SnapshotLocked(std::vector<std::shared_ptr<SlotBase>>& released);

    std::shared_ptr<std::atomic<bool>> m_changed;
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

}  // namespace detail
}  // namespace qvstd
