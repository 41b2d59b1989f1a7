// The library's cheap clock: a "click" taken inside the wrappers, the
// microseconds elapsed since an earlier click, and the wall-clock time of a
// click. Every function here is async-signal-safe: it reads the kernel's
// clocks only (qv_kclock.h), never loads a library and never
// allocates, so it may run inside a wrapper called from a signal handler.
#pragma once

#include <stdint.h>
#include <sys/time.h>

// A click: 0 means "no click taken". Two forms, chosen by g_tsc_nogood:
//   high-resolution form: CLOCK_MONOTONIC in nanoseconds;
//   packed form: CLOCK_REALTIME, seconds << 32 | microseconds.
typedef uint64_t ticks;

// Clock source switch (the start-up's, qv_intercept.h): 1 selects the packed
// real-time form. Set once when the daemon found the high-resolution clock
// unusable, never cleared in the process image (a forked child keeps it).
extern int g_tsc_nogood;

// Stores the current click (0 when the clock cannot be read); returns 1.
int qv_timer_click(ticks *t);
// The same: starts a timer.
int qv_timer_init(ticks *t);

// Microseconds elapsed from `start` to now. 0 when `start` is 0, when the
// clock cannot be read, or when now lies before `start` (the wall clock
// stepped back): an elapsed time never underflows.
uint64_t qv_timer_now(ticks start);

// Microseconds from click `start` to click `now`, both of the current form,
// with the same clamps as qv_timer_now.
uint64_t qv_timer_diff(ticks start, ticks now);

// Wall-clock time of `click` into *tv: the current time of day minus the
// time elapsed since the click. 1, or 0 when the time of day cannot be read.
int qv_ticks_to_timeval(ticks click, struct timeval *tv);

// CLOCK_MONOTONIC in nanoseconds (never 0); for the processor-clock check.
uint64_t qv_getticks(void);
