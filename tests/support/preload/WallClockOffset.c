/* For end-to-end runs, loaded with LD_PRELOAD: moves the wall clock of the
 * process (CLOCK_REALTIME and its coarse variant, gettimeofday, time) by the
 * offset in the file that QV_WALL_CLOCK_OFFSET_FILE names, read at every
 * call, while the monotonic and boot clocks go on untouched. A test steps
 * the wall clock of running programs (the daemon and the stand-in main
 * daemon alike, as a step of the machine's clock does) by writing the file
 * in place. The file holds a signed count of seconds, eight bytes in the
 * machine's byte order, then the count of settings made so far, eight
 * bytes more: the writer adds one for each step, and the timer descriptors
 * that the kernel cancels on a setting of the clock are cancelled at each
 * (see foundation/testing/WallClockSetEmulation.h), so that a step and a
 * step back count as two however close. A file of eight bytes counts a
 * change of the offset as a setting. It must never shrink (it is mapped).
 * Without the variable or such a file the offset is 0.
 *
 * Built without the sanitizers: it is also loaded into the programs that
 * start the daemon (bash, unshare, mount). */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static const int64_t* g_offset;
/* Two values where the file has the count of settings, else one. */
static int g_mappedValues;

__attribute__((constructor)) static void MapOffsetFile(void)
{
    const char* path = getenv("QV_WALL_CLOCK_OFFSET_FILE");
    if (path == NULL || *path == '\0')
    {
        return;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return;
    }
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= (off_t)sizeof(int64_t))
    {
        const int values = status.st_size >= (off_t)(2 * sizeof(int64_t)) ? 2 : 1;
        void* map = mmap(NULL, values * sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED)
        {
            g_mappedValues = values;
            __atomic_store_n(&g_offset, (const int64_t*)map, __ATOMIC_RELEASE);
        }
    }
    close(fd);
}

/* The writer's eight bytes need not land at once: a value read twice
 * alike is not one half written. */
static int64_t StableValue(const int64_t* value)
{
    int64_t first = __atomic_load_n(value, __ATOMIC_RELAXED);
    for (;;)
    {
        const int64_t second = __atomic_load_n(value, __ATOMIC_RELAXED);
        if (second == first)
        {
            return first;
        }
        first = second;
    }
}

static int64_t Offset(void)
{
    const int64_t* offset = __atomic_load_n(&g_offset, __ATOMIC_ACQUIRE);
    return offset == NULL ? 0 : StableValue(offset);
}

static int64_t EmulatedClockSettings(void)
{
    const int64_t* values = __atomic_load_n(&g_offset, __ATOMIC_ACQUIRE);
    if (values == NULL)
    {
        return 0;
    }
    return g_mappedValues == 2 ? StableValue(values + 1) : StableValue(values);
}

#include "foundation/testing/WallClockSetEmulation.h"

int clock_gettime(clockid_t id, struct timespec* ts)
{
    const int result = (int)syscall(SYS_clock_gettime, id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
    {
        ts->tv_sec = (time_t)((int64_t)ts->tv_sec + Offset());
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
