/* Host program for the wrapper tests, built for both word sizes. Modes:
 *   io DIR [thread]
 *                  file I/O through every wrapped read and write call (with
 *                  "thread" on a second thread, joined); prints
 *                  "wr=<bytes written> rd=<bytes read>"
 *   threads N live|joined
 *                  8 threads each make N writes to /dev/null and N reads from
 *                  /dev/zero of 1 to 3000 bytes on descriptors they never
 *                  close; then exit() with the threads joined or still
 *                  running; prints "wr=<bytes> rd=<bytes>"
 *   idle DIR       a thread makes 10 writes of 10 bytes and stays; 150 ms
 *                  later the main thread writes
 *                  1 byte, creates DIR/ready and waits for DIR/done
 *   daemon DIR     writes 100 bytes to /dev/null, then becomes a daemon
 *                  with daemon(3) (a fork inside the system library); the
 *                  child writes 7 bytes to /dev/null and 5 to DIR/daemon.out,
 *                  then "parent=<pid> child=<pid>" to DIR/pids (renamed
 *                  into place) and exits
 *   forkpend       a thread writes 100 bytes, then forks; the child writes
 *                  7 bytes and exits; prints "parent=<pid> child=<pid>"
 *   exec VARIANT ok|missing
 *                  a thread writes 100 bytes and stays; the main thread then
 *                  starts /bin/sh (ok) or a missing program through VARIANT
 *                  (execve execv execvp execvpe execl execle execlp fexecve
 *                  execveat posix_spawn), or calls the library's run-time
 *                  disable or zone_enter (disable, zone); the shell prints its arguments and
 *                  TAVRIX_X; a failed exec prints "r=<result> errno=<errno>"
 *                  and the probe leaves by _exit (no exit steps)
 *   ends N HOW     8 threads each make N writes to /dev/null, N reads from
 *                  /dev/zero and N/10 UDP datagrams to their own loopback
 *                  socket, received, then stay idle; the totals go out past
 *                  the library ("pid=<pid> wr= rd= swr= srd=") and the
 *                  process ends by HOW: exit (exit() from a further thread),
 *                  term (SIGTERM, no handler), kill (SIGKILL), exec (a
 *                  further thread runs /bin/true), fork (instead: the threads
 *                  are joined, then a forked child does the same I/O on its
 *                  main thread and leaves by _exit; the child's totals)
 *   execbusy N FILE
 *                  7 threads write 1 to 3000 bytes to /dev/null without end,
 *                  adding each call's bytes to a counter in FILE (mapped
 *                  shared) once the call has returned, while an eighth
 *                  thread runs /bin/true after N of their calls; prints
 *                  "pid=<pid>" past the library first
 *   dlopen LIB     opens LIB with dlopen while two threads run, then runs and
 *                  joins one more thread; prints "dlopen=ok" or the error
 *   vfork N        a vfork child writes N bytes to /dev/null, then exits;
 *                  the parent writes 1 byte before and 1 after it
 *   spawn N        a posix_spawn child ("/bin/dd") copies N bytes
 *   zone N         zone entry, then N bytes written to /dev/null; prints
 *                  both zone results with errno
 *   errno DIR      failing calls, then successful ones made with errno
 *                  preset; prints each errno
 *   tcp            a loopback TCP exchange: the client sends 100 bytes, the
 *                  server peeks at them and reads them, answers 50 that the
 *                  client reads with read(); then the client's socket is
 *                  duplicated to 100 and sends 7 more bytes; prints
 *                  "port=<server port>"
 *   udp            one datagram of 30 bytes each way over loopback
 *   serve FILE     an HTTP server for one request on a loopback port, which
 *                  it writes to FILE (renamed into place once complete)
 *   flags DIR      opens DIR/f with each case of the open-flag table and
 *                  prints "<case> fd=<descriptor>" (files left open)
 *   closerange DIR opens DIR/kept, then closes DIR/range by close_range
 *                  over its number alone, DIR/syscall by the close_range
 *                  system call, marks DIR/cloexec close-on-exec by
 *                  close_range (left open), and last closes DIR/from1,
 *                  DIR/from2 and a loopback UDP socket that has sent a
 *                  datagram by closefrom; prints "pid=<pid>" and
 *                  "udp fd=<descriptor>"
 *   sendfile DIR   writes DIR/data.bin (1 MiB + 123 bytes) and sends it over
 *                  a loopback TCP connection, read to its end by a second
 *                  thread: sendfile on a non-blocking socket until EAGAIN
 *                  (offsets wrapping over the file), the whole file by the
 *                  file position, sendfile64 with an offset, one past the
 *                  end (0 bytes), a file-to-file sendfile into DIR/copy.bin,
 *                  and splice from the file into a pipe and on to the
 *                  socket; prints "pid= sent= got= frd= fwr= eagain="
 *   relnames DIR   changes to DIR and opens, renames and deletes files there
 *                  by relative names, by names relative to a directory
 *                  descriptor (openat, renameat, unlinkat), after chdir to a
 *                  subdirectory and after fchdir back; openat of
 *                  "sym/../after" from DIR/d1, with d1/sym a link to
 *                  ../other/sub (the kernel makes DIR/other/after);
 *                  prints "pid="
 *   stalecwd DIR   in DIR, relative names after changes of directory the
 *                  wrappers do not see: files opened from an nftw walk with
 *                  FTW_CHDIR ("x", "y"), then "after-nftw.txt"; a thread
 *                  with a working directory of its own (unshare(CLONE_FS),
 *                  DIR/thread) makes "in-thread.txt" and the main thread
 *                  "main.txt"; a raw chdir system call to DIR/tree, then
 *                  "raw.txt"; DIR/tree renamed to DIR/moved, then
 *                  "after-rename.txt". A thread with a descriptor table of
 *                  its own (unshare(CLONE_FILES)) puts DIR/other on the
 *                  number the main thread holds DIR/sub on and makes "t.txt"
 *                  relative to it. Prints "pid="
 *   dirfds DIR LIB opens DIR/inherited, then runs itself again ("dirfds-run")
 *                  with LIB preloaded, where files are made relative to
 *                  directory descriptors: the inherited one; nested
 *                  folders (n1/n2/n3) each opened relative to the one
 *                  above; folders renamed while open by this process
 *                  (old to new, anc to anc2 above anc/leaf, far to far2 by
 *                  the rename system call through syscall()) and by a
 *                  child process (other to other2); copies made by dup,
 *                  dup2, dup3 and fcntl(F_DUPFD), and dup2 onto a number
 *                  that held another folder; an O_PATH descriptor; one
 *                  received over a UNIX socket; numbers closed (close,
 *                  closedir, the close system call) and reused for another
 *                  folder; fchdir to a folder, then names relative to the
 *                  working directory; last a thread with a descriptor
 *                  table of its own (unshare(CLONE_FILES)) that puts
 *                  own-b on the number this thread holds own-a on. Every
 *                  file's name is unique; prints "pid="
 *   reuse DIR N [sock]
 *                  N rounds: a second thread closes DIR/a's descriptor D
 *                  while this one opens DIR/b<round> the moment D is free,
 *                  so it gets D; the b files stay open; prints "pid=<pid>"
 *                  and "fds= D0 D1 ...". With "sock" both descriptors are
 *                  TCP sockets instead.
 *   altstack DIR PREFIX
 *                  in DIR (made the working directory) calls every wrapper
 *                  that takes a name, by names relative to DIR or to a
 *                  descriptor of it, once on the ordinary stack with names
 *                  beginning "warm-" and once from a signal handler on an
 *                  8 KiB alternate stack, with names beginning PREFIX;
 *                  prints "pid=<pid>" and for each call "<call>=<bytes of
 *                  the alternate stack it used below the handler's frame>"
 *   seccomp ACTION before LIB [hold]|after|aftersys|run [hold]
 *                  a seccomp filter with ACTION for the shared-memory calls
 *                  (kill, trap, errno: EPERM) or EPERM for uname only
 *                  (unrelated); "before": installed by the seccomp system
 *                  call, then this program runs again ("run") with LIB
 *                  preloaded (none when LIB is ""); "after": installed by
 *                  prctl (ACTION strict: strict mode) in the preloaded
 *                  program itself; "aftersys": the same by syscall(). Then 100 bytes are written to /dev/null
 *                  and "pid=<pid> done" printed, by write alone (strict
 *                  mode then leaves by the exit system call); with "hold"
 *                  it then reads its input to its end before it leaves
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static void path_in(char *out, size_t n, const char *dir, const char *name) { snprintf(out, n, "%s/%s", dir, name); }

/* Seconds on the monotonic clock. The probe's waits end at a deadline in
 * real time, as the tests' own do, well inside the 120 s the test gives a
 * run: a count of polls stretches on a loaded machine. */
static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}
#define PROBE_WAIT_S 60

static int mode_io(const char *dir);
static void *io_thread(void *dir) { return (void *)(long)mode_io((const char *)dir); }

static int mode_io(const char *dir) {
  char p[4096];
  path_in(p, sizeof p, dir, "io.bin");
  char buf[1000];
  memset(buf, 'a', sizeof buf);
  long wr = 0, rd = 0;
  int fd = open(p, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 3;
  wr += write(fd, buf, 1000);
  wr += pwrite(fd, buf, 100, 1000);
  struct iovec iov = {buf, 50};
  wr += writev(fd, &iov, 1);
  rd += pread(fd, buf, 100, 0);
  lseek(fd, 0, SEEK_SET);
  rd += read(fd, buf, 1000);
  rd += readv(fd, &iov, 1);
  close(fd);
  FILE *f = fopen(p, "a+");
  if (!f) return 4;
  wr += 10 * (long)fwrite(buf, 10, 30, f);
  fflush(f);
  rewind(f);
  rd += (long)fread(buf, 1, 200, f);
  fclose(f);
  printf("wr=%ld rd=%ld\n", wr, rd);
  return 0;
}

/* The parent writes one byte before and one after its child. */
static int mode_vfork(long n) {
  fflush(stdout);
  int nul = open("/dev/null", O_WRONLY);
  if (write(nul, "", 1) != 1) return 3;
  pid_t c = vfork();
  if (c < 0) return 3;
  if (c == 0) {
    int fd = open("/dev/null", O_WRONLY);
    static char buf[4096];
    for (long left = n; left > 0;) {
      ssize_t w = write(fd, buf, left > 4096 ? 4096 : (size_t)left);
      if (w <= 0) _exit(5);
      left -= w;
    }
    close(fd);
    _exit(0);
  }
  int st = 0;
  waitpid(c, &st, 0);
  if (write(nul, "", 1) != 1) return 3;
  close(nul);
  printf("parent=%d child=%d status=%d\n", (int)getpid(), (int)c, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return 0;
}

static int mode_spawn(long n) {
  char count[64];
  snprintf(count, sizeof count, "count=%ld", (n + 4095) / 4096);
  char *argv[] = {"dd", "if=/dev/zero", "of=/dev/null", "bs=4096", count, "status=none", NULL};
  pid_t c;
  int r = posix_spawn(&c, "/bin/dd", NULL, NULL, argv, environ);
  if (r != 0) return 3;
  int st = 0;
  waitpid(c, &st, 0);
  printf("parent=%d child=%d status=%d\n", (int)getpid(), (int)c, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return 0;
}

static int mode_zone(long n) {
  int (*ze)(int) = (int (*)(int))dlsym(RTLD_DEFAULT, "zone_enter");
  int (*zef)(int, int) = (int (*)(int, int))dlsym(RTLD_DEFAULT, "zone_enter_flags");
  if (!ze || !zef) {
    printf("zone calls missing\n");
    return 0;
  }
  errno = 0;
  int a = ze(1);
  int ea = errno;
  int b = zef(1, 0);
  printf("zone_enter=%d errno=%d zone_enter_flags=%d pid=%d\n", a, ea, b, (int)getpid());
  fflush(stdout);
  int fd = open("/dev/null", O_WRONLY);
  static char buf[4096];
  for (long left = n; left > 0; left -= 4096) write(fd, buf, 4096);
  close(fd);
  return 0;
}

static int install_filter(const char *action, int by_prctl) {
#if defined(__x86_64__)
  const unsigned arch = AUDIT_ARCH_X86_64;
#else
  const unsigned arch = AUDIT_ARCH_I386;
#endif
  long shm[] = {
    SYS_shmget,
    SYS_shmat,
    SYS_shmctl,
    SYS_shmdt,
#if defined(SYS_ipc)
    SYS_ipc, /* the 32-bit C library's way to them */
#endif
  };
  long unrelated[] = {SYS_uname};
  int other = strcmp(action, "unrelated") == 0;
  long *nrs = other ? unrelated : shm;
  int n = other ? 1 : (int)(sizeof shm / sizeof shm[0]);
  unsigned ret = SECCOMP_RET_ERRNO | EPERM;
  if (strcmp(action, "kill") == 0) ret = SECCOMP_RET_KILL_PROCESS;
  if (strcmp(action, "trap") == 0) ret = SECCOMP_RET_TRAP;
  struct sock_filter f[16];
  int k = 0;
  f[k++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
  f[k++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0);
  f[k++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  f[k++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
  for (int i = 0; i < n; i++)
    f[k++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)nrs[i], (unsigned char)(n - i), 0);
  f[k++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  f[k++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, ret);
  struct sock_fprog prog = {(unsigned short)k, f};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (by_prctl) return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
  return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
}

static int mode_seccomp(const char *self, const char *action, const char *when, const char *lib, int hold) {
  if (strcmp(when, "before") == 0) {
    if (install_filter(action, 0) != 0) {
      perror("seccomp");
      return 2;
    }
    char env[4200];
    snprintf(env, sizeof env, "LD_PRELOAD=%s", lib ? lib : "");
    char *envp[] = {env, NULL};
    char *argv[] = {(char *)self, "seccomp", (char *)action, "run", hold ? "hold" : NULL, NULL};
    execve(self, argv, lib && lib[0] ? envp : envp + 1);
    perror("execve");
    return 2;
  }
  /* Everything after the install is a write or the exit, which strict
   * mode allows. */
  char line[64];
  int len = snprintf(line, sizeof line, "pid=%d done\n", (int)getpid());
  int fd = open("/dev/null", O_WRONLY);
  static char buf[100];
  if (strcmp(when, "run") != 0) {
    int by_prctl = strcmp(when, "after") == 0;
    int r =
        strcmp(action, "strict") == 0 ? prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) : install_filter(action, by_prctl);
    if (r != 0) {
      perror("prctl");
      return 2;
    }
  }
  int ok = write(fd, buf, sizeof buf) == (ssize_t)sizeof buf && write(1, line, (size_t)len) == len;
  while (hold && read(0, buf, sizeof buf) > 0) {}
  if (strcmp(action, "strict") == 0) syscall(SYS_exit, ok ? 0 : 3);
  return ok ? 0 : 3;
}

static int mode_errno(const char *dir) {
  char p[4096];
  path_in(p, sizeof p, dir, "missing/x");
  char buf[8];
#define CASE(label, call)                            \
  do {                                               \
    errno = 0;                                       \
    long r_ = (long)(call);                          \
    printf("%s r=%ld errno=%d\n", label, r_, errno); \
  } while (0)
  CASE("open", open(p, O_RDONLY));
  CASE("openat", openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0600));
  CASE("creat", creat(p, 0600));
  CASE("fopen", fopen(p, "r") != NULL);
  CASE("read", read(-1, buf, 1));
  CASE("write", write(9999, buf, 1));
  CASE("pread", pread(-1, buf, 1, 0));
  CASE("close", close(9999));
  CASE("dup", dup(-1));
  CASE("dup2", dup2(-1, 5));
  CASE("unlink", unlink(p));
  CASE("rename", rename(p, p));
  CASE("socket", socket(12345, SOCK_STREAM, 0));
  CASE("connect", connect(-1, NULL, 0));
  CASE("recv", recv(-1, buf, 1, 0));
  CASE("send", send(-1, buf, 1, 0));
  /* Successful calls leave the caller's errno as it was, on the first
   * transfer of a descriptor (tables) and on later ones (cached). */
#define KEPT(label, call)                                 \
  do {                                                    \
    errno = EILSEQ;                                       \
    long r_ = (long)(call);                               \
    printf("%s ok=%d errno=%d\n", label, r_ >= 0, errno); \
  } while (0)
  path_in(p, sizeof p, dir, "kept");
  int fd = -1, sv[2] = {-1, -1};
  FILE *f = NULL;
  KEPT("open ok", fd = open(p, O_RDWR | O_CREAT | O_TRUNC, 0600));
  KEPT("write first", write(fd, "ab", 2));
  KEPT("write again", write(fd, "ab", 2));
  KEPT("pread ok", pread(fd, buf, 1, 0));
  KEPT("read ok", read(fd, buf, 1));
  KEPT("close ok", close(fd));
  KEPT("fopen ok", (f = fopen(p, "a")) ? 0 : -1);
  KEPT("fwrite first", (long)fwrite("x", 1, 1, f) - 1);
  KEPT("fwrite again", (long)fwrite("x", 1, 1, f) - 1);
  KEPT("fclose ok", fclose(f));
  KEPT("socketpair ok", socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  KEPT("socket write", write(sv[0], "x", 1));
  KEPT("socket read", read(sv[1], buf, 1));
  close(sv[0]);
  close(sv[1]);
  return 0;
}

static int mode_flags(const char *dir) {
  char p[4096];
  path_in(p, sizeof p, dir, "f");
  static const struct {
    const char *name;
    int flags;
    const char *mode;
  } cases[] = {
      {"wronly|creat|trunc", O_WRONLY | O_CREAT | O_TRUNC, NULL},
      {"rdonly", O_RDONLY, NULL},
      {"noctty", O_RDONLY | O_NOCTTY, NULL},
      {"rdwr|append", O_RDWR | O_APPEND, NULL},
      {"a+", 0, "a+"},
      {"re", 0, "re"},
      {"wx", 0, "wx"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    int fd;
    if (cases[i].mode) {
      if (strcmp(cases[i].mode, "wx") == 0) unlink(p);
      FILE *f = fopen(p, cases[i].mode);
      fd = f ? fileno(f) : -1;
    } else {
      fd = open(p, cases[i].flags, 0600);
    }
    printf("%s fd=%d\n", cases[i].name, fd);
  }
  return 0;
}

static int loopback_socket(int type, struct sockaddr_in *a);

static int mode_closerange(const char *dir) {
  char p[4096];
  int fd;
  path_in(p, sizeof p, dir, "kept");
  if (open(p, O_RDONLY | O_CREAT, 0600) < 0) return 3;
  path_in(p, sizeof p, dir, "range");
  if ((fd = open(p, O_RDONLY | O_CREAT, 0600)) < 0 || close_range((unsigned)fd, (unsigned)fd, 0) != 0) return 4;
  path_in(p, sizeof p, dir, "syscall");
  if ((fd = open(p, O_RDONLY | O_CREAT, 0600)) < 0 || syscall(SYS_close_range, fd, fd, 0) != 0) return 5;
  path_in(p, sizeof p, dir, "cloexec");
  if ((fd = open(p, O_RDONLY | O_CREAT, 0600)) < 0 || close_range((unsigned)fd, (unsigned)fd, CLOSE_RANGE_CLOEXEC) != 0)
    return 6;
  path_in(p, sizeof p, dir, "from1");
  int first = open(p, O_RDONLY | O_CREAT, 0600);
  path_in(p, sizeof p, dir, "from2");
  if (first < 0 || open(p, O_RDONLY | O_CREAT, 0600) < 0) return 7;
  struct sockaddr_in a;
  int u = loopback_socket(SOCK_DGRAM, &a);
  if (u < 0 || sendto(u, "x", 1, 0, (struct sockaddr *)&a, sizeof a) != 1) return 8;
  printf("pid=%d\nudp fd=%d\n", (int)getpid(), u);
  fflush(stdout);
  closefrom(first);
  return 0;
}

/* Round r is closed by the closer once `reuse_go` reads r; it reports with
 * `reuse_done`. */
static int reuse_fd = -1;
static long reuse_go = -1, reuse_done = -1, reuse_rounds;
static int reuse_fds[4096];

static void *reuse_closer(void *arg) {
  (void)arg;
  for (long r = 0; r < reuse_rounds; r++) {
    while (__atomic_load_n(&reuse_go, __ATOMIC_ACQUIRE) != r) {}
    close(reuse_fd);
    __atomic_store_n(&reuse_done, r, __ATOMIC_RELEASE);
  }
  return NULL;
}

static int mode_reuse(const char *dir, long rounds, int sock) {
  char a[4096], b[4096];
  path_in(a, sizeof a, dir, "a");
  reuse_rounds = rounds;
  pthread_t t;
  if (pthread_create(&t, NULL, reuse_closer, NULL) != 0) return 3;
  for (long r = 0; r < rounds; r++) {
    int fd = sock ? socket(AF_INET, SOCK_STREAM, 0) : open(a, O_RDONLY | O_CREAT, 0600);
    if (fd < 0) return 4;
    reuse_fd = fd;
    __atomic_store_n(&reuse_go, r, __ATOMIC_RELEASE);
    /* Open the instant the number is free: the closer is then still in its
     * recording step. */
    while (fcntl(fd, F_GETFD) != -1) {}
    snprintf(b, sizeof b, "%s/b%ld", dir, r);
    int nfd = sock ? socket(AF_INET, SOCK_STREAM, 0) : open(b, O_WRONLY | O_CREAT, 0600);
    if (nfd != fd) return 5;
    reuse_fds[r % 4096] = nfd;
    while (__atomic_load_n(&reuse_done, __ATOMIC_ACQUIRE) != r) {}
  }
  pthread_join(t, NULL);
  printf("pid=%d\nfds=", (int)getpid());
  for (long r = 0; r < rounds && r < 4096; r++) printf(" %d", reuse_fds[r]);
  printf("\n");
  return 0;
}

static int loopback_socket(int type, struct sockaddr_in *a) {
  int fd = socket(AF_INET, type, 0);
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *a;
  if (fd < 0 || bind(fd, (struct sockaddr *)a, sizeof *a) != 0 || getsockname(fd, (struct sockaddr *)a, &len) != 0)
    return -1;
  return fd;
}

static int mode_tcp(void) {
  struct sockaddr_in a;
  int l = loopback_socket(SOCK_STREAM, &a);
  if (l < 0 || listen(l, 4) != 0) return 3;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr *)&a, sizeof a) != 0) return 4;
  int s = accept(l, NULL, NULL);
  if (s < 0) return 5;
  char buf[100];
  memset(buf, 'q', sizeof buf);
  if (send(c, buf, 100, 0) != 100) return 6;
  long got = 0;
  while (got < 100) {
    ssize_t n = recv(s, buf, 100 - (size_t)got, MSG_PEEK | MSG_WAITALL);
    if (n <= 0) return 7;
    got = n;
  }
  for (got = 0; got < 100;) {
    ssize_t n = recv(s, buf, 100 - (size_t)got, 0);
    if (n <= 0) return 8;
    got += n;
  }
  if (write(s, buf, 50) != 50) return 9;
  for (got = 0; got < 50;) {
    ssize_t n = read(c, buf, 50 - (size_t)got);
    if (n <= 0) return 10;
    got += n;
  }
  if (dup2(c, 100) != 100) return 11;
  close(c);
  if (send(100, buf, 7, 0) != 7) return 12;
  for (got = 0; got < 7;) {
    ssize_t n = recv(s, buf, 7 - (size_t)got, 0);
    if (n <= 0) return 13;
    got += n;
  }
  close(100);
  close(s);
  close(l);
  printf("port=%d\n", ntohs(a.sin_port));
  return 0;
}

static long sendfile_got;
static void *sendfile_reader(void *arg) {
  int c = *(int *)arg;
  static char buf[65536];
  for (;;) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    sendfile_got += n;
  }
  return NULL;
}

/* Sends `n` bytes of `fd` from `*off` (or from the file position when `off`
 * is null) to `out`, waiting while a non-blocking `out` is full; adds what
 * each call moved to `*moved`. */
static int sendfile_all(int out, int fd, off_t *off, long n, long *moved) {
  while (n > 0) {
    ssize_t r = sendfile(out, fd, off, (size_t)n);
    if (r < 0 && errno == EAGAIN) {
      struct pollfd p = {out, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    if (r <= 0) return -1;
    n -= r;
    *moved += r;
  }
  return 0;
}

static int mode_sendfile(const char *dir) {
  enum { SIZE = 1048576 + 123 };
  char p[4096];
  path_in(p, sizeof p, dir, "data.bin");
  long sent = 0, frd = 0, fwr = 0;
  int fd = open(p, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 3;
  static char block[65536];
  for (long left = SIZE; left > 0;) {
    for (size_t i = 0; i < sizeof block; i++) block[i] = (char)(i * 7 + left);
    ssize_t w = write(fd, block, left > (long)sizeof block ? sizeof block : (size_t)left);
    if (w <= 0) return 3;
    left -= w;
    fwr += w;
  }
  struct sockaddr_in a;
  int l = loopback_socket(SOCK_STREAM, &a);
  if (l < 0 || listen(l, 4) != 0) return 4;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr *)&a, sizeof a) != 0) return 4;
  int s = accept(l, NULL, NULL);
  if (s < 0) return 4;

  /* Non-blocking, nobody reading yet: partial transfers up to EAGAIN. */
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  int eagain = 0;
  off_t off = 0;
  for (long total = 0; total < 256L * 1048576 && !eagain;) {
    if (off == SIZE) off = 0;
    ssize_t r = sendfile(s, fd, &off, (size_t)(SIZE - off));
    if (r < 0 && errno == EAGAIN) eagain = 1;
    else if (r <= 0) return 5;
    else {
      sent += r;
      total += r;
    }
  }
  pthread_t t;
  if (pthread_create(&t, NULL, sendfile_reader, &c)) return 5;
  /* Still non-blocking, with a reader: 300000 bytes from offset 12345. */
  off = 12345;
  if (sendfile_all(s, fd, &off, 300000, &sent)) return 5;
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);

  /* Blocking: the whole file by its position, which moves to the end. */
  lseek(fd, 0, SEEK_SET);
  if (sendfile_all(s, fd, NULL, SIZE, &sent)) return 6;
  if (lseek(fd, 0, SEEK_CUR) != SIZE) return 6;
  /* The 64-bit offset form, the position untouched. */
  off64_t off64 = 1000;
  for (long left = 5000; left > 0;) {
    ssize_t r = sendfile64(s, fd, &off64, (size_t)left);
    if (r <= 0) return 7;
    left -= r;
    sent += r;
  }
  /* At the end of the file: nothing moves. */
  off = SIZE;
  if (sendfile(s, fd, &off, 100) != 0) return 7;
  frd = sent;

  /* File to file. */
  char q[4096];
  path_in(q, sizeof q, dir, "copy.bin");
  int cp = open(q, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  long copied = 0;
  off = 777;
  if (cp < 0 || sendfile_all(cp, fd, &off, 3000, &copied)) return 8;
  close(cp);
  frd += copied;
  fwr += copied;

  /* Through a pipe: file to pipe (a read of the file, a write of the
   * pipe), pipe to socket (a read of the pipe, a write of the socket). */
  int pp[2];
  if (pipe(pp) != 0) return 9;
  loff_t in_off = 4096;
  for (long left = 40000; left > 0;) {
    ssize_t in = splice(fd, &in_off, pp[1], NULL, (size_t)(left > 16384 ? 16384 : left), 0);
    if (in <= 0) return 9;
    frd += in;
    fwr += in;
    left -= in;
    for (long out_left = in; out_left > 0;) {
      ssize_t o = splice(pp[0], NULL, s, NULL, (size_t)out_left, 0);
      if (o <= 0) return 9;
      frd += o;
      sent += o;
      out_left -= o;
    }
  }
  close(pp[0]);
  close(pp[1]);

  shutdown(s, SHUT_WR);
  pthread_join(t, NULL);
  close(s);
  close(c);
  close(l);
  close(fd);
  printf("pid=%d sent=%ld got=%ld frd=%ld fwr=%ld eagain=%d\n", (int)getpid(), sent, sendfile_got, frd, fwr, eagain);
  return 0;
}

static int mode_relnames(const char *dir) {
  if (chdir(dir) != 0) return 3;
  int fd = open("rel.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, "12345", 5) != 5) return 4;
  close(fd);
  if (rename("rel.txt", "./renamed.txt") != 0) return 5;
  if (mkdir("sub", 0700) != 0) return 6;
  int d = open("sub", O_RDONLY | O_DIRECTORY);
  if (d < 0) return 6;
  fd = openat(d, "at.txt", O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return 7;
  close(fd);
  if (renameat(d, "at.txt", AT_FDCWD, "sub/../at-moved.txt") != 0) return 8;
  if (unlinkat(d, "../renamed.txt", 0) != 0) return 9;
  if (chdir("sub") != 0) return 10;
  FILE *f = fopen("../fopened.txt", "w");
  if (!f) return 11;
  fclose(f);
  if (unlink("../at-moved.txt") != 0) return 12;
  int top = open("..", O_RDONLY | O_DIRECTORY);
  if (top < 0 || fchdir(top) != 0) return 13;
  if (unlink("fopened.txt") != 0) return 14;
  /* d1/sym/../after is other/after to the kernel. */
  if (mkdir("d1", 0700) != 0 || mkdir("other", 0700) != 0 || mkdir("other/sub", 0700) != 0 ||
      symlink("../other/sub", "d1/sym") != 0)
    return 15;
  int d1 = open("d1", O_RDONLY | O_DIRECTORY);
  if (d1 < 0) return 15;
  fd = openat(d1, "sym/../after", O_WRONLY | O_CREAT, 0600);
  if (fd < 0 || access("other/after", F_OK) != 0) return 16;
  close(fd);
  close(d1);
  close(top);
  close(d);
  printf("pid=%d\n", (int)getpid());
  return 0;
}

/* Every wrapper that takes a name, one call each, by relative names
 * beginning with the current prefix: files are made, reopened through the
 * fortified forms, renamed, and the renamed ones deleted. */
int __open_2(const char *, int);
int __open64_2(const char *, int);
int __openat_2(int, const char *, int);
int __openat64_2(int, const char *, int);
static int g_alt_dir = -1;
static const char *g_alt_pfx;
static char g_n1[64], g_n2[64];
/* Without stdio, whose formatting would be the deepest part of a call. */
static const char *alt_name(char *out, const char *what) {
  size_t p = strlen(g_alt_pfx), w = strlen(what);
  if (p + w >= 64) _exit(7);
  memcpy(out, g_alt_pfx, p);
  memcpy(out + p, what, w + 1);
  return out;
}
static void done_fd(int fd) {
  if (fd >= 0) close(fd);
}
static void c_open(void) { done_fd(open(alt_name(g_n1, "open"), O_WRONLY | O_CREAT, 0600)); }
static void c_open64(void) { done_fd(open64(alt_name(g_n1, "open64"), O_WRONLY | O_CREAT, 0600)); }
static void c_openat(void) { done_fd(openat(g_alt_dir, alt_name(g_n1, "openat"), O_WRONLY | O_CREAT, 0600)); }
static void c_openat64(void) { done_fd(openat64(g_alt_dir, alt_name(g_n1, "openat64"), O_WRONLY | O_CREAT, 0600)); }
static void c_open_2(void) { done_fd(__open_2(alt_name(g_n1, "open"), O_RDONLY)); }
static void c_open64_2(void) { done_fd(__open64_2(alt_name(g_n1, "open64"), O_RDONLY)); }
static void c_openat_2(void) { done_fd(__openat_2(g_alt_dir, alt_name(g_n1, "openat"), O_RDONLY)); }
static void c_openat64_2(void) { done_fd(__openat64_2(g_alt_dir, alt_name(g_n1, "openat64"), O_RDONLY)); }
static void c_creat(void) { done_fd(creat(alt_name(g_n1, "creat"), 0600)); }
static void c_creat64(void) { done_fd(creat64(alt_name(g_n1, "creat64"), 0600)); }
static void c_fopen(void) {
  FILE *f = fopen(alt_name(g_n1, "fopen"), "w");
  if (f) fclose(f);
}
static void c_fopen64(void) {
  FILE *f = fopen64(alt_name(g_n1, "fopen64"), "w");
  if (f) fclose(f);
}
static void c_rename(void) { rename(alt_name(g_n1, "open"), alt_name(g_n2, "renamed")); }
static void c_renameat(void) { renameat(g_alt_dir, alt_name(g_n1, "openat"), g_alt_dir, alt_name(g_n2, "renamedat")); }
static void c_renameat2(void) {
  renameat2(g_alt_dir, alt_name(g_n1, "openat64"), g_alt_dir, alt_name(g_n2, "renamedat2"), 0);
}
static void c_unlink(void) { unlink(alt_name(g_n1, "renamed")); }
static void c_unlinkat(void) { unlinkat(g_alt_dir, alt_name(g_n1, "renamedat"), 0); }
static void c_chdir(void) {
  if (chdir(".") != 0) _exit(9);
}
static const struct {
  const char *name;
  void (*call)(void);
} k_name_calls[] = {
    {"open", c_open},         {"open64", c_open64},       {"openat", c_openat},       {"openat64", c_openat64},
    {"__open_2", c_open_2},   {"__open64_2", c_open64_2}, {"__openat_2", c_openat_2}, {"__openat64_2", c_openat64_2},
    {"creat", c_creat},       {"creat64", c_creat64},     {"fopen", c_fopen},         {"fopen64", c_fopen64},
    {"rename", c_rename},     {"renameat", c_renameat},   {"renameat2", c_renameat2}, {"unlink", c_unlink},
    {"unlinkat", c_unlinkat}, {"chdir", c_chdir},
};
enum { NAME_CALLS = sizeof k_name_calls / sizeof k_name_calls[0] };

/* The handler paints the alternate stack below its own frame before each
 * call and reads afterwards how deep the call went. */
enum { ALT_STACK = 8192 };
static unsigned char g_alt_stack[ALT_STACK] __attribute__((aligned(64)));
static int g_alt_used[NAME_CALLS];
static __attribute__((noinline)) void paint_below(void) {
  volatile unsigned char here = 0;
  size_t top = (size_t)((const unsigned char *)&here - g_alt_stack);
  if (top > sizeof g_alt_stack) _exit(8);
  memset(g_alt_stack, 0xA5, top > 64 ? top - 64 : 0);
}
static int untouched(void) {
  int n = 0;
  while (n < ALT_STACK && g_alt_stack[n] == 0xA5) n++;
  return n;
}
static void alt_handler(int sig) {
  (void)sig;
  for (int i = 0; i < NAME_CALLS; i++) {
    paint_below();
    int before = untouched();
    k_name_calls[i].call();
    g_alt_used[i] = before - untouched();
  }
}

static int mode_altstack(const char *dir, const char *pfx) {
  if (chdir(dir) != 0) return 3;
  g_alt_dir = open(".", O_RDONLY | O_DIRECTORY);
  if (g_alt_dir < 0) return 3;
  g_alt_pfx = "warm-";
  for (int i = 0; i < NAME_CALLS; i++) k_name_calls[i].call();
  g_alt_pfx = pfx;
  stack_t ss = {.ss_sp = g_alt_stack, .ss_size = sizeof g_alt_stack, .ss_flags = 0};
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = alt_handler;
  sa.sa_flags = SA_ONSTACK;
  if (sigaltstack(&ss, NULL) != 0 || sigaction(SIGUSR1, &sa, NULL) != 0) return 4;
  raise(SIGUSR1);
  printf("pid=%d\n", (int)getpid());
  for (int i = 0; i < NAME_CALLS; i++) printf("%s=%d\n", k_name_calls[i].name, g_alt_used[i]);
  return 0;
}

static int mode_udp(void) {
  struct sockaddr_in a, b, from;
  int u1 = loopback_socket(SOCK_DGRAM, &a);
  int u2 = loopback_socket(SOCK_DGRAM, &b);
  if (u1 < 0 || u2 < 0) return 3;
  char buf[30] = {0};
  if (sendto(u2, buf, 30, 0, (struct sockaddr *)&a, sizeof a) != 30) return 4;
  socklen_t fl = sizeof from;
  if (recvfrom(u1, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl) != 30) return 5;
  if (sendto(u1, buf, 30, 0, (struct sockaddr *)&from, fl) != 30) return 6;
  if (recv(u2, buf, sizeof buf, 0) != 30) return 7;
  close(u1);
  close(u2);
  printf("port=%d\n", ntohs(a.sin_port));
  return 0;
}

static int mode_serve(const char *portfile) {
  struct sockaddr_in a;
  int l = loopback_socket(SOCK_STREAM, &a);
  if (l < 0 || listen(l, 4) != 0) return 3;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", portfile);
  FILE *f = fopen(tmp, "w");
  if (!f) return 4;
  fprintf(f, "%d\n", ntohs(a.sin_port));
  fclose(f);
  if (rename(tmp, portfile) != 0) return 5;
  int c = accept(l, NULL, NULL);
  if (c < 0) return 6;
  char req[4096];
  size_t got = 0;
  while (got < sizeof req - 1) {
    ssize_t n = read(c, req + got, sizeof req - 1 - got);
    if (n <= 0) break;
    got += (size_t)n;
    req[got] = 0;
    if (strstr(req, "\r\n\r\n")) break;
  }
  static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n";
  if (write(c, reply, sizeof reply - 1) != (ssize_t)(sizeof reply - 1)) return 7;
  close(c);
  close(l);
  return 0;
}

/* --- threads that count at once -------------------------------------------- */

enum { PROBE_THREADS = 8 };
static long threads_n;
static pthread_barrier_t threads_done;
static long threads_wr[PROBE_THREADS], threads_rd[PROBE_THREADS];

static void *threads_worker(void *arg) {
  long me = (long)arg;
  int out = open("/dev/null", O_WRONLY), in = open("/dev/zero", O_RDONLY);
  static char bufs[PROBE_THREADS][3000];
  char *buf = bufs[me];
  for (long i = 0; i < threads_n; i++) {
    size_t k = 1 + (size_t)((i * 37 + me * 11) % 3000);
    ssize_t w = write(out, buf, k);
    ssize_t r = read(in, buf, k);
    if (w > 0) threads_wr[me] += w;
    if (r > 0) threads_rd[me] += r;
  }
  return NULL;
}

static void *threads_stay(void *arg) {
  threads_worker(arg);
  pthread_barrier_wait(&threads_done);
  for (;;) pause();
  return NULL;
}

static int mode_threads(long n, int live) {
  threads_n = n;
  pthread_t t[PROBE_THREADS];
  pthread_barrier_init(&threads_done, NULL, PROBE_THREADS + 1);
  for (long i = 0; i < PROBE_THREADS; i++)
    if (pthread_create(&t[i], NULL, live ? threads_stay : threads_worker, (void *)i)) return 3;
  if (live) pthread_barrier_wait(&threads_done);
  else
    for (int i = 0; i < PROBE_THREADS; i++) pthread_join(t[i], NULL);
  long wr = 0, rd = 0;
  for (int i = 0; i < PROBE_THREADS; i++) {
    wr += threads_wr[i];
    rd += threads_rd[i];
  }
  printf("wr=%ld rd=%ld\n", wr, rd);
  fflush(stdout);
  exit(0);
}

/* --- every way a process ends ----------------------------------------------- */

static long ends_sock_wr[PROBE_THREADS], ends_sock_rd[PROBE_THREADS];
static int ends_live;

static void *ends_worker(void *arg) {
  long me = (long)arg;
  threads_worker(arg);
  struct sockaddr_in a;
  int u = loopback_socket(SOCK_DGRAM, &a);
  char buf[200] = {0};
  for (long i = 0; u >= 0 && i < threads_n / 10; i++) {
    size_t k = 1 + (size_t)((i * 13 + me) % sizeof buf);
    ssize_t w = sendto(u, buf, k, 0, (struct sockaddr *)&a, sizeof a);
    ssize_t r = recv(u, buf, sizeof buf, 0);
    if (w > 0) ends_sock_wr[me] += w;
    if (r > 0) ends_sock_rd[me] += r;
  }
  if (!ends_live) return NULL;
  pthread_barrier_wait(&threads_done);
  for (;;) pause();
  return NULL;
}

/* Writes past the library, so that the line is not counted. */
static void ends_report(void) {
  long wr = 0, rd = 0, swr = 0, srd = 0;
  for (int i = 0; i < PROBE_THREADS; i++) {
    wr += threads_wr[i];
    rd += threads_rd[i];
    swr += ends_sock_wr[i];
    srd += ends_sock_rd[i];
  }
  char line[200];
  int n = snprintf(line, sizeof line, "pid=%d wr=%ld rd=%ld swr=%ld srd=%ld\n", (int)getpid(), wr, rd, swr, srd);
  if (syscall(SYS_write, 1, line, (size_t)n) != n) _exit(6);
}

static void *ends_exit(void *arg) {
  (void)arg;
  exit(0);
}

static void *ends_exec(void *arg) {
  (void)arg;
  char *const argv[] = {(char *)"true", NULL};
  execv("/bin/true", argv);
  _exit(7);
}

static int mode_ends(long n, const char *how) {
  threads_n = n;
  pthread_t t[PROBE_THREADS], extra;
  int fork_case = strcmp(how, "fork") == 0;
  ends_live = !fork_case;
  pthread_barrier_init(&threads_done, NULL, PROBE_THREADS + 1);
  for (long i = 0; i < PROBE_THREADS; i++)
    if (pthread_create(&t[i], NULL, ends_worker, (void *)i)) return 3;
  if (fork_case) {
    for (int i = 0; i < PROBE_THREADS; i++) pthread_join(t[i], NULL);
    pid_t c = fork();
    if (c < 0) return 3;
    if (c == 0) {
      memset(threads_wr, 0, sizeof threads_wr);
      memset(threads_rd, 0, sizeof threads_rd);
      memset(ends_sock_wr, 0, sizeof ends_sock_wr);
      memset(ends_sock_rd, 0, sizeof ends_sock_rd);
      ends_worker((void *)0);
      ends_report();
      _exit(0);
    }
    int st;
    waitpid(c, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : 4;
  }
  pthread_barrier_wait(&threads_done);
  ends_report();
  if (strcmp(how, "term") == 0) kill(getpid(), SIGTERM);
  if (strcmp(how, "kill") == 0) kill(getpid(), SIGKILL);
  if (strcmp(how, "exit") == 0 && pthread_create(&extra, NULL, ends_exit, NULL)) return 3;
  if (strcmp(how, "exec") == 0 && pthread_create(&extra, NULL, ends_exec, NULL)) return 3;
  for (;;) pause();
}

static volatile uint64_t *busy_written;

static void *busy_writer(void *arg) {
  long me = (long)arg;
  int out = open("/dev/null", O_WRONLY);
  static char buf[3000];
  for (long i = 0;; i++) {
    size_t k = 1 + (size_t)((i * 37 + me * 11) % sizeof buf);
    ssize_t w = write(out, buf, k);
    if (w > 0) __atomic_fetch_add(busy_written, (uint64_t)w, __ATOMIC_RELAXED);
    __atomic_fetch_add(&busy_written[1], 1, __ATOMIC_RELAXED);
  }
  return NULL;
}

static int mode_execbusy(long n, const char *file) {
  int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return 3;
  busy_written = (volatile uint64_t *)mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (busy_written == MAP_FAILED) return 3;
  char line[64];
  int len = snprintf(line, sizeof line, "pid=%d\n", (int)getpid());
  if (syscall(SYS_write, 1, line, (size_t)len) != len) return 6;
  pthread_t t;
  for (long i = 0; i < PROBE_THREADS - 1; i++)
    if (pthread_create(&t, NULL, busy_writer, (void *)i)) return 3;
  double until = now_s() + PROBE_WAIT_S;
  while (__atomic_load_n(&busy_written[1], __ATOMIC_RELAXED) < (uint64_t)n) {
    if (now_s() > until) return 7;
    usleep(100);
  }
  if (pthread_create(&t, NULL, ends_exec, NULL)) return 3;
  for (;;) pause();
}

/* A thread that writes `n` ten-byte pieces to /dev/null, posts `ready` and,
 * with `stay`, never returns. */
struct writer {
  int pieces, stay, fork_after;
  pid_t child;
  sem_t ready;
};

static void *writer_thread(void *arg) {
  struct writer *w = (struct writer *)arg;
  int fd = open("/dev/null", O_WRONLY);
  for (int i = 0; i < w->pieces; i++)
    if (write(fd, "0123456789", 10) != 10) _exit(5);
  if (w->fork_after) {
    w->child = fork();
    if (w->child == 0) {
      if (write(fd, "1234567", 7) != 7) _exit(5);
      exit(0);
    }
    int st;
    waitpid(w->child, &st, 0);
  }
  sem_post(&w->ready);
  while (w->stay) pause();
  return NULL;
}

static int start_writer(struct writer *w, int pieces, int stay) {
  w->pieces = pieces;
  w->stay = stay;
  sem_init(&w->ready, 0, 0);
  pthread_t t;
  if (pthread_create(&t, NULL, writer_thread, w)) return -1;
  while (sem_wait(&w->ready) != 0) {}
  return 0;
}

static int mode_idle(const char *dir) {
  int fd = open("/dev/null", O_WRONLY);
  static struct writer w;
  if (start_writer(&w, 10, 1)) return 3;
  /* The writer stays idle for a while. */
  struct timespec wait = {0, 150 * 1000 * 1000};
  while (nanosleep(&wait, &wait) != 0) {}
  if (write(fd, "x", 1) != 1) return 3;
  char p[4096];
  path_in(p, sizeof p, dir, "ready");
  int m = open(p, O_WRONLY | O_CREAT, 0600);
  if (m < 0) return 4;
  path_in(p, sizeof p, dir, "done");
  double until = now_s() + PROBE_WAIT_S;
  while (access(p, F_OK) != 0 && now_s() < until) usleep(1000);
  _exit(0);
}

static int stalecwd_file(const char *name) {
  int fd = open(name, O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return -1;
  return close(fd);
}

static int stalecwd_visit(const char *fpath, const struct stat *sb, int type, struct FTW *ftw) {
  (void)sb;
  if (type != FTW_F) return 0;
  int fd = open(fpath + ftw->base, O_RDONLY);
  if (fd < 0) return 1;
  close(fd);
  return 0;
}

static void *stalecwd_own_dir(void *dir) {
  if (unshare(CLONE_FS) != 0 || chdir((const char *)dir) != 0) return (void *)1;
  return (void *)(long)(stalecwd_file("in-thread.txt") != 0);
}

static int g_stalecwd_at = -1, g_stalecwd_other = -1;
static void *stalecwd_own_files(void *unused) {
  (void)unused;
  if (unshare(CLONE_FILES) != 0 || dup2(g_stalecwd_other, g_stalecwd_at) != g_stalecwd_at) return (void *)1;
  int fd = openat(g_stalecwd_at, "t.txt", O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return (void *)2;
  close(fd);
  return NULL;
}

static int stalecwd_join(void *(*fn)(void *), void *arg) {
  pthread_t t;
  void *r = (void *)1;
  if (pthread_create(&t, NULL, fn, arg) != 0 || pthread_join(t, &r) != 0) return 1;
  return r != NULL;
}

static int mode_stalecwd(const char *dir) {
  char p[4096], q[4096];
  if (chdir(dir) != 0 || mkdir("tree", 0700) != 0 || mkdir("tree/a", 0700) != 0) return 3;
  if (stalecwd_file("tree/a/x") != 0 || stalecwd_file("tree/y") != 0) return 3;
  if (nftw("tree", stalecwd_visit, 8, FTW_CHDIR | FTW_PHYS) != 0) return 4;
  if (stalecwd_file("after-nftw.txt") != 0) return 4;
  path_in(p, sizeof p, dir, "thread");
  if (mkdir(p, 0700) != 0 || stalecwd_join(stalecwd_own_dir, p) != 0) return 5;
  if (stalecwd_file("main.txt") != 0) return 5;
  if (mkdir("sub", 0700) != 0 || mkdir("other", 0700) != 0) return 6;
  path_in(p, sizeof p, dir, "sub");
  path_in(q, sizeof q, dir, "other");
  g_stalecwd_at = open(p, O_RDONLY | O_DIRECTORY);
  g_stalecwd_other = open(q, O_RDONLY | O_DIRECTORY);
  if (g_stalecwd_at < 0 || g_stalecwd_other < 0 || stalecwd_join(stalecwd_own_files, NULL) != 0) return 6;
  if (syscall(SYS_chdir, "tree") != 0 || stalecwd_file("raw.txt") != 0) return 7;
  path_in(p, sizeof p, dir, "tree");
  path_in(q, sizeof q, dir, "moved");
  if (rename(p, q) != 0 || stalecwd_file("after-rename.txt") != 0) return 8;
  printf("pid=%d\n", (int)getpid());
  return 0;
}

static int dirfds_make(int dirfd, const char *name) {
  int fd = openat(dirfd, name, O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return -1;
  return close(fd);
}

static int dirfds_open(const char *dir, const char *name, int flags) {
  char p[4096];
  path_in(p, sizeof p, dir, name);
  return open(p, O_RDONLY | O_DIRECTORY | flags);
}

static int g_dirfds_at = -1, g_dirfds_other = -1;
static void *dirfds_own_table(void *unused) {
  (void)unused;
  if (unshare(CLONE_FILES) != 0 || dup2(g_dirfds_other, g_dirfds_at) != g_dirfds_at) return (void *)1;
  return (void *)(long)(dirfds_make(g_dirfds_at, "own-thread.txt") != 0);
}

/* Sends `fd` over a UNIX socket pair and returns the descriptor received. */
static int dirfds_pass(int fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
  char byte = 'x', cbuf[CMSG_SPACE(sizeof(int))];
  memset(cbuf, 0, sizeof cbuf);
  struct iovec iov = {&byte, 1};
  struct msghdr m = {0};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (sendmsg(sv[0], &m, 0) != 1) return -1;
  memset(cbuf, 0, sizeof cbuf);
  m.msg_controllen = sizeof cbuf;
  if (recvmsg(sv[1], &m, 0) != 1) return -1;
  c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int got;
  memcpy(&got, CMSG_DATA(c), sizeof got);
  close(sv[0]);
  close(sv[1]);
  return got;
}

static int mode_dirfds(const char *self, const char *dir, const char *lib) {
  static const char *const k_dirs[] = {
      "inherited", "n1",     "n1/n2", "n1/n2/n3", "old", "anc", "anc/leaf", "far", "other", "dupsrc", "dupother",
      "opath",     "passed", "first", "second",   "da",  "db",  "ra",       "rb",  "fch",   "own-a",  "own-b"};
  char p[4096];
  for (size_t i = 0; i < sizeof k_dirs / sizeof *k_dirs; i++) {
    path_in(p, sizeof p, dir, k_dirs[i]);
    if (mkdir(p, 0700) != 0) return 3;
  }
  int inherited = dirfds_open(dir, "inherited", 0);
  if (inherited < 0 || setenv("LD_PRELOAD", lib, 1) != 0) return 3;
  char fd_text[16];
  snprintf(fd_text, sizeof fd_text, "%d", inherited);
  execl(self, self, "dirfds-run", dir, fd_text, (char *)NULL);
  return 4;
}

static int mode_dirfds_run(const char *dir, int inherited) {
  char p[4096], q[4096];
  if (dirfds_make(inherited, "inherited.txt") != 0) return 3;
  /* Nested folders, each opened relative to the one above. */
  int n1 = dirfds_open(dir, "n1", 0);
  int n2 = n1 < 0 ? -1 : openat(n1, "n2", O_RDONLY | O_DIRECTORY);
  int n3 = n2 < 0 ? -1 : openat(n2, "n3", O_RDONLY | O_DIRECTORY);
  if (n3 < 0 || dirfds_make(n3, "nested.txt") != 0) return 4;
  /* Renamed while open: by this process's rename, above the folder, and by
   * the system call; by another process (the name kept then stays). */
  int old = dirfds_open(dir, "old", 0), leaf = dirfds_open(dir, "anc/leaf", 0);
  int far = dirfds_open(dir, "far", 0), other = dirfds_open(dir, "other", 0);
  if (old < 0 || leaf < 0 || far < 0 || other < 0) return 5;
  if (dirfds_make(old, "before-rename.txt") || dirfds_make(leaf, "before-anc.txt") ||
      dirfds_make(far, "before-sys.txt"))
    return 5;
  path_in(p, sizeof p, dir, "old");
  path_in(q, sizeof q, dir, "new");
  if (rename(p, q) != 0 || dirfds_make(old, "after-rename.txt") != 0) return 6;
  path_in(p, sizeof p, dir, "anc");
  path_in(q, sizeof q, dir, "anc2");
  if (renameat(AT_FDCWD, p, AT_FDCWD, q) != 0 || dirfds_make(leaf, "after-anc.txt") != 0) return 6;
  path_in(p, sizeof p, dir, "far");
  path_in(q, sizeof q, dir, "far2");
  if (syscall(SYS_renameat, AT_FDCWD, p, AT_FDCWD, q) != 0 || dirfds_make(far, "after-sys.txt") != 0) return 6;
  /* Every rename by this process drops the names kept before it. */
  if (dirfds_make(other, "before-other.txt") != 0) return 6;
  path_in(p, sizeof p, dir, "other");
  path_in(q, sizeof q, dir, "other2");
  pid_t child = fork();
  if (child == 0) _exit(rename(p, q) != 0);
  int st;
  if (child < 0 || waitpid(child, &st, 0) != child || st != 0) return 6;
  if (dirfds_make(other, "after-other.txt") != 0) return 6;
  /* Copies. */
  int src = dirfds_open(dir, "dupsrc", 0), dother = dirfds_open(dir, "dupother", 0);
  if (src < 0 || dother < 0 || dirfds_make(dup(src), "via-dup.txt") != 0) return 7;
  if (dup2(src, 40) != 40 || dirfds_make(40, "via-dup2.txt") != 0) return 7;
  if (dup2(dother, 40) != 40 || dirfds_make(40, "via-dup2-over.txt") != 0) return 7;
  if (dup3(src, 40, O_CLOEXEC) != 40 || dirfds_make(40, "via-dup3.txt") != 0) return 7;
  int dupfd = fcntl(src, F_DUPFD, 50);
  if (dupfd < 50 || dirfds_make(dupfd, "via-dupfd.txt") != 0) return 7;
  /* O_PATH, and a descriptor received over a UNIX socket. */
  int opath = dirfds_open(dir, "opath", O_PATH);
  if (opath < 0 || dirfds_make(opath, "via-opath.txt") != 0) return 8;
  int sent = dirfds_open(dir, "passed", 0);
  int got = sent < 0 ? -1 : dirfds_pass(sent);
  if (got < 0 || dirfds_make(got, "via-socket.txt") != 0) return 9;
  /* A number closed and reused for another folder: by close, by closedir
   * (which closes inside the C library) and by the close system call. */
  int first = dirfds_open(dir, "first", 0);
  if (first < 0 || dirfds_make(first, "in-first.txt") != 0 || close(first) != 0) return 10;
  if (dirfds_open(dir, "second", 0) != first || dirfds_make(first, "in-second.txt") != 0) return 10;
  path_in(p, sizeof p, dir, "da");
  DIR *da = opendir(p);
  int dafd = da ? dirfd(da) : -1;
  if (dafd < 0 || dirfds_make(dafd, "in-da.txt") != 0 || closedir(da) != 0) return 11;
  path_in(p, sizeof p, dir, "db");
  DIR *db = opendir(p);
  if (!db || dirfd(db) != dafd || dirfds_make(dafd, "in-db.txt") != 0) return 11;
  int ra = dirfds_open(dir, "ra", 0);
  if (ra < 0 || dirfds_make(ra, "in-ra.txt") != 0 || syscall(SYS_close, ra) != 0) return 12;
  if (dirfds_open(dir, "rb", 0) != ra || dirfds_make(ra, "in-rb.txt") != 0) return 12;
  /* fchdir: names relative to the working directory stay as given. */
  int fch = dirfds_open(dir, "fch", 0);
  if (fch < 0 || dirfds_make(fch, "before-fchdir.txt") != 0 || fchdir(fch) != 0) return 13;
  if (dirfds_make(AT_FDCWD, "cwd-after-fchdir.txt") != 0 || dirfds_make(fch, "at-after-fchdir.txt") != 0) return 13;
  /* A thread with a table of its own holds own-b where this one holds own-a. */
  g_dirfds_at = dirfds_open(dir, "own-a", 0);
  g_dirfds_other = dirfds_open(dir, "own-b", 0);
  if (g_dirfds_at < 0 || g_dirfds_other < 0 || dirfds_make(g_dirfds_at, "own-before.txt") != 0) return 14;
  pthread_t t;
  void *r = (void *)1;
  if (pthread_create(&t, NULL, dirfds_own_table, NULL) != 0 || pthread_join(t, &r) != 0 || r != NULL) return 14;
  if (dirfds_make(g_dirfds_at, "own-main.txt") != 0) return 14;
  printf("pid=%d\n", (int)getpid());
  return 0;
}

static int mode_daemon(const char *dir) {
  int fd = open("/dev/null", O_WRONLY);
  for (int i = 0; i < 10; i++)
    if (write(fd, "0123456789", 10) != 10) return 3;
  pid_t parent = getpid();
  if (daemon(1, 1) != 0) return 3;
  if (write(fd, "1234567", 7) != 7) _exit(5);
  char p[4096], tmp[4096];
  path_in(p, sizeof p, dir, "daemon.out");
  int out = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || write(out, "hello", 5) != 5) _exit(6);
  close(out);
  path_in(tmp, sizeof tmp, dir, "pids.tmp");
  path_in(p, sizeof p, dir, "pids");
  FILE *f = fopen(tmp, "w");
  if (!f) _exit(7);
  fprintf(f, "parent=%d child=%d\n", (int)parent, (int)getpid());
  if (fclose(f) != 0 || rename(tmp, p) != 0) _exit(8);
  exit(0);
}

static int mode_forkpend(void) {
  static struct writer w;
  /* The writer forks from its own thread once its bytes are written. */
  w.fork_after = 1;
  if (start_writer(&w, 10, 0)) return 3;
  printf("parent=%d child=%d\n", (int)getpid(), (int)w.child);
  return 0;
}

static int mode_exec(const char *variant, int ok) {
  static struct writer w;
  if (start_writer(&w, 10, 1)) return 3;
  const char *sh = ok ? "/bin/sh" : "/nonexistent/sh";
  const char *name = ok ? "sh" : "no-such-program-tavrix";
  char *argv[] = {"sh", "-c", "echo \"$0|$1|$TAVRIX_X\"", "zero", "one", NULL};
  char *envp[] = {"TAVRIX_X=from-envp", "PATH=/usr/bin:/bin", NULL};
  setenv("TAVRIX_X", "from-environ", 1);
  fflush(stdout);
  int r = -1;
  errno = 0;
  if (strcmp(variant, "execve") == 0) r = execve(sh, argv, envp);
  else if (strcmp(variant, "execv") == 0) r = execv(sh, argv);
  else if (strcmp(variant, "execvp") == 0) r = execvp(name, argv);
  else if (strcmp(variant, "execvpe") == 0) r = execvpe(name, argv, envp);
  else if (strcmp(variant, "execl") == 0) r = execl(sh, "sh", "-c", argv[2], "zero", "one", (char *)NULL);
  else if (strcmp(variant, "execle") == 0) r = execle(sh, "sh", "-c", argv[2], "zero", "one", (char *)NULL, envp);
  else if (strcmp(variant, "execlp") == 0) r = execlp(name, "sh", "-c", argv[2], "zero", "one", (char *)NULL);
  else if (strcmp(variant, "fexecve") == 0) r = fexecve(ok ? open(sh, O_RDONLY) : -1, argv, envp);
  else if (strcmp(variant, "execveat") == 0) r = execveat(ok ? AT_FDCWD : 12345, sh, argv, envp, 0);
  else if (strcmp(variant, "posix_spawn") == 0) {
    pid_t c;
    r = posix_spawn(&c, sh, NULL, NULL, argv, envp);
    if (r == 0) {
      int st;
      waitpid(c, &st, 0);
    }
    printf("r=%d\n", r);
    fflush(stdout);
    _exit(0);
  } else if (strcmp(variant, "disable") == 0 || strcmp(variant, "zone") == 0) {
    /* The library's own switches; nothing to call without it. */
    void *f = dlsym(RTLD_DEFAULT, variant[0] == 'd' ? "__qv_runtime_disable_intercepts" : "zone_enter");
    r = !f ? -2 : variant[0] == 'd' ? ((int (*)(void))f)() : ((int (*)(int))f)(1);
  } else return 2;
  printf("r=%d errno=%d\n", r, errno);
  fflush(stdout);
  _exit(0);
}

static void *dlopen_idle(void *arg) {
  (void)arg;
  for (;;) pause();
  return NULL;
}
static void *dlopen_one(void *arg) { return arg; }

static int mode_dlopen(const char *lib) {
  pthread_t t;
  for (int i = 0; i < 2; i++)
    if (pthread_create(&t, NULL, dlopen_idle, NULL)) return 3;
  void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    printf("dlopen=%s\n", dlerror());
    return 0;
  }
  if (pthread_create(&t, NULL, dlopen_one, NULL) || pthread_join(t, NULL)) return 3;
  printf("dlopen=ok\n");
  fflush(stdout);
  _exit(0);
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "tcp") == 0) return mode_tcp();
  if (argc == 2 && strcmp(argv[1], "udp") == 0) return mode_udp();
  if (argc == 2 && strcmp(argv[1], "forkpend") == 0) return mode_forkpend();
  if (argc < 3) return 2;
  if (strcmp(argv[1], "io") == 0 && argc == 4 && strcmp(argv[3], "thread") == 0) {
    pthread_t t;
    void *r;
    if (pthread_create(&t, NULL, io_thread, argv[2]) || pthread_join(t, &r)) return 3;
    return (int)(long)r;
  }
  if (strcmp(argv[1], "io") == 0) return mode_io(argv[2]);
  if (argc == 4 && strcmp(argv[1], "threads") == 0) return mode_threads(atol(argv[2]), strcmp(argv[3], "live") == 0);
  if (argc == 4 && strcmp(argv[1], "execbusy") == 0) return mode_execbusy(atol(argv[2]), argv[3]);
  if (argc == 4 && strcmp(argv[1], "ends") == 0) return mode_ends(atol(argv[2]), argv[3]);
  if (strcmp(argv[1], "idle") == 0) return mode_idle(argv[2]);
  if (argc == 4 && strcmp(argv[1], "exec") == 0) return mode_exec(argv[2], strcmp(argv[3], "ok") == 0);
  if (strcmp(argv[1], "dlopen") == 0) return mode_dlopen(argv[2]);
  if (strcmp(argv[1], "vfork") == 0) return mode_vfork(atol(argv[2]));
  if (strcmp(argv[1], "spawn") == 0) return mode_spawn(atol(argv[2]));
  if (strcmp(argv[1], "zone") == 0) return mode_zone(atol(argv[2]));
  if (strcmp(argv[1], "errno") == 0) return mode_errno(argv[2]);
  if (strcmp(argv[1], "flags") == 0) return mode_flags(argv[2]);
  if (strcmp(argv[1], "closerange") == 0) return mode_closerange(argv[2]);
  if (strcmp(argv[1], "serve") == 0) return mode_serve(argv[2]);
  if (strcmp(argv[1], "sendfile") == 0) return mode_sendfile(argv[2]);
  if (strcmp(argv[1], "relnames") == 0) return mode_relnames(argv[2]);
  if (strcmp(argv[1], "daemon") == 0) return mode_daemon(argv[2]);
  if (strcmp(argv[1], "stalecwd") == 0) return mode_stalecwd(argv[2]);
  if (argc == 4 && strcmp(argv[1], "dirfds") == 0) return mode_dirfds(argv[0], argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "dirfds-run") == 0) return mode_dirfds_run(argv[2], atoi(argv[3]));
  if (argc == 4 && strcmp(argv[1], "altstack") == 0) return mode_altstack(argv[2], argv[3]);
  if (argc >= 4 && strcmp(argv[1], "seccomp") == 0)
    return mode_seccomp(argv[0], argv[2], argv[3], argc > 4 && strcmp(argv[3], "before") == 0 ? argv[4] : NULL,
                        strcmp(argv[argc - 1], "hold") == 0);
  if (argc >= 4 && strcmp(argv[1], "reuse") == 0)
    return mode_reuse(argv[2], atol(argv[3]), argc == 5 && strcmp(argv[4], "sock") == 0);
  return 2;
}
