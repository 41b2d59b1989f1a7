/* The worker of fork_bench: forks `count` children one after another and
 * waits for each; a child ends at once with _exit (mode f) or runs /bin/true
 * (mode e). Prints the processor time over the loop of this process and of
 * its children, in microseconds, and its children's page faults:
 * "<self> <children> <children's faults>".
 *
 *   fork_pace <f|e> <count> */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static long long faults(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

static long long cpu_us(int who) {
  struct rusage ru;
  getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

int main(int argc, char **argv) {
  if (argc != 3 || (argv[1][0] != 'f' && argv[1][0] != 'e')) {
    fprintf(stderr, "usage: fork_pace <f|e> <count>\n");
    return 2;
  }
  int exec_child = argv[1][0] == 'e';
  int count = atoi(argv[2]);
  char *const true_argv[] = {(char *)"/bin/true", NULL};
  long long self0 = cpu_us(RUSAGE_SELF), kids0 = cpu_us(RUSAGE_CHILDREN), pf0 = faults(RUSAGE_CHILDREN);
  for (int i = 0; i < count; i++) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      if (exec_child) execv(true_argv[0], true_argv);
      _exit(0);
    }
    int st;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 1;
  }
  printf("%lld %lld %lld\n", cpu_us(RUSAGE_SELF) - self0, cpu_us(RUSAGE_CHILDREN) - kids0,
         faults(RUSAGE_CHILDREN) - pf0);
  return 0;
}
