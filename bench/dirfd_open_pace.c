/* Open, read and close each of the files f0..f<n-1> of DIR in turn, ROUNDS
 * times: by absolute name ("abs") or relative to a descriptor of DIR held
 * open ("at"), as tar and find open the files of a folder. The benchmark
 * runs it with and without a preloaded library and compares the processor
 * time of the whole process (workload_bench.py).
 *
 *   dirfd_open_pace abs|at DIR FILES ROUNDS
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 5 || (strcmp(argv[1], "abs") != 0 && strcmp(argv[1], "at") != 0)) {
    fprintf(stderr, "usage: dirfd_open_pace abs|at DIR FILES ROUNDS\n");
    return 2;
  }
  int at = strcmp(argv[1], "at") == 0;
  const char *dir = argv[2];
  long files = atol(argv[3]), rounds = atol(argv[4]);
  int dfd = open(dir, O_RDONLY | O_DIRECTORY);
  if (dfd < 0 || files < 1) {
    perror(dir);
    return 1;
  }
  char name[4096], buf[256];
  for (long r = 0; r < rounds; r++) {
    for (long i = 0; i < files; i++) {
      int fd;
      if (at) {
        snprintf(name, sizeof name, "f%ld", i);
        fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      } else {
        snprintf(name, sizeof name, "%s/f%ld", dir, i);
        fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0 || read(fd, buf, sizeof buf) < 0) {
        perror(name);
        return 1;
      }
      close(fd);
    }
  }
  return 0;
}
