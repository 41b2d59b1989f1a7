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
  int fd = agent_utils::qv_open(gz_path.c_str(), "w", 0664);
  if (fd < 0) {
    qv_log(QV_LOG_ERR, 0, "Unable to open %s for writing (%d)", gz_path.c_str(), errno);
    fclose(src);
    return false;
  }
  char mode[4] = "wb";
  if (level >= 1 && level <= 9) mode[2] = (char)('0' + level);
  gzFile gz = gzdopen(fd, mode);
  if (!gz) {
    qv_log(QV_LOG_ERR, 0, "Unable to open %s for compressed writing (%d)", gz_path.c_str(), errno);
    close(fd);
    fclose(src);
    unlink(gz_path.c_str());
    return false;
  }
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
    int sync_fd = open(gz_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (sync_fd < 0 || fsync(sync_fd) != 0) {
      failure = "sync failed";
      err = errno;
    }
    if (sync_fd >= 0) close(sync_fd);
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
