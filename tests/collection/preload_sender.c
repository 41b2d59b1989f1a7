/* A plain program for the harvest tests, run with the library preloaded:
 * <threads> threads send <bytes> bytes each over one TCP connection to
 * 127.0.0.1:<port>, spread over time; prints "sent <total>". Then, on a line
 * "exit", it exits normally; on "kill", it is killed by SIGKILL. Given a
 * <file> and a program, it first writes a line to the file, then on "exec"
 * runs the program in its place, the file and the connection left open.
 *   preload_sender <port> <threads> <bytes> [<file> <program> <args>...]
 * A short-lived worker: prints "ready" and waits for a line, then connects
 * and sends as above, writes <bytes> to <file>, uses 100 ms of processor
 * time and ends as the line says: "exit" (normal exit), "kill" (SIGKILL)
 * or "exec" (runs itself anew, which does all that at once and exits).
 *   preload_sender wait <port> <threads> <bytes> <file> */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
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

static int connect_to(const char *port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  g_fd = socket(AF_INET, SOCK_STREAM, 0);
  return connect(g_fd, (struct sockaddr *)&a, sizeof a);
}

static unsigned long long send_all(int threads) {
  pthread_t t[16];
  if (threads > 16) threads = 16;
  for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, sender, (void *)(size_t)i);
  unsigned long long total = 0;
  for (int i = 0; i < threads; i++) {
    void *r;
    pthread_join(t[i], &r);
    total += (unsigned long long)(size_t)r;
  }
  return total;
}

/* The worker's whole life after "ready": argv is port, threads, bytes, file. */
static int work(char **argv) {
  g_bytes = strtoull(argv[2], NULL, 10);
  if (connect_to(argv[0]) != 0) return 3;
  if (send_all(atoi(argv[1])) != g_bytes * (unsigned long long)atoi(argv[1])) return 4;
  close(g_fd);
  int f = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static char buf[4096];
  for (unsigned long long left = g_bytes; left > 0;) {
    size_t n = left < sizeof buf ? (size_t)left : sizeof buf;
    if (f < 0 || write(f, buf, n) != (ssize_t)n) return 5;
    left -= n;
  }
  close(f);
  struct timespec ts;
  do { clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts); } while (ts.tv_sec == 0 && ts.tv_nsec < 100000000);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "now") == 0) return work(argv + 2);
  if (argc == 6 && strcmp(argv[1], "wait") == 0) {
    printf("ready\n");
    fflush(stdout);
    char line[32] = "";
    if (!fgets(line, sizeof line, stdin)) return 2;
    if (strncmp(line, "exec", 4) == 0) {
      argv[1] = "now";
      execv(argv[0], argv); /* the test runs it by its full path */
      return 6;
    }
    int r = work(argv + 2);
    if (strncmp(line, "kill", 4) == 0) raise(SIGKILL);
    return r;
  }
  if (argc < 4) return 2;
  int threads = atoi(argv[2]);
  g_bytes = strtoull(argv[3], NULL, 10);
  if (connect_to(argv[1]) != 0) return 3;
  if (argc > 5) {
    int f = open(argv[4], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (f < 0 || write(f, "kept open\n", 10) != 10) return 4;
  }
  unsigned long long total = send_all(threads);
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
