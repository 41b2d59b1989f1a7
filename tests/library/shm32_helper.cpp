// 32-bit program built from the same sources as the library, so that the
// tests prove the shared layouts and the 64-bit compare-and-swap work from a
// 32-bit process on the same segment.
//   shm32_helper work <seed> <iterations>   one worker on the existing 'X'
//   shm32_helper selftest                   own IPC namespace, own checks
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "qv_shm_utils.h"
#include "qv_tlv.h"
#include "shm_worker.h"

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                                \
    }                                                                          \
  } while (0)

static_assert(sizeof(void *) == 4 || !TAVRIX_SHM32_EXPECT_32, "built as a 32-bit program");

// Walks the chain record by record: it must reach LOOPTOP exactly at its
// place with nothing in transition on the way.
static int check_chain(void) {
  unsigned char *base = (unsigned char *)qv_tlv_segment_get();
  uint64_t off = QV_TLV_FIRST_OFFSET;
  for (;;) {
    VX_TLV_TYPE *r = (VX_TLV_TYPE *)(base + off);
    CHECK(qv_tlv_valid(r));
    CHECK(r->type != VX_TLV_INIT && r->type != VX_TLV_DELETE);
    if (r->type == VX_TLV_LOOPTOP) {
      CHECK(off == QV_TLV_LOOPTOP_OFFSET);
      return 0;
    }
    off += QV_TLV_OVERHEAD + r->length;
    CHECK(off <= QV_TLV_LOOPTOP_OFFSET);
  }
}

// On a full segment, requests of a size that found no room walk the chain
// once per merge period, however many come; freed space is found again.
static int check_fail_fast(void) {
  // Every free record (the merge keeps free space in pieces) is filled but
  // for a remainder too small for the requests below.
  enum { kMaxFillers = 256 };
  VX_TLV_TYPE *fillers[kMaxFillers];
  int nfill = 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (r->type != VX_TLV_EMPTY || r->length < QV_TLV_OVERHEAD + 64) continue;
    CHECK(nfill < kMaxFillers);
    fillers[nfill] = qvi_tlv_create(VX_TLV_THREAD, r->length - QV_TLV_OVERHEAD - 64, nullptr, 77, 1, 5);
    CHECK(fillers[nfill] == r);
    r = qv_tlv_next(r);  // the remainder
    nfill++;
  }
  CHECK(nfill > 0);
  ControlBlockTLV *cb = &qv_tlv_segment_get()->control;
  for (int period = 0; period < 3; period++) {
    // A merge stamped later than the last one (stamps of one clock tick are
    // equal).
    uint64_t stamp = cb->lastTlvDefrag;
    const struct timespec until = shm_worker_deadline(60);
    while (period > 0 && cb->lastTlvDefrag == stamp) {
      CHECK(qv_tlv_defrag() > 0);
      CHECK(!shm_worker_passed(&until));
    }
    uint64_t walks = qvi_tlv_walks();
    for (int i = 0; i < 100; i++) CHECK(!qvi_tlv_create(VX_TLV_FNAMES, 536 + 8 * (i % 3), nullptr, 77, 1, 5));
    CHECK(qvi_tlv_walks() - walks == 1);
    CHECK(cb->tlvFailTime == cb->lastTlvDefrag && cb->tlvFailLen == 536);
  }
  for (int i = 0; i < nfill; i++) qv_tlv_delete(fillers[i]);
  CHECK(qv_tlv_defrag() > 0);
  VX_TLV_TYPE *t = qvi_tlv_create(VX_TLV_FNAMES, 536, nullptr, 77, 1, 5);
  CHECK(t != nullptr);
  qv_tlv_delete(t);
  qv_tlv_defrag();
  return 0;
}

static int selftest(void) {
  if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
    perror("unshare");
    return 2;
  }
  tlvSharedSegType_t *seg = qvi_tlv_init(1);
  CHECK(seg != nullptr);
  CHECK(seg->tlvLastOffset == QV_TLV_LOOPTOP_OFFSET);
  CHECK(g_tlv.first->length == QV_TLV_FRESH_EMPTY_LENGTH);

  // 64-bit compare-and-swap on a shared word with both halves in play.
  uint64_t *w = &seg->control.allocated[100];
  CHECK(qv_atomic_cas(w, 0, 0x1122334455667788ULL));
  CHECK(!qv_atomic_cas(w, 0x1122334400000000ULL, 1));
  CHECK(qv_atomic_add(w, 0x100000000ULL) == 0x1122334555667788ULL);
  qv_atomic_store(w, 0);

  VX_TLV_TYPE *a = qvi_tlv_create(VX_TLV_SOCKETS, 100, nullptr, 77, 1, 5);
  VX_TLV_TYPE *b = qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, 77, 1, 5);
  CHECK(a && b);
  CHECK(a->owner.id == ((uint64_t)77 << 32 | 1));
  CHECK(a->length == 104);
  qv_tlv_delete(a);
  // The freed record and the pieces of the rest of the segment.
  CHECK(qv_tlv_defrag() > 2);
  CHECK(g_tlv.first->type == VX_TLV_EMPTY && g_tlv.first->length == 104 && g_tlv.first->owner.id == 0);
  if (check_fail_fast() != 0) return 1;

  const int kProcs = 6;
  pid_t kids[kProcs];
  for (int i = 0; i < kProcs; i++) {
    kids[i] = fork();
    CHECK(kids[i] >= 0);
    if (kids[i] == 0) _exit(shm_worker_run(1234u + (uint32_t)i, 2000));
  }
  int running = kProcs, failed = 0;
  while (running > 0) {
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
      uint64_t t = __atomic_load_n(&r->type, __ATOMIC_ACQUIRE);
      if ((t == VX_TLV_SOCKETS || t == VX_TLV_FNAMES) &&
          __atomic_load_n(&shm_worker_words(r)[0], __ATOMIC_ACQUIRE) == SHM_WORKER_RELEASED)
        qv_tlv_delete(r);
    }
    qv_tlv_defrag();
    int st;
    pid_t done = waitpid(-1, &st, WNOHANG);
    if (done > 0) {
      running--;
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "worker %d ended with status 0x%x\n", (int)done, st);
        failed++;
      }
    }
  }
  CHECK(failed == 0);
  return check_chain();
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "work") == 0)
    return shm_worker_run((uint32_t)strtoul(argv[2], nullptr, 10), atoi(argv[3]));
  if (argc == 2 && strcmp(argv[1], "selftest") == 0) return selftest();
  // One try at a process record, as a starting process makes it.
  if (argc == 2 && strcmp(argv[1], "proc") == 0)
    return qvi_tlv_init(0) &&
                   qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, (int32_t)getpid(), (int32_t)getppid(), 1)
               ? 0
               : 1;
  fprintf(stderr, "usage: %s work <seed> <iterations> | proc | selftest\n", argv[0]);
  return 2;
}
