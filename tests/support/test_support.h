// Helpers shared by the tests: temporary directories, files, and running
// real programs by argument vector.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_common.h"

namespace tavrix_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away. Tests write only below it.
class TempDir {
 public:
  TempDir();
  // A fresh directory below `base` instead.
  explicit TempDir(const std::string &base);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The names in `folder` (without "." and ".."), sorted; none when it cannot
// be read.
std::vector<std::string> names_in(const std::string &folder);

// This build's libraries copied into `dir` (made when missing) under their
// plain names, libtavrix64.so and, when built, libtavrix32.so, replacing
// older copies; with `conf`, a tavrix.conf holding it beside them, which
// the library reads unless /etc/tavrix/tavrix.conf exists. The path of
// libtavrix64.so, or "" with a test failure when a copy cannot be made.
std::string install_libraries(const std::string &dir, const char *conf = "Tenant 1.2\n");
// The same where an installed agent keeps them below `inst`:
// lib/secure/64/libtavrix64.so.1.0.1 and, when built and `with32`,
// lib/secure/libtavrix32.so.1.0.1. No configuration.
std::string install_agent_libraries(const std::string &inst, bool with32);

// The agent's configuration on this host. The preloaded library reads it
// instead of a test's own, so a test that preloads the library skips
// (TAVRIX_SKIP_IF_HOST_CONFIGURED) where it exists.
inline constexpr const char *kHostAgentConf = "/etc/tavrix/tavrix.conf";
#define TAVRIX_SKIP_IF_HOST_CONFIGURED()                                                       \
  do {                                                                                         \
    if (tavrix_test::path_exists(tavrix_test::kHostAgentConf))                                 \
      GTEST_SKIP() << tavrix_test::kHostAgentConf << " exists on this host and would be used"; \
  } while (0)

// Whole-file helpers; read_file returns "" when the file cannot be read.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &content, int mode = 0644);
bool path_exists(const std::string &path);

// A TCP socket listening on 127.0.0.1 at a free port, which goes to *port;
// -1 (with nothing left open) when one cannot be made.
int loopback_listener(int *port, int backlog = 8);

// Whether `text` holds `part`.
inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
// Whether one of `lines` (captured log lines) holds `part`.
bool any_line_has(const std::vector<std::string> &lines, const std::string &part);
// `lines`, each ended by a newline: the log for a failure message.
std::string joined_lines(const std::vector<std::string> &lines);

// Polls done() every few milliseconds until it holds or `seconds` of real
// time have passed; its last answer. A deadline counted in real time, not
// in polls, so a slow or loaded machine gets the whole of it.
bool wait_until(const std::function<bool()> &done, double seconds = 60);
template <class Rep, class Period>
bool wait_until(const std::function<bool()> &done, std::chrono::duration<Rep, Period> limit) {
  return wait_until(done, std::chrono::duration<double>(limit).count());
}

// Descriptors of this process for which held(descriptor name, link target)
// is true; -1 when /proc/self/fd cannot be read.
int own_descriptors(const std::function<bool(const std::string &fd, const std::string &target)> &held);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (searched in PATH) with the given extra environment entries
// ("NAME=value"), standard input from /dev/null, and waits for it.
// A timeout kills the child and gives status 128 + SIGKILL.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {},
              int timeout_seconds = 60);

// Gives the calling thread (and the threads and processes it starts later)
// a private mount namespace in which /etc/passwd and /etc/group are copies,
// kept in dir, that add the user `name` with the given uid and a group of the
// same name and id. The host's files are never changed. False with *why when
// the machine does not allow it (no CAP_SYS_ADMIN); the caller skips then.
bool add_private_user(const TempDir &dir, const std::string &name, unsigned uid, std::string *why);

// The same with the whole password and group databases given: the calling
// thread (and what it starts) sees only these accounts.
bool use_private_accounts(const TempDir &dir, const std::string &passwd, const std::string &group, std::string *why);

// Gives path a POSIX access ACL (as setfacl writes it): the owner's,
// group's and others' entries from its mode, the named user with
// user_perm, and mask. False with *why when it cannot be set.
bool set_acl_with_user(const std::string &path, uint32_t user, unsigned user_perm, unsigned mask, std::string *why);

// Makes the folder dir holding 39 links chained to the kernel's limit of
// 40, each text filled with "x/../" parts to 4,000 bytes, and the file
// dir/end (content) they lead to: a link to the chain's head costs a
// look-up tens of thousands of components. The head's path, or "" with a
// test failure.
std::string make_link_chain(const std::string &dir, const std::string &content);

// Starts argv[0] (searched in PATH) in a child that dies with the calling
// thread, and waits until it runs the program whose name (Name: of its
// status) is `running`: its pid, or -1 when it ended first (or did not run
// it within a minute), with its wait status in *status when given. The
// caller kills and reaps it.
int start_until_running(const std::vector<std::string> &argv, const std::string &running, int *status = nullptr);

// True when no live (non-zombie) process has process group pgid.
bool process_group_gone(int pgid);

// A copy of seed with 1 to 4 random edits (replace, insert, erase, cut)
// using characters of `pieces`: the mutations fuzz-replay tests run.
std::string mutate(const std::string &seed, const char *pieces, std::mt19937 &rng);

// Paths of the built deliverables.
std::string tavrixd_path();
std::string lib64_path();
std::string lib32_path();  // "" when the 32-bit library is not built

// Whether 32-bit programs can run here: the 32-bit build exists and this
// kernel executes 32-bit programs (probed when the build was configured).
// A test whose 32-bit half cannot run says why with skip_32bit_reason():
// a whole 32-bit test skips with it, a mixed test prints it and runs its
// 64-bit half.
bool runs_32bit_programs();
// Whether 32-bit programs run under the user-mode emulator (qemu-i386)
// because this kernel runs none: the emulator decodes the i386 instructions
// and system calls itself, so a 32-bit run checks the library's code and
// calling conventions, not the kernel's own 32-bit layer.
bool emulated_32bit();
// The emulator's path when 32-bit programs run emulated, else "".
const char *emulator_32bit();
// Makes a command run here: when 32-bit programs run emulated and argv[0]
// is a 32-bit program (by its ELF class), the command becomes
// `qemu-i386 -E NAME=value... program args...`, the dynamic linker's
// variables (LD_*) moved from env into -E so that they reach the emulated
// program and not the 64-bit emulator. Anything else is left as it is.
// Each 32-bit start is noted in the run's 32-bit log (see note_32bit).
void prepare_command(std::vector<std::string> *argv, std::vector<std::string> *env);
// A command made to run here (prepare_command), its argument vector and
// whole environment as posix_spawn and execve take them: argv()[0] is the
// program to start.
class Command {
 public:
  Command(std::vector<std::string> argv, std::vector<std::string> env);
  char *const *argv() { return argv_.data(); }
  char *const *envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char *> argv_, envp_;
};
// Called by the main of a whole 32-bit test program: each case it runs is
// noted in the 32-bit log as run natively or emulated.
void note_32bit_cases();
// For a mixed test whose 32-bit half needs what the emulator cannot do:
// true when 32-bit programs run emulated, after noting the half skipped
// with `limit` (the emulator's limit); the caller leaves the half out.
bool emulator_lacks(const char *limit);
// The emulator's limit for tests of seccomp filters.
inline constexpr const char *kEmulatorNoSeccomp = "qemu-i386 installs no seccomp filter (seccomp fails with ENOSYS)";
// The emulator's limit for tests whose 32-bit program execs a 32-bit program:
// without binfmt_misc the kernel cannot start the second one.
inline constexpr const char *kEmulatorNoExec32 =
    "a 32-bit program's exec of a 32-bit program needs binfmt_misc, which qemu-i386 alone lacks";
// Appends "<test case>\t<how>\t<what>" to the file TAVRIX_RUN32_LOG names
// (tools/run_ctest.py sets it): how a 32-bit half ran ("native",
// "emulated") or why it was skipped ("skipped"), for CI's account.
void note_32bit(const char *how, const std::string &what);
// True when the build was told to take this kernel for one that runs no
// 32-bit programs (TAVRIX_NO_RUN32): the tests skip, but the daemon, which
// probes for itself, may still find that they run.
bool run32_switched_off();

// The bin directory of the newest PostgreSQL server Debian installed
// (/usr/lib/postgresql/<major>/bin), or "" when there is none.
std::string postgres_bindir();
const char *skip_32bit_reason();
// Prints the reason for a mixed test that leaves out its 32-bit half.
void note_32bit_half_skipped();
std::string source_dir();
std::string binary_dir();

}  // namespace tavrix_test
