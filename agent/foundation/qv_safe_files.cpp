#include "qv_safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "agent_utils.h"
#include "qv_fd.h"
#include "qv_fixed_names.h"
#include "qv_proc_links.h"
#include "qv_time.h"

namespace agent_utils {
namespace {

// The lowest uid of an ordinary user (login.defs' UID_MIN on common systems).
constexpr uid_t kFirstOrdinaryUid = 1000;
constexpr int kMaxLinks = 40;
// How long a group's ordinary members are kept before they are looked up again.
constexpr uint64_t kGroupCacheMs = 60000;
// A group with more ordinary members than this is open to too many anyway.
constexpr size_t kMembersKept = 8;

struct group_members {
  std::vector<uid_t> ordinary;  // uid -1 for a listed name that is no user
  bool many = false;
  uint64_t when_ms = 0;
};

std::mutex g_groups_mutex;
std::map<gid_t, group_members> g_groups;

void add_member(group_members *m, uid_t uid) {
  if (uid != static_cast<uid_t>(-1) && uid < kFirstOrdinaryUid) return;
  for (uid_t u : m->ordinary)
    if (u == uid) return;
  if (m->ordinary.size() >= kMembersKept) m->many = true;
  else m->ordinary.push_back(uid);
}

// The ordinary users in group gid: those listed in the group database and
// those whose primary group it is.
group_members look_up_members(gid_t gid) {
  group_members m;
  std::vector<char> buf(16384);
  struct group gr, *found = nullptr;
  while (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (found) {
    for (char **name = gr.gr_mem; name && *name; ++name) {
      std::vector<char> pbuf(4096);
      struct passwd pw, *user = nullptr;
      getpwnam_r(*name, &pw, pbuf.data(), pbuf.size(), &user);
      add_member(&m, user ? user->pw_uid : static_cast<uid_t>(-1));
    }
  }
  // The password database is walked under this module's lock; nothing else
  // in the daemon enumerates it.
  std::vector<char> pbuf(4096);
  struct passwd pw, *user = nullptr;
  setpwent();
  while (getpwent_r(&pw, pbuf.data(), pbuf.size(), &user) == 0 && user)
    if (user->pw_gid == gid) add_member(&m, user->pw_uid);
  endpwent();
  return m;
}

// True when no ordinary user but owner can write through group gid.
bool group_closed(gid_t gid, uid_t owner) {
  if (gid == 0) return true;
  std::lock_guard<std::mutex> lock(g_groups_mutex);
  uint64_t now = qvi_time_monotonic_ms();
  auto it = g_groups.find(gid);
  if (it == g_groups.end() || now - it->second.when_ms > kGroupCacheMs) {
    group_members m = look_up_members(gid);
    m.when_ms = now;
    if (g_groups.size() > 4096) g_groups.clear();
    it = g_groups.insert_or_assign(gid, std::move(m)).first;
  }
  if (it->second.many) return false;
  for (uid_t u : it->second.ordinary)
    if (u != owner) return false;
  return true;
}

bool root_or(uid_t uid, uid_t owner) { return uid == 0 || uid == owner; }

// One lookup of the walk: the folder looked in and what the name gave.
struct hop {
  uid_t folder_uid;
  gid_t folder_gid;
  mode_t folder_mode;
  uid_t entry_uid;
  bool parent;  // ".."
};

bool hop_trusted(const hop &h, uid_t owner) {
  if (!root_or(h.folder_uid, owner)) return false;
  bool open_to_others =
      (h.folder_mode & S_IWOTH) || ((h.folder_mode & S_IWGRP) && !group_closed(h.folder_gid, owner));
  if (!open_to_others) return true;
  // Others may add names here, but not take or replace one of root's or
  // the owner's.
  return (h.folder_mode & S_ISVTX) && (h.parent || root_or(h.entry_uid, owner));
}

// The next component of rest from *at on (moving *at past it); false at
// the end.
bool next_component(const std::string &rest, size_t *at, std::string *name) {
  while (*at < rest.size() && rest[*at] == '/') ++*at;
  if (*at >= rest.size()) return false;
  size_t end = rest.find('/', *at);
  if (end == std::string::npos) end = rest.size();
  name->assign(rest, *at, end - *at);
  *at = end;
  return true;
}

bool only_slashes_from(const std::string &rest, size_t at) {
  return rest.find_first_not_of('/', at) == std::string::npos;
}

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

int qv_open_trusted(const char *path, struct stat *st) {
  if (!path || !st || path[0] == '\0') return fail(ENOENT);
  // What is left to resolve, from at on; a link's text is put in front.
  std::string rest = path, name;
  size_t at = 0;
  qv_fd dir;
  dir.reset(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_st, next_st;
  if (dir.get() < 0 || fstat(dir.get(), &dir_st) != 0) return -1;
  std::vector<hop> hops;
  hops.reserve(16);
  uid_t link_owners[kMaxLinks];
  int links = 0;
  char target[PATH_MAX];
  qv_fd file;
  // The root absolute links lead to: the daemon's own, or a process's once
  // the path went through its /proc root (the lookup stays beneath it).
  qv_fd root;
  struct stat root_st {};
  while (next_component(rest, &at, &name)) {
    if (name == ".") continue;
    if (name == ".." && root.valid() && dir_st.st_dev == root_st.st_dev && dir_st.st_ino == root_st.st_ino) continue;
    qv_fd next;
    next.reset(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || fstat(next.get(), &next_st) != 0) return -1;
    hops.push_back(hop{dir_st.st_uid, dir_st.st_gid, dir_st.st_mode, next_st.st_uid, name == ".."});
    if (S_ISLNK(next_st.st_mode) && qv_on_proc(dir.get())) {
      // A link of /proc names what a process holds, perhaps in another
      // mount namespace: the kernel resolves it, never its text here.
      if (links >= kMaxLinks) return fail(ELOOP);
      link_owners[links++] = next_st.st_uid;
      next.reset(qv_open_proc_link(dir.get(), name.c_str(), &root, &root_st));
      if (next.get() < 0 || fstat(next.get(), &next_st) != 0) return -1;
    } else if (S_ISLNK(next_st.st_mode)) {
      if (links >= kMaxLinks) return fail(ELOOP);
      ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (n < 0) return -1;
      if (n == 0 || static_cast<size_t>(n) >= sizeof target || rest.size() - at + n > 2 * PATH_MAX)
        return fail(ENAMETOOLONG);
      link_owners[links++] = next_st.st_uid;
      rest = std::string(target, static_cast<size_t>(n)) + "/" + rest.substr(at);
      at = 0;
      if (target[0] == '/') {
        dir.reset(root.valid() ? fcntl(root.get(), F_DUPFD_CLOEXEC, 0) : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0 || fstat(dir.get(), &dir_st) != 0) return -1;
      }
      continue;
    }
    if (S_ISDIR(next_st.st_mode)) {
      dir.reset(next.release());
      dir_st = next_st;
      continue;
    }
    if (!only_slashes_from(rest, at)) return fail(ENOTDIR);
    if (!S_ISREG(next_st.st_mode)) return fail(EINVAL);
    *st = next_st;
    file.reset(next.release());
    break;
  }
  if (file.get() < 0) return fail(EISDIR);
  uid_t owner = st->st_uid;
  for (int i = 0; i < links; ++i)
    if (!root_or(link_owners[i], owner)) return errno = EPERM, QV_UNTRUSTED_PATH;
  for (const hop &h : hops)
    if (!hop_trusted(h, owner)) return errno = EPERM, QV_UNTRUSTED_PATH;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", file.get());
  qv_fd fd(open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return -1;
  struct stat opened;
  if (fstat(fd.get(), &opened) != 0 || opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) return fail(EINVAL);
  return fd.release();
}

int qv_open_regular(const char *path, int flags, mode_t mode) {
  if (!path) return fail(EINVAL);
  bool truncate = flags & O_TRUNC;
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
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tavrix.";
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR *d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  std::vector<std::string> found;
  while (dirent *e = readdir(d)) {
    const char *name = e->d_name;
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
  closedir(d);
}

bool qv_replace_file(const std::string &path, const std::string &content, mode_t mode) {
  std::string temp;
  qv_fd fd(qv_create_unique(path, mode, &temp));
  if (!fd.valid()) return false;
  bool ok = qv_write_all(fd.get(), content.data(), content.size()) && fsync(fd.get()) == 0;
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
  qv_sync_folder_of(path);
  return true;
}

bool qv_remove_planted(const char *path) {
  if (unlink(path) == 0 || errno == ENOENT) return true;
  return errno == EISDIR && rmdir(path) == 0;
}

}  // namespace agent_utils
