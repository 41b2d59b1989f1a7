#include "qv_path_rule.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "agent_utils.h"
#include "qv_fd.h"
#include "qv_os_process_daemon.h"
#include "qv_os_sys.h"
#include "qv_proc_links.h"
#include "qv_read_as.h"
#include "qv_time.h"

namespace agent_utils {
namespace {

constexpr int kMaxLinks = 40;
// Components one look-up resolves at most, and how often it looks at its
// caller's budget meanwhile.
constexpr int kMaxComponents = 256;
constexpr int kBudgetEvery = 8;
// How long the account databases' answers and the processes' credentials
// are used before they are read again: a user, group or process added
// since counts from then on (the databases' files are also watched).
constexpr std::chrono::milliseconds kAccountsKept{5000};
constexpr std::chrono::milliseconds kProcessesKept{5000};
// The largest POSIX ACL read (the kernel's own limit is far below).
constexpr size_t kAclMax = 64 * 1024;
// The largest group or password entry.
constexpr size_t kEntryMax = 1u << 22;
// The most pairs of a group and a user holding it that are remembered, and
// regular files seen linked twice in a sticky folder.
constexpr size_t kHoldersKept = 1u << 20;
constexpr size_t kLinkedKept = 1u << 16;
// The most folders a path passes through whose search rights are checked;
// a path through more is refused when anyone but root could place it.
constexpr size_t kFoldersChecked = 256;

// Tags and permissions of system.posix_acl_access (version 2: a 4-byte
// version, then 8-byte entries of tag, permissions and id, little-endian).
constexpr uint32_t kAclVersion = 2;
enum : uint16_t {
  kAclUserObj = 0x01,
  kAclUser = 0x02,
  kAclGroupObj = 0x04,
  kAclGroup = 0x08,
  kAclMask = 0x10,
  kAclOther = 0x20
};
constexpr unsigned kRead = 4, kWrite = 2, kSearch = 1;
// CAP_DAC_OVERRIDE and CAP_FOWNER in CapEff: a process holding either may
// write any folder or take any entry, as root may.
constexpr uint64_t kRootsCapabilities = (1ull << 1) | (1ull << 3);

using steady = std::chrono::steady_clock;

// Who may do what with a file or folder: its mode and POSIX ACL.
struct access_list {
  uid_t owner = 0;
  gid_t group = 0;
  unsigned user_obj = 0, group_obj = 0, other = 0, mask = 7;
  std::vector<std::pair<uint32_t, unsigned>> users, groups;  // named entries, before the mask
};

uint32_t le(const unsigned char *p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool parse_acl(const unsigned char *p, size_t n, access_list *a) {
  if (n < 4 || (n - 4) % 8 != 0 || le(p, 4) != kAclVersion) return false;
  for (size_t at = 4; at < n; at += 8) {
    unsigned perm = le(p + at + 2, 2) & 7;
    uint32_t id = le(p + at + 4, 4);
    switch (le(p + at, 2)) {
      case kAclUserObj: a->user_obj = perm; break;
      case kAclUser: a->users.emplace_back(id, perm); break;
      case kAclGroupObj: a->group_obj = perm; break;
      case kAclGroup: a->groups.emplace_back(id, perm); break;
      case kAclMask: a->mask = perm; break;
      case kAclOther: a->other = perm; break;
      default: return false;
    }
  }
  return true;
}

// The access list of what fd refers to (st its status): through the
// descriptor itself, or for an O_PATH descriptor through its /proc/self/fd
// name. False when its ACL cannot be read: the caller fails closed.
bool read_access(int fd, bool path_only, const struct stat &st, access_list *a) {
  *a = access_list{};
  a->owner = st.st_uid;
  a->group = st.st_gid;
  a->user_obj = (st.st_mode >> 6) & 7;
  a->group_obj = (st.st_mode >> 3) & 7;
  a->other = st.st_mode & 7;
  if (S_ISLNK(st.st_mode)) return true;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  const char *name = "system.posix_acl_access";
  auto get = [&](unsigned char *buf, size_t size) {
    return path_only ? getxattr(self, name, buf, size) : fgetxattr(fd, name, buf, size);
  };
  // Nearly every file has no ACL or a few entries: a small buffer on the
  // stack serves them, since this runs for every folder of every path at
  // every open; only a long list takes the largest one from the heap.
  unsigned char small[512];
  ssize_t n = get(small, sizeof small);
  if (n >= 0) return parse_acl(small, static_cast<size_t>(n), a);
  if (errno != ERANGE) return errno == ENODATA || errno == ENOTSUP;
  std::vector<unsigned char> acl(kAclMax);
  n = get(acl.data(), acl.size());
  if (n < 0) return errno == ENODATA || errno == ENOTSUP;
  return parse_acl(acl.data(), static_cast<size_t>(n), a);
}

unsigned effective(const access_list &a, unsigned perm) { return perm & a.mask; }

// Who could place or replace an entry: uids besides root, groups whose
// members could, or anyone.
struct placers {
  bool anyone = false;
  std::set<uid_t> uids;
  std::set<gid_t> groups;
  void add(uid_t uid) {
    if (uid != 0) uids.insert(uid);
  }
  void merge(const placers &p) {
    anyone = anyone || p.anyone;
    uids.insert(p.uids.begin(), p.uids.end());
    groups.insert(p.groups.begin(), p.groups.end());
  }
};

// Everyone who may write the folder a describes (and so add, take or
// replace its entries): its owner, who may change its mode, and every
// entry that grants writing.
placers writers_of(const access_list &a) {
  placers p;
  p.add(a.owner);
  if (a.other & kWrite) p.anyone = true;
  if (effective(a, a.group_obj) & kWrite) p.groups.insert(a.group);
  for (const auto &[id, perm] : a.users)
    if (effective(a, perm) & kWrite) p.add(id);
  for (const auto &[id, perm] : a.groups)
    if (effective(a, perm) & kWrite) p.groups.insert(id);
  return p;
}

// The users of running processes and the groups they hold, from
// /proc/PID/status. Processes holding root's capabilities in the daemon's
// own user namespace count as root.
struct process_view {
  steady::time_point when;
  std::map<uid_t, std::set<gid_t>> held;  // user -> groups its processes hold
};

// Whether a process with these credentials may do what root may: uid 0,
// or root's capabilities in the daemon's own user namespace. Capabilities
// held in another user namespace reach only what that namespace owns, so
// such a process writes with its uids and groups as the host sees them;
// where its namespace cannot be told, it counts so too.
bool root_like(int pid, const qv_os::qv_proc_credentials &c) {
  bool all_root = true;
  for (unsigned u : c.uids) all_root = all_root && u == 0;
  if (all_root) return true;
  return (c.cap_eff & kRootsCapabilities) && qv_os::qv_os_proc_in_own_user_ns(pid) == 1;
}

bool scan_processes(process_view *v) {
  qv_os::qv_proc_listing listing;
  if (!listing.take()) return false;
  qv_os::qv_proc_credentials c;
  for (uint32_t pid : listing.pids()) {
    int got = qv_os::qv_os_read_credentials(static_cast<int>(pid), &c);
    if (got < 0) return false;
    if (got == 0) continue;  // ended meanwhile
    if (root_like(static_cast<int>(pid), c)) continue;
    for (unsigned u : c.uids) {
      if (u == 0) continue;
      std::set<gid_t> &held = v->held[static_cast<uid_t>(u)];
      for (unsigned g : c.gids) held.insert(static_cast<gid_t>(g));
      for (unsigned g : c.groups) held.insert(static_cast<gid_t>(g));
    }
  }
  return true;
}

// Answers of the group and password databases. Only answers are kept: a
// failed look-up is asked again the next time.
struct account_view {
  steady::time_point when;
  struct stat passwd_st = {};
  struct stat group_st = {};
  std::map<gid_t, std::set<uid_t>> members;  // listed and by primary group
  std::map<uid_t, std::set<gid_t>> groups;   // of each user: primary and listed
  bool primaries_read = false;
  std::multimap<gid_t, uid_t> primaries;
};

std::mutex g_views_mutex;
process_view g_processes;
bool g_processes_valid = false;
// Every user seen holding each group in a process's credentials since the
// daemon started, whether the process still runs or not: what it placed
// while it ran stays. Past kHoldersKept pairs a group's holders count as
// anyone.
std::map<gid_t, std::set<uid_t>> g_holders_seen;
size_t g_holders_pairs = 0;
bool g_holders_full = false;

void remember_holders(const process_view &v) {
  for (const auto &[uid, groups] : v.held)
    for (gid_t gid : groups) {
      if (g_holders_seen.count(gid) && g_holders_seen[gid].count(uid)) continue;
      if (g_holders_pairs >= kHoldersKept) {
        g_holders_full = true;
        return;
      }
      g_holders_seen[gid].insert(uid);
      ++g_holders_pairs;
    }
}
account_view g_accounts;
bool g_accounts_valid = false;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The processes' view, read again when it is older than its lifetime.
// Null when /proc could not be read.
const process_view *processes() {
  steady::time_point now = steady::now();
  if (g_processes_valid && now - g_processes.when < kProcessesKept) return &g_processes;
  g_processes_valid = false;
  process_view v;
  if (!scan_processes(&v)) return nullptr;
  v.when = now;
  remember_holders(v);
  g_processes = std::move(v);
  g_processes_valid = true;
  return &g_processes;
}

account_view &accounts() {
  steady::time_point now = steady::now();
  struct stat p = {};
  struct stat g = {};
  stat("/etc/passwd", &p);
  stat("/etc/group", &g);
  if (!g_accounts_valid || now - g_accounts.when >= kAccountsKept || !same_file(p, g_accounts.passwd_st) ||
      !same_file(g, g_accounts.group_st)) {
    g_accounts = account_view{};
    g_accounts.when = now;
    g_accounts.passwd_st = p;
    g_accounts.group_st = g;
    g_accounts_valid = true;
  }
  return g_accounts;
}

// Calls look_up() with *buf growing while it answers ERANGE; what it found
// points into *buf.
template <typename F>
int with_buffer(std::vector<char> *buf, F look_up) {
  if (buf->size() < 16384) buf->resize(16384);
  int rc;
  while ((rc = look_up()) == ERANGE && buf->size() < kEntryMax) buf->resize(buf->size() * 2);
  return rc;
}

// The users whose primary group each group is, from one walk of the
// password database (under the views' lock; nothing else in the daemon
// walks it while it runs).
bool read_primaries(account_view *a) {
  if (a->primaries_read) return true;
  std::multimap<gid_t, uid_t> found;
  std::vector<char> buf;
  setpwent();
  int rc = 0;
  for (;;) {
    struct passwd pw, *user = nullptr;
    rc = with_buffer(&buf, [&] { return getpwent_r(&pw, buf.data(), buf.size(), &user); });
    if (rc != 0 || !user) break;
    found.emplace(user->pw_gid, user->pw_uid);
  }
  endpwent();
  if (rc != 0 && rc != ENOENT) return false;
  a->primaries = std::move(found);
  a->primaries_read = true;
  return true;
}

// The users in group gid: listed by name and by primary group. False when
// a look-up failed or a listed name is no user.
bool database_members(gid_t gid, std::set<uid_t> *out) {
  account_view &a = accounts();
  auto known = a.members.find(gid);
  if (known != a.members.end()) {
    out->insert(known->second.begin(), known->second.end());
    return true;
  }
  std::set<uid_t> m;
  struct group gr, *found = nullptr;
  std::vector<char> buf, pbuf;
  if (with_buffer(&buf, [&] { return getgrgid_r(gid, &gr, buf.data(), buf.size(), &found); }) != 0) return false;
  for (char **name = found ? gr.gr_mem : nullptr; name && *name; ++name) {
    struct passwd pw, *user = nullptr;
    if (with_buffer(&pbuf, [&] { return getpwnam_r(*name, &pw, pbuf.data(), pbuf.size(), &user); }) != 0 || !user)
      return false;
    m.insert(user->pw_uid);
  }
  if (!read_primaries(&a)) return false;
  auto range = a.primaries.equal_range(gid);
  for (auto it = range.first; it != range.second; ++it) m.insert(it->second);
  a.members[gid] = m;
  out->insert(m.begin(), m.end());
  return true;
}

// The groups user uid may act with: primary and listed in the databases,
// and those its running processes hold. False when a look-up failed.
bool groups_of(uid_t uid, std::set<gid_t> *out) {
  account_view &a = accounts();
  auto known = a.groups.find(uid);
  if (known == a.groups.end()) {
    std::set<gid_t> gs;
    struct passwd pw, *user = nullptr;
    std::vector<char> buf;
    if (with_buffer(&buf, [&] { return getpwuid_r(uid, &pw, buf.data(), buf.size(), &user); }) != 0) return false;
    if (user) {
      std::vector<gid_t> list(64);
      int count = static_cast<int>(list.size());
      while (getgrouplist(user->pw_name, user->pw_gid, list.data(), &count) < 0) {
        if (count <= static_cast<int>(list.size()) || count > 65536) return false;
        list.resize(static_cast<size_t>(count));
      }
      gs.insert(list.begin(), list.begin() + count);
      gs.insert(user->pw_gid);
    }
    known = a.groups.emplace(uid, std::move(gs)).first;
  }
  const process_view *p = processes();
  if (!p) return false;
  out->insert(known->second.begin(), known->second.end());
  auto held = p->held.find(uid);
  if (held != p->held.end()) out->insert(held->second.begin(), held->second.end());
  return true;
}

// Turns the groups of who into their members: listed, by primary group and
// every user seen holding them since the daemon started. A failed look-up
// makes it anyone.
void resolve_groups(placers *who) {
  for (gid_t gid : who->groups) {
    const process_view *p = processes();
    if (!p || g_holders_full || !database_members(gid, &who->uids)) {
      who->anyone = true;
      return;
    }
    auto holders = g_holders_seen.find(gid);
    if (holders != g_holders_seen.end()) who->uids.insert(holders->second.begin(), holders->second.end());
  }
  who->groups.clear();
}

// Whether user uid, acting with groups, is granted perm on what a
// describes, as the kernel's check of modes and POSIX ACLs grants it.
bool allows(const access_list &a, uid_t uid, const std::vector<gid_t> &groups, unsigned perm) {
  if (uid == a.owner) return (a.user_obj & perm) == perm;
  for (const auto &[id, p] : a.users)
    if (id == uid) return (effective(a, p) & perm) == perm;
  auto holds = [&groups](gid_t g) {
    for (gid_t h : groups)
      if (h == g) return true;
    return false;
  };
  bool matched = false, granted = false;
  if (holds(a.group)) {
    matched = true;
    granted = (effective(a, a.group_obj) & perm) == perm;
  }
  for (const auto &[id, p] : a.groups)
    if (holds(id)) {
      matched = true;
      granted = granted || (effective(a, p) & perm) == perm;
    }
  return matched ? granted : (a.other & perm) == perm;
}

// Whether every user but the owner (who may change the mode) is granted
// perm on what a describes.
bool allows_everyone(const access_list &a, unsigned perm) {
  bool all = (a.other & perm) == perm && (effective(a, a.group_obj) & perm) == perm;
  for (const auto &[id, p] : a.users) all = all && (effective(a, p) & perm) == perm;
  for (const auto &[id, p] : a.groups) all = all && (effective(a, p) & perm) == perm;
  return all;
}

// The folders a walk looked a name up in, each once, with their access
// lists (none where it could not be read).
struct walked_folders {
  struct folder {
    qv_fd fd;
    bool known = false;
    access_list access;
  };
  std::vector<folder> folders;
  std::set<std::pair<dev_t, ino_t>> seen;
  bool too_many = false;

  void add(int fd, const struct stat &st, const access_list *a) {
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;
    if (folders.size() >= kFoldersChecked) {
      too_many = true;
      return;
    }
    folder f;
    f.fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!f.fd.valid()) too_many = true;
    f.known = a != nullptr;
    if (a) f.access = *a;
    folders.push_back(std::move(f));
  }
  void clear() {
    folders.clear();
    seen.clear();
    too_many = false;
  }
};

// An id greater than any account's that neither owns nor is named by
// anything on the way: a reader holding it gets only what others get.
template <typename Ids>
uint32_t unused_id(const walked_folders &w, const access_list &f, Ids ids) {
  std::set<uint32_t> used;
  ids(f, &used);
  for (const auto &d : w.folders) ids(d.access, &used);
  uint32_t id = 0xfffffffeu;
  while (used.count(id)) --id;
  return id;
}

// Whether every reader may search every folder walked and read the file f
// describes (file its descriptor): asked of the kernel, or where this
// process may not take another identity, judged from the modes and ACLs
// read.
bool all_may_read(const std::vector<qv_reader> &readers, const walked_folders &walked, int file, const access_list &f) {
  if (readers.empty()) return true;
  if (walked.too_many) return false;
  std::vector<int> fds;
  for (const auto &d : walked.folders) fds.push_back(d.fd.get());
  int verdict = qv_all_may_read(readers, fds, file);
  if (verdict >= 0) return verdict == 1;
  if (errno != EPERM) return false;
  for (const qv_reader &r : readers) {
    if (!allows(f, r.uid, r.groups, kRead)) return false;
    for (const auto &d : walked.folders)
      if (!d.known || !allows(d.access, r.uid, r.groups, kSearch)) return false;
  }
  return true;
}

// The verdict on a file f (file its descriptor) that who could have
// placed: nobody but root and the daemon's own user, or each of them may
// read it anyway, through the folders walked.
bool placed_safely(placers who, const walked_folders &walked, int file, const access_list &f) {
  std::vector<qv_reader> readers;
  {
    std::lock_guard<std::mutex> lock(g_views_mutex);
    resolve_groups(&who);
    who.uids.erase(0);
    who.uids.erase(geteuid());  // what it placed gives it nothing it could not read
    gid_t no_group = unused_id(walked, f, [](const access_list &a, std::set<uint32_t> *used) {
      used->insert(a.group);
      for (const auto &[id, p] : a.groups) used->insert(id);
    });
    if (who.anyone) {
      // Every user: each entry of every access list must grant, and a
      // user who owns nothing and holds no group is asked of the kernel.
      if (!allows_everyone(f, kRead)) return false;
      for (const auto &d : walked.folders)
        if (!d.known || !allows_everyone(d.access, kSearch)) return false;
      qv_reader nobody;
      nobody.uid = unused_id(walked, f, [](const access_list &a, std::set<uint32_t> *used) {
        used->insert(a.owner);
        for (const auto &[id, p] : a.users) used->insert(id);
      });
      nobody.no_group = no_group;
      readers.push_back(nobody);
    } else {
      for (uid_t uid : who.uids) {
        std::set<gid_t> groups;
        if (!groups_of(uid, &groups)) return false;
        qv_reader r;
        r.uid = uid;
        r.groups.assign(groups.begin(), groups.end());
        r.no_group = no_group;
        readers.push_back(std::move(r));
      }
    }
  }
  return all_may_read(readers, walked, file, f);
}

// Regular files seen with more than one link in a sticky folder others
// write, by device and inode: one keeps counting as linked by anyone after
// the other name is gone (the oldest are forgotten past kLinkedKept).
std::mutex g_linked_mutex;
std::set<std::pair<dev_t, ino_t>> g_linked;
std::vector<std::pair<dev_t, ino_t>> g_linked_order;
size_t g_linked_oldest = 0;

bool ever_linked_twice(const struct stat &st) {
  if (!S_ISREG(st.st_mode)) return false;
  std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  std::lock_guard<std::mutex> lock(g_linked_mutex);
  if (st.st_nlink <= 1) return g_linked.count(key) != 0;
  if (!g_linked.insert(key).second) return true;
  if (g_linked_order.size() < kLinkedKept) {
    g_linked_order.push_back(key);
  } else {
    g_linked.erase(g_linked_order[g_linked_oldest]);
    g_linked_order[g_linked_oldest] = key;
    g_linked_oldest = (g_linked_oldest + 1) % kLinkedKept;
  }
  return true;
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

bool budget_spent(const qv_path_budget *budget) {
  if (!budget) return false;
  if (budget->stop && budget->stop()) return true;
  return budget->deadline_ms != 0 && qvi_time_monotonic_ms() >= budget->deadline_ms;
}

}  // namespace

int qv_open_trusted(const char *path, struct stat *st, const qv_path_budget *budget) {
  if (!path || !st || path[0] == '\0') return fail(ENOENT);
  // What is left to resolve, from at on; a link's text is put in front.
  std::string rest = path, name;
  size_t at = 0;
  qv_fd dir;
  dir.reset(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_st, next_st;
  if (dir.get() < 0 || fstat(dir.get(), &dir_st) != 0) return -1;
  // Who could have placed what the walk took, and the writers of the
  // folder it is in (read once per folder).
  placers who, here;
  bool here_read = false;
  walked_folders walked;
  int links = 0;
  char target[PATH_MAX];
  qv_fd file;
  // The root absolute links lead to: the daemon's own, or a process's once
  // the path went through its /proc root (the lookup stays beneath it).
  qv_fd root;
  struct stat root_st {};
  int components = 0;
  while (next_component(rest, &at, &name)) {
    if (++components > kMaxComponents) return fail(ELOOP);
    if (components % kBudgetEvery == 1 && budget_spent(budget)) return fail(ETIMEDOUT);
    if (name == ".") continue;
    if (name == ".." && root.valid() && dir_st.st_dev == root_st.st_dev && dir_st.st_ino == root_st.st_ino) continue;
    qv_fd next;
    next.reset(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || fstat(next.get(), &next_st) != 0) return -1;
    if (!here_read) {
      access_list folder;
      bool known = read_access(dir.get(), true, dir_st, &folder);
      if (known) {
        here = writers_of(folder);
      } else {
        here = placers{};
        here.anyone = true;  // a folder whose ACL cannot be read counts as open
      }
      walked.add(dir.get(), dir_st, known ? &folder : nullptr);
      here_read = true;
    }
    // Where others may write a sticky folder, an entry is placed by its
    // owner (or the folder's), unless it is or was a further link to a file.
    bool others = here.anyone || !here.groups.empty() || here.uids.size() > (dir_st.st_uid != 0 ? 1u : 0u);
    if (others && (dir_st.st_mode & S_ISVTX) && !ever_linked_twice(next_st)) {
      who.add(dir_st.st_uid);
      who.add(next_st.st_uid);
    } else {
      who.merge(here);
    }
    if (S_ISLNK(next_st.st_mode) && qv_on_proc(dir.get())) {
      // A link of /proc names what a process holds, perhaps in another
      // mount namespace: the kernel resolves it, never its text here.
      if (links >= kMaxLinks) return fail(ELOOP);
      ++links;
      who.add(next_st.st_uid);
      // Whoever reaches the process's files does so from its root or
      // folder, not through /proc.
      walked.clear();
      next.reset(qv_open_proc_link(dir.get(), name.c_str(), &root, &root_st));
      if (next.get() < 0 || fstat(next.get(), &next_st) != 0) return -1;
    } else if (S_ISLNK(next_st.st_mode)) {
      if (links >= kMaxLinks) return fail(ELOOP);
      ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (n < 0) return -1;
      if (n == 0 || static_cast<size_t>(n) >= sizeof target || rest.size() - at + n > 2 * PATH_MAX)
        return fail(ENAMETOOLONG);
      ++links;
      who.add(next_st.st_uid);
      rest = std::string(target, static_cast<size_t>(n)) + "/" + rest.substr(at);
      at = 0;
      if (target[0] == '/') {
        dir.reset(root.valid() ? fcntl(root.get(), F_DUPFD_CLOEXEC, 0) : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0 || fstat(dir.get(), &dir_st) != 0) return -1;
        here_read = false;
      }
      continue;
    }
    if (S_ISDIR(next_st.st_mode)) {
      dir.reset(next.release());
      dir_st = next_st;
      here_read = false;
      continue;
    }
    if (!only_slashes_from(rest, at)) return fail(ENOTDIR);
    if (!S_ISREG(next_st.st_mode)) return fail(EINVAL);
    *st = next_st;
    file.reset(next.release());
    break;
  }
  if (file.get() < 0) return fail(EISDIR);
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", file.get());
  qv_fd fd(open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return -1;
  // Judged on the file opened: its owner and who may read it.
  struct stat opened;
  access_list readers;
  if (fstat(fd.get(), &opened) != 0 || opened.st_dev != st->st_dev || opened.st_ino != st->st_ino) return fail(EINVAL);
  *st = opened;
  if (!read_access(fd.get(), false, opened, &readers) || !placed_safely(who, walked, fd.get(), readers))
    return errno = EPERM, QV_UNTRUSTED_PATH;
  return fd.release();
}

void qv_trusted_forget() {
  std::lock_guard<std::mutex> lock(g_views_mutex);
  g_processes_valid = false;
  g_accounts_valid = false;
}

}  // namespace agent_utils
