/* The kernel's report of wall-clock settings, for the libraries that move
 * the wall clock of a test's processes (WallClockShift.c,
 * tests/support/preload/WallClockOffset.c): their steps set no clock, so
 * the kernel cancels no timer. A CLOCK_REALTIME timer descriptor armed
 * with TFD_TIMER_CANCEL_ON_SET fails its read with ECANCELED once after
 * each change of the includer's count of settings, as the kernel's does
 * after each setting; every other descriptor reads as usual.
 *
 * Included once by a C file that defines, before the include:
 *   static int64_t EmulatedClockSettings(void);  // grows with each setting
 * Descriptors closed by close() are forgotten; one replaced by dup2 is not
 * (nothing the tests run does that to a timer descriptor). */

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum
{
    kEmulatedTimerSlots = 32
};

struct EmulatedTimer
{
    int fd;
    int armed;
    int64_t seen;
};

static pthread_mutex_t g_emulatedTimersMutex = PTHREAD_MUTEX_INITIALIZER;
static struct EmulatedTimer g_emulatedTimers[kEmulatedTimerSlots];
/* Descriptors in the table: reads of any other descriptor pass at once. */
static int g_emulatedTimerCount;

static struct EmulatedTimer* FindEmulatedTimer(int fd)
{
    for (int i = 0; i < kEmulatedTimerSlots; ++i)
    {
        if (g_emulatedTimers[i].fd == fd + 1)
        {
            return &g_emulatedTimers[i];
        }
    }
    return NULL;
}

int timerfd_create(int clockid, int flags)
{
    const int fd = (int)syscall(SYS_timerfd_create, clockid, flags);
    if (fd >= 0 && clockid == CLOCK_REALTIME)
    {
        pthread_mutex_lock(&g_emulatedTimersMutex);
        /* Slots hold fd + 1, so a zeroed slot is free. */
        struct EmulatedTimer* slot = FindEmulatedTimer(-1);
        if (slot != NULL)
        {
            slot->fd = fd + 1;
            slot->armed = 0;
            slot->seen = EmulatedClockSettings();
            __atomic_add_fetch(&g_emulatedTimerCount, 1, __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&g_emulatedTimersMutex);
    }
    return fd;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old)
{
    const int result = (int)syscall(SYS_timerfd_settime, fd, flags, value, old);
    if (result == 0 && __atomic_load_n(&g_emulatedTimerCount, __ATOMIC_ACQUIRE) > 0)
    {
        pthread_mutex_lock(&g_emulatedTimersMutex);
        struct EmulatedTimer* timer = FindEmulatedTimer(fd);
        if (timer != NULL)
        {
            timer->armed =
                (flags & TFD_TIMER_CANCEL_ON_SET) != 0 && (value->it_value.tv_sec != 0 || value->it_value.tv_nsec != 0);
            timer->seen = EmulatedClockSettings();
        }
        pthread_mutex_unlock(&g_emulatedTimersMutex);
    }
    return result;
}

/* Whether a read of `fd` is cancelled by a setting since the last. */
static int EmulatedTimerCancelled(int fd)
{
    if (__atomic_load_n(&g_emulatedTimerCount, __ATOMIC_ACQUIRE) == 0)
    {
        return 0;
    }
    int cancelled = 0;
    pthread_mutex_lock(&g_emulatedTimersMutex);
    struct EmulatedTimer* timer = FindEmulatedTimer(fd);
    if (timer != NULL && timer->armed)
    {
        const int64_t settings = EmulatedClockSettings();
        if (settings != timer->seen)
        {
            timer->seen = settings;
            cancelled = 1;
        }
    }
    pthread_mutex_unlock(&g_emulatedTimersMutex);
    return cancelled;
}

ssize_t read(int fd, void* buffer, size_t count)
{
    if (EmulatedTimerCancelled(fd))
    {
        errno = ECANCELED;
        return -1;
    }
    return (ssize_t)syscall(SYS_read, fd, buffer, count);
}

/* What a fortified read of a buffer of known size calls. */
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size)
{
    (void)size;
    return read(fd, buffer, count);
}

int close(int fd)
{
    if (__atomic_load_n(&g_emulatedTimerCount, __ATOMIC_ACQUIRE) > 0)
    {
        pthread_mutex_lock(&g_emulatedTimersMutex);
        struct EmulatedTimer* timer = FindEmulatedTimer(fd);
        if (timer != NULL)
        {
            timer->fd = 0;
            __atomic_sub_fetch(&g_emulatedTimerCount, 1, __ATOMIC_RELEASE);
        }
        pthread_mutex_unlock(&g_emulatedTimersMutex);
    }
    return (int)syscall(SYS_close, fd);
}
