#pragma once

// A read-write lock that lets a waiting writer in before new readers, so a
// stream of readers on many threads cannot starve a domain change. Readers
// do not serialise behind each other.
//
// Not recursive in either mode: a thread holding it must not take it again
// (with a writer waiting, a second shared lock would deadlock).

#include <pthread.h>

namespace qvsettings
{

class SharedMutex
{
public:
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
    pthread_rwlock_t m_lock;
};

}  // namespace qvsettings
