// A monitored process for the harvest tests: it records through the
// library's own recording functions (as its wrappers would) while doing real
// TCP, UDP, Unix-socket, FIFO and file traffic against peers of its own.
// Commands arrive one per line on stdin; each is answered by one line.
//
//   proc               make this process's PROC record      -> "ok <count>"
//   proc_inactive      make a PROC record still being filled -> "ok"
//   activate           finish (activate) that record          -> "ok"
//   tcp <bytes> <thr>  <thr> threads send <bytes> each on one TCP socket
//   udp <bytes>        datagrams on a connected UDP socket
//   unix <bytes>       a Unix-domain stream pair
//   fifo <bytes> <dir> a FIFO made in dir
//                      (each traffic command)                -> "sent <n>"
//   file <dir>         writes, closes and renames files       -> "ok"
//   thread <tid>       a THREAD record for thread tid (0: this thread) -> "ok"
//   hostile            damaged records of this process: unterminated name
//                      and command line, a socket table shorter than its
//                      slots, file tables of impossible geometry   -> "ok"
//   title <text>       rewrites its command line to <text> (its
//                      arguments' memory) and its name, as a worker
//                      setting its title does      -> "ok"
//   exit               exit data written, then exit 0
//   kill               SIGKILL, no exit data
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <vector>

#include "qv_filename.h"
#include "qv_intercept.h"
#include "qv_os.h"
#include "qv_os_process.h"
#include "qv_socket.h"
#include "qv_thread_counts.h"
#include "qv_tlv.h"

using namespace qvi;

namespace {

TrackProcess *g_proc;
VX_TLV_TYPE *g_inactive;

void reply(const char *fmt, unsigned long long v) {
  printf(fmt, v);
  fflush(stdout);
}

// Sends n bytes in chunks of varying size, recording each successful send.
unsigned long long send_all(int fd, unsigned long long n, unsigned seed) {
  static char buf[4096];
  unsigned long long done = 0;
  unsigned chunks = 0;
  while (done < n) {
    seed = seed * 1103515245u + 12345u;
    size_t chunk = 1 + (seed >> 8) % sizeof buf;
    if (chunk > n - done) chunk = (size_t)(n - done);
    ssize_t w = send(fd, buf, chunk, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK) w = write(fd, buf, chunk);
      if (w < 0) break;
    }
    qv_socket_tx(g_proc, fd, w, nullptr);
    done += (unsigned long long)w;
    // Spread over many harvests, so that counters are taken while they grow.
    if (++chunks % 8 == 0) usleep(1000);
  }
  return done;
}

void *drain(void *arg) {
  int fd = (int)(intptr_t)arg;
  char buf[65536];
  while (read(fd, buf, sizeof buf) > 0) {}
  return nullptr;
}

struct sender {
  int fd;
  unsigned long long bytes;
  unsigned seed;
  unsigned long long sent;
};
void *send_thread(void *arg) {
  sender *s = (sender *)arg;
  s->sent = send_all(s->fd, s->bytes, s->seed);
  return nullptr;
}

sockaddr_in loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int bound_port(int fd) {
  sockaddr_in a;
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  return ntohs(a.sin_port);
}

void cmd_tcp(unsigned long long bytes, int threads) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  bind(l, (sockaddr *)&a, sizeof a);
  listen(l, 4);
  a = loopback(bound_port(l));
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, (sockaddr *)&a, sizeof a);
  int s = accept(l, nullptr, nullptr);
  add_sock(g_proc, c, 0);
  pthread_t d;
  pthread_create(&d, nullptr, drain, (void *)(intptr_t)s);
  sender snd[16];
  pthread_t t[16];
  if (threads > 16) threads = 16;
  for (int i = 0; i < threads; i++) {
    snd[i] = {c, bytes, (unsigned)i + 1, 0};
    pthread_create(&t[i], nullptr, send_thread, &snd[i]);
  }
  unsigned long long total = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(t[i], nullptr);
    total += snd[i].sent;
  }
  // The socket stays open: it is closed by the process's end.
  shutdown(c, SHUT_WR);
  pthread_join(d, nullptr);
  reply("sent %llu\n", total);
}

void cmd_udp(unsigned long long bytes) {
  int r = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  bind(r, (sockaddr *)&a, sizeof a);
  a = loopback(bound_port(r));
  int c = socket(AF_INET, SOCK_DGRAM, 0);
  connect(c, (sockaddr *)&a, sizeof a);
  add_sock(g_proc, c, 0);
  char buf[1024] = {0};
  unsigned long long done = 0;
  while (done < bytes) {
    size_t n = bytes - done < sizeof buf ? (size_t)(bytes - done) : sizeof buf;
    ssize_t w = send(c, buf, n, 0);
    if (w < 0) break;
    qv_socket_tx(g_proc, c, w, nullptr);
    done += (unsigned long long)w;
    if (done % (16 * sizeof buf) == 0) usleep(1000);
    char in[2048];
    (void)!recv(r, in, sizeof in, 0);
  }
  // Closed as the close wrapper does it.
  closeSock(g_proc, find_sock(g_proc, c), c, 1);
  qv_clear_bit(c, g_socklist);
  close(c);
  close(r);
  reply("sent %llu\n", done);
}

void cmd_unix(unsigned long long bytes) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  add_sock(g_proc, sv[0], 0);
  pthread_t d;
  pthread_create(&d, nullptr, drain, (void *)(intptr_t)sv[1]);
  unsigned long long done = send_all(sv[0], bytes, 7);
  shutdown(sv[0], SHUT_WR);
  pthread_join(d, nullptr);
  reply("sent %llu\n", done);
}

void cmd_fifo(unsigned long long bytes, const char *dir) {
  char path[512];
  if (snprintf(path, sizeof path, "%s/fifo.%d", dir, (int)getpid()) >= (int)sizeof path) {
    reply("too-long %llu\n", 0);
    return;
  }
  mkfifo(path, 0600);
  int w = open(path, O_RDWR);
  int r = open(path, O_RDONLY | O_NONBLOCK);
  add_sock(g_proc, w, 0);
  char buf[512] = {0}, in[4096];
  unsigned long long done = 0;
  while (done < bytes) {
    size_t n = bytes - done < sizeof buf ? (size_t)(bytes - done) : sizeof buf;
    ssize_t k = write(w, buf, n);
    if (k < 0) break;
    qv_socket_tx(g_proc, w, k, nullptr);
    done += (unsigned long long)k;
    while (read(r, in, sizeof in) > 0) {}
  }
  closeSock(g_proc, find_sock(g_proc, w), w, 1);
  qv_clear_bit(w, g_socklist);
  close(w);
  close(r);
  unlink(path);
  reply("sent %llu\n", done);
}

void cmd_file(const char *dir) {
  char a[512], b[512];
  if (snprintf(a, sizeof a, "%s/data.%d", dir, (int)getpid()) >= (int)sizeof a ||
      snprintf(b, sizeof b, "%s/moved.%d", dir, (int)getpid()) >= (int)sizeof b) {
    reply("too-long %llu\n", 0);
    return;
  }
  int fd = open(a, O_CREAT | O_WRONLY | O_TRUNC, 0600);
  _qvi_filename_open(fd, a, QV_FF_OPEN_WRITE | QV_FF_OPEN_CREATE | QV_FF_OPEN_TRUNCATE);
  (void)!write(fd, "hello", 5);
  _qvi_filename_written(fd);
  _qvi_filename_close(fd);
  close(fd);
  rename(a, b);
  _qvi_filename_rename(a, b);
  reply("ok %llu\n", 0);
}

// `n` threads count at once (each stays until all have counted), then end:
// 1000 bytes written to files and 10 read from sockets in one call each.
void cmd_count(int n) {
  pthread_barrier_t all;
  pthread_barrier_init(&all, nullptr, (unsigned)n);
  std::vector<pthread_t> t((size_t)n);
  auto body = [](void *arg) -> void * {
    qvi_tc_add(g_proc, QV_CNT_FILE_WR, 1000);
    qvi_tc_add(g_proc, QV_CNT_SOCK_RD, 10);
    qvi_tc_add(g_proc, QV_CNT_SOCK_RCV, 1);
    pthread_barrier_wait((pthread_barrier_t *)arg);
    return nullptr;
  };
  for (auto &th : t)
    if (pthread_create(&th, nullptr, body, &all)) _exit(14);
  for (auto &th : t) pthread_join(th, nullptr);
  pthread_barrier_destroy(&all);
  reply("ok %llu\n", (unsigned long long)n * 1000);
}

}  // namespace

// The title over the arguments' memory (cut to fit), as setproctitle
// does: the area's last byte no longer NUL, the kernel gives the text up to
// the title's NUL as the command line. The name is its first 15 bytes.
void cmd_title(int argc, char **argv, const char *title) {
  char *last = argv[argc - 1] + strlen(argv[argc - 1]);
  size_t room = (size_t)(last - argv[0]);
  memset(argv[0], 0, room);
  memcpy(argv[0], title, strnlen(title, room - 1));
  *last = ' ';
  prctl(PR_SET_NAME, title, 0, 0, 0);
  reply("ok %llu\n", 0);
}

int main(int argc, char **argv) {
  if (!qvi_tlv_init(0)) return 10;
  qvi_tc_init();
  char line[1024];
  while (fgets(line, sizeof line, stdin)) {
    char cmd[32] = "", dir[512] = "";
    unsigned long long n = 0;
    int threads = 1;
    sscanf(line, "%31s", cmd);
    if (!strcmp(cmd, "proc")) {
      g_proc = qvi_shm_add_proc(getpid(), "/usr/bin/harvest_writer", getppid());
      if (!g_proc) return 11;
      qvi_tlv_proc_new((VX_TLV_TYPE *)((char *)g_proc - QV_TLV_HDR_SIZE));
      qvi_filename_proc_new(g_proc);
      qvi_tc_record_changed();
      reply("ok %llu\n", (unsigned long long)g_proc->uname.fields.procCreateCount);
    } else if (!strcmp(cmd, "proc_inactive")) {
      TrackProcess p;
      memset(&p, 0, sizeof p);
      p.id.pid = getpid();
      p.id.ppid = getppid();
      p.id.starttime = qv_os::qv_os_get_proc_starttime(getpid(), nullptr);
      g_inactive = qvi_tlv_create(VX_TLV_PROC, sizeof p, &p, p.id.pid, p.id.ppid, p.id.starttime);
      if (!g_inactive) return 12;
      g_proc = (TrackProcess *)qv_tlv_payload(g_inactive);
      reply("ok %llu\n", 0);
    } else if (!strcmp(cmd, "activate")) {
      qv_atomic_or(&g_inactive->f, QV_TLVF_ACTIVE);
      reply("ok %llu\n", 0);
    } else if (!strcmp(cmd, "tcp")) {
      sscanf(line, "%*s %llu %d", &n, &threads);
      cmd_tcp(n, threads);
    } else if (!strcmp(cmd, "udp")) {
      sscanf(line, "%*s %llu", &n);
      cmd_udp(n);
    } else if (!strcmp(cmd, "unix")) {
      sscanf(line, "%*s %llu", &n);
      cmd_unix(n);
    } else if (!strcmp(cmd, "fifo")) {
      sscanf(line, "%*s %llu %511s", &n, dir);
      cmd_fifo(n, dir);
    } else if (!strcmp(cmd, "file")) {
      sscanf(line, "%*s %511s", dir);
      cmd_file(dir);
    } else if (!strcmp(cmd, "thread")) {
      int tid = 0;
      sscanf(line, "%*s %d", &tid);
      Tracks t;
      memset(&t, 0, sizeof t);
      t.tid = tid ? tid : (int)qv_os::qv_os_get_threadID();
      t.id.pid = g_proc->id.pid;
      t.id.ppid = g_proc->id.ppid;
      t.id.starttime = g_proc->id.starttime;
      t.tm.createTime = g_proc->id.starttime + 5;
      VX_TLV_TYPE *r = qvi_tlv_create_for_proc(VX_TLV_THREAD, sizeof t, &t, g_proc);
      if (!r) return 13;
      qv_atomic_or(&r->f, QV_TLVF_ACTIVE);
      reply("ok %llu\n", (unsigned long long)t.tid);
    } else if (!strcmp(cmd, "count")) {
      sscanf(line, "%*s %d", &threads);
      cmd_count(threads);
    } else if (!strcmp(cmd, "hostile")) {
      memset(g_proc->id.name, 'N', sizeof g_proc->id.name);
      memset(g_proc->uname.cmdline, 'C', sizeof g_proc->uname.cmdline);
      VX_TLV_TYPE *r = qvi_tlv_create_for_proc(VX_TLV_SOCKETS, 64, nullptr, g_proc);
      if (r) qv_atomic_or(&r->f, QV_TLVF_ACTIVE);
      const uint64_t geometry[][2] = {{3, 48}, {8, 64}, {64, 2304}};
      for (const auto &g : geometry) {
        // Header claims more entries than the record holds (the last one).
        r = qvi_tlv_create_for_proc(VX_TLV_FNAMES, 24 + 2 * (16 + 48), nullptr, g_proc);
        if (!r) continue;
        TrackFilesExtended_t *t = (TrackFilesExtended_t *)qv_tlv_payload(r);
        t->flags.writer = QV_FNAMES_WRITER_BASE;
        t->entrycount = g[0];
        t->entrysize = g[1];
        qv_atomic_or(&r->f, QV_TLVF_ACTIVE);
      }
      reply("ok %llu\n", 0);
    } else if (!strcmp(cmd, "title")) {
      char *title = line + strspn(line, " \t") + strlen("title");
      title += strspn(title, " \t");
      title[strcspn(title, "\n")] = '\0';
      cmd_title(argc, argv, title);
    } else if (!strcmp(cmd, "exit")) {
      qvi_username_proc_exit(g_proc);
      _exit(0);
    } else if (!strcmp(cmd, "kill")) {
      raise(SIGKILL);
    }
  }
  return 0;
}
