/* Open+close by absolute name with the library preloaded, the C library's
 * own open and close (looked up in libc.so.6) and the library's wrappers
 * timed call by call (in the thread's processor time), one after the other
 * in alternating order:
 *
 *   file_open_pace steady SECONDS DIR
 *       1,000 pairs a second, paced on the clock, for SECONDS on DIR/conf;
 *       prints "bare=<median ns> added=<median of wrapped - bare ns> n=<pairs>";
 *       with PACE_AFTER=FILE in the environment it opens DIR/conf once
 *       through the wrapper, then waits for FILE to exist before the pairs
 *   file_open_pace distinct DIR
 *       101,000 distinct files DIR/f<i>, each opened once through the
 *       wrapper, as fast as it goes; the opens 100..1,099 and
 *       100,000..100,999 are each timed next to a bare open of the same
 *       file; prints "bare100= added100= bare100k= added100k=" (medians)
 *
 * The shell benchmark file_open_scale_bench.sh runs it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);
typedef int (*close_fn)(int);
static open_fn g_open[2];
static close_fn g_close[2];

/* Processor time of this thread: on a shared machine, wall time would
 * count the time other processes ran. */
static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double median(double *v, long n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return v[n / 2];
}

/* One open+close of `name` through side (0 bare, 1 wrapped), in ns. */
static double pair(int side, const char *name) {
  double t0 = now_ns();
  int fd = g_open[side](name, O_RDONLY);
  if (fd < 0 || g_close[side](fd) != 0) exit(4);
  return now_ns() - t0;
}

/* Bare and wrapped timed one after the other, the order swapped each time. */
static void both(const char *name, long i, double *bare, double *added) {
  double t[2];
  int first = (int)(i & 1);
  t[first] = pair(first, name);
  t[!first] = pair(!first, name);
  *bare = t[0];
  *added = t[1] - t[0];
}

static int steady(int seconds, const char *dir) {
  char name[4096];
  if (snprintf(name, sizeof name, "%s/conf", dir) >= (int)sizeof name) return 3;
  int fd = g_open[0](name, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return 3;
  g_close[0](fd);
  /* With PACE_AFTER set: one recorded open first, then wait for that file
   * (the segment filled meanwhile). */
  const char *after = getenv("PACE_AFTER");
  if (after) {
    pair(1, name);
    struct timespec tick = {0, 20000000};
    for (int i = 0; i < 30000 && access(after, F_OK) != 0; i++) nanosleep(&tick, NULL);
  }
  long n = (long)seconds * 1000;
  double *bare = malloc(sizeof(double) * (size_t)n), *added = malloc(sizeof(double) * (size_t)n);
  if (!bare || !added) return 3;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < n; i++) {
    both(name, i, &bare[i], &added[i]);
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) next.tv_sec++, next.tv_nsec -= 1000000000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  printf("bare=%.1f added=%.1f n=%ld\n", median(bare, n), median(added, n), n);
  return 0;
}

static int distinct(const char *dir) {
  enum { FILES = 101000, SAMPLES = 1000 };
  static char names[FILES][256];
  for (int i = 0; i < FILES; i++) {
    if (snprintf(names[i], sizeof names[i], "%s/f%d", dir, i) >= (int)sizeof names[i]) return 3;
    int fd = g_open[0](names[i], O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      perror(names[i]);
      return 3;
    }
    g_close[0](fd);
  }
  static double bare[2][SAMPLES], added[2][SAMPLES];
  for (int i = 0; i < FILES; i++) {
    int k = i >= 100 && i < 100 + SAMPLES ? 0 : i >= 100000 && i < 100000 + SAMPLES ? 1 : -1;
    if (k < 0) {
      pair(1, names[i]);
      continue;
    }
    int at = i - (k ? 100000 : 100);
    both(names[i], at, &bare[k][at], &added[k][at]);
  }
  printf("bare100=%.1f added100=%.1f bare100k=%.1f added100k=%.1f\n", median(bare[0], SAMPLES),
         median(added[0], SAMPLES), median(bare[1], SAMPLES), median(added[1], SAMPLES));
  return 0;
}

int main(int argc, char **argv) {
  void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (!libc) return 5;
  g_open[0] = (open_fn)dlsym(libc, "open");
  g_close[0] = (close_fn)dlsym(libc, "close");
  g_open[1] = (open_fn)dlsym(RTLD_DEFAULT, "open");
  g_close[1] = (close_fn)dlsym(RTLD_DEFAULT, "close");
  if (!g_open[0] || !g_close[0] || g_open[0] == g_open[1]) {
    fprintf(stderr, "file_open_pace: the library's wrappers are not in front of the C library's calls\n");
    return 5;
  }
  if (argc == 4 && strcmp(argv[1], "steady") == 0) return steady(atoi(argv[2]), argv[3]);
  if (argc == 3 && strcmp(argv[1], "distinct") == 0) return distinct(argv[2]);
  return 2;
}
