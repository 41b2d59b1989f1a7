/* Cost of the preloaded library on the calls it wraps.
 *
 * The figures the targets are read from come from one process with the
 * library preloaded: it calls the C library's own write, read and fwrite
 * (looked up in libc.so.6) and the library's wrappers in alternating
 * batches, the order swapped every round, and takes the median over the
 * rounds of the difference between neighbouring batches. Load and clock
 * drift then hit both sides of each difference alike, which separate runs
 * cannot give on a busy machine. The 8-thread case does the same with all
 * threads in step: every thread runs its bare batch, all wait, every thread
 * runs its wrapped batch, all wait; its batches are timed in each thread's
 * processor time. The same process run with the library
 * quiesced (VX_INTERCEPT=disable) gives the quiesced cost, and run with a
 * library whose wrappers only forward the call and count it when it returns
 * (forward_only.c), the least that any wrapper recording a result costs on
 * this machine.
 *
 * For context the program also runs its loops three times as whole child
 * processes, in a private IPC namespace:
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
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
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

/* Processor time of the calling thread: eight threads on a shared machine
 * are time-shared, and their wall time counts the others' turns. */
static double thread_cpu_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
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

/* --- interleaved batches in one process ------------------------------ */

enum { AB_WRITE, AB_READ, AB_FWRITE, AB_WRITE8, AB_OPEN_ABS, AB_OPEN_REL, AB_COUNT };
static const char *k_ab_names[AB_COUNT] = {"write 1 byte to /dev/null", "read 1 byte from /dev/zero",
                                           "fwrite 1 byte (buffered)",  "write, 8 threads (per call)",
                                           "open+close, absolute name", "open+close, relative name"};
static const long k_ab_batch[AB_COUNT] = {400, 400, 20000, 400, 100, 100};
/* A relative open may add this much of what an absolute one adds, or
 * k_slack_ns more. */
static const double k_relative_target = 1.2;
/* An open+close by absolute name may add this much of the bare call, or
 * k_open_floor_ns, whichever is larger. */
static const double k_open_target = 0.3;
static const double k_open_floor_ns = 1000;
enum { AB_ROUNDS = 2001 };
/* One line per case from the child: bare ns, median added ns, its 25th and
 * 75th percentiles. */
enum { AB_FIELDS = 4 };

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef size_t (*fwrite_fn)(const void *, size_t, size_t, FILE *);
typedef int (*open_fn)(const char *, int, ...);
typedef int (*close_fn)(int);
/* [0] the C library's own function, [1] what the program's calls reach. */
static write_fn g_write[2];
static read_fn g_read[2];
static fwrite_fn g_fwrite[2];
static open_fn g_open[2];
static close_fn g_close[2];
/* The file the open cases open: by its full name, and by its name in the
 * working directory. */
static char g_open_abs[4096];
static const char g_open_rel[] = "open-bench.txt";

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

/* The q-quantile of v[0..n); sorts v. */
static double quantile(double *v, int n, double q) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return v[(int)(q * (n - 1) + 0.5)];
}

/* Time per call of one batch of case kind through side (0 bare, 1 wrapped). */
static double ab_batch(int kind, int side, int fd, FILE *f) {
  long n = k_ab_batch[kind];
  char c = 0;
  double (*clock_ns)(void) = kind == AB_WRITE8 ? thread_cpu_ns : now_ns;
  double t0 = clock_ns();
  if (kind == AB_OPEN_ABS || kind == AB_OPEN_REL) {
    const char *name = kind == AB_OPEN_ABS ? g_open_abs : g_open_rel;
    for (long i = 0; i < n; i++) {
      int o = g_open[side](name, O_RDONLY);
      if (o < 0 || g_close[side](o) != 0) exit(4);
    }
  } else if (kind == AB_READ) {
    read_fn r = g_read[side];
    for (long i = 0; i < n; i++)
      if (r(fd, &c, 1) != 1) exit(4);
  } else if (kind == AB_FWRITE) {
    fwrite_fn w = g_fwrite[side];
    for (long i = 0; i < n; i++)
      if (w(&c, 1, 1, f) != 1) exit(4);
  } else {
    write_fn w = g_write[side];
    for (long i = 0; i < n; i++)
      if (w(fd, &c, 1) != 1) exit(4);
  }
  return (clock_ns() - t0) / n;
}

static void ab_print(int kind, double *bare, double *diff) {
  double b = quantile(bare, AB_ROUNDS, 0.5), d = quantile(diff, AB_ROUNDS, 0.5);
  printf("%d %.3f %.3f %.3f %.3f\n", kind, b, d, quantile(diff, AB_ROUNDS, 0.25), quantile(diff, AB_ROUNDS, 0.75));
}

/* One thread's case: a bare batch and a wrapped batch each round, the order
 * swapped every round. */
static void ab_single(int kind, int fd, FILE *f) {
  static double bare[AB_ROUNDS], diff[AB_ROUNDS];
  ab_batch(kind, 0, fd, f);
  ab_batch(kind, 1, fd, f);
  for (int r = 0; r < AB_ROUNDS; r++) {
    double t[2];
    int first = r & 1;
    t[first] = ab_batch(kind, first, fd, f);
    t[!first] = ab_batch(kind, !first, fd, f);
    bare[r] = t[0];
    diff[r] = t[1] - t[0];
  }
  ab_print(kind, bare, diff);
}

struct ab_thread {
  pthread_barrier_t *step;
  int fd;
  double t[AB_ROUNDS][2];
};

static void *ab_thread_loop(void *arg) {
  struct ab_thread *a = arg;
  int fd = a->fd;
  for (int r = -1; r < AB_ROUNDS; r++) {
    int first = r & 1;
    pthread_barrier_wait(a->step);
    double x = ab_batch(AB_WRITE8, first, fd, NULL);
    pthread_barrier_wait(a->step);
    double y = ab_batch(AB_WRITE8, !first, fd, NULL);
    if (r < 0) continue; /* the warm-up round */
    a->t[r][first] = x;
    a->t[r][!first] = y;
  }
  return NULL;
}

/* THREADS threads in step, each writing to its own descriptor fds[i]: per
 * round the mean over the threads of the bare time and of the added time. */
static void ab_threads(const int fds[THREADS]) {
  static struct ab_thread a[THREADS];
  static double bare[AB_ROUNDS], diff[AB_ROUNDS];
  pthread_barrier_t step;
  pthread_barrier_init(&step, NULL, THREADS);
  pthread_t t[THREADS];
  for (int i = 0; i < THREADS; i++) {
    a[i].step = &step;
    a[i].fd = fds[i];
    if (pthread_create(&t[i], NULL, ab_thread_loop, &a[i])) exit(3);
  }
  for (int i = 0; i < THREADS; i++) pthread_join(t[i], NULL);
  pthread_barrier_destroy(&step);
  for (int r = 0; r < AB_ROUNDS; r++) {
    double b = 0, d = 0;
    for (int i = 0; i < THREADS; i++) {
      b += a[i].t[r][0];
      d += a[i].t[r][1] - a[i].t[r][0];
    }
    bare[r] = b / THREADS;
    diff[r] = d / THREADS;
  }
  ab_print(AB_WRITE8, bare, diff);
}

/* The interleaved child: needs the library preloaded, so that the
 * program's write, read and fwrite reach its wrappers while the same
 * functions looked up in libc.so.6 are the C library's own. The one-thread
 * cases run before any thread exists: the library counts differently once
 * the process has had a second thread. */
static int run_ab(void) {
  void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!libc) return 5;
  g_write[0] = (write_fn)dlsym(libc, "write");
  g_read[0] = (read_fn)dlsym(libc, "read");
  g_fwrite[0] = (fwrite_fn)dlsym(libc, "fwrite");
  g_write[1] = (write_fn)dlsym(RTLD_DEFAULT, "write");
  g_read[1] = (read_fn)dlsym(RTLD_DEFAULT, "read");
  g_fwrite[1] = (fwrite_fn)dlsym(RTLD_DEFAULT, "fwrite");
  g_open[0] = (open_fn)dlsym(libc, "open");
  g_close[0] = (close_fn)dlsym(libc, "close");
  g_open[1] = (open_fn)dlsym(RTLD_DEFAULT, "open");
  g_close[1] = (close_fn)dlsym(RTLD_DEFAULT, "close");
  if (!g_write[0] || !g_read[0] || !g_fwrite[0] || g_write[0] == g_write[1] || g_read[0] == g_read[1] ||
      g_fwrite[0] == g_fwrite[1]) {
    fprintf(stderr, "wrapper_overhead_bench: the library's wrappers are not in front of the C library's calls\n");
    return 5;
  }
  int nul = open("/dev/null", O_WRONLY), zero = open("/dev/zero", O_RDONLY);
  FILE *f = fopen("/dev/null", "w");
  if (nul < 0 || zero < 0 || !f) return 3;
  static char fbuf[1 << 16];
  setvbuf(f, fbuf, _IOFBF, sizeof fbuf);
  ab_single(AB_WRITE, nul, NULL);
  ab_single(AB_READ, zero, NULL);
  ab_single(AB_FWRITE, -1, f);
  /* The threads' descriptors are opened now, like the one-thread write's:
   * the open cases leave the file-name tables at their cap (no daemon
   * harvests them here), and a descriptor opened after them has no entry,
   * whose writes take the library's longer lookup. The 8-thread row then
   * sets threads against one thread on the same kind of descriptor. */
  int thread_fds[THREADS];
  for (int i = 0; i < THREADS; i++)
    if ((thread_fds[i] = open("/dev/null", O_WRONLY)) < 0) return 3;
  /* The open cases, in a directory of their own made the working one. */
  char odir[] = "/tmp/tavrix-bench-open-XXXXXX";
  if (!mkdtemp(odir) || chdir(odir) != 0) return 3;
  snprintf(g_open_abs, sizeof g_open_abs, "%s/%s", odir, g_open_rel);
  int of = open(g_open_abs, O_WRONLY | O_CREAT, 0600);
  if (of < 0 || !g_open[0] || !g_close[0]) return 5;
  close(of);
  ab_single(AB_OPEN_ABS, -1, NULL);
  ab_single(AB_OPEN_REL, -1, NULL);
  unlink(g_open_abs);
  rmdir(odir);
  ab_threads(thread_fds);
  for (int i = 0; i < THREADS; i++) close(thread_fds[i]);
  fclose(f);
  close(nul);
  close(zero);
  return 0;
}

/* Runs this program as `self mode` with the given environment and reads
 * what it prints into buf (NUL-terminated); 1 when it exited with 0. */
static int run_child(const char *self, const char *mode, char *const envp[], char *buf, size_t size) {
  int p[2];
  if (pipe(p)) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    char *argv[] = {(char *)self, (char *)mode, NULL};
    execve(self, argv, envp);
    _exit(127);
  }
  close(p[1]);
  memset(buf, 0, size);
  size_t got = 0;
  ssize_t n;
  while (got < size - 1 && (n = read(p[0], buf + got, size - 1 - got)) > 0) got += (size_t)n;
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

/* Runs the interleaved child with the given environment; fills
 * ab[case][field]. */
static int measure_ab(const char *self, char *const envp[], double ab[AB_COUNT][AB_FIELDS]) {
  char buf[1024];
  if (!run_child(self, "--interleaved", envp, buf, sizeof buf)) return 0;
  int seen = 0;
  for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
    int kind;
    double v[AB_FIELDS];
    if (sscanf(line, "%d %lf %lf %lf %lf", &kind, &v[0], &v[1], &v[2], &v[3]) != 1 + AB_FIELDS || kind < 0 ||
        kind >= AB_COUNT)
      return 0;
    memcpy(ab[kind], v, sizeof v);
    seen |= 1 << kind;
  }
  return seen == (1 << AB_COUNT) - 1;
}

/* Runs this program in loop mode with the given environment; fills ns. */
static int measure(const char *self, char *const envp[], double ns[LOOP_COUNT]) {
  char buf[256];
  return run_child(self, "--loops", envp, buf, sizeof buf) &&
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
  if (argc > 1 && strcmp(argv[1], "--interleaved") == 0) return run_ab();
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

  /* The interleaved child, recording, quiesced and with the forwarding
   * library, the three in turn; each figure is the median of the runs'
   * medians. */
  char fwd_preload[4200];
  snprintf(fwd_preload, sizeof fwd_preload, "LD_PRELOAD=%s", TAVRIX_FORWARD_LIB);
  char *env_fwd[] = {"PATH=/usr/bin:/bin", fwd_preload, NULL};
  char *const *ab_envs[3] = {env_rec, env_off, env_fwd};
  enum { AB_RUNS = 5 };
  static double ab_runs[3][AB_RUNS][AB_COUNT][AB_FIELDS];
  for (int run = 0; run < AB_RUNS; run++)
    for (int k = 0; k < 3; k++)
      if (!measure_ab(self, ab_envs[k], ab_runs[k][run])) {
        fprintf(stderr, "wrapper_overhead_bench: an interleaved run failed\n");
        return 1;
      }
  double ab[3][AB_COUNT][AB_FIELDS];
  for (int k = 0; k < 3; k++)
    for (int c = 0; c < AB_COUNT; c++)
      for (int f = 0; f < AB_FIELDS; f++) {
        double v[AB_RUNS];
        for (int run = 0; run < AB_RUNS; run++) v[run] = ab_runs[k][run][c][f];
        ab[k][c][f] = quantile(v, AB_RUNS, 0.5);
      }

  /* Whole child runs, best of five of each kind, interleaved so drift hits
   * all alike. */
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
  /* The eBPF counter's runs, five, interleaved the same way with plain ones. */
  const char *why = NULL;
  int traced = tracefs_ready(&why);
  double bpf[LOOP_COUNT], bpf_raw[LOOP_COUNT];
  for (int i = 0; i < LOOP_COUNT; i++) bpf[i] = bpf_raw[i] = 1e30;
  for (int round = 0; traced && round < 5; round++) {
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

  /* The targets, read from the interleaved figures. */
  double one = ab[0][AB_WRITE][1];
  char load[64] = "?";
  FILE *lf = fopen("/proc/loadavg", "r");
  if (lf) {
    if (!fgets(load, sizeof load, lf)) snprintf(load, sizeof load, "?");
    fclose(lf);
  }
  load[strcspn(load, "\n")] = 0;
  printf("Load average: %s\n", load);
  printf(
      "Added cost per call, bare and wrapped batches interleaved in one process\n"
      "(median over %d rounds of %d runs; the spread is the rounds' 25th..75th percentile)\n",
      AB_ROUNDS, AB_RUNS);
  printf("%-30s %9s %9s %17s %7s %10s %4s %9s %8s %9s\n", "case", "bare ns", "added ns", "spread", "ratio", "target",
         "met", "quiesced", "ratio", "floor");
  for (int c = 0; c < AB_COUNT; c++) {
    double bare = ab[0][c][0], added = ab[0][c][1], ratio = (bare + added) / bare;
    double q_bare = ab[1][c][0], q_added = ab[1][c][1];
    char target[32], spread[40];
    int met;
    if (c == AB_WRITE8) {
      double limit = k_threads_target * (one > 0 ? one : 0);
      snprintf(target, sizeof target, "+%.1fns", limit);
      met = added <= limit;
    } else if (c == AB_OPEN_ABS) {
      double limit = k_open_target * bare;
      if (limit < k_open_floor_ns) limit = k_open_floor_ns;
      snprintf(target, sizeof target, "+%.1fns", limit);
      met = added <= limit;
    } else if (c == AB_OPEN_REL) {
      double abs_added = ab[0][AB_OPEN_ABS][1], limit = k_relative_target * abs_added;
      if (limit < abs_added + k_slack_ns) limit = abs_added + k_slack_ns;
      snprintf(target, sizeof target, "+%.1fns", limit);
      met = added <= limit;
    } else if (c == AB_FWRITE) {
      snprintf(target, sizeof target, "%.2fx", k_target[LOOP_FWRITE]);
      met = ratio <= k_target[LOOP_FWRITE];
    } else {
      double limit = (k_target[c] - 1) * bare;
      if (limit < k_slack_ns) limit = k_slack_ns;
      snprintf(target, sizeof target, "%.2fx/+%.0f", k_target[c], k_slack_ns);
      met = added <= limit;
    }
    snprintf(spread, sizeof spread, "%+.1f..%+.1f", ab[0][c][2], ab[0][c][3]);
    printf("%-30s %9.1f %+9.1f %17s %6.3fx %10s %4s %+9.1f %7.3fx %+9.1f\n", k_ab_names[c], bare, added, spread, ratio,
           target, met ? "yes" : "NO", q_added, (q_bare + q_added) / q_bare, ab[2][c][1]);
  }
  printf(
      "(write and read: at most 1.10x or +40 ns, whichever is larger; the 8-thread write may add %.1fx what\n"
      " one thread's write adds; an open+close by the absolute name may add 0.3x the bare call or 1 us,\n"
      " whichever is larger; one by a relative name %.1fx what one by the absolute name adds,\n"
      " or 40 ns more, whichever is larger; a quiesced process: 1.05x. \"floor\": added by a library whose\n"
      " wrappers only call the C library's function and count the call, the least any recording wrapper\n"
      " costs here)\n\n",
      k_threads_target, k_relative_target);

  printf("Whole runs, best of five each (context: separate processes, so load shows here)\n");
  printf("%-30s %9s %9s %9s %9s %8s %9s\n", "loop", "raw ns", "recorded", "quiesced", "added ns", "ratio", "quiesced");
  for (int i = 0; i < LOOP_COUNT; i++)
    printf("%-30s %9.1f %9.1f %9.1f %+9.1f %7.2fx %8.2fx\n", k_names[i], best[0][i], best[1][i], best[2][i],
           best[1][i] - best[0][i], best[1][i] / best[0][i], best[2][i] / best[0][i]);
  if (!traced) {
    printf("\neBPF per-pid byte counter: not run (%s)\n", why ? why : "unknown");
  } else {
    printf("\n%-30s %9s %9s %9s %9s %9s %4s\n", "loop (eBPF byte counter)", "raw ns", "eBPF ns", "added ns", "ours",
           "eBPF/ours", "met");
    static const int ours_case[LOOP_COUNT] = {AB_WRITE, AB_READ, AB_FWRITE, -1, AB_WRITE8};
    for (int i = 0; i < LOOP_COUNT; i++) {
      if (i == LOOP_FWRITE || i == LOOP_TCP) continue;
      double theirs = bpf[i] - bpf_raw[i], ours = ab[0][ours_case[i]][1];
      double times = ours > 0 ? theirs / ours : 0.0;
      printf("%-30s %9.1f %9.1f %+9.1f %+9.1f %8.1fx %4s\n", k_names[i], bpf_raw[i], bpf[i], theirs, ours, times,
             ours > 0 && times >= 10 ? "yes" : "NO");
    }
    printf(
        "(eBPF: best of five runs under the counter against plain runs between them; ours: the interleaved\n"
        " figure above; target: the eBPF counter adds at least 10x what the library adds)\n");
  }
  unlink(libcopy);
  unlink(conf);
  rmdir(dir);
  return 0;
}
