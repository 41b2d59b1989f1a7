/*
 * Implements the raw readers by issuing openat, read, pread64 and close as system calls through
 * qv_sys, so no C library wrapper runs. Each single read retries on EINTR. The looping readers
 * build on those single reads: pread_full and read_record advance an explicit offset, while
 * read_text moves through the descriptor's own file position.
 */
#include "qv_os_io.h"
#include "qv_os_rawsys.h"
#include "qv_placement.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv_os {

QV_START_TEXT int qv_os_open_read(const char *path, int extra_flags) {
  return (int)qv_sys(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC | extra_flags);
}

QV_START_TEXT void qv_os_close(int fd) { qv_sys_raw(SYS_close, fd); }

QV_START_TEXT ssize_t qv_os_read(int fd, void *buf, size_t n) {
  ssize_t r;
  do { r = (ssize_t)qv_sys(SYS_read, fd, buf, n); } while (r < 0 && errno == EINTR);
  return r;
}

ssize_t qv_os_pread(int fd, void *buf, size_t n, uint64_t off) {
  // The 32-bit call takes the offset as two words, low first; the 64-bit
  // one takes it whole and ignores the extra argument.
  ssize_t r;
  do { r = (ssize_t)qv_sys(SYS_pread64, fd, buf, n, (long)off, (long)(off >> 32)); } while (r < 0 && errno == EINTR);
  return r;
}

QV_START_TEXT ssize_t qv_os_pread_full(int fd, void *buf, size_t n, uint64_t off) {
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = qv_os_pread(fd, p + got, n - got, off + got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (ssize_t)got;
}

QV_START_TEXT ssize_t qv_os_read_record(int fd, char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  size_t got = 0;
  // One byte is always kept for the terminator. With size 2048, for example, at most 2047 bytes
  // are read, each pread starting at offset got.
  while (got + 1 < size) {
    size_t want = size - 1 - got;
    ssize_t r = qv_os_pread(fd, buf + got, want, got);
    if (r < 0) {
      // On error the buffer is emptied, even when earlier reads had already filled part of it.
      buf[0] = '\0';
      return -1;
    }
    got += (size_t)r;
    // A short read means the record has ended, so the loop leaves without spending a read to
    // confirm end of file; a zero-byte read also leaves here.
    if ((size_t)r < want) break;
  }
  buf[got] = '\0';
  return (ssize_t)got;
}

QV_START_TEXT ssize_t qv_os_read_record_file(const char *path, char *buf, size_t size) {
  int fd = qv_os_open_read(path);
  if (fd < 0) return -1;
  ssize_t n = qv_os_read_record(fd, buf, size);
  qv_os_close(fd);
  return n;
}

int qv_os_read_text(const char *path, char *buf, int size) {
  if (!buf || size <= 0) return -1;
  buf[0] = '\0';
  int fd = qv_os_open_read(path);
  if (fd < 0) return -1;
  int len = 0;
  // This loop reads at the file position rather than at offsets, so it depends on the fresh
  // descriptor opened just above.
  while (len < size - 1) {
    ssize_t r = qv_os_read(fd, buf + len, (size_t)(size - 1 - len));
    if (r < 0) {
      qv_os_close(fd);
      buf[0] = '\0';
      return -1;
    }
    if (r == 0) break;
    len += (int)r;
  }
  qv_os_close(fd);
  buf[len] = '\0';
  return len;
}

}  // namespace qv_os
