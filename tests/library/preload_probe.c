/* A small host program for the preloaded library's tests, built for both
 * word sizes. Modes:
 *   print TEXT CODE  prints TEXT and exits with CODE
 *   pid              prints "pid=<pid> ppid=<ppid>"
 *   fork             forks; the child prints "child=<pid> ppid=<ppid>", the
 *                    parent waits for it and prints "parent=<pid>"
 *   forks T N        prints "parent=<pid>", then T threads at once fork N
 *                    children each; each child prints "c=<pid>:<start>"
 *                    (its start in clock ticks after boot, as /proc gives
 *                    it) and ends with _exit
 *   forkfail         as user 65534 limited to one process, forks; prints
 *                    "fork=<result> errno=<errno>"
 *   toggle           switches recording off and on again through the
 *                    library's exported switches; prints their results
 *   wait             prints "ready=<pid>", then reads standard input until
 *                    its end
 *   faults           prints "minflt=<n>", the minor page faults so far
 *   real NAME...     prints "NAME=same" when the library's pointer to the
 *                    real NAME (qv_libc_NAME) is what dlsym finds in the
 *                    system library (both null counts as the same),
 *                    "NAME=differs" otherwise, "NAME=missing" when the
 *                    library has no such pointer
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* The 22nd field of /proc/self/stat: the process's start in clock ticks. */
static long long start_ticks(void) {
  char buf[1024];
  int fd = open("/proc/self/stat", O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char *p = strrchr(buf, ')');
  if (!p) return -1;
  /* Fields 3 .. 22 follow the command name. */
  for (int field = 2; field < 22 && p; field++) p = strchr(p + 1, ' ');
  return p ? atoll(p + 1) : -1;
}

static long forks_each;

static void *forker(void *arg) {
  (void)arg;
  for (long i = 0; i < forks_each; i++) {
    pid_t c = fork();
    if (c < 0) return (void *)1;
    if (c == 0) {
      char line[64];
      int len = snprintf(line, sizeof line, "c=%d:%lld\n", (int)getpid(), start_ticks());
      _exit(write(1, line, (size_t)len) == len ? 0 : 1);
    }
    int st = 0;
    if (waitpid(c, &st, 0) != c || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return (void *)1;
  }
  return NULL;
}

static int mode_forks(int threads, long each) {
  pthread_t t[16];
  if (threads < 1 || threads > 16) return 8;
  forks_each = each;
  printf("parent=%d\n", (int)getpid());
  fflush(stdout);
  for (int i = 0; i < threads; i++)
    if (pthread_create(&t[i], NULL, forker, NULL) != 0) return 9;
  int bad = 0;
  for (int i = 0; i < threads; i++) {
    void *r = NULL;
    pthread_join(t[i], &r);
    bad |= r != NULL;
  }
  return bad ? 10 : 0;
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "forks") == 0) return mode_forks(atoi(argv[2]), atol(argv[3]));
  if (argc >= 2 && strcmp(argv[1], "forkfail") == 0) {
    struct rlimit one = {1, 1};
    if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) return 11;
    errno = 0;
    pid_t c = fork();
    int err = errno;
    if (c == 0) _exit(0);
    printf("fork=%d errno=%d\n", (int)c, err);
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "print") == 0) {
    printf("%s\n", argv[2]);
    return atoi(argv[3]);
  }
  if (argc >= 2 && strcmp(argv[1], "pid") == 0) {
    printf("pid=%d ppid=%d\n", (int)getpid(), (int)getppid());
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "fork") == 0) {
    fflush(stdout);
    pid_t c = fork();
    if (c < 0) return 3;
    if (c == 0) {
      printf("child=%d ppid=%d\n", (int)getpid(), (int)getppid());
      return 0;
    }
    int st = 0;
    waitpid(c, &st, 0);
    printf("parent=%d\n", (int)getpid());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 4;
  }
  if (argc >= 2 && strcmp(argv[1], "toggle") == 0) {
    int (*off)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "__qv_runtime_disable_intercepts");
    int (*on)(void) = (int (*)(void))dlsym(RTLD_DEFAULT, "__qv_runtime_enable_intercepts");
    if (!off || !on) return 5;
    int a = off();
    int b = on();
    printf("pid=%d off=%d on=%d\n", (int)getpid(), a, b);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "wait") == 0) {
    printf("ready=%d\n", (int)getpid());
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {}
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "faults") == 0) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 6;
    printf("minflt=%ld\n", ru.ru_minflt);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "real") == 0) {
    void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!libc) return 7;
    for (int i = 2; i < argc; i++) {
      char ptr_name[128];
      snprintf(ptr_name, sizeof ptr_name, "qv_libc_%s", argv[i]);
      void **ptr = (void **)dlsym(RTLD_DEFAULT, ptr_name);
      if (!ptr) {
        printf("%s=missing\n", argv[i]);
        continue;
      }
      printf("%s=%s\n", argv[i], *ptr == dlsym(libc, argv[i]) ? "same" : "differs");
    }
    return 0;
  }
  return 2;
}
