// What the daemon's start-up needs besides its order of steps: where the
// installation lives, the pidfile, the tenant and group checks, segment 'X',
// the collector's executor and the configuration reload both the start-up
// and the main loop use.
#include "qv_startup.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent_utils.h"
#include "qv_collection_path.h"
#include "qv_collector_api.h"
#include "qv_collector_thread.h"
#include "qv_config.h"
#include "qv_daemon.h"
#include "qv_diag.h"
#include "qv_fixed_names.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_paths.h"
#include "qv_safe_files.h"
#include "qv_shm_utils.h"

namespace qv_control {

char *g_polled_config = nullptr;

ThreadExecutor &qv_collector_executor() {
  static ThreadExecutor executor(std::make_unique<DataCollectorThreadFactory>());
  return executor;
}

bool qv_daemon_reload_config() {
  const std::string &path = g_collection_path.config_file;
  struct stat st;
  bool readable = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
  agent_utils::qv_get_config_info(path.c_str());
  qv_http_settings_from_config();
  return readable;
}

void _set_path(const std::string &libdir) {
  // The daemon carries the interception library like every other process;
  // the installation is wherever that file lies.
  void *self = dlopen(nullptr, RTLD_LAZY);
  void *init = self ? dlsym(self, "qv_openInts") : nullptr;
  Dl_info info;
  // The runtime linker names the file as the preload list reached it: a
  // link in the installation's preload directory. The installation is where
  // the library itself lies.
  char real[PATH_MAX];
  if (init && dladdr(init, &info) && info.dli_fname && info.dli_fname[0] == '/' && realpath(info.dli_fname, real)) {
    g_collection_path.qv_set_path_from_full_library_location(real);
  } else {
    g_collection_path.qv_set_path_from_libdir_argument(libdir);
  }
  if (self) dlclose(self);
}

// ---- pidfile ----------------------------------------------------------------

void _pidfile_name(std::string &out, const std::string &dir) { out = dir + "/tavrixd.pid"; }

int _pidfile_check(const std::string &dir) {
  std::string name;
  _pidfile_name(name, dir);
  FILE *f = agent_utils::qv_fopen(name.c_str(), "r", 0);
  if (!f) return 0;
  char line[64];
  int pid = 0;
  bool read = fgets(line, sizeof line, f) && sscanf(line, "%d", &pid) == 1;
  fclose(f);
  if (!read || pid <= 0) return 0;
  proc_stat st;
  memset(&st, 0, sizeof st);
  // A pid reused by another program is not a running daemon.
  if (qv_os::qv_os_get_proc_stat(pid, &st) != 1) return 0;
  return strstr(st.comm, "tavrixd") ? pid : 0;
}

bool _pidfile_create(const std::string &dir) {
  std::string name;
  _pidfile_name(name, dir);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) agent_utils::qv_recursive_mkdir(dir.c_str(), 0775, true, "tavrix");
  FILE *f = agent_utils::qv_fopen(name.c_str(), "w", 0664);
  if (!f && errno != ENOENT && errno != EACCES) {
    // A link, pipe or folder planted at the name: removed (never followed)
    // or, a folder with entries, moved aside, and the file made afresh,
    // exclusively. What could not be cleared away is named.
    int err = errno;
    if (agent_utils::qv_clear_fixed_name(name.c_str())) {
      qv_log(QV_LOG_ERR, 0, "%s is no regular file (%s): replaced", name.c_str(), strerror(err));
      f = agent_utils::qv_fopen(name.c_str(), "wx", 0664);
    } else {
      qv_log(QV_LOG_ERR, 0, "%s is no regular file (%s) and cannot be moved aside: %s", name.c_str(), strerror(err),
             strerror(errno));
    }
  }
  bool ok = f && fprintf(f, "%d\n", static_cast<int>(getpid())) > 0;
  if (f && fclose(f) != 0) ok = false;
  if (!ok) {
    fprintf(stderr, "can't create: %s \n", name.c_str());
    qv_log(QV_LOG_ERR, 0, "can't create: %s ", name.c_str());
  }
  return ok;
}

void _pidfile_delete(const std::string &dir) {
  std::string name;
  _pidfile_name(name, dir);
  if (unlink(name.c_str()) != 0) qv_log(QV_LOG_ERR, 0, "can't unlink: %s", name.c_str());
}

std::string qv_daemon_piddir() { return qv_config.get()->arguments.piddir; }

// ---- tenant and group -------------------------------------------------------

bool _tenant_check() {
  qv_config_ptr c = qv_config.get();
  for (const char *p = c->Tenant; *p; p++) {
    if ((*p >= '0' && *p <= '9') || *p == '.') continue;
    qv_log(QV_LOG_ERR, 0, "Tenant value of '%s' in %s is invalid.", c->Tenant, g_collection_path.config_file.c_str());
    qv_log(QV_LOG_ERR, 0, "Agent process is exiting.  Contact Quelvar support.");
    return false;
  }
  return true;
}

int qv_getgrouplist(const char *user, gid_t group, gid_t *groups, int *count) {
  if (!user || !groups || !count || *count < 0) return -1;
  int room = *count;
  int n = 0;
  bool fits = true;
  auto add = [&](gid_t g) {
    for (int i = 0; i < n; i++)
      if (groups[i] == g) return;
    if (n < room) groups[n++] = g;
    else fits = false;
  };
  add(group);
  setgrent();
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr, *found = nullptr;
    int rc = getgrent_r(&gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) break;
    for (char **m = gr.gr_mem; m && *m; m++) {
      if (strcmp(*m, user) == 0) {
        add(gr.gr_gid);
        break;
      }
    }
  }
  endgrent();
  *count = n;
  return fits ? n : -1;
}

bool is_user_in_group(const char *group) {
  if (!group) return false;
  struct passwd pw, *me = nullptr;
  std::vector<char> pwbuf(16384);
  if (getpwuid_r(geteuid(), &pw, pwbuf.data(), pwbuf.size(), &me) != 0 || !me) return false;
  // A user in many groups is still a member: the list grows until all fit.
  std::vector<gid_t> groups(16);
  for (;;) {
    int count = static_cast<int>(groups.size());
    int n = qv_getgrouplist(me->pw_name, me->pw_gid, groups.data(), &count);
    if (n >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    if (groups.size() >= 65536) return false;
    groups.resize(groups.size() * 2);
  }
  std::vector<char> grbuf(16384);
  for (gid_t g : groups) {
    struct group gr, *found = nullptr;
    int rc;
    while ((rc = getgrgid_r(g, &gr, grbuf.data(), grbuf.size(), &found)) == ERANGE && grbuf.size() < (1u << 20))
      grbuf.resize(grbuf.size() * 2);
    if (rc == 0 && found && strcmp(found->gr_name, group) == 0) return true;
  }
  return false;
}

// ---- segment 'X' ------------------------------------------------------------

namespace {
// "Made afresh" only for a segment this daemon made itself. Throttled: a
// ring is opened again whenever its feature is tested while it is missing,
// and another user may keep putting a segment in its place.
void report_segment(int proj, const qv_shm_faults *f, int result) {
  const int kEvery = 600;
  if (f->kept) {
    qv_log(QV_LOG_ERR, kEvery, "shared memory segment '%c' not attached: it is %s and cannot be removed", proj, f->why);
  } else if (result == 0) {
    qv_log(QV_LOG_ERR, kEvery,
           "shared memory segment '%c' not attached: removed %u times, it was %s, and another process keeps "
           "putting one in its place",
           proj, f->removed, f->why);
  } else if (result == 2) {
    qv_log(QV_LOG_WARN, kEvery, "shared memory segment '%c' removed and made afresh: it was %s", proj, f->why);
  } else {
    qv_log(QV_LOG_WARN, kEvery,
           "shared memory segment '%c' removed: it was %s; attached the one root or this daemon's user made since",
           proj, f->why);
  }
}
}  // namespace

void qv_daemon_segment_rule() { qv_shm_set_owner_rule(geteuid(), report_segment); }

bool qv_daemon_segment() {
  qv_daemon_segment_rule();
  bool ok = qv_shm_init_daemon(geteuid(), report_segment);
  if (!ok) qv_log(QV_LOG_ERR, 0, "shared memory open/creation failed");
  return ok;
}

// ---- -t ---------------------------------------------------------------------

namespace {
const char *const overlay_funcs[] = {
    "qv_libc_fork",    "qv_libc_close",   "qv_libc_dup",    "qv_libc_dup2",  "qv_libc_fread",  "qv_libc_read",
    "qv_libc_write",   "qv_libc_fwrite",  "qv_libc_writev", "qv_libc_readv", "qv_libc_pwrite", "qv_libc_pread",
    "qv_libc_accept",  "qv_libc_connect", "qv_libc_send",   "qv_libc_recv",  "qv_libc_sendto", "qv_libc_recvfrom",
    "qv_libc_sendmsg", "qv_libc_recvmsg", nullptr,
};
}  // namespace

int qv_library_test() {
  void *lib = dlopen(g_collection_path.library_path.c_str(), RTLD_LAZY);
  if (!lib) {
    const char *e = dlerror();
    qv_log(QV_LOG_ERR, 0, "dlopen failed - %s", e ? e : "");
    return 1;
  }
  for (const char *const *name = overlay_funcs; *name; name++) {
    dlerror();
    if (!dlsym(lib, *name)) {
      const char *e = dlerror();
      qv_log(QV_LOG_ERR, 0, "We could not find %s (%s)", *name, e ? e : "");
      dlclose(lib);
      return 1;
    }
  }
  dlclose(lib);

  std::string path = agent_utils::qv_fixed_path("/opt/tavrix/testval.txt");
  FILE *f = agent_utils::qv_fopen(path.c_str(), "w+", 0600);
  if (!f) {
    qv_perror("validate_lib_wrap: fopen");
    return 1;
  }
  unsigned char out[128], in[128];
  memset(out, 0xAA, sizeof out);
  const char *failed = nullptr;
  if (fwrite(out, 1, sizeof out, f) != sizeof out) {
    failed = "validate_lib_wrap: fwrite";
  } else {
    rewind(f);
    if (fread(in, 1, sizeof in, f) != sizeof in) failed = "validate_lib_wrap: fread";
  }
  if (failed) {
    qv_perror(failed);
    fclose(f);
    unlink(path.c_str());
    return 1;
  }
  if (fclose(f) != 0) {
    qv_perror("validate_lib_wrap: fclose");
    unlink(path.c_str());
    return 1;
  }
  if (unlink(path.c_str()) != 0) {
    qv_perror("validate_lib_wrap: unlink");
    return 1;
  }
  return 0;
}

// ---- crash marker -----------------------------------------------------------

void qv_crash_marker_check() {
  const std::string &marker = g_collection_path.backtrace_file;
  struct stat st;
  if (marker.empty() || lstat(marker.c_str(), &st) != 0) return;
  // DataDir is writable by group tavrix: only a regular file is a marker.
  if (!S_ISREG(st.st_mode)) {
    agent_utils::qv_clear_fixed_name(marker.c_str());
    return;
  }
  qv_log(QV_LOG_INFO, 0, "Backtrace file detected, generating diagnostic output");
  qv_upload_diag(qv_config.get());
  if (unlink(marker.c_str()) != 0) qv_log(QV_LOG_ERR, 0, "can't unlink: %s", marker.c_str());
  const std::string &core = g_collection_path.coredump_file;
  if (!core.empty() && lstat(core.c_str(), &st) == 0 && unlink(core.c_str()) != 0)
    qv_log(QV_LOG_ERR, 0, "can't unlink: %s", core.c_str());
}

}  // namespace qv_control
