// Process readers only the daemon uses: user names (through a small cache,
// since the name service can be slow and every process of a snapshot asks)
// and searches through /proc/<pid>/maps.
#include <pthread.h>
#include <pwd.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qv_log.h"
#include "qv_os_process.h"
#include "qv_os_roots.h"

namespace agent_utils {

namespace {

struct UserEntry {
  uid_t uid;
  bool found;          // false: the uid has no entry
  time_t looked_up;    // monotonic seconds
  std::string name;
};

constexpr size_t kUserCacheSize = 256;
constexpr time_t kUserCacheSeconds = 60;

pthread_mutex_t g_user_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<UserEntry> *g_users = nullptr;  // guarded by g_user_lock

time_t now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// getpwuid_r with a buffer that grows while the entry does not fit.
bool lookup_user(uid_t uid, std::string *name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? (size_t)hint : 4096);
  for (;;) {
    struct passwd pw, *res = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res || !res->pw_name) return false;
    *name = res->pw_name;
    return true;
  }
}

// A copy of the cached or freshly looked-up name, or null.
char *user_name(uid_t uid) {
  time_t now = now_seconds();
  pthread_mutex_lock(&g_user_lock);
  if (!g_users) g_users = new std::vector<UserEntry>();
  for (const UserEntry &e : *g_users) {
    if (e.uid == uid && now - e.looked_up < kUserCacheSeconds) {
      char *copy = e.found ? strdup(e.name.c_str()) : nullptr;
      pthread_mutex_unlock(&g_user_lock);
      return copy;
    }
  }
  pthread_mutex_unlock(&g_user_lock);

  // The lookup itself runs unlocked: it may ask a slow name service.
  UserEntry fresh{uid, false, now, std::string()};
  fresh.found = lookup_user(uid, &fresh.name);
  char *copy = fresh.found ? strdup(fresh.name.c_str()) : nullptr;

  pthread_mutex_lock(&g_user_lock);
  bool stored = false;
  for (UserEntry &e : *g_users) {
    if (e.uid == uid || now - e.looked_up >= kUserCacheSeconds) {
      e = fresh;
      stored = true;
      break;
    }
  }
  if (!stored) {
    if (g_users->size() >= kUserCacheSize) g_users->erase(g_users->begin());
    g_users->push_back(fresh);
  }
  pthread_mutex_unlock(&g_user_lock);
  return copy;
}

FILE *open_maps(int pid) {
  char path[512];
  if (pid <= 0 || !qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/maps", pid)) return nullptr;
  return fopen(path, "re");
}

}  // namespace

char *qv_os_get_process_user(int pid) {
  char path[512];
  char status[8192];
  if (pid <= 0 || !qv_os_path(path, sizeof path, qv_os_proc_root(), "/%d/status", pid)) return nullptr;
  if (qv_os_read_text(path, status, sizeof status) <= 0) return nullptr;
  const char *uid_line = strstr(status, "\nUid:");
  unsigned long real = 0, eff = 0;
  if (!uid_line || sscanf(uid_line + 5, "%lu %lu", &real, &eff) != 2) return nullptr;
  return user_name((uid_t)eff);
}

uint64_t qv_os_find_lib_start(const char *pattern, int pid) {
  if (!pattern) return 0;
  FILE *fp = open_maps(pid);
  if (!fp) return 0;
  char *line = nullptr;
  size_t cap = 0;
  uint64_t start = 0;
  while (getline(&line, &cap, fp) > 0) {
    if (strstr(line, pattern) && strstr(line, "r-xp")) {
      start = strtoull(line, nullptr, 16);
      break;
    }
  }
  free(line);
  fclose(fp);
  return start;
}

int qv_injection_filter(const char *pattern, int pid) {
  if (!pattern) return 0;
  regex_t re;
  int rc = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char err[256];
    regerror(rc, &re, err, sizeof err);
    qv_log(QV_LOG_ERR, 0, "regcomp of %s failed : %s", pattern, err);
    return 0;
  }
  FILE *fp = open_maps(pid);
  int matched = 0;
  if (fp) {
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (!matched && (n = getline(&line, &cap, fp)) > 0) {
      if (line[n - 1] == '\n') line[--n] = '\0';
      if (n > 0 && regexec(&re, line, 0, nullptr, 0) != REG_NOMATCH) matched = 1;
    }
    free(line);
    fclose(fp);
  }
  regfree(&re);
  return matched;
}

}  // namespace agent_utils
