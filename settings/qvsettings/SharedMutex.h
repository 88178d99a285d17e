#pragma once

// A read-write lock for data that many threads read and few change (the
// settings layers). Readers take only the slot of their own thread, each on
// its own cache line, so concurrent readers neither wait for nor slow down
// each other; a writer takes every slot. A waiting writer is let in before
// new readers, so a stream of readers cannot starve a change.
//
// Not recursive in either mode: a thread holding it must not take it again
// (with a writer waiting, a second shared lock would deadlock).

#include <pthread.h>

#include <cstddef>

namespace qvsettings
{

class SharedMutex
{
public:
    static constexpr std::size_t kSlots = 16;

    SharedMutex();
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    struct alignas(64) Slot
    {
        pthread_rwlock_t lock;
    };

    static std::size_t OwnSlot();

    Slot m_slots[kSlots];
};

}  // namespace qvsettings
