/*
 * Wraps descriptors so they close themselves, and loops reads and writes past interruptions and
 * short transfers. qv_read_file admits only regular files and hands off to qv_read_fd, which sizes
 * its buffer from fstat or doubles it up to limit + 1. The sync helpers fsync folders so that
 * renames survive a crash.
 */
#include "qv_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace agent_utils {

void qv_fd::reset(int fd) {
  // Resetting to the descriptor already held must not close it and then keep the dead number.
  if (fd_ >= 0 && fd_ != fd) {
    int err = errno;
    ::close(fd_);
    errno = err;
  }
  fd_ = fd;
}

int qv_fd::close() {
  int fd = release();
  // Holding nothing counts as a successful close.
  return fd < 0 ? 0 : ::close(fd);
}

DIR *qv_dir_stream(qv_fd fd) {
  DIR *d = fd.valid() ? fdopendir(fd.get()) : nullptr;
  // Ownership passes to the stream only on success. On failure the by-value fd closes it on
  // return.
  if (d) fd.release();
  return d;
}

ssize_t qv_read_full(int fd, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool qv_write_all(int fd, const void *buf, size_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write makes no progress and is treated as failure, which avoids an endless loop.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool qv_read_fd(int fd, size_t limit, std::string *out) {
  out->clear();
  // One byte past the limit tells a file of limit bytes from a longer one.
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  size_t want = 4096;
  struct stat st;
  // A pipe or other non-regular file has no usable size, so reading starts at 4096 bytes and
  // doubles.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      errno = EFBIG;
      return false;
    }
    // Read in one go, with room to see the end or that it grew.
    want = static_cast<size_t>(st.st_size) + 1;
  }
  size_t have = 0;
  for (;;) {
    if (have == out->size()) {
      if (have >= cap) break;
      out->resize(std::min(cap, std::max(want, have * 2)));
    }
    ssize_t n = qv_read_full(fd, &(*out)[have], out->size() - have);
    if (n < 0) {
      out->clear();
      return false;
    }
    have += static_cast<size_t>(n);
    if (have < out->size()) break;  // the end of the file
  }
  // For example, a limit of 100 and a file that grew to 101 bytes fills the 101-byte buffer, and
  // the result is EFBIG.
  if (have > limit) {
    out->clear();
    errno = EFBIG;
    return false;
  }
  out->resize(have);
  return true;
}

bool qv_read_file(const char *path, size_t limit, std::string *out, int extra_flags) {
  out->clear();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  qv_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags));
  if (!fd.valid()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  return qv_read_fd(fd.get(), limit, out);
}

bool qv_sync_folder(const char *path) {
  qv_fd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && fsync(dir.get()) == 0;
}

bool qv_sync_folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  // "/a" gives "/". The substring lives until the call returns, so its c_str stays valid.
  return qv_sync_folder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash).c_str());
}

}  // namespace agent_utils
