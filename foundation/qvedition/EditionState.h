#pragma once

// The running program's edition id: set once at start, read everywhere.
// An id, once set, is never cleared by a later 0.
//
// Thread-safe: reads are lock-free; writes are serialised.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qvedition
{

class EditionState
{
public:
    void SetEditionId(std::int32_t id);
    // 0 while no id is set.
    std::int32_t GetEditionId() const;
    bool IsEditionSet() const;

private:
    std::mutex writeMutex_;
    std::atomic<std::int32_t> id_{0};
    std::atomic<bool> set_{false};
};

}  // namespace qvedition
