#pragma once

// Clang's thread-safety attributes under short names, and a mutex the
// analysis knows. A member guarded by a lock says so (QV_GUARDED_BY), a
// function that needs the lock held says so (QV_REQUIRES); the clang build
// with -Wthread-safety then checks every access. Under GCC the macros are
// empty.

#include <mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION_(x)
#endif

#define QV_CAPABILITY(name) QV_THREAD_ANNOTATION_(capability(name))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION_(scoped_lockable)
#define QV_GUARDED_BY(lock) QV_THREAD_ANNOTATION_(guarded_by(lock))
#define QV_PT_GUARDED_BY(lock) QV_THREAD_ANNOTATION_(pt_guarded_by(lock))
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION_(lock_returned(x))
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace qvstd
{

// std::mutex as a capability. Meets Lockable, so std::condition_variable_any
// and std::unique_lock work with it where the analysis need not follow.
class QV_CAPABILITY("mutex") Mutex
{
public:
    void lock() QV_ACQUIRE() { m_mutex.lock(); }
    void unlock() QV_RELEASE() { m_mutex.unlock(); }
    bool try_lock() QV_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

    // For std::condition_variable, which wants the std::mutex itself.
    std::mutex& Native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

// std::lock_guard the analysis follows.
class QV_SCOPED_CAPABILITY MutexLock
{
public:
    explicit MutexLock(Mutex& mutex) QV_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() QV_RELEASE() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

}  // namespace qvstd
