// The seccomp probe: the library's own system calls tried in a child that
// carries the process's filters (and, before an install, the new one).
#include "qv_seccomp.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qv_loader.h"
#include "qv_os_rawsys.h"
#include "qv_placement.h"

__thread int qvi_seccomp_probing;

namespace {

// The child's exit codes.
enum { CHILD_DONE = 0, CHILD_NOT_INSTALLED = 3 };

// The library's system calls beyond those every dynamically linked program
// has made before its first initialiser runs (the loader's openat, read,
// pread64, fstat, mmap, close): each through the same entry the library
// uses, with arguments that fail at once or change nothing. A filter that
// kills or traps any of them ends the child here.
void _probe_calls(void) {
  char c = 0;
  struct timespec zero = {0, 0};
  syscall(SYS_getpid);
  syscall(SYS_getppid);
  syscall(SYS_gettid);
#if defined(SYS_geteuid32)
  syscall(SYS_geteuid32);
#else
  syscall(SYS_geteuid);
#endif
  syscall(SYS_openat, AT_FDCWD, "", O_RDONLY | O_CLOEXEC);
  syscall(SYS_read, -1, &c, 0);
  syscall(SYS_close, -1);
  syscall(SYS_readlinkat, AT_FDCWD, "", &c, 1);
  syscall(SYS_readlink, "", &c, 1);
  syscall(SYS_getdents64, -1, &c, 1);
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &zero);
  struct stat st;
  (void)fstat(-1, &st);
  (void)access("", F_OK);
  sched_yield();
  zero.tv_sec = zero.tv_nsec = 0;
  nanosleep(&zero, nullptr);
  // Segment 'X' and the rings.
  struct shmid_ds ds;
  (void)shmget(IPC_PRIVATE, 0, 0);
  (void)shmctl(-1, IPC_STAT, &ds);
  (void)shmat(-1, nullptr, 0);
  (void)shmdt(nullptr);
  // The log's way to the system logger (syslog: socket, connect, send).
  if (auto sock = qv_libc_socket) {
    int fd = sock(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) syscall(SYS_close, fd);
  }
  if (auto conn = qv_libc_connect) conn(-1, nullptr, 0);
  if (auto snd = qv_libc_send) snd(-1, &c, 0, 0);
  if (auto sndto = qv_libc_sendto) sndto(-1, &c, 0, 0, nullptr, 0);
}

// The child: no handler of the program runs in it (a trapped call then
// ends it as a killed one does) and it leaves no core file; then the new
// filter when there is one, then the calls.
[[noreturn]] void _child(int by, unsigned long op, unsigned long flags, const void *arg) {
  sigset_t all;
  sigfillset(&all);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, nullptr, (size_t)_NSIG / 8);
  syscall(SYS_prctl, PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
  if (by >= 0) {
    long r = by == QVI_SECCOMP_BY_PRCTL ? syscall(SYS_prctl, PR_SET_SECCOMP, op, arg, 0UL, 0UL)
                                        : syscall(SYS_seccomp, op, flags, arg);
    if (r < 0) syscall(SYS_exit_group, CHILD_NOT_INSTALLED);
    // A listener nobody reads would hold the child's calls: closed, they fail.
    if (by == QVI_SECCOMP_BY_SYSCALL && (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER)) syscall(SYS_close, r);
  }
  _probe_calls();
  syscall(SYS_exit_group, CHILD_DONE);
  __builtin_unreachable();
}

// Runs the child and waits for it. A clone of the process's memory (not
// shared: a core dump of a child sharing it would end the caller on older
// kernels, and the child's stores stay its own) that sends no signal at
// its end, waited for by its pid with __WCLONE: the program's SIGCHLD
// handler and its waitpid(-1) never see it.
int _probe(int by, unsigned long op, unsigned long flags, const void *arg) {
  int saved_errno = errno;
  qvi_seccomp_probing = 1;
  long pid = syscall(SYS_clone, 0UL, 0UL, 0UL, 0UL, 0UL);
  if (pid == 0) _child(by, op, flags, arg);
  qvi_seccomp_probing = 0;
  int verdict = QVI_SECCOMP_UNSAFE;
  if (pid > 0) {
    int status = 0;
    long w;
    do { w = syscall(SYS_wait4, (pid_t)pid, &status, __WCLONE, nullptr); } while (w < 0 && errno == EINTR);
    if (w == pid && WIFEXITED(status)) {
      if (WEXITSTATUS(status) == CHILD_DONE) verdict = QVI_SECCOMP_SAFE;
      if (WEXITSTATUS(status) == CHILD_NOT_INSTALLED) verdict = QVI_SECCOMP_NOT_INSTALLED;
    }
  }
  errno = saved_errno;
  return verdict;
}

}  // namespace

QV_START_TEXT int qvi_seccomp_start_verdict(void) {
  // 0: no filter; below 0: a kernel without seccomp. Inline: the C
  // library's syscall() lies away from the start path's code.
  long mode = qv_os::qv_sys_raw(SYS_prctl, PR_GET_SECCOMP, 0UL, 0UL, 0UL, 0UL);
  if (mode != SECCOMP_MODE_FILTER) return mode == SECCOMP_MODE_STRICT ? QVI_SECCOMP_UNSAFE : QVI_SECCOMP_SAFE;
  return _probe(-1, 0, 0, nullptr);
}

bool qvi_seccomp_is_install(int by, unsigned long op) {
  if (by == QVI_SECCOMP_BY_PRCTL) return op == SECCOMP_MODE_STRICT || op == SECCOMP_MODE_FILTER;
  return op == SECCOMP_SET_MODE_STRICT || op == SECCOMP_SET_MODE_FILTER;
}

bool qvi_seccomp_is_strict(int by, unsigned long op) {
  return by == QVI_SECCOMP_BY_PRCTL ? op == SECCOMP_MODE_STRICT : op == SECCOMP_SET_MODE_STRICT;
}

int qvi_seccomp_install_verdict(int by, unsigned long op, unsigned long flags, const void *arg) {
  if (qvi_seccomp_is_strict(by, op)) return QVI_SECCOMP_UNSAFE;
  return _probe(by, op, flags, arg);
}
