// A 32-bit process for the harvest tests, built from the library's segment
// sources: its process record announces the 32-bit build, and its socket
// slot carries times in that build's `timeval` form. Prints
// "ready <sec> <usec>" (the slot's open time; it closed one second later)
// and keeps its records until stdin closes.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "qv_os.h"
#include "qv_socket.h"
#include "qv_tlv.h"

static_assert(sizeof(long) == 4, "built as a 32-bit program");

int main() {
  if (!qvi_tlv_init(0)) return 10;
  int32_t pid = getpid(), ppid = getppid();
  uint64_t start = qv_os::qv_os_get_proc_starttime(pid, nullptr);
  static TrackProcess p;
  p.flags = QV_PROCF_IS_32ON64;
  p.id.pid = pid;
  p.id.ppid = ppid;
  p.id.starttime = start;
  strcpy(p.id.name, "/usr/bin/harvest_writer32");
  p.uname.fields.libver = 182;
  VX_TLV_TYPE *proc = qvi_tlv_create(VX_TLV_PROC, sizeof p, &p, pid, ppid, start);
  if (!proc) return 11;
  qv_atomic_or(&proc->f, QV_TLVF_ACTIVE);

  const uint64_t slots = 4;
  VX_TLV_TYPE *rec = qvi_tlv_create(VX_TLV_SOCKETS, qv_sock_table_bytes(slots), nullptr, pid, ppid, start);
  if (!rec) return 12;
  TrackSocketExtended *t = (TrackSocketExtended *)qv_tlv_payload(rec);
  t->count = slots;
  for (uint64_t i = 0; i < slots; i++) t->sockets[i].sd = QV_SD_FREE;
  TrackSocket *s = &t->sockets[0];
  SockFlags f = 0;
  f = qv_sockf_with(f, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT, VX_SOCK_TCP);
  f = qv_sockf_with(f, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT, VX_SOCK_CLOSED);
  f = qv_sockf_with(f, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_CLIENT);
  s->flag = f;
  s->sa.addr.in4.sin_family = AF_INET;
  s->sa.addr.in4.sin_port = htons(40000);
  inet_pton(AF_INET, "192.0.2.1", &s->sa.addr.in4.sin_addr);
  s->pa.addr.in4.sin_family = AF_INET;
  s->pa.addr.in4.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.2", &s->pa.addr.in4.sin_addr);
  struct timeval open_tv, close_tv;
  gettimeofday(&open_tv, nullptr);
  close_tv = open_tv;
  close_tv.tv_sec += 1;
  qv_shm_timeval_set(&s->start_time, &open_tv);
  qv_shm_timeval_set(&s->end_time, &close_tv);
  s->sio.bytesWr = 777;
  s->sd = 5;
  __atomic_store_n(&t->flags.writer, QV_SOCK_WRITER_BASE, __ATOMIC_RELEASE);
  qv_atomic_or(&rec->f, QV_TLVF_ACTIVE);

  printf("ready %ld %ld\n", (long)open_tv.tv_sec, (long)open_tv.tv_usec);
  fflush(stdout);
  char line[16];
  while (fgets(line, sizeof line, stdin)) {}
  return 0;
}
