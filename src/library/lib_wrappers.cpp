// Exported stand-ins for the system library's file, stream and process
// calls: each forwards to the real function and records what it did.
#include "lib_wrappers.h"

#include <alloca.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "lib_wrappers_impl.h"
#include "qv_abs_path.h"
#include "qv_dir_names.h"
#include "qv_intercept.h"
#include "qv_lib_attrs.h"
#include "qv_lib_hooks.h"
#include "qv_placement.h"
#include "qv_seccomp.h"

__thread int qvi_spawn_guard;
__thread int file_processing;
QV_HOT_DATA pid_t qvi_cur_pid;
QV_HOT_DATA int qvi_unseen_child;

FileFlags qvi_open_file_flags(int flags) {
  FileFlags f = QV_FF_OPEN_READ;
  int acc = flags & O_ACCMODE;
  if (acc == O_WRONLY || acc == O_RDWR) f |= QV_FF_OPEN_WRITE;
  if (flags & O_CREAT) f |= QV_FF_OPEN_CREATE;
  if (flags & O_TRUNC) f |= QV_FF_OPEN_TRUNCATE;
  if (flags & O_APPEND) f |= QV_FF_OPEN_APPEND;
  if (flags & O_EXCL) f |= QV_FF_OPEN_EXCLUSIVE;
  return f;
}

FileFlags qvi_fopen_file_flags(const char *mode) {
  if (!mode || !mode[0]) return 0;
  FileFlags f = 0;
  bool plus = false, x = false, e = false;
  for (const char *p = mode; *p; p++) {
    plus |= *p == '+';
    x |= *p == 'x';
    e |= *p == 'e';
  }
  if (plus) f |= QV_FF_OPEN_READ | QV_FF_OPEN_WRITE;
  else if (mode[0] == 'r') f |= QV_FF_OPEN_READ;
  else f |= QV_FF_OPEN_WRITE;
  if (mode[0] != 'r') f |= QV_FF_OPEN_CREATE;
  if (mode[0] == 'w') f |= QV_FF_OPEN_TRUNCATE;
  if (mode[0] == 'a') f |= QV_FF_OPEN_APPEND;
  if (x) f |= QV_FF_OPEN_EXCLUSIVE;
  if (e) f |= QV_FF_OPEN_CLOEXEC;
  return f;
}

TrackProcess *qvi_recording_self(void) { return qvw::rec_self(); }

QV_FORK_TEXT void qvi_pid_forget(void) {
  qv_atomic_store(&qvi_cur_pid, 0);
  // A thread of the parent that was trying for its record is not here.
  if (qv_atomic_load(&qvi_record_retry) == 2) qv_atomic_store(&qvi_record_retry, 1);
  qvi_rec_forget_entries();
  qvi_tc_fork_child();
  qvi_scratch_fork_child();
}

namespace {

// The child side of every fork, the wrapper's or not: the wrapper's own
// child step clears the mark right after.
QV_FORK_TEXT void _fork_handler_child(void) {
  qvi_pid_forget();
  qv_atomic_store(&qvi_unseen_child, 1);
}

}  // namespace

bool qvi_adopt_unseen_child(void) {
  int expected = 1;
  // One thread makes the record; calls meanwhile are not recorded (nor
  // put into the parent's record while qv_pid already names this process).
  if (!qv_atomic_cas_acq_rel(&qvi_unseen_child, &expected, 2)) return false;
  int saved_errno = errno;
  qvi_fork_child();
  errno = saved_errno;
  qv_atomic_store_release(&qvi_unseen_child, 0);
  return true;
}

// The system library's registration of fork handlers, which pthread_atfork
// calls with the calling object's handle (unloaded with it).
extern "C" int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void *dso);
extern "C" __attribute__((visibility("hidden"))) void *__dso_handle;

QV_START_TEXT void qvi_wrappers_init(void) {
  // Also covers children the fork wrapper never sees (daemon(3), and fork
  // calls inside the system library).
  qvi_tc_init();
  QV_HOT_DATA static int registered;
  int expected = 0;
  // What pthread_atfork does, called from here: its copy lies in this
  // library's text away from the start path, a page fault for every process.
  if (qv_atomic_cas_acq_rel(&registered, &expected, 1))
    __register_atfork(nullptr, nullptr, _fork_handler_child, __dso_handle);
}

#if defined(TAVRIX_PRELOAD_LIBRARY)

using namespace qvw;

namespace {

// The mode argument reaches the system only with the flags that use it.
bool _open_takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

mode_t _open_mode(int flags, va_list ap) { return _open_takes_mode(flags) ? va_arg(ap, mode_t) : 0; }

// A name given relative to `dirfd` is recorded by its absolute name; one
// relative to the working directory as given.
int _open_done(int r, int dirfd, const char *path, uint64_t fflags) {
  if (r == -1) return r;
  qvi_dir_forget(r);
  if (file_step_keep s; s) {
    qvi_abs_name name(dirfd, path);
    qvi_rec_file_open(s, r, name.get(), fflags);
  }
  return r;
}

template <class F>
int _open(F real, const char *path, int flags, mode_t mode) {
  file_init_step();
  if (!real) return no_real(-1);
  return _open_done(real(path, flags, mode), AT_FDCWD, path, qvi_open_file_flags(flags));
}

template <class F>
int _openat(F real, int dirfd, const char *path, int flags, mode_t mode) {
  file_init_step();
  if (!real) return no_real(-1);
  return _open_done(real(dirfd, path, flags, mode), dirfd, path, qvi_open_file_flags(flags));
}

template <class F>
int _open_2(F real, const char *path, int flags) {
  file_init_step();
  if (!real) return no_real(-1);
  return _open_done(real(path, flags), AT_FDCWD, path, qvi_open_file_flags(flags));
}

template <class F>
int _openat_2(F real, int dirfd, const char *path, int flags) {
  file_init_step();
  if (!real) return no_real(-1);
  return _open_done(real(dirfd, path, flags), dirfd, path, qvi_open_file_flags(flags));
}

template <class F>
int _creat(F real, const char *path, mode_t mode) {
  file_init_step();
  if (!real) return no_real(-1);
  return _open_done(real(path, mode), AT_FDCWD, path, qvi_open_file_flags(O_WRONLY | O_CREAT | O_TRUNC));
}

template <class F>
FILE *_fopen(F real, const char *path, const char *mode) {
  file_init_step();
  if (!real) return no_real<FILE *>(nullptr);
  FILE *f = real(path, mode);
  if (!f) return f;
  qvi_dir_forget(f->_fileno);
  if (file_step_keep s; s) {
    int fd = fileno(f);
    if (fd >= 0) {
      qvi_abs_name name(AT_FDCWD, path);
      qvi_rec_file_open(s, fd, name.get(), qvi_fopen_file_flags(mode));
    }
  }
  return f;
}

// Byte counts of a read-like call that succeeded with `r`: sockets go to
// socket tracking (with capture when asked), everything else is file I/O.
// `files_only` calls (pread, pwrite) record nothing on a socket.
enum IoKind { IO_PLAIN, IO_CAPTURE, IO_FILES_ONLY };

// A transfer on a tracked socket: counts, and capture when asked.
QVW_COLD void _rec_sock_io(TrackProcess *s, int fd, const void *buf, ssize_t r, IoKind kind, bool rx) {
  if (kind == IO_FILES_ONLY) return;
  keep_errno keep;
  if (rx) qvi_rec_sock_rx(s, fd, r, nullptr);
  else qvi_rec_sock_tx(s, fd, r, nullptr);
  if (kind == IO_CAPTURE && rx) qvi_rec_capture_rx(s, fd, buf, r);
  if (kind == IO_CAPTURE && !rx) qvi_rec_capture_tx(s, fd, buf, r);
}

__attribute__((always_inline)) inline void _rec_io(int fd, const void *buf, ssize_t r, IoKind kind, bool rx) {
  if (r == -1) return;
  if (file_step s; s) {
    if (__builtin_expect(is_socket(fd), 0)) {
      _rec_sock_io(s, fd, buf, r, kind, rx);
    } else if (rx) {
      add_file_read(s, (uint64_t)r);
      mark_file(s, fd, QV_FF_DATA_READ);
    } else {
      add_file_written(s, (uint64_t)r);
      mark_file(s, fd, QV_FF_DATA_WRITTEN);
    }
  }
}

// A read-like (rx) or write-like call on `fd`; `buf` is what capture looks at.
template <class F, class... A>
inline ssize_t _io(F real, bool rx, IoKind kind, int fd, const void *buf, A... args) {
  file_init_step();
  if (!real) return no_real(-1);
  ssize_t r = real(fd, args...);
  _rec_io(fd, buf, r, kind, rx);
  return r;
}

// fread/fwrite count items of `size` bytes; every call is counted, a short
// one by what it transferred.
template <class F>
inline size_t _fread(F real, void *buf, size_t size, size_t n, FILE *stream) {
  file_init_step();
  if (!real) return no_real<size_t>(0);
  size_t r = real(buf, size, n, stream);
  if (file_step s; s) { add_file_read(s, (uint64_t)r * size); }
  return r;
}

template <class F>
inline size_t _fwrite(F real, const void *buf, size_t size, size_t n, FILE *stream) {
  file_init_step();
  if (!real) return no_real<size_t>(0);
  size_t r = real(buf, size, n, stream);
  if (file_step s; s) {
    add_file_written(s, (uint64_t)r * size);
    // The descriptor is read from the stream itself: fileno would be a call
    // into the system library on every buffered write.
    int fd = stream ? qv_atomic_load(&stream->_fileno) : -1;
    if (fd >= 0) mark_file(s, fd, QV_FF_DATA_WRITTEN);
  }
  return r;
}

int _rename_done(int r, int fromdir, const char *from, int todir, const char *to) {
  if (r != 0) return r;
  qvi_dir_names_renamed();
  if (file_step_keep s; s) {
    qvi_abs_name abs_from(fromdir, from), abs_to(todir, to);
    qvi_rec_file_rename(s, abs_from.get(), abs_to.get());
  }
  return r;
}

int _unlink_done(int r, int dirfd, const char *path, int is_dir) {
  if (r != 0) return r;
  if (file_step_keep s; s) {
    qvi_abs_name name(dirfd, path);
    qvi_rec_file_delete(s, name.get(), is_dir);
  }
  return r;
}

int _dup_done(int r, int oldfd, int newfd) {
  if (r == -1 || oldfd == newfd) return r;
  qvi_dir_forget(newfd);
  if (file_step_keep s; s) { qvi_rec_dup(s, oldfd, newfd); }
  return r;
}

}  // namespace

// --- open family ------------------------------------------------------------

QV_EXPORT int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = _open_mode(flags, ap);
  va_end(ap);
  return _open(QVW_REAL(open), path, flags, mode);
}

QV_EXPORT int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = _open_mode(flags, ap);
  va_end(ap);
#if defined(TAVRIX_WORD_BITS) && TAVRIX_WORD_BITS == 32
  return _open(QVW_REAL(open64), path, flags, mode);
#else
  return _open(QVW_ALIAS(open64), path, flags, mode);
#endif
}

QV_EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = _open_mode(flags, ap);
  va_end(ap);
  return _openat(QVW_REAL(openat), dirfd, path, flags, mode);
}

QV_EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = _open_mode(flags, ap);
  va_end(ap);
  return _openat(QVW_ALIAS(openat64), dirfd, path, flags, mode);
}

QV_EXPORT int __open_2(const char *path, int flags) { return _open_2(QVW_ALIAS(__open_2), path, flags); }
QV_EXPORT int __open64_2(const char *path, int flags) { return _open_2(QVW_ALIAS(__open64_2), path, flags); }
QV_EXPORT int __openat_2(int dirfd, const char *path, int flags) {
  return _openat_2(QVW_ALIAS(__openat_2), dirfd, path, flags);
}
QV_EXPORT int __openat64_2(int dirfd, const char *path, int flags) {
  return _openat_2(QVW_ALIAS(__openat64_2), dirfd, path, flags);
}

QV_EXPORT int creat(const char *path, mode_t mode) { return _creat(QVW_REAL(creat), path, mode); }
QV_EXPORT int creat64(const char *path, mode_t mode) { return _creat(QVW_ALIAS(creat64), path, mode); }

// --- streams --------------------------------------------------------------

QV_EXPORT FILE *fopen(const char *path, const char *mode) { return _fopen(QVW_REAL(fopen), path, mode); }
QV_EXPORT FILE *fopen64(const char *path, const char *mode) { return _fopen(QVW_ALIAS(fopen64), path, mode); }

// Recorded before the call: afterwards the stream is gone.
QV_EXPORT int fclose(FILE *stream) {
  file_init_step();
  stream = opaque(stream);
  if (stream) {
    if (file_step_keep s; s) {
      int fd = fileno(stream);
      if (fd >= 0) qvi_rec_file_close(s, fd);
    }
  }
  auto real = QVW_REAL(fclose);
  if (!real) return no_real(EOF);
  return real(stream);
}

QV_EXPORT QVW_HOT size_t fread(void *buf, size_t size, size_t n, FILE *stream) {
  return _fread(QVW_REAL(fread), buf, size, n, stream);
}
QV_EXPORT QVW_HOT size_t fread_unlocked(void *buf, size_t size, size_t n, FILE *stream) {
  return _fread(QVW_ALIAS(fread_unlocked), buf, size, n, stream);
}
QV_EXPORT QVW_HOT size_t __fread_chk(void *buf, size_t buflen, size_t size, size_t n, FILE *stream) {
  file_init_step();
  auto real = QVW_ALIAS(__fread_chk);
  if (!real) return no_real<size_t>(0);
  size_t r = real(buf, buflen, size, n, stream);
  if (file_step s; s) { add_file_read(s, (uint64_t)r * size); }
  return r;
}

QV_EXPORT QVW_HOT size_t fwrite(const void *buf, size_t size, size_t n, FILE *stream) {
  return _fwrite(QVW_REAL(fwrite), buf, size, n, stream);
}
QV_EXPORT QVW_HOT size_t fwrite_unlocked(const void *buf, size_t size, size_t n, FILE *stream) {
  return _fwrite(QVW_ALIAS(fwrite_unlocked), buf, size, n, stream);
}

// --- descriptors ----------------------------------------------------------

// The socket slot and the file-name entry are ended before the real close,
// while the number is still ours: once the real close returns, another
// thread's open or socket may already hold it, and its fresh entry must not
// be the one ended. Linux releases the descriptor whatever close returns
// (EINTR included); only a descriptor that was not open (EBADF) stays as it
// was, and what the tables held for it was stale anyway.
QV_EXPORT int close(int fd) {
  file_init_step();
  auto real = QVW_REAL(close);
  if (!real) return no_real(-1);
  bool sock = false;
  if (TrackProcess *s = file_rec_begin()) {
    int before = errno;
    sock = qvi_rec_is_socket(fd);
    if (sock) qvi_rec_sock_close(s, fd);
    else qvi_rec_file_closing(s, fd);
    file_rec_end();
    errno = before;
  }
  int r = real(fd);
  int saved = errno;
  if (r == 0 || (r == -1 && saved == EINTR)) qvi_dir_forget(fd);
  if (!sock && (r == 0 || (r == -1 && saved == EINTR))) {
    if (TrackProcess *s = file_rec_begin()) {
      qvi_rec_file_closed(s, fd);
      file_rec_end();
    }
  }
  errno = saved;
  return r;
}

QV_EXPORT int dup(int fd) {
  file_init_step();
  auto real = QVW_REAL(dup);
  if (!real) return no_real(-1);
  int r = real(fd);
  return _dup_done(r, fd, r);
}

QV_EXPORT int dup2(int fd, int fd2) {
  file_init_step();
  auto real = QVW_REAL(dup2);
  if (!real) return no_real(-1);
  return _dup_done(real(fd, fd2), fd, fd2);
}

QV_EXPORT int dup3(int fd, int fd2, int flags) {
  file_init_step();
  auto real = QVW_ALIAS(dup3);
  if (!real) return no_real(-1);
  return _dup_done(real(fd, fd2, flags), fd, fd2);
}

// Calls that close descriptors or give a thread a table of its own without
// a wrapper of their own: the kept folder names must follow them
// (qv_dir_names.h). closedir closes its descriptor inside the C library.
QV_EXPORT int closedir(DIR *dir) {
  auto real = QVW_ALIAS(closedir);
  if (!real) return no_real(-1);
  dir = opaque(dir);
  int fd = dir ? dirfd(dir) : -1;
  int r = real(dir);
  qvi_dir_forget(fd);
  return r;
}

namespace {
// A close_range or closefrom that will close [first, last]: what the
// tables hold for those numbers is ended first, as close() ends one
// descriptor's (see qvi_rec_file_closing). Only for a call that cannot fail:
// flags 0 and first <= last. With CLOSE_RANGE_UNSHARE the caller's other
// threads keep the descriptors, so nothing is ended.
void _closing_range(unsigned first, unsigned last) {
  if (TrackProcess *s = file_rec_begin()) {
    int before = errno;
    qvi_rec_sock_close_range(s, first, last);
    qvi_rec_files_closing_range(s, first, last);
    file_rec_end();
    errno = before;
  }
}
}  // namespace

QV_EXPORT int close_range(unsigned int first, unsigned int last, int flags) {
  file_init_step();
  auto real = QVW_ALIAS(close_range);
  if (!real) return no_real(-1);
  if (flags & CLOSE_RANGE_UNSHARE) qvi_dir_names_off();
  if (flags == 0 && first <= last) _closing_range(first, last);
  int r = real(first, last, flags);
  if (r == 0 && !(flags & CLOSE_RANGE_CLOEXEC)) qvi_dir_forget_range(first, last);
  return r;
}

// The C library closes from 0 for a negative `low`, and never fails.
QV_EXPORT void closefrom(int low) {
  file_init_step();
  auto real = QVW_ALIAS(closefrom);
  if (!real) {
    errno = ENOSYS;
    return;
  }
  unsigned first = low < 0 ? 0u : (unsigned)low;
  _closing_range(first, ~0u);
  real(low);
  qvi_dir_forget_range(first, ~0u);
}

QV_EXPORT int unshare(int flags) {
  auto real = QVW_ALIAS(unshare);
  if (!real) return no_real(-1);
  if (flags & CLONE_FILES) qvi_dir_names_off();
  return real(flags);
}

// A child that shares this memory but has a descriptor table of its own.
QV_EXPORT int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  // Read as the C library's clone reads them, whatever the flags ask for.
  void *ptid = va_arg(ap, void *), *tls = va_arg(ap, void *), *ctid = va_arg(ap, void *);
  va_end(ap);
  auto real = QVW_ALIAS(clone);
  if (!real) return no_real(-1);
  if ((flags & CLONE_VM) && !(flags & CLONE_FILES)) qvi_dir_names_off();
  return real(fn, stack, flags, arg, ptid, tls, ctid);
}

// --- reads and writes -----------------------------------------------------

QV_EXPORT QVW_HOT ssize_t read(int fd, void *buf, size_t n) {
  return _io(QVW_REAL(read), true, IO_CAPTURE, fd, buf, buf, n);
}
QV_EXPORT QVW_HOT ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
  return _io(QVW_ALIAS(__read_chk), true, IO_CAPTURE, fd, buf, buf, n, buflen);
}
QV_EXPORT QVW_HOT ssize_t write(int fd, const void *buf, size_t n) {
  return _io(QVW_REAL(write), false, IO_CAPTURE, fd, buf, buf, n);
}
QV_EXPORT QVW_HOT ssize_t pread(int fd, void *buf, size_t n, off_t off) {
  return _io(QVW_REAL(pread), true, IO_FILES_ONLY, fd, buf, buf, n, off);
}
QV_EXPORT QVW_HOT ssize_t pread64(int fd, void *buf, size_t n, off64_t off) {
  return _io(QVW_ALIAS(pread64), true, IO_FILES_ONLY, fd, buf, buf, n, off);
}
QV_EXPORT QVW_HOT ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  return _io(QVW_REAL(pwrite), false, IO_FILES_ONLY, fd, buf, buf, n, off);
}
QV_EXPORT QVW_HOT ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off) {
  return _io(QVW_ALIAS(pwrite64), false, IO_FILES_ONLY, fd, buf, buf, n, off);
}
// Vectored transfers count on sockets but are not captured.
QV_EXPORT QVW_HOT ssize_t readv(int fd, const struct iovec *iov, int cnt) {
  return _io(QVW_REAL(readv), true, IO_PLAIN, fd, nullptr, iov, cnt);
}
QV_EXPORT QVW_HOT ssize_t writev(int fd, const struct iovec *iov, int cnt) {
  return _io(QVW_REAL(writev), false, IO_PLAIN, fd, nullptr, iov, cnt);
}

namespace {

// Data the kernel moves from one descriptor to another without passing it
// through the caller: a read of the source and a write of the target, each
// counted where a read or write call on that descriptor would count (a
// tracked socket on its slot, anything else, pipes too, as file bytes).
// Only what the call moved: a return of 0 (end of the source) or -1
// (EAGAIN on a non-blocking socket included) counts nothing.
void _rec_moved(int infd, int outfd, ssize_t r, IoKind kind) {
  if (r <= 0) return;
  _rec_io(infd, nullptr, r, kind, true);
  _rec_io(outfd, nullptr, r, kind, false);
}

// A call that moves data from `infd` to `outfd`, made with `args`.
template <class F, class... A>
ssize_t _move(F real, IoKind kind, int infd, int outfd, A... args) {
  file_init_step();
  if (!real) return no_real(-1);
  ssize_t r = real(args...);
  _rec_moved(infd, outfd, r, kind);
  return r;
}

}  // namespace

// Copying between two files inside the kernel (used by cp).
QV_EXPORT ssize_t copy_file_range(int infd, off64_t *inoff, int outfd, off64_t *outoff, size_t n, unsigned int flags) {
  return _move(QVW_ALIAS(copy_file_range), IO_FILES_ONLY, infd, outfd, infd, inoff, outfd, outoff, n, flags);
}

// A file sent to a socket or any other descriptor (web servers' static
// files), and data moved to or from a pipe.
QV_EXPORT ssize_t sendfile(int outfd, int infd, off_t *off, size_t n) {
  return _move(QVW_ALIAS(sendfile), IO_PLAIN, infd, outfd, outfd, infd, off, n);
}
QV_EXPORT ssize_t sendfile64(int outfd, int infd, off64_t *off, size_t n) {
  return _move(QVW_ALIAS(sendfile64), IO_PLAIN, infd, outfd, outfd, infd, off, n);
}
QV_EXPORT ssize_t splice(int infd, loff_t *inoff, int outfd, loff_t *outoff, size_t n, unsigned int flags) {
  return _move(QVW_ALIAS(splice), IO_PLAIN, infd, outfd, infd, inoff, outfd, outoff, n, flags);
}

// --- names ----------------------------------------------------------------

QV_EXPORT int unlink(const char *path) {
  file_init_step();
  auto real = QVW_REAL(unlink);
  if (!real) return no_real(-1);
  return _unlink_done(real(path), AT_FDCWD, path, 0);
}

QV_EXPORT int unlinkat(int dirfd, const char *path, int flag) {
  file_init_step();
  auto real = QVW_REAL(unlinkat);
  if (!real) return no_real(-1);
  return _unlink_done(real(dirfd, path, flag), dirfd, path, (flag & AT_REMOVEDIR) != 0);
}

QV_EXPORT int rename(const char *from, const char *to) {
  file_init_step();
  auto real = QVW_REAL(rename);
  if (!real) return no_real(-1);
  return _rename_done(real(from, to), AT_FDCWD, from, AT_FDCWD, to);
}

QV_EXPORT int renameat(int fromdir, const char *from, int todir, const char *to) {
  file_init_step();
  auto real = QVW_ALIAS(renameat);
  if (!real) return no_real(-1);
  return _rename_done(real(fromdir, from, todir, to), fromdir, from, todir, to);
}

QV_EXPORT int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned int flags) {
  file_init_step();
  auto real = QVW_ALIAS(renameat2);
  if (!real) return no_real(-1);
  return _rename_done(real(fromdir, from, todir, to, flags), fromdir, from, todir, to);
}

// --- processes --------------------------------------------------------------

// The child of a recorded process gets a record of its own; it keeps its
// parent's configuration decisions.
QV_EXPORT QV_FORK_TEXT pid_t fork(void) {
  init_step();
  auto real = QVW_REAL(fork);
  if (!real) return no_real(-1);
  // The child keeps the thread and so errno's address: asked for here, the
  // child runs none of the C library's code the bare child does not.
  int *err = &errno;
  __asm__ volatile("" : "+r"(err));
  qvi_fork_ahead ahead;
  ahead.rec = nullptr;
  ahead.files = nullptr;
  ahead.socks = nullptr;
  if (rec_self()) {
    int saved_errno = *err;
    qvi_fork_claim(&ahead);
    // Stored only when changed: the page has been shared with the child of
    // the last fork, and a store would copy it.
    if (*err != saved_errno) *err = saved_errno;
  }
  pid_t r = real();
  if (r == 0) {
    int saved_errno = *err;
    qv_atomic_store(&qvi_unseen_child, 0);
    qvi_pid_forget();
    qvi_spawn_guard = 0;
    qvi_fork_child(&ahead);
    *err = saved_errno;
  } else if (r < 0 && ahead.rec) {
    int saved_errno = *err;
    qvi_fork_unclaim(&ahead);
    *err = saved_errno;
  }
  return r;
}

// vfork cannot be wrapped by a function that returns through its own frame
// (the child would return through it first), so `vfork` is a trampoline:
// it raises the calling thread's spawn guard and jumps to the real vfork
// with the caller's frame untouched. The child shares the thread and sees
// the guard; the parent ends it at its next recording check.
namespace {
pid_t _vfork_missing(void) {
  qvi_spawn_guard = 0;
  errno = ENOSYS;
  return -1;
}
}  // namespace

extern "C" __attribute__((used, visibility("hidden"))) void *qvi_vfork_prepare(void) {
  init_step();
  qvi_spawn_guard = 1;
  auto real = QVW_ALIAS(vfork);
  return real ? (void *)real : (void *)&_vfork_missing;
}

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl vfork\n"
    ".type vfork, @function\n"
    "vfork:\n"
    "  subq $8, %rsp\n"
    "  call qvi_vfork_prepare\n"
    "  addq $8, %rsp\n"
    "  jmp *%rax\n"
    ".size vfork, .-vfork\n");
#elif defined(__i386__)
__asm__(
    ".text\n"
    ".globl vfork\n"
    ".type vfork, @function\n"
    "vfork:\n"
    "  subl $12, %esp\n"
    "  call qvi_vfork_prepare\n"
    "  addl $12, %esp\n"
    "  jmp *%eax\n"
    ".size vfork, .-vfork\n");
#else
#error "vfork trampoline for this architecture"
#endif

// The system library's spawn runs its child on the caller's memory until
// the new program starts.
namespace {
template <class F>
int _spawn(F real, pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa, const posix_spawnattr_t *attr,
           char *const argv[], char *const envp[]) {
  init_step();
  if (!real) return ENOSYS;
  int outer = qvi_spawn_guard;
  qvi_spawn_guard = 1;
  int r = real(pid, path, fa, attr, argv, envp);
  qvi_spawn_guard = outer;
  return r;
}
}  // namespace

QV_EXPORT int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                          const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  return _spawn(QVW_ALIAS(posix_spawn), pid, path, fa, attr, argv, envp);
}

QV_EXPORT int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                           const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  return _spawn(QVW_ALIAS(posix_spawnp), pid, file, fa, attr, argv, envp);
}

// The exec family: the new program replaces every thread, so what they hold
// back goes to the record first. Nothing else is recorded; the call and its
// errno are the system's.
namespace {
template <class F, class... A>
int _exec(F real, A... args) {
  if (!real) return no_real(-1);
  return real(args...);
}
}  // namespace

QV_EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
  return _exec(QVW_ALIAS(execve), path, argv, envp);
}
QV_EXPORT int execv(const char *path, char *const argv[]) { return _exec(QVW_ALIAS(execv), path, argv); }
QV_EXPORT int execvp(const char *file, char *const argv[]) { return _exec(QVW_ALIAS(execvp), file, argv); }
QV_EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) {
  return _exec(QVW_ALIAS(execvpe), file, argv, envp);
}
QV_EXPORT int fexecve(int fd, char *const argv[], char *const envp[]) {
  return _exec(QVW_ALIAS(fexecve), fd, argv, envp);
}
QV_EXPORT int execveat(int dirfd, const char *path, char *const argv[], char *const envp[], int flags) {
  return _exec(QVW_ALIAS(execveat), dirfd, path, argv, envp, flags);
}

// The list forms collect their arguments as the system library does (on the
// stack, E2BIG past INT_MAX of them) and go on as the vector forms. The
// va_list is read in this frame only: on i386 a callee would advance a
// copy, and execle reads its environment after the list.
#define QVW_EXEC_LIST(argv, arg)                               \
  va_list ap;                                                  \
  va_start(ap, arg);                                           \
  size_t argc_ = 1;                                            \
  while (va_arg(ap, char *)) argc_++;                          \
  va_end(ap);                                                  \
  if (argc_ >= (size_t)INT_MAX) {                              \
    errno = E2BIG;                                             \
    return -1;                                                 \
  }                                                            \
  char **argv = (char **)alloca((argc_ + 1) * sizeof(char *)); \
  argv[0] = (char *)arg;                                       \
  va_start(ap, arg);                                           \
  for (size_t i_ = 1; i_ <= argc_; i_++) argv[i_] = va_arg(ap, char *);

QV_EXPORT int execl(const char *path, const char *arg, ...) {
  QVW_EXEC_LIST(argv, arg)
  va_end(ap);
  return _exec(QVW_ALIAS(execv), path, (char *const *)argv);
}
QV_EXPORT int execlp(const char *file, const char *arg, ...) {
  QVW_EXEC_LIST(argv, arg)
  va_end(ap);
  return _exec(QVW_ALIAS(execvp), file, (char *const *)argv);
}
QV_EXPORT int execle(const char *path, const char *arg, ...) {
  QVW_EXEC_LIST(argv, arg)
  char *const *envp = va_arg(ap, char *const *);
  va_end(ap);
  return _exec(QVW_ALIAS(execve), path, (char *const *)argv, envp);
}
#undef QVW_EXEC_LIST

// Entering a zone ends recording for good: records closed, segments
// detached, before the real call. Linux has no zones.
QV_EXPORT int zone_enter(int zoneid) {
  if (rec_self()) qvi_zone_enter_close();
  auto real = QVW_REAL(zone_enter);
  if (!real) return no_real(-1);
  return real(zoneid);
}

QV_EXPORT int zone_enter_flags(int zoneid, int flags) {
  if (rec_self()) qvi_zone_enter_close();
  auto real = QVW_REAL(zone_enter_flags);
  if (!real) return 13;
  return real(zoneid, flags);
}

// A seccomp filter the program installs: before it is in force, a child
// tries the library's calls under it, and where one would be killed or
// trapped the process stands aside (every call passes through unrecorded).
namespace {
int _seccomp_before(int by, unsigned long op, unsigned long flags, const void *arg) {
  if (qvi_seccomp_probing || !qvi_seccomp_is_install(by, op) || !rec_self()) return QVI_SECCOMP_SAFE;
  int verdict = qvi_seccomp_install_verdict(by, op, flags, arg);
  // A filter for every thread (TSYNC) would be in force in another thread's
  // recording step at once: stand aside first. Strict mode binds only this
  // thread, which records nothing more once the call has returned.
  if (verdict == QVI_SECCOMP_UNSAFE && !qvi_seccomp_is_strict(by, op)) qvi_seccomp_stand_aside();
  return verdict;
}

// After the call: a filter the child could not install, or strict mode,
// that is now in force.
void _seccomp_after(long r, int verdict) {
  if (r >= 0 && verdict != QVI_SECCOMP_SAFE) qvi_seccomp_stand_aside();
}
}  // namespace

QV_EXPORT int prctl(int option, ...) {
  va_list ap;
  va_start(ap, option);
  unsigned long a2 = va_arg(ap, unsigned long), a3 = va_arg(ap, unsigned long);
  unsigned long a4 = va_arg(ap, unsigned long), a5 = va_arg(ap, unsigned long);
  va_end(ap);
  auto real = QVW_ALIAS(prctl);
  if (!real) return no_real(-1);
  if (option != PR_SET_SECCOMP) return real(option, a2, a3, a4, a5);
  int verdict = _seccomp_before(QVI_SECCOMP_BY_PRCTL, a2, 0, (const void *)a3);
  int r = real(option, a2, a3, a4, a5);
  _seccomp_after(r, verdict);
  return r;
}

namespace {

// System calls that close descriptors, give a thread a table of its own or
// move a folder.
bool _changes_descriptors(long number) {
  switch (number) {
    case SYS_close:
    case SYS_close_range:
    case SYS_dup2:
    case SYS_dup3:
    case SYS_unshare:
    case SYS_clone:
    case SYS_clone3:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2: return true;
    default: return false;
  }
}

// Such a call made through syscall(), with what the kept folder names
// must do about it (qv_dir_names.h). A clone3 is not read through its
// argument pointer: any clone3 made this way is taken as one without a
// shared table.
QVW_COLD long _syscall_descriptors(long (*real)(long, ...), long number, const long *a) {
  if ((number == SYS_unshare && (a[0] & CLONE_FILES)) || number == SYS_clone3 ||
      (number == SYS_clone && (a[0] & CLONE_VM) && !(a[0] & CLONE_FILES)) ||
      (number == SYS_close_range && (a[2] & CLOSE_RANGE_UNSHARE)))
    qvi_dir_names_off();
  if (number == SYS_close_range && a[2] == 0 && (unsigned)a[0] <= (unsigned)a[1])
    _closing_range((unsigned)a[0], (unsigned)a[1]);
  long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  int saved = errno;
  if (number == SYS_close && (r == 0 || (r == -1 && saved == EINTR))) qvi_dir_forget((int)a[0]);
  if ((number == SYS_dup2 || number == SYS_dup3) && r >= 0) qvi_dir_forget((int)r);
  if ((number == SYS_rename || number == SYS_renameat || number == SYS_renameat2) && r == 0) qvi_dir_names_renamed();
  if (number == SYS_close_range && r == 0 && !(a[2] & CLOSE_RANGE_CLOEXEC))
    qvi_dir_forget_range((unsigned)a[0], (unsigned)a[1]);
  errno = saved;
  return r;
}

}  // namespace

// The C library's syscall(), by which a program (or a library such as
// libseccomp) reaches seccomp and prctl directly. The library's own raw
// calls come here too; six argument words are passed on, as the system
// library's syscall reads them.
QV_EXPORT long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &w : a) w = va_arg(ap, long);
  va_end(ap);
  auto real = QVW_ALIAS(syscall);
  if (!real) return no_real(-1L);
  if (__builtin_expect(_changes_descriptors(number), 0)) return _syscall_descriptors(real, number, a);
  int by = number == SYS_seccomp                           ? QVI_SECCOMP_BY_SYSCALL
           : number == SYS_prctl && a[0] == PR_SET_SECCOMP ? QVI_SECCOMP_BY_PRCTL
                                                           : -1;
  if (__builtin_expect(by < 0, 1)) return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  unsigned long op = (unsigned long)(by == QVI_SECCOMP_BY_PRCTL ? a[1] : a[0]);
  unsigned long flags = by == QVI_SECCOMP_BY_PRCTL ? 0 : (unsigned long)a[1];
  const void *arg = (const void *)a[2];  // prctl's program, seccomp's argument
  int verdict = _seccomp_before(by, op, flags, arg);
  long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  _seccomp_after(r, verdict);
  return r;
}

#endif  // TAVRIX_PRELOAD_LIBRARY
