#include "qv_data_names.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qv_fd.h"
#include "qv_log.h"

namespace {

int _build(char *buf, const char *prefix, const char *suffix, const char *data_dir) {
  if (!buf) {
    qv_log(QV_LOG_ERR, 0, "No storage for filename");
    return 0;
  }
  buf[0] = '\0';
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  gmtime_r(&now.tv_sec, &tm);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%d-H%H-M%M-S%S", &tm);
  int n = snprintf(buf, QV_DATA_NAME_SIZE, "%s/%stavrix-%s-US%06ld%s", data_dir ? data_dir : "", prefix ? prefix : "",
                   stamp, now.tv_nsec / 1000, suffix);
  if (n < 0 || static_cast<size_t>(n) >= QV_DATA_NAME_SIZE) {
    // A cut name would name another file (or lose its kind): refuse it.
    qv_log(QV_LOG_ERR, 0, "Data file name too long in %s", data_dir ? data_dir : "");
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

}  // namespace

int qv_build_upload_file_name(char *buf, const char *prefix, const char *data_dir) {
  return _build(buf, prefix, "", data_dir);
}

int qv_buildHiddenFileName(char *buf, const char *data_dir) { return _build(buf, ".", "", data_dir); }

namespace agent_utils {

int qv_buildDiagFileName(char *buf, const char *data_dir) { return _build(buf, "", ".diag", data_dir); }

int qv_buildSystemFileName(char *buf, const char *data_dir) { return _build(buf, ".", ".sys.json", data_dir); }

int qv_buildLogDataFileName(char *buf, int id, const char *data_dir) {
  char suffix[24];
  if (id == -1) snprintf(suffix, sizeof suffix, ".bin");
  else snprintf(suffix, sizeof suffix, "-%d.bin", id);
  return _build(buf, ".", suffix, data_dir);
}

bool qv_expose_upload_file(const char *path, const char *data_dir) {
  if (!path || !data_dir) return false;
  // Only the last component (a directory's may end in '/') names the item:
  // a DataDir may hold ".tavrix-" too.
  size_t end = strlen(path);
  while (end > 1 && path[end - 1] == '/') end--;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') start--;
  if (end - start <= 8 || strncmp(path + start, ".tavrix-", 8) != 0) return false;
  char target[4096];
  int n = snprintf(target, sizeof target, "%s/%.*s", data_dir, static_cast<int>(end - start - 1), path + start + 1);
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) return false;
  if (rename(path, target) != 0) return false;
  // The new name must outlive a crash as the item's contents already do.
  qv_sync_folder(data_dir);
  return true;
}

}  // namespace agent_utils
