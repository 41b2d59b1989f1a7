#include "qv_safe_files.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "agent_utils.h"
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
  struct stat folder;
  uid_t entry_uid;
  bool parent;  // ".."
};

bool hop_trusted(const hop &h, uid_t owner) {
  const struct stat &f = h.folder;
  if (!root_or(f.st_uid, owner)) return false;
  bool open_to_others = (f.st_mode & S_IWOTH) || ((f.st_mode & S_IWGRP) && !group_closed(f.st_gid, owner));
  if (!open_to_others) return true;
  // Others may add names here, but not take or replace one of root's or
  // the owner's.
  return (f.st_mode & S_ISVTX) && (h.parent || root_or(h.entry_uid, owner));
}

// Pushes the components of text onto todo so that the first is taken next.
void push_components(std::vector<std::string> *todo, const std::string &text) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= text.size()) {
    size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    if (slash > at) parts.emplace_back(text, at, slash - at);
    at = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo->push_back(std::move(*it));
}

class walk_fd {
 public:
  ~walk_fd() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

int qv_open_trusted(const char *path, struct stat *st) {
  if (!path || !st || path[0] == '\0') return fail(ENOENT);
  std::vector<std::string> todo;
  push_components(&todo, path);
  walk_fd dir;
  dir.reset(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_st;
  if (dir.get() < 0 || fstat(dir.get(), &dir_st) != 0) return -1;
  std::vector<hop> hops;
  std::vector<uid_t> link_owners;
  walk_fd file;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    walk_fd next;
    next.reset(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat next_st;
    if (next.get() < 0 || fstat(next.get(), &next_st) != 0) return -1;
    hops.push_back(hop{dir_st, next_st.st_uid, name == ".."});
    if (S_ISLNK(next_st.st_mode)) {
      if (static_cast<int>(link_owners.size()) >= kMaxLinks) return fail(ELOOP);
      char target[PATH_MAX];
      ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (n < 0) return -1;
      if (n == 0 || static_cast<size_t>(n) >= sizeof target) return fail(ENAMETOOLONG);
      link_owners.push_back(next_st.st_uid);
      std::string text(target, static_cast<size_t>(n));
      push_components(&todo, text);
      if (text[0] == '/') {
        dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0 || fstat(dir.get(), &dir_st) != 0) return -1;
      }
      continue;
    }
    if (S_ISDIR(next_st.st_mode)) {
      dir.reset(next.release());
      dir_st = next_st;
      continue;
    }
    if (!todo.empty()) return fail(ENOTDIR);
    if (!S_ISREG(next_st.st_mode)) return fail(EINVAL);
    *st = next_st;
    file.reset(next.release());
  }
  if (file.get() < 0) return fail(EISDIR);
  uid_t owner = st->st_uid;
  for (uid_t u : link_owners)
    if (!root_or(u, owner)) return errno = EPERM, QV_UNTRUSTED_PATH;
  for (const hop &h : hops)
    if (!hop_trusted(h, owner)) return errno = EPERM, QV_UNTRUSTED_PATH;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", file.get());
  int fd = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) {
    close(fd);
    return fail(EINVAL);
  }
  return fd;
}

int qv_open_regular(const char *path, int flags, mode_t mode) {
  if (!path) return fail(EINVAL);
  bool truncate = flags & O_TRUNC;
  int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_LARGEFILE, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return fail(err);
  }
  int status = fcntl(fd, F_GETFL);
  if ((truncate && ftruncate(fd, 0) != 0) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    int err = errno;
    close(fd);
    return fail(err);
  }
  return fd;
}

int qv_create_unique(const std::string &path, mode_t mode, std::string *made) {
  std::string name = path + ".tavrix.XXXXXX";
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  int fd = mkostemp(text.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (fchmod(fd, mode) != 0) {
    int err = errno;
    close(fd);
    unlink(text.data());
    return fail(err);
  }
  *made = text.data();
  return fd;
}

bool qv_replace_file(const std::string &path, const std::string &content, mode_t mode) {
  std::string temp;
  int fd = qv_create_unique(path, mode, &temp);
  if (fd < 0) return false;
  bool ok = qv_write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = err;
    return false;
  }
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

bool qv_remove_planted(const char *path) {
  if (unlink(path) == 0 || errno == ENOENT) return true;
  return errno == EISDIR && rmdir(path) == 0;
}

}  // namespace agent_utils
