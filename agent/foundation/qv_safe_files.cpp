/*
 * Creates, replaces and removes files at fixed names in folders others can write, judging each
 * object by its descriptor or by fstatat without following links rather than by its name.
 * qv_replace_file writes into a fresh qv_create_unique file, syncs it and renames it over the
 * target; qv_remove_unique_leftovers clears such temporaries by the same ".tavrix." suffix.
 */
#include "qv_safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv_fd.h"
#include "qv_fixed_names.h"

namespace agent_utils {
namespace {

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

int qv_open_regular(const char *path, int flags, mode_t mode) {
  if (!path) return fail(EINVAL);
  bool truncate = flags & O_TRUNC;
  // O_TRUNC is held back until the file proved regular, and O_NONBLOCK keeps the open of a planted
  // FIFO from waiting for a writer; blocking mode is restored below once the type is known.
  qv_fd fd(open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_LARGEFILE, mode));
  if (!fd.valid()) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  int status = fcntl(fd.get(), F_GETFL);
  if ((truncate && ftruncate(fd.get(), 0) != 0) || status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return -1;
  return fd.release();
}

int qv_create_unique(const std::string &path, mode_t mode, std::string *made) {
  std::string name = path + ".tavrix.XXXXXX";
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  // mkostemp fills the six trailing X of the writable copy and creates the file exclusively;
  // fchmod then sets the requested mode, and on its failure the file is unlinked so no temporary
  // stays behind.
  qv_fd fd(mkostemp(text.data(), O_CLOEXEC));
  if (!fd.valid()) return -1;
  if (fchmod(fd.get(), mode) != 0) {
    int err = errno;
    unlink(text.data());
    return fail(err);
  }
  *made = text.data();
  return fd.release();
}

void qv_remove_unique_leftovers(const std::string &path) {
  size_t slash = path.find_last_of('/');
  // Example: "/etc/a.conf" gives folder "/etc" and prefix "a.conf.tavrix."; "/a" gives folder "/";
  // a bare "a" gives "." and "a.tavrix.".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tavrix.";
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR *d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  // Names are collected first and removed after the scan, since readdir may skip or repeat entries
  // when the folder changes during it.
  std::vector<std::string> found;
  while (dirent *e = readdir(d)) {
    const char *name = e->d_name;
    // Exactly six characters after the prefix, each alphanumeric, as mkostemp produces.
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0 || strlen(name) != prefix.size() + 6) continue;
    bool unique = true;
    for (const char *c = name + prefix.size(); *c; ++c) unique = unique && isalnum(static_cast<unsigned char>(*c));
    if (unique) found.emplace_back(name);
  }
  for (const auto &name : found) {
    struct stat st;
    // unlinkat without AT_REMOVEDIR removes neither a folder nor what a
    // link swapped in meanwhile points to.
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(dfd, name.c_str(), 0);
  }
  // closedir also closes dfd, which fdopendir took over; only when fdopendir fails is dfd closed
  // by hand.
  closedir(d);
}

bool qv_replace_file(const std::string &path, const std::string &content, mode_t mode) {
  std::string temp;
  qv_fd fd(qv_create_unique(path, mode, &temp));
  if (!fd.valid()) return false;
  bool ok = qv_write_all(fd.get(), content.data(), content.size()) && fsync(fd.get()) == 0;
  // The errno of the write or fsync is saved before close or unlink can overwrite it.
  int err = errno;
  if (fd.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && !qv_rename_over(temp, path)) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = err;
    return false;
  }
  // The folder sync makes the rename itself survive a crash.
  qv_sync_folder_of(path);
  return true;
}

bool qv_remove_planted(const char *path) {
  // Nothing at the name counts as success; a folder makes unlink fail with EISDIR on Linux, and
  // rmdir then removes it only when it is empty.
  if (unlink(path) == 0 || errno == ENOENT) return true;
  return errno == EISDIR && rmdir(path) == 0;
}

}  // namespace agent_utils
