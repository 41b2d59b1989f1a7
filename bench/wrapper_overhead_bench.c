/* Cost of the preloaded library on the calls it wraps. The program runs its
 * own loops three times as child processes, in a private IPC namespace:
 * without the library, with it recording, and with it loaded but quiesced
 * (VX_INTERCEPT=disable), then prints each loop's time per call, the time
 * the library adds per call, and the ratios to the run without the library,
 * next to their targets. The 8-thread loop has every thread write 1 byte to
 * its own descriptor at once; its added time is set against the one-thread
 * write's.
 *
 * Where bpftrace can attach (root, tracefs mounted by this program in a
 * private mount namespace), the loops run once more without the library
 * under an eBPF per-pid byte counter on the write and read exit tracepoints,
 * in the same run, so that the two kinds of cost stand side by side.
 *
 *   wrapper_overhead_bench [library]     (root: it unshares the IPC namespace)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { LOOP_WRITE, LOOP_READ, LOOP_FWRITE, LOOP_TCP, LOOP_WRITE8, LOOP_COUNT };
static const char *k_names[LOOP_COUNT] = {"write 1 byte to /dev/null", "read 1 byte from /dev/zero",
                                          "fwrite 1 byte (buffered)", "TCP ping-pong over loopback",
                                          "write, 8 threads (per call)"};
/* Ratio targets; write and read may instead add up to k_slack_ns. */
static const double k_target[LOOP_COUNT] = {1.10, 1.10, 1.25, 1.1, 0};
static const double k_slack_ns = 40;
/* The 8-thread write may add this much of what the one-thread write adds. */
static const double k_threads_target = 1.2;
static const long k_iters[LOOP_COUNT] = {2000000, 2000000, 50000000, 50000, 500000};
enum { THREADS = 8 };

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static void *echo(void *arg) {
  int fd = *(int *)arg;
  char c;
  while (recv(fd, &c, 1, 0) == 1)
    if (send(fd, &c, 1, 0) != 1) break;
  return NULL;
}

static double tcp_loop(long n) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, (struct sockaddr *)&a, sizeof a) || listen(l, 1) || getsockname(l, (struct sockaddr *)&a, &len)) exit(3);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr *)&a, sizeof a)) exit(3);
  int s = accept(l, NULL, NULL);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  pthread_t t;
  pthread_create(&t, NULL, echo, &s);
  char ch = 'x';
  double t0 = now_ns();
  for (long i = 0; i < n; i++)
    if (send(c, &ch, 1, 0) != 1 || recv(c, &ch, 1, 0) != 1) exit(4);
  double t1 = now_ns();
  shutdown(c, SHUT_WR);
  pthread_join(t, NULL);
  close(c);
  close(s);
  close(l);
  return (t1 - t0) / n;
}

struct writer {
  pthread_barrier_t *start;
  double ns;
};

static void *write_loop(void *arg) {
  struct writer *w = arg;
  int fd = open("/dev/null", O_WRONLY);
  if (fd < 0) exit(3);
  char c = 0;
  pthread_barrier_wait(w->start);
  double t0 = now_ns();
  for (long i = 0; i < k_iters[LOOP_WRITE8]; i++)
    if (write(fd, &c, 1) != 1) exit(4);
  w->ns = (now_ns() - t0) / k_iters[LOOP_WRITE8];
  close(fd);
  return NULL;
}

/* Mean time per write of THREADS threads writing at once. */
static double threads_loop(void) {
  pthread_barrier_t start;
  pthread_barrier_init(&start, NULL, THREADS);
  struct writer w[THREADS];
  pthread_t t[THREADS];
  for (int i = 0; i < THREADS; i++) {
    w[i].start = &start;
    if (pthread_create(&t[i], NULL, write_loop, &w[i])) exit(3);
  }
  double sum = 0;
  for (int i = 0; i < THREADS; i++) {
    pthread_join(t[i], NULL);
    sum += w[i].ns;
  }
  pthread_barrier_destroy(&start);
  return sum / THREADS;
}

/* One child run: prints the time per call of each loop. */
static int run_loops(void) {
  int nul = open("/dev/null", O_WRONLY), zero = open("/dev/zero", O_RDONLY);
  FILE *f = fopen("/dev/null", "w");
  if (nul < 0 || zero < 0 || !f) return 3;
  static char fbuf[1 << 16];
  setvbuf(f, fbuf, _IOFBF, sizeof fbuf);
  char c = 0;
  double t0 = now_ns();
  for (long i = 0; i < k_iters[LOOP_WRITE]; i++)
    if (write(nul, &c, 1) != 1) return 4;
  double t1 = now_ns();
  for (long i = 0; i < k_iters[LOOP_READ]; i++)
    if (read(zero, &c, 1) != 1) return 4;
  double t2 = now_ns();
  for (long i = 0; i < k_iters[LOOP_FWRITE]; i++)
    if (fwrite(&c, 1, 1, f) != 1) return 4;
  double t3 = now_ns();
  double tcp = tcp_loop(k_iters[LOOP_TCP]);
  double w8 = threads_loop();
  printf("%.3f %.3f %.3f %.3f %.3f\n", (t1 - t0) / k_iters[LOOP_WRITE], (t2 - t1) / k_iters[LOOP_READ],
         (t3 - t2) / k_iters[LOOP_FWRITE], tcp, w8);
  fclose(f);
  return 0;
}

/* Runs this program in loop mode with the given environment; fills ns. */
static int measure(const char *self, char *const envp[], double ns[LOOP_COUNT]) {
  int p[2];
  if (pipe(p)) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    char *argv[] = {(char *)self, "--loops", NULL};
    execve(self, argv, envp);
    _exit(127);
  }
  close(p[1]);
  char buf[256] = {0};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof buf - 1 && (n = read(p[0], buf + got, sizeof buf - 1 - got)) > 0) got += (size_t)n;
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 &&
         sscanf(buf, "%lf %lf %lf %lf %lf", &ns[0], &ns[1], &ns[2], &ns[3], &ns[4]) == LOOP_COUNT;
}

/* The eBPF counter: bpftrace summing each process's bytes on the write and
 * read exits. Started before a loop run, stopped after it; 0 when it cannot
 * attach (the reason goes to *why). */
static const char k_bpf_prog[] =
    "tracepoint:syscalls:sys_exit_write, tracepoint:syscalls:sys_exit_read"
    " /args->ret > 0/ { @bytes[pid] = sum(args->ret); }";

static pid_t bpf_start(const char **why) {
  int p[2];
  if (pipe(p)) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    char *argv[] = {"bpftrace", "-e", (char *)k_bpf_prog, NULL};
    char *envp[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", NULL};
    execve("/usr/bin/bpftrace", argv, envp);
    _exit(127);
  }
  close(p[1]);
  /* bpftrace says "Attaching N probes..." once the probes are in. */
  char buf[512] = {0};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof buf - 1 && (n = read(p[0], buf + got, sizeof buf - 1 - got)) > 0) {
    got += (size_t)n;
    if (strstr(buf, "Attaching")) break;
  }
  close(p[0]);
  if (!strstr(buf, "Attaching")) {
    *why = "bpftrace did not attach";
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return 0;
  }
  return pid;
}

/* bpftrace ends on SIGINT once it has printed its maps; one that has not
 * ended after 10 s (a signal that came before its handler) is killed. */
static void bpf_stop(pid_t pid) {
  kill(pid, SIGINT);
  for (int i = 0; i < 1000; i++) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

/* The system's tracing file system, mounted in a mount namespace of our own
 * so that the host's mounts stay as they were. */
static int tracefs_ready(const char **why) {
  if (access("/usr/bin/bpftrace", X_OK) != 0) {
    *why = "bpftrace is not installed";
    return 0;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
    *why = "no private mount namespace";
    return 0;
  }
  if (access("/sys/kernel/tracing/events/syscalls", F_OK) == 0) return 1;
  if (mount("nodev", "/sys/kernel/tracing", "tracefs", 0, NULL) != 0) {
    *why = "tracefs cannot be mounted";
    return 0;
  }
  return 2;
}

static int copy_file(const char *from, const char *to) {
  int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (in < 0 || out < 0) return 0;
  char buf[65536];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, (size_t)n) != n) return 0;
  close(in);
  close(out);
  return n == 0;
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--loops") == 0) return run_loops();
  const char *lib = argc > 1 ? argv[1] : TAVRIX_BENCH_LIB;
  if (unshare(CLONE_NEWIPC) != 0) {
    fprintf(stderr, "wrapper_overhead_bench: needs a private IPC namespace (run as root): %s\n", strerror(errno));
    return 1;
  }
  /* An installation of our own: the library with a configuration beside it. */
  char dir[] = "/tmp/tavrix-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  char libcopy[256], conf[256], self[4096];
  snprintf(libcopy, sizeof libcopy, "%s/libtavrix64.so", dir);
  snprintf(conf, sizeof conf, "%s/tavrix.conf", dir);
  ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
  if (sl <= 0 || !copy_file(lib, libcopy)) return 1;
  self[sl] = 0;
  FILE *cf = fopen(conf, "w");
  if (!cf) return 1;
  fputs("Tenant 1.2\n", cf);
  fclose(cf);

  char preload[300];
  snprintf(preload, sizeof preload, "LD_PRELOAD=%s", libcopy);
  char *env_raw[] = {"PATH=/usr/bin:/bin", NULL};
  char *env_rec[] = {"PATH=/usr/bin:/bin", preload, NULL};
  char *env_off[] = {"PATH=/usr/bin:/bin", preload, "VX_INTERCEPT=disable", NULL};
  char *const *envs[3] = {env_raw, env_rec, env_off};

  /* Best of five runs of each kind, interleaved so drift hits all alike. */
  double best[3][LOOP_COUNT];
  for (int k = 0; k < 3; k++)
    for (int i = 0; i < LOOP_COUNT; i++) best[k][i] = 1e30;
  for (int round = 0; round < 5; round++)
    for (int k = 0; k < 3; k++) {
      double ns[LOOP_COUNT];
      if (!measure(self, envs[k], ns)) {
        fprintf(stderr, "wrapper_overhead_bench: a loop run failed\n");
        return 1;
      }
      for (int i = 0; i < LOOP_COUNT; i++)
        if (ns[i] < best[k][i]) best[k][i] = ns[i];
    }
  /* The eBPF counter's runs, interleaved the same way with plain ones. */
  const char *why = NULL;
  int traced = tracefs_ready(&why);
  double bpf[LOOP_COUNT], bpf_raw[LOOP_COUNT];
  for (int i = 0; i < LOOP_COUNT; i++) bpf[i] = bpf_raw[i] = 1e30;
  for (int round = 0; traced && round < 3; round++) {
    double ns[LOOP_COUNT], raw[LOOP_COUNT];
    pid_t b = bpf_start(&why);
    if (!b) {
      traced = 0;
      break;
    }
    int ok = measure(self, env_raw, ns);
    bpf_stop(b);
    if (!ok || !measure(self, env_raw, raw)) {
      fprintf(stderr, "wrapper_overhead_bench: a loop run failed\n");
      return 1;
    }
    for (int i = 0; i < LOOP_COUNT; i++) {
      if (ns[i] < bpf[i]) bpf[i] = ns[i];
      if (raw[i] < bpf_raw[i]) bpf_raw[i] = raw[i];
    }
  }
  if (traced == 2) umount("/sys/kernel/tracing");

  printf("%-30s %9s %9s %9s %9s %8s %9s %9s\n", "loop", "raw ns", "recorded", "quiesced", "added ns", "ratio",
         "target", "quiesced");
  for (int i = 0; i < LOOP_COUNT; i++) {
    double added = best[1][i] - best[0][i];
    char target[32];
    if (i == LOOP_WRITE8)
      {
      double one = best[1][LOOP_WRITE] - best[0][LOOP_WRITE];
      snprintf(target, sizeof target, "+%.0fns", k_threads_target * (one > 0 ? one : 0));
    }
    else if (i == LOOP_WRITE || i == LOOP_READ)
      snprintf(target, sizeof target, "%.2fx/+%.0f", k_target[i], k_slack_ns);
    else
      snprintf(target, sizeof target, "%.2fx", k_target[i]);
    printf("%-30s %9.1f %9.1f %9.1f %+9.1f %7.2fx %9s %8.2fx\n", k_names[i], best[0][i], best[1][i], best[2][i], added,
           best[1][i] / best[0][i], target, best[2][i] / best[0][i]);
  }
  printf("(target for a quiesced process: 1.05x; the 8-thread write may add %.1fx what one thread's adds)\n",
         k_threads_target);
  if (!traced) {
    printf("eBPF per-pid byte counter: not run (%s)\n", why ? why : "unknown");
  } else {
    printf("\n%-30s %9s %9s %9s %9s %9s\n", "loop (eBPF byte counter)", "raw ns", "eBPF ns", "added ns", "ours",
           "eBPF/ours");
    for (int i = 0; i < LOOP_COUNT; i++) {
      if (i == LOOP_FWRITE || i == LOOP_TCP) continue;
      double theirs = bpf[i] - bpf_raw[i], ours = best[1][i] - best[0][i];
      printf("%-30s %9.1f %9.1f %+9.1f %+9.1f %8.1fx\n", k_names[i], bpf_raw[i], bpf[i], theirs, ours,
             ours > 0 ? theirs / ours : 0.0);
    }
    printf("(target: the eBPF counter adds at least 10x what the library adds)\n");
  }
  unlink(libcopy);
  unlink(conf);
  rmdir(dir);
  return 0;
}
