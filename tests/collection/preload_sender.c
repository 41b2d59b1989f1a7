/* A plain program for the harvest tests, run with the library preloaded:
 * <threads> threads send <bytes> bytes each over one TCP connection to
 * 127.0.0.1:<port>, spread over time; prints "sent <total>". Then, on a line
 * "exit", it exits normally; on "kill", it is killed by SIGKILL. Given a
 * <file> and a program, it first writes a line to the file, then on "exec"
 * runs the program in its place, the file and the connection left open.
 *   preload_sender <port> <threads> <bytes> [<file> <program> <args>...] */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int g_fd;
static unsigned long long g_bytes;

static void *sender(void *arg) {
  static char buf[4096];
  unsigned seed = (unsigned)(size_t)arg + 1, chunks = 0;
  unsigned long long done = 0;
  while (done < g_bytes) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 8) % sizeof buf;
    if (n > g_bytes - done) n = (size_t)(g_bytes - done);
    ssize_t w = (chunks & 1) ? send(g_fd, buf, n, MSG_NOSIGNAL) : write(g_fd, buf, n);
    if (w <= 0) break;
    done += (unsigned long long)w;
    if (++chunks % 8 == 0) usleep(1000);
  }
  return (void *)(size_t)done;
}

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  int threads = atoi(argv[2]);
  g_bytes = strtoull(argv[3], NULL, 10);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  g_fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(g_fd, (struct sockaddr *)&a, sizeof a) != 0) return 3;
  if (argc > 5) {
    int f = open(argv[4], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (f < 0 || write(f, "kept open\n", 10) != 10) return 4;
  }
  pthread_t t[16];
  if (threads > 16) threads = 16;
  for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, sender, (void *)(size_t)i);
  unsigned long long total = 0;
  for (int i = 0; i < threads; i++) {
    void *r;
    pthread_join(t[i], &r);
    total += (unsigned long long)(size_t)r;
  }
  printf("sent %llu\n", total);
  fflush(stdout);
  char line[32] = "";
  if (!fgets(line, sizeof line, stdin)) return 0;
  if (strncmp(line, "kill", 4) == 0) raise(SIGKILL);
  if (strncmp(line, "exec", 4) == 0 && argc > 5) {
    execv(argv[5], argv + 5);
    return 5;
  }
  return 0;
}
