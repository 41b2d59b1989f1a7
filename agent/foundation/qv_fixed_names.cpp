#include "qv_fixed_names.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qv_fd.h"
#include "qv_log.h"
#include "qv_safe_files.h"

namespace agent_utils {
namespace {

const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no regular file";
}

// A folder cannot be removed without looking into it: it goes to a new
// name beside, which nothing of the daemon's uses.
bool move_aside(const char *path) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    std::string aside = std::string(path) + ".planted.";
    for (unsigned char b : bytes) aside += kChars[b % (sizeof kChars - 1)];
    if (renameat2(AT_FDCWD, path, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      qv_log(QV_LOG_ERR, 60, "%s was a folder: moved aside to %s", path, aside.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

bool qv_clear_fixed_name(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISDIR(st.st_mode)) {
    // An empty one is simply removed.
    if (rmdir(path) == 0) {
      qv_log(QV_LOG_ERR, 60, "%s was a folder: removed", path);
      return true;
    }
    return move_aside(path);
  }
  if (unlink(path) != 0) return errno == ENOENT;
  qv_log(QV_LOG_ERR, 60, "%s was %s: removed", path, kind_of(st.st_mode));
  return true;
}

bool qv_rename_over(const std::string &temp, const std::string &path) {
  // A rename would replace a link or pipe without a word: each is logged.
  if (!qv_clear_fixed_name(path.c_str())) return false;
  if (rename(temp.c_str(), path.c_str()) == 0) return true;
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
  return qv_clear_fixed_name(path.c_str()) && rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace agent_utils
