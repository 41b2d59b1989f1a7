// The steps every wrapper takes around its real call; shared by the file and
// the socket wrappers. Library only.
#pragma once

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib_wrappers.h"
#include "qv_atomic.h"
#include "qv_filename.h"
#include "qv_intercept.h"
#include "qv_lib_hooks.h"
#include "qv_loader.h"
#include "qv_socket.h"
#include "qv_thread_counts.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))
// The byte wrappers and what they inline run right after a system call, when
// the caches are cold: kept together in the hot text section they touch one
// or two code pages instead of one per module. What they leave to the rare
// cases goes out of line into the cold section.
#define QVW_HOT __attribute__((hot))
#define QVW_COLD __attribute__((cold, noinline))

// qvi_mark_cache (qv_filename.h): the open entry each descriptor
// 0..QV_FD_CACHE_SIZE-1 had when it was last marked (lib_recording.cpp).

// The process the cached pid belongs to; 0 when it must be asked again.
extern pid_t qvi_cur_pid;

// Makes the record of such a child; true when this process then records.
bool qvi_adopt_unseen_child(void);

namespace qvw {

// The real function behind a wrapper: the pointer found at start-up, or a
// look-up now when start-up has not reached it.
template <class F>
inline F real_fn(F *slot, int idx, void *(*resolve)(int)) {
  F p = qv_atomic_load_acquire(slot);
  return __builtin_expect(p != nullptr, 1) ? p : (F)resolve(idx);
}
#define QVW_REAL(name) qvw::real_fn(&qv_libc_##name, QV_REAL_##name, qvi_real_fn)
#define QVW_ALIAS(name) qvw::real_fn(&qvi_alias_##name, QV_ALIAS_##name, qvi_alias_fn)

// A pointer the compiler must not assume non-null because of a declaration
// attribute of the system header.
template <class T>
inline T *opaque(T *p) {
  __asm__("" : "+r"(p));
  return p;
}

inline pid_t sys_getpid() { return (pid_t)syscall(SYS_getpid); }

inline TrackProcess *rec_self() {
  if (!qv_atomic_load(&g_include)) {
    // A process whose record was lost in a crowd tries again now and then.
    if (__builtin_expect(qv_atomic_load(&qvi_record_retry) == 0, 1) || !qvi_retry_record()) return nullptr;
  }
  TrackProcess *s = qv_atomic_load_acquire(&g_self);
  if (!s) return nullptr;
  if (__builtin_expect(qvi_spawn_guard != 0, 0)) {
    // A child that shares this thread's memory runs on, or ran; only the
    // parent, once alone again, may record and end the guard.
    if (sys_getpid() != qv_pid) return nullptr;
    qvi_spawn_guard = 0;
  }
  pid_t me = qv_atomic_load(&qvi_cur_pid);
  if (__builtin_expect(me == 0, 0)) {
    // A child of a fork the wrapper did not see (its memory its own: only
    // the fork handler marks it) records from its first call, as a child
    // the wrapper saw does.
    if (__builtin_expect(qv_atomic_load(&qvi_unseen_child) != 0, 0)) {
      if (!qvi_adopt_unseen_child()) return nullptr;
      s = qv_atomic_load_acquire(&g_self);
      if (!s) return nullptr;
    }
    // Only the record's own process fills the cache: a child we did not see
    // may share this memory and must not leave its pid behind.
    me = sys_getpid();
    if (me == qv_pid) qv_atomic_store(&qvi_cur_pid, me);
  }
  return me == qv_pid ? s : nullptr;
}

// First step of the socket and process wrappers.
inline void init_step() {
  if (__builtin_expect(!qv_atomic_load_acquire(&g_init), 0) && !qvi_spawn_guard) qv_openInts(0);
}

// First step of the file and stream wrappers: calls the library makes from
// inside a recording step neither start it nor record.
inline void file_init_step() {
  if (file_processing) return;
  if (__builtin_expect(!qv_atomic_load_acquire(&g_init), 0) && !qvi_spawn_guard) {
    file_processing = 1;
    qv_openInts(0);
    file_processing = 0;
  }
}

// Last step of the file and stream wrappers: the process to record into with
// the re-entry guard taken, or null. Pair with file_rec_end.
inline TrackProcess *file_rec_begin() {
  if (file_processing) return nullptr;
  TrackProcess *s = rec_self();
  if (s) file_processing = 1;
  return s;
}
inline void file_rec_end() { file_processing = 0; }

// Keeps the caller's errno across a step that may change it. The common
// steps touch only the library's own words and leave errno alone; reading
// and restoring it is a call into the system library each time, so only the
// rarer steps (tables, logs, capture) pay for it.
class keep_errno {
 public:
  keep_errno() : saved_(errno) {}
  ~keep_errno() { errno = saved_; }
  keep_errno(const keep_errno &) = delete;
  keep_errno &operator=(const keep_errno &) = delete;

 private:
  int saved_;
};

// The recording step of a file, stream or socket byte wrapper, as one object
// for the block `if (file_step s; s) { record into s }`: it converts to the
// process to record into (null when this call does not record), holds the
// re-entry guard and gives it back when it goes out of scope. Nothing is
// allocated; it compiles down to the inline steps. Whatever inside the block
// can change errno runs under a keep_errno.
class file_step {
 public:
  file_step() : proc_(file_rec_begin()) {}
  ~file_step() {
    if (proc_) file_rec_end();
  }
  file_step(const file_step &) = delete;
  file_step &operator=(const file_step &) = delete;
  operator TrackProcess *() const { return proc_; }

 private:
  TrackProcess *proc_;
};

// A file_step whose whole block may change errno (opens, renames, closes).
class file_step_keep : public file_step {
 private:
  keep_errno keep_;
};

// The same for the socket wrappers' steps, which take no re-entry guard:
// `if (rec_step s; s) { record into s }`.
class rec_step {
 public:
  rec_step() : proc_(rec_self()), saved_errno_(proc_ ? errno : 0) {}
  ~rec_step() {
    if (proc_) errno = saved_errno_;
  }
  rec_step(const rec_step &) = delete;
  rec_step &operator=(const rec_step &) = delete;
  operator TrackProcess *() const { return proc_; }

 private:
  TrackProcess *proc_;
  int saved_errno_;
};

// 1 when `fd` is a tracked socket: one bit of the process's map.
inline int is_socket(int fd) {
  if ((unsigned)fd >= QV_SOCKLIST_WORDS * 64u) return 0;
  return (int)((qv_atomic_load(&g_socklist[(unsigned)fd / 64]) >> ((unsigned)fd % 64)) & 1);
}

// The read or written mark of `fd`'s file entry. The usual case (names
// gathered, the descriptor's entry cached and already marked) reads two
// words and returns; the rest goes to the tables.
inline void mark_file(TrackProcess *s, int fd, FileFlags bit) {
  int g = qv_atomic_load(&gather_files);
  if (g == 0) return;
  if (g == 1 && (unsigned)fd < QV_FD_CACHE_SIZE) {
    FileEntryHdr *e = qv_atomic_load(&qvi_mark_cache[fd]);
    if (e && qv_atomic_load(&e->fd) == qv_ffd_make((uint32_t)fd, 0, 0)) {
      FileFlags f = qv_atomic_load(&e->flag);
      if (!(f & QV_FF_CLOSED)) {
        if (!(f & bit)) qv_atomic_fetch_or_relaxed(&e->flag, bit);
        return;
      }
    }
  }
  keep_errno keep;
  if (bit == QV_FF_DATA_READ) qvi_rec_file_read(s, fd);
  else qvi_rec_file_written(s, fd);
}

// Adds to the file byte counters of the process's own record (directly in a
// single-threaded process, in the calling thread's slot otherwise).
inline void add_file_read(TrackProcess *s, uint64_t n) { qvi_tc_add(s, QV_CNT_FILE_RD, n); }
inline void add_file_written(TrackProcess *s, uint64_t n) { qvi_tc_add(s, QV_CNT_FILE_WR, n); }

// A wrapper whose real function is missing fails the way the system does
// for a call it does not have.
template <class R>
inline R no_real(R fail) {
  errno = ENOSYS;
  return fail;
}

}  // namespace qvw
