/* Open, read and close each of the files f0..f<n-1> of DIR in turn, ROUNDS
 * times: by absolute name ("abs") or relative to a descriptor of DIR held
 * open ("at"), as tar and find open the files of a folder. The benchmark
 * runs it with and without a preloaded library (workload_bench.py).
 *
 * Each round makes the calls twice, through the C library (where a
 * preloaded library intercepts them) and straight to the kernel with the
 * syscall instruction (where nothing can: the library wraps the C
 * library's syscall() too), in turns, and the program prints the processor
 * time of the calls alone:
 *
 *   <ns> ns a call, <ratio>x direct
 *
 * ns a call is the median over the rounds of a round's CPU through the C
 * library; ratio is the median over the rounds of that round's CPU against
 * the same round's direct calls. On a shared virtual machine a call's CPU
 * drifts by a third over a fraction of a second (a host stealing the vCPU,
 * neighbours thrashing the caches), so that the figures of two processes
 * run one after the other differ by more than the library costs; the two
 * halves of a round run within milliseconds of each other in one process
 * and share that drift. Without a preloaded library the ratio is not 1
 * (the C library's calls took 5-8 % more than the bare instruction on an
 * EPYC guest), so a library's cost is the ratio with it against the ratio
 * without, as workload_bench.py takes it.
 * The process's start and exit fall out of both figures, and so does the
 * first round, which fills the page cache, the dentry cache and the
 * library's name table.
 *
 *   dirfd_open_pace abs|at DIR FILES ROUNDS
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "qv_os_rawsys.h"

using qv_os::qv_sys_raw;

static long long cpu_nsec(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* One pass over the files; the CPU it took, or -1 (reported) on a failure. */
static long long pass(int at, int direct, int dfd, const char *dir, long files) {
  char name[4096], buf[256];
  long long start = cpu_nsec();
  for (long i = 0; i < files; i++) {
    if (at) {
      snprintf(name, sizeof name, "f%ld", i);
    } else {
      snprintf(name, sizeof name, "%s/f%ld", dir, i);
    }
    int base = at ? dfd : AT_FDCWD, flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC, fd;
    if (direct) {
      fd = (int)qv_sys_raw(SYS_openat, base, name, flags);
      if (fd >= 0 && qv_sys_raw(SYS_read, fd, buf, sizeof buf) < 0) fd = -1;
      if (fd >= 0) qv_sys_raw(SYS_close, fd);
    } else {
      fd = at ? openat(base, name, flags) : open(name, flags);
      if (fd >= 0 && read(fd, buf, sizeof buf) < 0) fd = -1;
      if (fd >= 0) close(fd);
    }
    if (fd < 0) {
      perror(name);
      return -1;
    }
  }
  return cpu_nsec() - start;
}

int main(int argc, char **argv) {
  if (argc != 5 || (strcmp(argv[1], "abs") != 0 && strcmp(argv[1], "at") != 0)) {
    fprintf(stderr, "usage: dirfd_open_pace abs|at DIR FILES ROUNDS\n");
    return 2;
  }
  int at = strcmp(argv[1], "at") == 0;
  const char *dir = argv[2];
  long files = atol(argv[3]), rounds = atol(argv[4]);
  if (files < 1 || rounds < 1) {
    fprintf(stderr, "dirfd_open_pace: FILES and ROUNDS must be at least 1\n");
    return 2;
  }
  int dfd = open(dir, O_RDONLY | O_DIRECTORY);
  double *nsec = (double *)malloc(rounds * sizeof *nsec), *ratio = (double *)malloc(rounds * sizeof *ratio);
  if (dfd < 0 || !nsec || !ratio) {
    perror(dir);
    return 1;
  }
  for (long r = 0; r < rounds; r++) {
    /* Which half goes first alternates, so that neither always runs on
       caches the other warmed. */
    long long wrapped = 0, direct = 0;
    for (int half = 0; half < 2; half++) {
      int is_direct = (half + r) % 2;
      long long t = pass(at, is_direct, dfd, dir, files);
      if (t < 0) return 1;
      *(is_direct ? &direct : &wrapped) = t;
    }
    nsec[r] = (double)wrapped / files;
    ratio[r] = direct > 0 ? (double)wrapped / direct : 1;
  }
  qsort(nsec, rounds, sizeof *nsec, by_value);
  qsort(ratio, rounds, sizeof *ratio, by_value);
  printf("%.1f ns a call, %.4fx direct\n", nsec[rounds / 2], ratio[rounds / 2]);
  return 0;
}
