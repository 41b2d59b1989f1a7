/*
 * Finds a Java runtime and starts one JMX daemon process per user. A runtime is usable when it is
 * executable, its name ends in "java", it passes the root ownership rule, and its `-version`
 * output matches patterns compiled once. _java_path_find tries its sources in a fixed order; one
 * of them is the /proc scan for libjava.so processes, which _java_procs_scan also uses to collect
 * their owners. _launch_jmx_daemon builds the class path, opens the rotated log without following
 * links, and spawns the daemon as the user when the agent is root.
 */
#include "qv_jmx_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "agent_utils.h"
#include "qv_collection_path.h"
#include "qv_lines.h"
#include "qv_log.h"
#include "qv_os_process_daemon.h"
#include "qv_os_roots.h"
#include "qv_paths.h"
#include "qv_spawn.h"

namespace {

constexpr const char *kMainClass = "com.tolvane.quelvar.jmx.demon.Application";
// Debian's default runtime stands where other systems keep /usr/java/latest.
constexpr const char *kDefaultJava = "/usr/lib/jvm/default-java/bin/java";
// The log is rotated before a launch once it has grown past this size; "log1"
// to "log8" keep the older ones.
constexpr off_t kLogRotateBytes = 10 << 20;
constexpr int kLogKeep = 8;
// These caps keep a hanging or very talkative binary from holding up the caller: at most 64 KiB of
// output and 30 s of run time.
constexpr size_t kVersionOutputCap = 64 << 10;
constexpr uint64_t kVersionTimeoutMsec = 30000;

// Accepts 1.7, 1.8 and every major from 9 up; the second expression picks
// the runtimes (9 and later) that have the attach API built in.
constexpr const char *kSupported = "ersion +\"(1[.][78]|9|[1-9][0-9]+)[^0-9]";
// A line `openjdk version "11.0.2"` matches both patterns, since 11 is followed by a dot. `java
// version "1.8.0_202"` matches only the first, and "1.6.0" matches neither.
constexpr const char *kNineOrLater = "ersion +\"(9|[1-9][0-9]+)[^0-9]";

struct Expressions {
  regex_t supported;
  regex_t nine;
  bool ok_supported = false;
  bool ok_nine = false;
};

const Expressions &_expressions() {
  static Expressions e;
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto [re, text, ok] :
         {std::tuple{&e.supported, kSupported, &e.ok_supported}, std::tuple{&e.nine, kNineOrLater, &e.ok_nine}}) {
      int rc = regcomp(re, text, REG_EXTENDED | REG_NOSUB);
      if (rc != 0) {
        char msg[256];
        regerror(rc, re, msg, sizeof msg);
        qv_log(QV_LOG_ERR, 0, "regcomp of %s failed : %s", text, msg);
      } else {
        *ok = true;
      }
    }
  });
  return e;
}

bool _ends_in_java(const char *path) {
  size_t n = strlen(path);
  return n >= 4 && strcmp(path + n - 4, "java") == 0;
}

// A binary that root would run must be root's own and changeable by nobody
// else; the agent runs Java binaries it found in other users' processes.
bool _safe_to_run(const char *path) {
  // Without root, the ownership rule is skipped.
  if (geteuid() != 0) return true;
  struct stat st;
  // stat follows links, so the rule applies to the file that is finally run; a missing path gives
  // false.
  if (stat(path, &st) != 0) return false;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    qv_log(QV_LOG_WARN, 3600, "%s is not owned by root or is writable by others; not run", path);
    return false;
  }
  return true;
}

// The "-version" output of the Java at path, or false when it cannot run.
bool _java_version_output(const char *path, std::string *out) {
  if (!_ends_in_java(path) || !_safe_to_run(path)) return false;
  const char *argv[] = {path, "-version", nullptr};
  agent_utils::qv_spawn_options opts;
  opts.output = agent_utils::qv_spawn_output::capture;
  opts.output_cap = kVersionOutputCap;
  opts.timeout_ms = kVersionTimeoutMsec;
  agent_utils::qv_spawn_result result;
  // Success rests on the spawn alone: the exit status is not looked at here, and the version
  // patterns decide.
  if (!agent_utils::qv_spawn_wait(argv, opts, &result)) {
    qv_log(QV_LOG_WARN, 3600, "Couldn't run %s -version: %s: %s", path, result.error_text.c_str(),
           strerror(result.error));
    return false;
  }
  *out = std::move(result.output);
  return true;
}

// 1 when a line of text matches re.
bool _any_line_matches(const regex_t &re, const std::string &text) {
  return !qv_for_each_line(text, [&](std::string_view view) {
    // Each line is cut to 4095 bytes and copied, so regexec gets zero-terminated text; the
    // callback returns false at the first matching line.
    std::string line(view.substr(0, 4095));
    return regexec(&re, line.c_str(), 0, nullptr, 0) != 0;
  });
}

bool _executable(const char *path) {
  if (access(path, X_OK) == 0) return true;
  qv_log(QV_LOG_WARN, 3600, "Couldn't execute %s", path);
  return false;
}

bool _usable_java(const char *path) { return _executable(path) && qv_jmx::_java_version_check(path); }

std::string _own_user() {
  std::vector<char> buf(16384);
  passwd pw, *res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return {};
  return pw.pw_name;
}

// Opens path as a directory, refusing a symbolic link in any component.
int _open_dir_nofollow(const std::string &path) {
  // Starts at "/" and opens one component at a time with O_NOFOLLOW, so a symbolic link at any
  // level makes openat fail and ends the loop. Empty parts and "." are skipped.
  agent_utils::qv_fd fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t pos = 0;
  while (fd.valid() && pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    fd.reset(openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd.release();
}

// Moves log to log1, log1 to log2, ... when it has grown too big.
void _rotate_log(int dfd) {
  struct stat st;
  // Nothing happens below 10 MiB or when "log" is missing; with AT_SYMLINK_NOFOLLOW, a link at
  // that name is measured itself.
  if (fstatat(dfd, "log", &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size < kLogRotateBytes) return;
  char from[16], to[16];
  snprintf(to, sizeof to, "log%d", kLogKeep);
  // log8 goes first, then the loop runs downward from log7 to log, so each rename lands on a name
  // already vacated.
  unlinkat(dfd, to, 0);
  for (int i = kLogKeep - 1; i >= 0; i--) {
    if (i == 0) snprintf(from, sizeof from, "log");
    else snprintf(from, sizeof from, "log%d", i);
    snprintf(to, sizeof to, "log%d", i + 1);
    renameat(dfd, from, dfd, to);
  }
}

// The JMX log opened for appending: made by the agent, mode 0640, never
// through a link.
int _open_jmx_log() {
  std::string dir = qv_jmx_log_dir();
  if (agent_utils::qv_recursive_mkdir(dir.c_str(), 0755, false, nullptr) != 0) return -1;
  agent_utils::qv_fd dfd(_open_dir_nofollow(dir));
  if (!dfd.valid()) {
    qv_log(QV_LOG_ERR, 0, "Couldn't open %s: %s", dir.c_str(), strerror(errno));
    return -1;
  }
  _rotate_log(dfd.get());
  agent_utils::qv_fd fd(
      openat(dfd.get(), "log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640));
  if (!fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "Couldn't open %s/log: %s", dir.c_str(), strerror(errno));
    return -1;
  }
  struct stat st;
  // A file at this name that another user made is refused, as is anything other than a regular
  // file.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    qv_log(QV_LOG_ERR, 0, "%s/log is not a regular file of the agent's own; not used", dir.c_str());
    return -1;
  }
  // Resets the mode also for a file that existed before or whose mode the umask narrowed.
  fchmod(fd.get(), 0640);
  fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
  return fd.release();
}

}  // namespace

// Trailing slashes are trimmed, so "/var/log/" gives "/var/log/jmx-collector"; only an absolute
// path goes through qv_fixed_path.
std::string qv_jmx_log_dir() {
  qv_config_ptr c = qv_config.get();
  std::string logdir = c->arguments.logdir[0] ? c->arguments.logdir : "/var/log";
  while (logdir.size() > 1 && logdir.back() == '/') logdir.pop_back();
  std::string dir = logdir + "/jmx-collector";
  return dir[0] == '/' ? agent_utils::qv_fixed_path(dir.c_str()) : dir;
}

namespace qv_jmx {

// Gives 0 for a null path, a pattern that did not compile, a binary that cannot be run, or output
// with no supported line.
int _java_version_check(const char *path) {
  if (!path) return 0;
  const Expressions &e = _expressions();
  std::string out;
  if (!e.ok_supported || !_java_version_output(path, &out)) return 0;
  return _any_line_matches(e.supported, out) ? 1 : 0;
}

// Runs `-version` once for both patterns; output with no supported line, such as a 1.6 runtime's,
// gives -1 rather than 0.
int _java_version_9_or_later(const char *path) {
  const Expressions &e = _expressions();
  std::string out;
  if (!path || !e.ok_nine || !_java_version_output(path, &out)) return -1;
  if (!e.ok_supported || !_any_line_matches(e.supported, out)) return -1;
  return _any_line_matches(e.nine, out) ? 1 : 0;
}

int _java_procs_scan(StringSetType *users, StringSetType *javas) {
  DIR *d = opendir(qv_os::qv_os_proc_root());
  if (!d) {
    qv_log(QV_LOG_ERR, 0, "Couldn't open %s", qv_os::qv_os_proc_root());
    return 0;
  }
  while (dirent *ent = readdir(d)) {
    const char *name = ent->d_name;
    // Only all-digit names are process entries: "1234" is kept, while "self" and "" are skipped.
    if (!*name || strspn(name, "0123456789") != strlen(name)) continue;
    int pid = atoi(name);
    if (pid <= 0 || !qv_os::qv_injection_filter("libjava\\.so", pid)) continue;
    qv_os::qv_proc_info info{};
    if (!qv_os::qv_os_read_process(pid, &info)) continue;
    if (users) {
      qv_log(QV_LOG_INFO, 3600, "%d is a java application with user %s", pid, info.user ? info.user : "");
      if (info.user) addStringToSet(users, info.user);
    }
    // The set is checked before the version check, so each executable is run at most once per
    // scan.
    if (javas && info.exe[0] && !stringSetContains(javas, info.exe) && _usable_java(info.exe))
      addStringToSet(javas, info.exe);
    qv_os::qv_os_free_process(&info);
  }
  closedir(d);
  return 1;
}

// Every candidate before the last is checked for execute permission and version; the final
// fallback is returned unchecked.
std::string _java_path_find(const StringSetType *javas) {
  const std::string &link = g_collection_path.java_path_file;
  if (!link.empty()) {
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (_usable_java(target)) {
        qv_log(QV_LOG_INFO, 0, "Using %s symbolic link %s for java_path", link.c_str(), target);
        return target;
      }
    }
  }
  if (const char *home = getenv("JAVA_HOME")) {
    std::string java = std::string(home) + "/bin/java";
    if (java.size() < 260 && _usable_java(java.c_str())) {
      qv_log(QV_LOG_INFO, 0, "Using JAVA_HOME env variable %s for java_path %s", home, java.c_str());
      return java;
    }
  } else {
    qv_log(QV_LOG_DEBUG, 0, "env var JAVA_HOME not found\n");
  }
  StringSetType *found = nullptr;
  if (!javas) {
    found = createStringSet();
    if (found) _java_procs_scan(nullptr, found);
    javas = found;
  }
  if (javas && javas->count > 0) {
    std::string java = javas->data[0];
    qv_log(QV_LOG_INFO, 0, "Using %s for java_path, from a running java proc", java.c_str());
    destroyStringSet(&found);
    return java;
  }
  destroyStringSet(&found);
  if (const char *path = getenv("PATH")) {
    std::string all = path;
    size_t pos = 0;
    // "/usr/bin::/bin:" is tried as /usr/bin and then /bin; the `<=` lets the last entry be read,
    // and empty entries are skipped.
    while (pos <= all.size()) {
      size_t end = all.find(':', pos);
      if (end == std::string::npos) end = all.size();
      std::string dir = all.substr(pos, end - pos);
      pos = end + 1;
      if (dir.empty()) continue;
      std::string java = dir + "/java";
      if (access(java.c_str(), X_OK) == 0 && qv_jmx::_java_version_check(java.c_str())) {
        qv_log(QV_LOG_INFO, 0, "Using PATH env variable for java_path %s", java.c_str());
        return java;
      }
    }
  }
  std::string java = agent_utils::qv_fixed_path(kDefaultJava);
  qv_log(QV_LOG_INFO, 0, "Using %s for java_path", java.c_str());
  return java;
}

int _launch_jmx_daemon(const char *java, const char *user, const port_thread_info_type &info, pid_t *pid) {
  bool root = geteuid() == 0;
  // Without root, only the agent's own user can be served, and this is checked before any log is
  // opened or process started.
  if (!root && _own_user() != user) return -2;
  agent_utils::qv_run_as run_as;
  std::string error;
  if (root && !agent_utils::qv_lookup_user(user, &run_as, &error)) {
    qv_log(QV_LOG_ERR, 0, "JMX daemon for %s not started: %s", user, error.c_str());
    return -1;
  }
  agent_utils::qv_fd log_fd(_open_jmx_log());
  if (!log_fd.valid()) return -1;
  std::string port;
  // A port argument is passed only for an IPv4 listening address; a Unix-domain link passes none.
  if (info.sock_addr.in.sin_family == AF_INET) port = "-port=" + std::to_string(ntohs(info.sock_addr.in.sin_port));
  std::string dir = info.jmxdir;
  // Runtimes before 9 keep the attach API in the JDK's tools.jar, which the
  // installation ships in its JMX directory.
  std::string tools = _java_version_9_or_later(java) == 1 ? "" : dir + "/tools.jar:";
  // With jmxdir "/opt/j" and a Java 8 runtime, the path starts "/opt/j:/opt/j/tools.jar:" and ends
  // with the two daemon jars. A version that cannot be read (-1) also gets tools.jar.
  std::string cp = dir + ":" + tools + dir + "/tavrixjmxd-jar-with-dependencies.jar:" + dir + "/tavrixjmxd.jar";
  std::vector<const char *> argv = {java, "-Djdk.attach.allowAttachSelf=true", "-cp", cp.c_str(), kMainClass};
  if (!port.empty()) argv.push_back(port.c_str());
  argv.push_back(nullptr);
  agent_utils::qv_spawn_options opts;
  opts.run_as = root ? &run_as : nullptr;
  opts.output = agent_utils::qv_spawn_output::to_fd;
  opts.output_fd = log_fd.get();
  opts.cwd = "/";
  agent_utils::qv_spawn_child child;
  agent_utils::qv_spawn_result result;
  bool started = agent_utils::qv_spawn_start(argv.data(), opts, &child, &result);
  log_fd.reset();
  if (!started) {
    qv_log(QV_LOG_ERR, 0, "JMX daemon for %s not started: %s: %s", user, result.error_text.c_str(),
           strerror(result.error));
    return -1;
  }
  *pid = child.pid;
  return 0;
}

}  // namespace qv_jmx
