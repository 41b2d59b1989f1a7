// The kernel's clocks, read through the vDSO's own entry point (found from
// the auxiliary vector) or, where there is none, the system call. Never
// through the exported clock_gettime: another preloaded library (a clock
// shim for tests, a time-travel tool) may replace that name, and a time the
// library writes into shared memory must not move with it.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

// Like clock_gettime(id, ts): 0, or -1 with errno. Async-signal-safe; the
// first call in a process looks the entry point up once, without allocating.
int qv_kernel_clock(clockid_t id, struct timespec *ts);

// The wall clock as gettimeofday gives it, read with qv_kernel_clock, never
// through a name another preloaded library can replace. 1, or 0 with zeros.
int qv_wall_time(struct timeval *tv);

// As qv_wall_time, with the clock read by `read` (a clock_gettime).
typedef int (*qv_clock_fn)(clockid_t id, struct timespec *ts);
int qv_wall_time_from(qv_clock_fn read, struct timeval *tv);

// Microseconds since 1601-01-01 to a Unix timeval. 0 for a null `t` or a zero
// time, and for times before 1970 (tv_usec is still filled); else 1.
int qv_usecs_to_timeval(uint64_t usecs, struct timeval *t);

// Current time in microseconds since 1601-01-01 into *val; 1, or 0 (and 0
// stored, errno from the clock) when the clock cannot be read.
int qv_current_time(uint64_t *val);

// As qv_current_time, with the clock read by `read`.
int qv_current_time_from(qv_clock_fn read, uint64_t *val);
