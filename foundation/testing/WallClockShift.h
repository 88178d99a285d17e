#pragma once

// The wall-clock shift of the library qv_test_wallclock_shift (see
// WallClockShift.c); only a test executable linked with it has these.

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // Moves the process's wall clock by `seconds` more (negative: back).
    void qv_test_shift_wall_clock(int64_t seconds);
    // Puts it back where the system has it.
    void qv_test_reset_wall_clock(void);

#ifdef __cplusplus
}
#endif
