/*
 * Shared test helpers, mostly thin wrappers over the OS. They cover temporary folders and files,
 * polling with a deadline, loopback listeners, child processes and /proc scans. They also set up
 * private mount namespaces that swap the account files or add ACLs, and install the built
 * libraries. run and Command route every program through prepare_command. A 32-bit ELF program is
 * therefore wrapped in the build's emulator when one is configured, and each 32-bit run can be
 * logged to the file named by TAVRIX_RUN32_LOG.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace tavrix_test {

TempDir::TempDir()
    : TempDir([] {
        // TMPDIR is used only when it is set and non-empty; otherwise /tmp is used.
        const char *base = std::getenv("TMPDIR");
        return std::string(base && *base ? base : "/tmp");
      }()) {}

TempDir::TempDir(const std::string &base) {
  std::string tmpl = base + "/tavrix-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a folder's contents before the folder (FTW_DP), so rmdir finds it empty.
  // FTW_PHYS removes symlinks themselves, never their targets. Failures are ignored and the walk
  // goes on.
  nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int flag, struct FTW *) -> int {
        if (flag == FTW_DP) rmdir(p);
        else unlink(p);
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads the same as an empty one.
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string &path, const std::string &content, int mode) {
  // The mode applies only when the file is created; an existing file keeps its mode and is
  // truncated.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, so a stuck write cannot loop forever.
    if (n <= 0) {
      close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // close can report a late write error, so its result decides the return value.
  return close(fd) == 0;
}

bool wait_until(const std::function<bool()> &done, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // done() is asked once more at the deadline, so a condition that turns true at the last moment
    // still counts.
    if (std::chrono::steady_clock::now() >= until) return done();
    // A pause that a signal ends rather than restarts: a thread flooded
    // with signals would otherwise restart its sleep after each handler and
    // never come back to the deadline.
    poll(nullptr, 0, 5);
  }
  return true;
}

int loopback_listener(int *port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool path_exists(const std::string &path) {
  struct stat st;
  // lstat counts a dangling symlink as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool any_line_has(const std::vector<std::string> &lines, const std::string &part) {
  for (const auto &line : lines)
    if (contains(line, part)) return true;
  return false;
}

std::string joined_lines(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &line : lines) out += line + "\n";
  return out;
}

int start_until_running(const std::vector<std::string> &argv, const std::string &running, int *status) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The child is killed if the test process dies first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char *> v;
    for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  // Until exec succeeds, the child still carries the test program's name, so seeing `running` in
  // the Name line shows the exec happened. The kernel cuts this name to 15 characters, so
  // `running` must be given as it shows there.
  const std::string path = "/proc/" + std::to_string(pid) + "/status", name = "Name:\t" + running + "\n";
  int ended = 0;
  bool runs = wait_until([&] { return contains(read_file(path), name) || waitpid(pid, &ended, WNOHANG) == pid; });
  // The check is repeated because the wait may have ended by reaping the child instead.
  if (runs && contains(read_file(path), name)) return pid;
  // After a timeout `ended` is still 0, so *status reads 0.
  if (status) *status = ended;
  if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  return -1;
}

std::string make_link_chain(const std::string &dir, const std::string &content) {
  if (mkdir(dir.c_str(), 0755) != 0 || mkdir((dir + "/x").c_str(), 0755) != 0 || !write_file(dir + "/end", content)) {
    ADD_FAILURE() << "cannot make " << dir << ": " << strerror(errno);
    return "";
  }
  // Builds c1→c2→…→c39→end: 39 links, one fewer than Linux's limit of 40. Each target is padded
  // with "x/../", which resolves through the x folder. For "end", text grows while its size stays
  // under 3992, stopping at 3995, so the target is 3998 characters. Each target is under 4000, but
  // the whole chain is far longer.
  for (int i = 39; i >= 1; --i) {
    std::string target = i == 39 ? "end" : "c" + std::to_string(i + 1), text;
    while (text.size() + 5 + target.size() < 4000) text += "x/../";
    std::string at = dir + "/c" + std::to_string(i);
    if (symlink((text + target).c_str(), at.c_str()) != 0) {
      ADD_FAILURE() << "cannot make " << at << ": " << strerror(errno);
      return "";
    }
  }
  return dir + "/c1";
}

bool process_group_gone(int pgid) {
  DIR *d = opendir("/proc");
  if (!d) return false;
  bool gone = true;
  while (struct dirent *e = readdir(d)) {
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // The command name may hold spaces or parentheses, so parsing starts after the last ')'.
    // State, parent pid and group follow it.
    size_t paren = stat.rfind(')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    // Zombies are not counted as members; entries that are not processes read as "" and are
    // skipped.
    if (paren != std::string::npos && sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid && state != 'Z') {
      gone = false;
    }
  }
  closedir(d);
  return gone;
}

std::string mutate(const std::string &seed, const char *pieces, std::mt19937 &rng) {
  std::string s = seed;
  size_t npieces = strlen(pieces);
  // Makes 1 to 4 edits, each replacing, inserting, deleting or truncating at a random position.
  // pieces must be non-empty. A truncation at 0 empties the string and ends the edits early.
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t pos = rng() % s.size();
    char c = pieces[rng() % npieces];
    switch (rng() % 4) {
      case 0: s[pos] = c; break;
      case 1: s.insert(pos, 1, c); break;
      case 2: s.erase(pos, 1); break;
      default: s.resize(pos); break;
    }
  }
  return s;
}

bool add_private_user(const TempDir &dir, const std::string &name, unsigned uid, std::string *why) {
  std::string id = std::to_string(uid);
  std::string passwd = read_file("/etc/passwd");
  std::string group = read_file("/etc/group");
  // The missing newline is added first, so the new entry is not joined to the last line. For uid
  // 1234 and name "u" the entry is "u:x:1234:1234:test user:/nonexistent:/usr/sbin/nologin".
  if (!passwd.empty() && passwd.back() != '\n') passwd += '\n';
  if (!group.empty() && group.back() != '\n') group += '\n';
  passwd += name + ":x:" + id + ":" + id + ":test user:/nonexistent:/usr/sbin/nologin\n";
  group += name + ":x:" + id + ":\n";
  return use_private_accounts(dir, passwd, group, why);
}

bool use_private_accounts(const TempDir &dir, const std::string &passwd, const std::string &group, std::string *why) {
  // The copies live in dir, which must outlive the mounts. Nothing here undoes the namespace
  // change; it stays with the caller from then on.
  std::string pfile = dir / "passwd", gfile = dir / "group";
  if (!write_file(pfile, passwd) || !write_file(gfile, group)) {
    *why = "cannot write the copies";
    return false;
  }
  // Private propagation first: a bind mount must never reach the host.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("no private mount namespace: ") + strerror(errno);
    return false;
  }
  if (mount(pfile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
      mount(gfile.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("bind mount failed: ") + strerror(errno);
    return false;
  }
  return true;
}

bool set_acl_with_user(const std::string &path, uint32_t user, unsigned user_perm, unsigned mask, std::string *why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  // system.posix_acl_access: version 2, then entries of tag, permissions
  // and id (little-endian).
  std::string acl;
  auto put = [&acl](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto entry = [&put](uint16_t tag, unsigned perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  // Entries go in ascending tag order: owner, named user, owning group, mask, other. The ~0u id
  // marks entries without a named id. Owner, group and other keep the file's mode bits; mode 0640
  // gives 6, 4 and 0. The mask caps the named user's effective permissions.
  put(2, 4);
  entry(0x01, (st.st_mode >> 6) & 7, ~0u);
  entry(0x02, user_perm, user);
  entry(0x04, (st.st_mode >> 3) & 7, ~0u);
  entry(0x10, mask, ~0u);
  entry(0x20, st.st_mode & 7, ~0u);
  if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    *why = std::string("setxattr: ") + strerror(errno);
    return false;
  }
  return true;
}

std::vector<std::string> names_in(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // Sorted by byte order. A folder that cannot be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Copies `from` to `to` (its folder made when missing, an older copy
// replaced); false with a test failure when it cannot.
bool _copy_library(const std::string &from, const std::string &to) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  // The copy is skipped when making the folder failed, and that error is reported instead.
  if (!ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << ec.message();
  return !ec;
}

}  // namespace

// Returns the 64-bit copy's path, or "" on the first failure. The 32-bit library is copied only
// when the build has one, and tavrix.conf is written only when conf is given.
std::string install_libraries(const std::string &dir, const char *conf) {
  std::string lib = dir + "/libtavrix64.so";
  if (!_copy_library(lib64_path(), lib)) return "";
  if (!lib32_path().empty() && !_copy_library(lib32_path(), dir + "/libtavrix32.so")) return "";
  if (conf && !write_file(dir + "/tavrix.conf", conf)) {
    ADD_FAILURE() << "cannot write " << dir << "/tavrix.conf";
    return "";
  }
  return lib;
}

std::string install_agent_libraries(const std::string &inst, bool with32) {
  // Lays out <inst>/lib/secure/64/libtavrix64.so.1.0.1, with the 32-bit copy one folder up.
  std::string secure = inst + "/lib/secure", lib = secure + "/64/libtavrix64.so.1.0.1";
  if (!_copy_library(lib64_path(), lib)) return "";
  if (with32 && !lib32_path().empty() && !_copy_library(lib32_path(), secure + "/libtavrix32.so.1.0.1")) return "";
  return lib;
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env, int timeout_seconds) {
  RunResult r;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps stray pipe ends out of the program; dup2 clears the flag on descriptors 1 and
  // 2 only.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto &e : extra_env) env_strings.push_back(e);
  std::vector<std::string> argv_copy = argv;
  prepare_command(&argv_copy, &env_strings);
  // The pointer arrays are built before fork, so the child only calls open, dup2, execvpe and
  // _exit.
  std::vector<char *> envp, args;
  for (auto &e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto &a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Without these closes the parent itself would hold write ends, and the loop below would never
  // see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool killed = false;
  // The loop runs until both pipes reach end of file. A descendant that inherits the output keeps
  // it running until the timeout.
  while (open_fds > 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    // Remaining milliseconds; the loop rechecks the deadline after every wakeup.
    long left = timeout_seconds * 1000L - elapsed_ms;
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A timeout reads as 137 (128 + SIGKILL). A program killed by SIGSEGV gives 139, and exit code 3
  // gives 3.
  if (killed) r.status = 128 + SIGKILL;
  else if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  return r;
}

// These paths are fixed when the tests are built.
std::string tavrixd_path() { return TAVRIXD_PATH; }
std::string lib64_path() { return TAVRIX_LIB64_PATH; }
std::string lib32_path() { return TAVRIX_LIB32_PATH; }

std::string postgres_bindir() {
  std::string best;
  long best_major = -1;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string name = e.path().filename().string();
    char *end = nullptr;
    long major = std::strtol(name.c_str(), &end, 10);
    // Only folders named by a whole number count. With "14" and "16" present, 16 wins, and "16.1"
    // is skipped. The result is "" when none has an executable postgres.
    if (end == name.c_str() || *end) continue;
    std::string bin = e.path().string() + "/bin";
    if (major > best_major && access((bin + "/postgres").c_str(), X_OK) == 0) {
      best_major = major;
      best = bin;
    }
  }
  return best;
}

bool runs_32bit_programs() { return TAVRIX_RUNS32 && !lib32_path().empty(); }

bool run32_switched_off() { return TAVRIX_NO_RUN32; }

// Emulation applies only when the build names an emulator.
bool emulated_32bit() { return runs_32bit_programs() && *TAVRIX_EMULATOR32 != 0; }

const char *emulator_32bit() { return emulated_32bit() ? TAVRIX_EMULATOR32 : ""; }

namespace {

bool is_32bit_program(const std::string &path) {
  // Bare names that PATH would resolve are never opened, so they count as not 32-bit.
  if (path.find('/') == std::string::npos) return false;
  unsigned char ident[EI_NIDENT] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool elf32 = read(fd, ident, sizeof ident) == (ssize_t)sizeof ident && memcmp(ident, ELFMAG, SELFMAG) == 0 &&
               ident[EI_CLASS] == ELFCLASS32;
  close(fd);
  return elf32;
}

}  // namespace

void prepare_command(std::vector<std::string> *argv, std::vector<std::string> *env) {
  if (argv->empty() || !is_32bit_program((*argv)[0])) return;
  note_32bit(emulated_32bit() ? "emulated" : "native", (*argv)[0]);
  if (!emulated_32bit()) return;
  // Example: argv {"/x/p32","a"} with env {"LD_PRELOAD=l.so","HOME=/h"} becomes
  // {EMU,"-E","LD_PRELOAD=l.so","/x/p32","a"} with env {"HOME=/h"}. The emulator process itself
  // then starts without the LD_ entries.
  std::vector<std::string> wrapped = {TAVRIX_EMULATOR32};
  std::vector<std::string> kept;
  for (auto &e : *env) {
    if (e.compare(0, 3, "LD_") == 0) {
      wrapped.push_back("-E");
      wrapped.push_back(e);
    } else {
      kept.push_back(e);
    }
  }
  wrapped.insert(wrapped.end(), argv->begin(), argv->end());
  *argv = std::move(wrapped);
  *env = std::move(kept);
}

Command::Command(std::vector<std::string> argv, std::vector<std::string> env)
    : args_(std::move(argv)), env_(std::move(env)) {
  prepare_command(&args_, &env_);
  // argv_ and envp_ point into the strings of args_ and env_, so those vectors must not change
  // afterwards.
  for (auto &a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto &e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

namespace {

void _note_32bit(const ::testing::TestInfo *info, const char *how, const std::string &what) {
  const char *log = getenv("TAVRIX_RUN32_LOG");
  if (!log || !*log) return;
  std::string line = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("(no test)");
  line += std::string("\t") + how + "\t" + what + "\n";
  // Each line is a single O_APPEND write, so several test programs can share one log. Its format
  // is "Suite.Name\thow\twhat"; write errors are ignored.
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {}
  close(fd);
}

class Run32Listener : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &info) override {
    // Skipped tests are not noted as having run.
    if (!info.result()->Skipped()) _note_32bit(&info, emulated_32bit() ? "emulated" : "native", "32-bit test program");
  }
};

}  // namespace

// GoogleTest takes ownership of the appended listener.
void note_32bit_cases() { ::testing::UnitTest::GetInstance()->listeners().Append(new Run32Listener); }

void note_32bit(const char *how, const std::string &what) {
  _note_32bit(::testing::UnitTest::GetInstance()->current_test_info(), how, what);
}

bool emulator_lacks(const char *limit) {
  if (!emulated_32bit()) return false;
  std::printf("[  NOTE    ] 32-bit half skipped under %s: %s\n", TAVRIX_EMULATOR32, limit);
  note_32bit("skipped", std::string("under the emulator: ") + limit);
  return true;
}

const char *skip_32bit_reason() {
  // A build without the 32-bit library (the sanitizer stages) has no
  // 32-bit cases to account for.
  if (lib32_path().empty()) return "the 32-bit build is switched off in this configuration";
  note_32bit("skipped", TAVRIX_NO32_REASON);
  return TAVRIX_NO32_REASON;
}

void note_32bit_half_skipped() {
  if (!runs_32bit_programs()) std::printf("[  NOTE    ] 32-bit half skipped: %s\n", skip_32bit_reason());
}
std::string source_dir() { return TAVRIX_SOURCE_DIR; }
std::string binary_dir() { return TAVRIX_BINARY_DIR; }

// Calls held for each entry of /proc/self/fd whose link can be read, and counts the true answers.
// "." and ".." fail readlink and are skipped. The descriptor of the folder being read is listed
// too. Targets are cut at 4095 bytes. Returns -1 when the folder cannot be opened.
int own_descriptors(const std::function<bool(const std::string &fd, const std::string &target)> &held) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent *e = readdir(d)) {
    char target[4096];
    ssize_t len = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && held(std::string(e->d_name), std::string(target, (size_t)len))) n++;
  }
  closedir(d);
  return n;
}

}  // namespace tavrix_test
