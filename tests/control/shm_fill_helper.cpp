// Fills segment 'X' of the current IPC namespace through the library's own
// recording functions, as a monitored process would, for the dump tests:
// this process's PROC record and file-name entries, a forked child's PROC
// record and entries, and socket tables sized to its two slots. Exits 0 when every step worked.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qv_filename.h"
#include "qv_intercept.h"
#include "qv_socket.h"
#include "qv_tlv.h"

using namespace qvi;

namespace {

bool record_process(const char *name, int files) {
  TrackProcess *p = qvi_shm_add_proc(getpid(), name, getppid());
  if (p == nullptr) return false;
  qvi_tlv_proc_new((VX_TLV_TYPE *)((unsigned char *)p - QV_TLV_HDR_SIZE));
  qvi_filename_proc_new(p);
  for (int i = 0; i < files; i++) {
    char path[64];
    snprintf(path, sizeof path, "/var/lib/app/file-%d.dat", i);
    _qvi_filename_open(10 + i, path, QV_FF_OPEN_READ | QV_FF_OPEN_WRITE);
  }
  _qvi_filename_read(10);
  _qvi_filename_close(11);
  _qvi_filename_rename("/tmp/a.part", "/tmp/a");
  _qvi_filename_delete("/tmp/old.log");
  return qvi_filename_find_entry_by_fd(10) != nullptr;
}

// A TCP server slot with traffic and a closed UDP slot, through the socket
// recording functions; prints "ports <listener> <client>".
bool record_sockets(TrackProcess *p) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, 4) != 0) return false;
  getsockname(listener, (struct sockaddr *)&a, &l);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, (struct sockaddr *)&a, sizeof a) != 0) return false;
  int server = accept(listener, nullptr, nullptr);
  struct sockaddr_in c = {};
  l = sizeof c;
  getsockname(client, (struct sockaddr *)&c, &l);
  if (server < 0 || add_sock(p, server, 0) == nullptr) return false;
  qv_socket_rx(p, server, 100, nullptr);
  qv_socket_tx(p, server, 2000, nullptr);
  int udp = socket(AF_INET6, SOCK_DGRAM, 0);
  struct sockaddr_in6 u = {};
  u.sin6_family = AF_INET6;
  u.sin6_addr = in6addr_loopback;
  if (bind(udp, (struct sockaddr *)&u, sizeof u) != 0 || add_sock(p, udp, 0) == nullptr) return false;
  closeSock(p, find_sock(p, udp), udp, 1);
  printf("ports %d %d\n", ntohs(a.sin_port), ntohs(c.sin_port));
  return true;
}

}  // namespace

int main() {
  if (qvi_tlv_init(1) == nullptr) return 2;
  if (!record_process("fill-parent", 20)) return 3;
  pid_t child = fork();
  if (child == 0) {
    qvi_filename_proc_new(nullptr);
    _exit(record_process("fill-child", 3) ? 0 : 1);
  }
  int st = 0;
  if (child < 0 || waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return 4;
  if (!record_sockets(g_self_f)) return 5;
  return 0;
}
