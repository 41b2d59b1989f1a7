#include "agent_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv_fixed_names.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_safe_files.h"

namespace {

constexpr size_t kPathMax = 259;

// Looks the group up by name; false when it does not exist.
bool _group_id(const char *name, gid_t *gid) {
  std::vector<char> buf(16384);
  struct group grp;
  struct group *found = nullptr;
  while (getgrnam_r(name, &grp, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!found) return false;
  *gid = found->gr_gid;
  return true;
}

// Walks path component by component from "/" (or "."), creating what is
// missing. A directory made here is reopened with O_NOFOLLOW before its
// group and mode are changed, so a link swapped in after mkdir is never
// followed. Returns 0 or -1 (errno set).
int _make_tree(const char *path, mode_t mode, bool setgid, const gid_t *gid) {
  std::string copy(path);
  agent_utils::qv_fd dir(open(copy[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  size_t pos = 0;
  while (pos < copy.size()) {
    size_t end = copy.find('/', pos);
    if (end == std::string::npos) end = copy.size();
    std::string name = copy.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    agent_utils::qv_fd next(openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT) {
      bool made = mkdirat(dir.get(), name.c_str(), mode) == 0;
      if (!made && errno != EEXIST) return -1;
      next.reset(openat(dir.get(), name.c_str(), (made ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.valid() && made) {
        // A group that cannot be set leaves the directory usable as made.
        bool grouped = !gid || fchown(next.get(), static_cast<uid_t>(-1), *gid) == 0;
        (void)grouped;
        if (setgid) fchmod(next.get(), mode | S_ISGID);
      }
    }
    if (!next.valid()) return -1;
    dir = std::move(next);
  }
  return 0;
}

bool _is_dot(const char *name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

// Empties the directory open as `fd`; `shown` is its path for messages.
void _empty_dir(agent_utils::qv_fd fd, const std::string &shown) {
  DIR *d = agent_utils::qv_dir_stream(std::move(fd));
  if (!d) return;
  int dfd = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    if (_is_dot(e->d_name)) continue;
    std::string child = agent_utils::qv_path_join(shown, e->d_name);
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      qv_log(QV_LOG_ERR, 0, "unable to stat %s", child.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      agent_utils::qv_fd sub(openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) _empty_dir(std::move(sub), child);
      unlinkat(dfd, e->d_name, AT_REMOVEDIR);
    } else {
      unlinkat(dfd, e->d_name, 0);
    }
  }
  closedir(d);
}

uint64_t _usage_of(agent_utils::qv_fd fd) {
  DIR *d = agent_utils::qv_dir_stream(std::move(fd));
  if (!d) return 0;
  uint64_t total = 0;
  int dfd = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    if (_is_dot(e->d_name)) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      agent_utils::qv_fd sub(openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) total += _usage_of(std::move(sub));
    }
  }
  closedir(d);
  return total;
}

// How a copy moves its bytes, tried in this order: inside the kernel from
// file to file (a shared extent or a server-side copy where the file system
// has one), through the page cache, through a buffer of ours.
enum class CopyWay { kRange, kSendfile, kBuffer };

// The most one step asks for; sendfile moves at most 2 GiB - 4 KiB a call.
constexpr size_t kCopyStepBytes = 1u << 30;

// Errors by which the kernel or a file system refuses a way of copying
// these two files (another file system, no such call, not for this kind
// of file) rather than failing the copy; the next way is tried.
bool _copy_way_refused(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

namespace agent_utils {

int qv_recursive_mkdir(const char *path, mode_t mode, bool setgid, const char *group) {
  if (!path || !*path) return -1;
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  gid_t gid = 0;
  bool have_gid = group && _group_id(group, &gid);
  if (strlen(path) > kPathMax || _make_tree(path, mode, setgid, have_gid ? &gid : nullptr) != 0) {
    qv_log(QV_LOG_ERR, 0, "Could not create directory %s", path);
    return -1;
  }
  return 0;
}

int qv_make_data_dir(const char *path, const char *key) {
  if (qv_recursive_mkdir(path, QV_DATA_DIR_MODE, true, "tavrix") != 0) return -1;
  // An administrator's link to the folder is followed, as by the mkdir.
  qv_fd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return -1;
  mode_t mode = st.st_mode & 07777;
  if (mode & 0007) {
    bool ours = st.st_uid == geteuid() && (mode & S_ISGID) && !(mode & S_ISVTX);
    if (ours && fchmod(fd.get(), mode & ~0007) == 0)
      qv_log(QV_LOG_INFO, 0, "%s %s: other users' access removed (mode %04o, was %04o)", key, path,
             static_cast<unsigned>(mode & ~0007), static_cast<unsigned>(mode));
    else
      qv_log(QV_LOG_WARN, 3600,
             "%s %s is open to every user (mode %04o) and left so: it is not a data folder "
             "the agent made",
             key, path, static_cast<unsigned>(mode));
  }
  return 0;
}

int qv_chgrp(const char *path, const char *group_name) {
  gid_t gid;
  if (!path || !group_name || !_group_id(group_name, &gid)) return -1;
  return fchownat(AT_FDCWD, path, static_cast<uid_t>(-1), gid, AT_SYMLINK_NOFOLLOW);
}

int qv_open(const char *path, const char *mode_text, mode_t permissions) {
  if (!path || !mode_text) return -1;
  int flags;
  switch (mode_text[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
  }
  if (strchr(mode_text, '+')) flags |= O_RDWR;
  else flags |= mode_text[0] == 'r' ? O_RDONLY : O_WRONLY;
  if (strchr(mode_text, 'x')) flags |= O_EXCL;
  return qv_open_regular(path, flags, permissions);
}

FILE *qv_fopen(const char *path, const char *mode_text, mode_t permissions) {
  int fd = qv_open(path, mode_text, permissions);
  if (fd < 0) return nullptr;
  char mode[3] = {mode_text[0], strchr(mode_text, '+') ? '+' : '\0', '\0'};
  FILE *f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

char *qv_combine_path_file(const char *dir, const char *file, const char *alt) {
  if (!file) file = alt ? alt : "";
  size_t dlen = dir ? strlen(dir) : 0;
  size_t flen = strlen(file);
  if (dlen + flen == 0) return nullptr;
  char *out = static_cast<char *>(malloc(dlen + flen + 2));
  if (!out) return nullptr;
  if (dir) {
    memcpy(out, dir, dlen);
    out[dlen] = '/';
    memcpy(out + dlen + 1, file, flen + 1);
  } else {
    memcpy(out, file, flen + 1);
  }
  return out;
}

}  // namespace agent_utils

bool qv_mkpath(const char *path) {
  if (!path || !*path) return false;
  struct stat st;
  if (lstat(path, &st) == 0) return true;
  return _make_tree(path, 0775, false, nullptr) == 0;
}

bool qv_unlink_dir(const char *path) {
  if (!path) return false;
  agent_utils::qv_fd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  _empty_dir(std::move(fd), path);
  return rmdir(path) == 0;
}

bool qv_unlink(const char *path) {
  if (!path) return false;
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) return qv_unlink_dir(path);
  return unlink(path) == 0 || errno == ENOENT;
}

bool qv_copy_open_file(int src_fd, const char *src, const char *dst, uint64_t max_bytes) {
  if (src_fd < 0 || !src || !dst) return false;
  struct stat st;
  if (fstat(src_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    qv_log(QV_LOG_ERR, 0, "%s is no regular file: not copied", src);
    return false;
  }
  // What the daemon copies lies in folders group tavrix writes and is made
  // there with one name; a second link is a file put there from elsewhere
  // (a hard link to a root-only file), which is not the daemon's to copy.
  if (st.st_nlink > 1) {
    qv_log(QV_LOG_ERR, 60, "%s has %llu links, so it was put there from elsewhere: not copied", src,
           static_cast<unsigned long long>(st.st_nlink));
    errno = EPERM;
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) {
    qv_log(QV_LOG_ERR, 60, "%s holds %llu bytes; at most %llu are copied: not copied", src,
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(max_bytes));
    errno = EFBIG;
    return false;
  }
  // A new file of the daemon's own, renamed over dst: whatever lies at dst
  // is never written through. No set-id or execute bit is carried over.
  std::string temp;
  agent_utils::qv_fd out(agent_utils::qv_create_unique(dst, st.st_mode & 0666, &temp));
  if (!out.valid()) {
    qv_log(QV_LOG_ERR, 0, "unable to open file for writing : %s", dst);
    return false;
  }
  bool ok = true;
  CopyWay way = CopyWay::kRange;
  char chunk[16384];
  // Only what the file held at the open is copied: one that grows
  // meanwhile costs no more, as no step asks for more than is left.
  for (uint64_t left = size; left > 0;) {
    size_t want = left < kCopyStepBytes ? static_cast<size_t>(left) : kCopyStepBytes;
    ssize_t n;
    if (way == CopyWay::kRange) {
      n = copy_file_range(src_fd, nullptr, out.get(), nullptr, want, 0);
    } else if (way == CopyWay::kSendfile) {
      n = sendfile(out.get(), src_fd, nullptr, want);
    } else {
      n = agent_utils::qv_read_full(src_fd, chunk, want < sizeof chunk ? want : sizeof chunk);
    }
    if (n < 0 && errno == EINTR) continue;
    // Only a read tells the end of the file: the kernel's ways answer 0 for
    // some files they cannot copy (kernel files whose size says 4096).
    if (way != CopyWay::kBuffer && (n == 0 || (n < 0 && _copy_way_refused(errno)))) {
      way = way == CopyWay::kRange ? CopyWay::kSendfile : CopyWay::kBuffer;
      continue;
    }
    if (n == 0) break;
    if (n < 0) {
      if (way == CopyWay::kBuffer) {
        qv_log(QV_LOG_ERR, 0, "failed to read from source file [%s] : %d", src, errno);
      } else {
        qv_log(QV_LOG_ERR, 0, "failed to copy [%s] to [%s]: %s", src, dst, strerror(errno));
      }
      ok = false;
      break;
    }
    if (way == CopyWay::kBuffer && !agent_utils::qv_write_all(out.get(), chunk, static_cast<size_t>(n))) {
      qv_log(QV_LOG_ERR, 0, "failed to write to destination file [%s] : %d", dst, errno);
      ok = false;
      break;
    }
    left -= static_cast<uint64_t>(n);
  }
  if (out.close() != 0 && ok) {
    qv_log(QV_LOG_ERR, 0, "failed to write to destination file [%s] : %d", dst, errno);
    ok = false;
  }
  if (ok && !agent_utils::qv_rename_over(temp, dst)) {
    qv_log(QV_LOG_ERR, 0, "unable to put the copy at %s: %s", dst, strerror(errno));
    ok = false;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool qv_copy_file(const char *src, const char *dst, uint64_t max_bytes) {
  if (!src || !dst) return false;
  agent_utils::qv_fd in(agent_utils::qv_open_regular(src, O_RDONLY, 0));
  if (!in.valid()) {
    qv_log(QV_LOG_ERR, 0, "unable to open file for reading : %s", src);
    return false;
  }
  return qv_copy_open_file(in.get(), src, dst, max_bytes);
}

bool qv_copy_dir(const char *src, const char *dst) {
  if (!src || !dst) return false;
  agent_utils::qv_fd fd(open(src, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "unable to open directory for copying : %s (%d)", src, errno);
    return false;
  }
  mode_t mode = 0775;
  struct stat st;
  if (fstat(fd.get(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    qv_log(QV_LOG_ERR, 0, "Unable to stat file:%s, err:%s, setting new_file:%s, mode to:0775", src, strerror(errno),
           dst);
  }
  DIR *d = agent_utils::qv_dir_stream(std::move(fd));
  if (!d) return false;
  if (agent_utils::qv_recursive_mkdir(dst, mode, false, nullptr) != 0) {
    closedir(d);
    return false;
  }
  bool ok = true;
  int dfd = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    if (_is_dot(e->d_name)) continue;
    std::string from = agent_utils::qv_path_join(src, e->d_name);
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      qv_log(QV_LOG_ERR, 0, "unable to find file to copy : %s (%d)", from.c_str(), errno);
      ok = false;
      continue;
    }
    if (!qv_copy_file(from.c_str(), agent_utils::qv_path_join(dst, e->d_name).c_str())) ok = false;
  }
  closedir(d);
  return ok;
}

uint64_t qv_calc_dir_usage(const char *path) {
  if (!path) return UINT64_MAX;
  uint64_t total = 0;
  struct stat st;
  if (lstat(path, &st) == 0) total = static_cast<uint64_t>(st.st_blocks) * 512;
  agent_utils::qv_fd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    qv_log(QV_LOG_ERR, 0, "opendir() failed (%d) for total file size calculation : %s", err, path);
    qv_log(QV_LOG_ERR, 0, "%s: %s", path, strerror(err));
    return UINT64_MAX;
  }
  return total + _usage_of(std::move(fd));
}

int qv_get_ticks() {
  static const int ticks = [] {
    long hz = sysconf(_SC_CLK_TCK);
    return hz == 100 ? 10000 : hz == 1000 ? 1000 : 100;
  }();
  return ticks;
}
