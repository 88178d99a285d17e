/*
 * Builds the lock from an array of pthread read-write locks. A reader locks the one slot tied to
 * its thread, and a writer locks all slots in order, which shuts out readers on every slot. Shared
 * locks must be released by the thread that took them, because the slot is looked up again at
 * unlock.
 */
#include "settings/qvsettings/SharedMutex.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace qvsettings
{
namespace
{

// The pthread calls return their error code instead of setting errno, so the result goes straight
// into the exception.
void Check(int result, const char* what)
{
    if (result != 0)
    {
        throw std::system_error(result, std::generic_category(), what);
    }
}

}  // namespace

std::size_t SharedMutex::OwnSlot()
{
    // Threads get consecutive numbers on first use, so up to kSlots threads
    // that read at the same time each have a slot of their own.
    static std::atomic<std::size_t> nextThread{0};
    // Thread number 16 gets slot 0 again, next to thread 0; both can still read together.
    thread_local const std::size_t slot = nextThread.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
}

SharedMutex::SharedMutex()
{
    pthread_rwlockattr_t attributes;
    Check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    for (auto& slot : m_slots)
    {
        Check(pthread_rwlock_init(&slot.lock, &attributes), "pthread_rwlock_init");
    }
    pthread_rwlockattr_destroy(&attributes);
}

SharedMutex::~SharedMutex()
{
    for (auto& slot : m_slots)
    {
        pthread_rwlock_destroy(&slot.lock);
    }
}

void SharedMutex::lock()
{
    // Always in slot order, so two writers cannot deadlock.
    for (auto& slot : m_slots)
    {
        Check(pthread_rwlock_wrlock(&slot.lock), "pthread_rwlock_wrlock");
    }
}

bool SharedMutex::try_lock()
{
    // If slot 3 is busy, slots 2, 1 and 0 are released again, so a failed attempt leaves nothing
    // locked.
    for (std::size_t i = 0; i < kSlots; ++i)
    {
        if (pthread_rwlock_trywrlock(&m_slots[i].lock) != 0)
        {
            while (i-- > 0)
            {
                pthread_rwlock_unlock(&m_slots[i].lock);
            }
            return false;
        }
    }
    return true;
}

void SharedMutex::unlock()
{
    for (std::size_t i = kSlots; i-- > 0;)
    {
        pthread_rwlock_unlock(&m_slots[i].lock);
    }
}

void SharedMutex::lock_shared()
{
    pthread_rwlock_t* lock = &m_slots[OwnSlot()].lock;
    int result = 0;
    do
    {
        // EAGAIN means the lock's maximum number of readers is reached, so the call is repeated
        // until one leaves.
        result = pthread_rwlock_rdlock(lock);
    } while (result == EAGAIN);
    Check(result, "pthread_rwlock_rdlock");
}

bool SharedMutex::try_lock_shared()
{
    return pthread_rwlock_tryrdlock(&m_slots[OwnSlot()].lock) == 0;
}

void SharedMutex::unlock_shared()
{
    pthread_rwlock_unlock(&m_slots[OwnSlot()].lock);
}

}  // namespace qvsettings
