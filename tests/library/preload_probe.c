/* A small host program for the preloaded library's tests, built for both
 * word sizes. Modes:
 *   print TEXT CODE  prints TEXT and exits with CODE
 *   pid              prints "pid=<pid> ppid=<ppid>"
 *   fork             forks; the child prints "child=<pid> ppid=<ppid>", the
 *                    parent waits for it and prints "parent=<pid>"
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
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
