// Fills segment 'X' through the library's own allocator for the collection
// benchmark: P process records, each with a socket table of S open TCP slots
// and S open file entries (tables of 64). Every record is owned by this
// process's pid with start times a few microseconds apart, so the P groups
// are distinct processes that /proc shows alive while this one runs.
//
// With a third argument "live", each record belongs to a process of its own
// instead: P children of this program, sleeping, whose records carry their
// own pid, start time, executable and command line, as the library would
// write them.
//
// Usage: harvest_fill P S [live]. Prints "ready <processes made>" and keeps
// the records (and children) until stdin closes.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qv_filename.h"
#include "qv_os.h"
#include "qv_socket.h"
#include "qv_tlv.h"

namespace {

char g_exe[1024] = "/usr/bin/bench_app";
char g_cmdline[1024] = "/usr/bin/bench_app --serve";

bool fill_process(int32_t pid, int32_t ppid, uint64_t start, int sockets) {
  TrackProcess p;
  memset(&p, 0, sizeof p);
  p.id.pid = pid;
  p.id.ppid = ppid;
  p.id.starttime = start;
  // Cut to the record's fields as the library cuts them.
  memcpy(p.id.name, g_exe, strnlen(g_exe, sizeof p.id.name - 1));
  memcpy(p.uname.cmdline, g_cmdline, strnlen(g_cmdline, sizeof p.uname.cmdline - 1));
  p.uname.fields.libver = 182;
  p.uname.fields.euid = (uint64_t)getuid();
  VX_TLV_TYPE *proc = qvi_tlv_create(VX_TLV_PROC, sizeof p, &p, pid, ppid, start);
  if (!proc) return false;
  qv_atomic_or(&proc->f, QV_TLVF_ACTIVE);
  if (sockets == 0) return true;

  VX_TLV_TYPE *st = qvi_tlv_create(VX_TLV_SOCKETS, qv_sock_table_bytes(100), nullptr, pid, ppid, start);
  if (!st) return false;
  TrackSocketExtended *t = (TrackSocketExtended *)qv_tlv_payload(st);
  t->count = 100;
  for (int i = 0; i < 100; i++) {
    TrackSocket *s = &t->sockets[i];
    s->sd = i < sockets ? 10 + i : QV_SD_FREE;
    if (i >= sockets) continue;
    SockFlags f = 0;
    f = qv_sockf_with(f, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT, VX_SOCK_TCP);
    f = qv_sockf_with(f, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT, VX_SOCK_OPEN);
    f = qv_sockf_with(f, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
    s->flag = f;
    s->sa.addr.in4.sin_family = AF_INET;
    s->sa.addr.in4.sin_port = htons(8080);
    inet_pton(AF_INET, "192.0.2.10", &s->sa.addr.in4.sin_addr);
    s->pa.addr.in4.sin_family = AF_INET;
    s->pa.addr.in4.sin_port = htons((uint16_t)(30000 + i));
    inet_pton(AF_INET, "192.0.2.20", &s->pa.addr.in4.sin_addr);
    s->start_time.w64.tv_sec = 1700000000;
  }
  qv_atomic_store_release(&t->flags.writer, QV_SOCK_WRITER_BASE);
  qv_atomic_or(&st->f, QV_TLVF_ACTIVE);

  for (int done = 0; done < sockets; done += 64) {
    uint64_t count = 64, size = 48;
    VX_TLV_TYPE *fr = qvi_tlv_create(VX_TLV_FNAMES, qv_fnames_payload_size(count, size), nullptr, pid, ppid, start);
    if (!fr) return false;
    TrackFilesExtended_t *ft = (TrackFilesExtended_t *)qv_tlv_payload(fr);
    ft->entrycount = count;
    ft->entrysize = size;
    for (uint64_t i = 0; i < count; i++) {
      FileEntryHdr *e = qv_fnames_entry(ft, i);
      if ((int)i < sockets - done) {
        e->fd = qv_ffd_make((uint32_t)(100 + done + i), 0, 0);
        e->flag = QV_FF_OPEN_READ | QV_FF_DATA_READ;
        snprintf(qv_fnames_entry_name(e), size, "/var/lib/bench/file.%d", done + (int)i);
      } else {
        e->fd = QV_FFD_FREE;
      }
    }
    qv_atomic_store_release(&ft->flags.writer, QV_FNAMES_WRITER_BASE);
    qv_atomic_or(&fr->f, QV_TLVF_ACTIVE);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || !qvi_tlv_init(0)) return 2;
  int processes = atoi(argv[1]), sockets = atoi(argv[2]);
  int32_t pid = getpid(), ppid = getppid();
  uint64_t start = qv_os::qv_os_get_proc_starttime(pid, nullptr);
  bool live = argc > 3 && strcmp(argv[3], "live") == 0;
  int made = 0;
  pid_t *children = nullptr;
  if (live) {
    ssize_t n = readlink("/proc/self/exe", g_exe, sizeof g_exe - 1);
    g_exe[n > 0 ? n : 0] = '\0';
    if (snprintf(g_cmdline, sizeof g_cmdline, "%s %s %s %s", argv[0], argv[1], argv[2], argv[3]) < 0) return 2;
    children = (pid_t *)calloc((size_t)processes, sizeof(pid_t));
    while (made < processes) {
      pid_t c = fork();
      if (c < 0) break;
      if (c == 0) {
        for (;;) pause();
      }
      children[made] = c;
      uint64_t cstart = 0;
      for (int tries = 0; tries < 1000 && !cstart; tries++) cstart = qv_os::qv_os_get_proc_starttime(c, nullptr);
      if (!fill_process(c, pid, cstart, sockets)) {
        kill(c, SIGKILL);
        waitpid(c, nullptr, 0);
        break;
      }
      made++;
    }
  } else {
    while (made < processes && fill_process(pid, ppid, start + (uint64_t)made, sockets)) made++;
  }
  printf("ready %d\n", made);
  for (int i = 0; live && i < made; i++) printf("%d\n", (int)children[i]);
  fflush(stdout);
  char line[16];
  while (fgets(line, sizeof line, stdin)) {}
  for (int i = 0; live && i < made; i++) kill(children[i], SIGKILL);
  for (int i = 0; live && i < made; i++) waitpid(children[i], nullptr, 0);
  free(children);
  return 0;
}
