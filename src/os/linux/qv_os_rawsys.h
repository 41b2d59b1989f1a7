// System calls made inline instead of through the C library's syscall().
// A forked child's page tables hold none of the C library's code: every
// page of it the child's first steps run, and the bare child (fork, then
// _exit) never does, costs the child a page fault, dearer on a virtual
// machine than the call itself.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv_os {

inline long qv_sys_raw6(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
  long r;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall" : "=a"(r) : "0"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8) : "rcx", "r11", "memory");
  return r;
#elif defined(__i386__)
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "0"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
  return r;
#else
  long r = syscall(nr, a, b, c, d, e);
  return r == -1 ? -errno : r;
#endif
}

// The kernel's own answer: the result, or -errno. Touches no errno.
template <class... A>
inline long qv_sys_raw(long nr, A... args) {
  static_assert(sizeof...(A) <= 5, "at most five arguments");
  return qv_sys_raw6(nr, (long)args...);
}

// As syscall(): the result, or -1 with errno (written only then).
template <class... A>
inline long qv_sys(long nr, A... args) {
  long r = qv_sys_raw(nr, args...);
  if ((unsigned long)r > (unsigned long)-4096L) {
    errno = (int)-r;
    return -1;
  }
  return r;
}

// fstat by the raw call, in the C library's layout for the word size (the
// kernel fills struct stat64 on i386 by fstat64, struct stat on x86-64):
// 0, or -errno. Touches no errno.
#if defined(__i386__)
using qv_kstat = struct stat64;
inline long qv_fstat_raw(int fd, qv_kstat *st) { return qv_sys_raw(SYS_fstat64, fd, st); }
#else
using qv_kstat = struct stat;
inline long qv_fstat_raw(int fd, qv_kstat *st) { return qv_sys_raw(SYS_fstat, fd, st); }
#endif

}  // namespace qv_os
