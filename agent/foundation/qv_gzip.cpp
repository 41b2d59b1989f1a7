#include "qv_gzip.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "agent_utils.h"
#include "qv_log.h"

namespace {

// Copies src into gz. Returns null when all of src went in, else what failed.
const char *_copy(FILE *src, gzFile gz) {
  char buf[16384];
  unsigned chunks = 0;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, src)) > 0) {
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) return "write failed";
    // Long files are compressed on the collector thread; leave room for others.
    if (++chunks % 4 == 0) sched_yield();
  }
  return ferror(src) ? "read failed" : nullptr;
}

}  // namespace

bool qv_zlib_compress(const char *path, int level) {
  FILE *src = fopen(path, "rbe");
  if (!src) {
    qv_log(QV_LOG_ERR, 0, "Unable to open %s for reading (%d)", path, errno);
    return false;
  }
  std::string gz_path = std::string(path) + ".gz";
  agent_utils::qv_fd fd(agent_utils::qv_open(gz_path.c_str(), "w", agent_utils::QV_DATA_FILE_MODE));
  if (!fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "Unable to open %s for writing (%d)", gz_path.c_str(), errno);
    fclose(src);
    return false;
  }
  char mode[4] = "wb";
  if (level >= 1 && level <= 9) mode[2] = (char)('0' + level);
  gzFile gz = gzdopen(fd.get(), mode);
  if (!gz) {
    qv_log(QV_LOG_ERR, 0, "Unable to open %s for compressed writing (%d)", gz_path.c_str(), errno);
    fclose(src);
    unlink(gz_path.c_str());
    return false;
  }
  fd.release();  // gzclose closes it
  const char *failure = _copy(src, gz);
  int err = errno;
  fclose(src);
  // gzclose writes out what zlib still holds: a full disk may show only here.
  if (gzclose(gz) != Z_OK && !failure) {
    failure = "close failed";
    err = errno;
  }
  // The source goes only once its compressed form is on the disk.
  if (!failure) {
    agent_utils::qv_fd sync_fd(open(gz_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!sync_fd.valid() || fsync(sync_fd.get()) != 0) {
      failure = "sync failed";
      err = errno;
    }
  }
  if (!failure && unlink(path) != 0) {
    failure = "cannot remove the source";
    err = errno;
  }
  if (failure) {
    qv_log(QV_LOG_ERR, 0, "Unable to compress %s: %s (%d)", path, failure, err);
    unlink(gz_path.c_str());
    return false;
  }
  return true;
}

namespace {

struct GzipStream {
  gzFile gz;
  int sync_fd;  // a duplicate of the file's descriptor, to sync it after gzclose
  bool failed;
};

ssize_t _stream_write(void *cookie, const char *buf, size_t size) {
  auto *s = static_cast<GzipStream *>(cookie);
  if (s->failed) {
    errno = EIO;
    return -1;
  }
  size_t done = 0;
  while (done < size) {
    // gzwrite takes an unsigned count: long writes go in pieces.
    unsigned piece = size - done > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size - done);
    if (gzwrite(s->gz, buf + done, piece) != static_cast<int>(piece)) {
      s->failed = true;
      if (errno == 0) errno = EIO;
      return -1;
    }
    done += piece;
  }
  return static_cast<ssize_t>(size);
}

int _stream_close(void *cookie) {
  auto *s = static_cast<GzipStream *>(cookie);
  // gzclose writes out what zlib still holds: a full disk may show only here.
  bool ok = gzclose(s->gz) == Z_OK && !s->failed;
  if (ok && fsync(s->sync_fd) != 0) ok = false;
  close(s->sync_fd);
  delete s;
  return ok ? 0 : EOF;
}

}  // namespace

FILE *qv_gzip_stream_open(const char *path, int level) {
  agent_utils::qv_fd fd(agent_utils::qv_open(path, "w", agent_utils::QV_DATA_FILE_MODE));
  if (!fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "Unable to open %s for writing (%d)", path, errno);
    return nullptr;
  }
  agent_utils::qv_fd sync_fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  char mode[4] = "wb";
  if (level >= 1 && level <= 9) mode[2] = static_cast<char>('0' + level);
  gzFile gz = sync_fd.valid() ? gzdopen(fd.get(), mode) : nullptr;
  if (!gz) {
    qv_log(QV_LOG_ERR, 0, "Unable to open %s for compressed writing (%d)", path, errno);
    return nullptr;
  }
  fd.release();  // gzclose closes it
  auto *s = new GzipStream{gz, sync_fd.release(), false};
  cookie_io_functions_t io{};
  io.write = _stream_write;
  io.close = _stream_close;
  FILE *f = fopencookie(s, "w", io);
  if (!f) {
    qv_log(QV_LOG_ERR, 0, "Unable to open %s as a stream (%d)", path, errno);
    _stream_close(s);
    return nullptr;
  }
  return f;
}
