// Fills segment 'X' of the current IPC namespace through the library's own
// recording functions, as a monitored process would, for the dump tests:
// this process's PROC record and file-name entries, a forked child's PROC
// record and entries, and one socket table. Exits 0 when every step worked.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qv_filename.h"
#include "qv_intercept.h"
#include "qv_socket.h"
#include "qv_tlv.h"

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

void set_v4(SockAddr *a, const char *ip, uint16_t port) {
  a->addr.in4.sin_family = AF_INET;
  a->addr.in4.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->addr.in4.sin_addr);
}

// One socket table with a TCP server slot and an IPv6 client slot.
bool record_sockets(TrackProcess *p) {
  static TrackSocketExtended t;
  memset(&t, 0, sizeof t);
  t.flags.writer = QV_SOCK_WRITER_BASE + 1;
  t.count = QV_SOCK_SLOTS;
  for (auto &s : t.sockets) s.sd = QV_SD_FREE;
  TrackSocket &a = t.sockets[0];
  a.sd = 7;
  a.flag = (VX_SOCK_TCP << QV_SOCKF_TYPE_SHIFT) | (VX_SOCK_OPEN << QV_SOCKF_STATUS_SHIFT) |
           (VX_SOCK_IPV4 << QV_SOCKF_SAVER_SHIFT) | (VX_SOCK_IPV4 << QV_SOCKF_PAVER_SHIFT) |
           (VX_SOCK_SERVER << QV_SOCKF_CLISER_SHIFT) | (VX_SOCK_BIND_ACCEPT << QV_SOCKF_METHOD_SHIFT);
  set_v4(&a.sa, "127.0.0.1", 5432);
  set_v4(&a.pa, "127.0.0.2", 40000);
  a.sio.bytesRd = 100;
  a.sio.bytesWr = 2000;
  a.num_resps = 3;
  TrackSocket &b = t.sockets[1];
  b.sd = (int32_t)(QV_SD_UDP_MASTER | 9);
  b.flag = (VX_SOCK_UDP << QV_SOCKF_TYPE_SHIFT) | (VX_SOCK_CLOSED << QV_SOCKF_STATUS_SHIFT) |
           (VX_SOCK_IPV6 << QV_SOCKF_SAVER_SHIFT) | (VX_SOCK_CLIENT << QV_SOCKF_CLISER_SHIFT);
  b.sa.addr.in6.sin6_family = AF_INET6;
  b.sa.addr.in6.sin6_port = htons(53);
  inet_pton(AF_INET6, "::1", &b.sa.addr.in6.sin6_addr);
  VX_TLV_TYPE *r = qvi_tlv_create_for_proc(VX_TLV_SOCKETS, sizeof t, &t, p);
  if (r == nullptr) return false;
  qv_atomic_or(&r->f, QV_TLVF_ACTIVE);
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
