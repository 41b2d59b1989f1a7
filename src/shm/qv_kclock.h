// The kernel's clocks, read through the vDSO's own entry point (found from
// the auxiliary vector) or, where there is none, the system call. Never
// through the exported clock_gettime: another preloaded library (a clock
// shim for tests, a time-travel tool) may replace that name, and a time the
// library writes into shared memory must not move with it.
#pragma once

#include <time.h>

// Like clock_gettime(id, ts): 0, or -1 with errno. Async-signal-safe; the
// first call in a process looks the entry point up once, without allocating.
int qv_kernel_clock(clockid_t id, struct timespec *ts);
