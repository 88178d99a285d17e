/* Moves the wall clock of the process that links it (CLOCK_REALTIME and its
 * coarse variant, gettimeofday, time) by an offset the test sets, as a step
 * of the system clock does to a running process; the monotonic and boot
 * clocks go on untouched. Linked as a shared library ahead of the C library,
 * so every caller in the process, the sanitizers' interceptors included,
 * reaches these definitions first. Each shift counts as a setting of the
 * clock for the timer descriptors that the kernel cancels on one
 * (WallClockSetEmulation.h). */

#define _GNU_SOURCE
#include <stdatomic.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "WallClockShift.h"

/* Whole seconds, so that the shift reaches past the calendar's end (years
 * past 9999) without overflowing a count of nanoseconds. */
static _Atomic int64_t g_offsetSeconds;
static _Atomic int64_t g_settings;

static int64_t EmulatedClockSettings(void)
{
    return atomic_load(&g_settings);
}

#include "WallClockSetEmulation.h"

void qv_test_shift_wall_clock(int64_t seconds)
{
    atomic_fetch_add(&g_offsetSeconds, seconds);
    atomic_fetch_add(&g_settings, 1);
}

void qv_test_reset_wall_clock(void)
{
    atomic_store(&g_offsetSeconds, 0);
    atomic_fetch_add(&g_settings, 1);
}

static int RealClock(clockid_t id, struct timespec* ts)
{
    return (int)syscall(SYS_clock_gettime, id, ts);
}

static void Shift(struct timespec* ts)
{
    ts->tv_sec = (time_t)((int64_t)ts->tv_sec + atomic_load(&g_offsetSeconds));
}

int clock_gettime(clockid_t id, struct timespec* ts)
{
    const int result = RealClock(id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
    {
        Shift(ts);
    }
    return result;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz)
{
    (void)tz;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
    {
        return -1;
    }
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
    {
        return (time_t)-1;
    }
    if (out)
    {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}
