// Both clocks are read from the kernel (the vDSO's entry, or the system
// call), so no library is ever loaded from a wrapper's path, where the
// loader lock may already be held by the host, and no other preloaded
// library's clock_gettime moves the times the library records.
#include "qv_timer.h"
#include "qv_kclock.h"
#include "qv_shm_utils.h"

#include <time.h>

namespace {

constexpr uint64_t kUsecPerSec = 1000000ULL;

// High-resolution click: monotonic nanoseconds. The monotonic clock is never
// 0 after boot; 1 stands in should it be, since 0 means "no click".
uint64_t _getticks() {
  struct timespec ts;
  if (qv_kernel_clock(CLOCK_MONOTONIC, &ts) != 0) return 0;
  uint64_t ns = (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
  return ns != 0 ? ns : 1;
}

// Packed real-time click: seconds in the upper 32 bits, microseconds below.
uint64_t _getclocks() {
  struct timespec ts;
  if (qv_kernel_clock(CLOCK_REALTIME, &ts) != 0) return 0;
  return ((uint64_t)(uint32_t)ts.tv_sec << 32) | (uint32_t)(ts.tv_nsec / 1000);
}

uint64_t _packed_to_usec(ticks t) { return (t >> 32) * kUsecPerSec + (t & 0xFFFFFFFFULL); }

}  // namespace

uint64_t qv_getticks(void) { return _getticks(); }

int qv_timer_click(ticks *t) {
  *t = g_tsc_nogood ? _getclocks() : _getticks();
  return 1;
}

int qv_timer_init(ticks *t) { return qv_timer_click(t); }

uint64_t qv_timer_diff(ticks start, ticks now) {
  if (start == 0 || now == 0) return 0;
  if (g_tsc_nogood) {
    uint64_t s = _packed_to_usec(start), n = _packed_to_usec(now);
    return n > s ? n - s : 0;
  }
  return now > start ? (now - start) / 1000 : 0;
}

uint64_t qv_timer_now(ticks start) {
  ticks now;
  qv_timer_click(&now);
  return qv_timer_diff(start, now);
}

int qv_ticks_to_timeval(ticks click, struct timeval *tv) {
  uint64_t elapsed = qv_timer_now(click);
  struct timeval now;
  // The clock cannot fail with a valid buffer; nothing is logged here
  // because this runs inside recording steps that may be nested in a
  // signal handler.
  if (!qv_wall_time(&now)) return 0;
  uint64_t t = (uint64_t)now.tv_sec * kUsecPerSec + (uint64_t)now.tv_usec;
  t = t > elapsed ? t - elapsed : 0;
  tv->tv_sec = (time_t)(t / kUsecPerSec);
  tv->tv_usec = (suseconds_t)(t % kUsecPerSec);
  return 1;
}
