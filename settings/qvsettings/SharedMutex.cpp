#include "settings/qvsettings/SharedMutex.h"

#include <cerrno>
#include <system_error>

namespace qvsettings
{
namespace
{

void Check(int result, const char* what)
{
    if (result != 0)
    {
        throw std::system_error(result, std::generic_category(), what);
    }
}

}  // namespace

SharedMutex::SharedMutex()
{
    pthread_rwlockattr_t attributes;
    Check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int result = pthread_rwlock_init(&m_lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    Check(result, "pthread_rwlock_init");
}

SharedMutex::~SharedMutex()
{
    pthread_rwlock_destroy(&m_lock);
}

void SharedMutex::lock()
{
    Check(pthread_rwlock_wrlock(&m_lock), "pthread_rwlock_wrlock");
}

bool SharedMutex::try_lock()
{
    return pthread_rwlock_trywrlock(&m_lock) == 0;
}

void SharedMutex::unlock()
{
    pthread_rwlock_unlock(&m_lock);
}

void SharedMutex::lock_shared()
{
    int result = 0;
    do
    {
        result = pthread_rwlock_rdlock(&m_lock);
    } while (result == EAGAIN);
    Check(result, "pthread_rwlock_rdlock");
}

bool SharedMutex::try_lock_shared()
{
    return pthread_rwlock_tryrdlock(&m_lock) == 0;
}

void SharedMutex::unlock_shared()
{
    pthread_rwlock_unlock(&m_lock);
}

}  // namespace qvsettings
