// Segment 'X' and its record chain as the library and the daemon use them:
// creation and attach, the fresh layout, allocation, walking, deletion and
// merging, and what happens with damaged or hostile segments. Every test case
// runs in its own IPC namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "qv_kclock.h"
#include "qv_os.h"
#include "qv_shm_utils.h"
#include "qv_tlv.h"
#include "shm_worker.h"
#include "test_support.h"

namespace {

constexpr uint64_t kFreshEmpty = 10481528;
constexpr uint64_t kLooptop = 0x9FFFC8;

void remove_segment(int proj) {
  int id = shmget(qv_shm::qv_os_ftok(proj), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

unsigned char *base() { return reinterpret_cast<unsigned char *>(qv_tlv_segment_get()); }
VX_TLV_TYPE *at(uint64_t off) { return reinterpret_cast<VX_TLV_TYPE *>(base() + off); }
uint64_t off_of(const VX_TLV_TYPE *r) { return reinterpret_cast<const unsigned char *>(r) - base(); }
uint64_t end_marker(const VX_TLV_TYPE *r) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char *>(r) + 48 + r->length, 8);
  return v;
}

struct Rec {
  uint64_t type;
  uint64_t length;
};

// The chain as (type, length) pairs, walked with qv_tlv_next.
std::vector<Rec> chain() {
  std::vector<Rec> out;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) out.push_back({r->type, r->length});
  return out;
}

// Walks the chain by hand and checks that it covers the segment exactly, from
// the first record to the LOOPTOP record that ends it, with no record left in
// a transition; returns the records.
std::vector<VX_TLV_TYPE *> check_whole_chain() {
  std::vector<VX_TLV_TYPE *> recs;
  uint64_t off = 4120;
  for (;;) {
    VX_TLV_TYPE *r = at(off);
    EXPECT_TRUE(qv_tlv_valid(r)) << "record at " << off;
    if (!qv_tlv_valid(r)) break;
    EXPECT_NE(r->type, VX_TLV_INIT) << "at " << off;
    EXPECT_NE(r->type, VX_TLV_DELETE) << "at " << off;
    recs.push_back(r);
    if (r->type == VX_TLV_LOOPTOP) {
      EXPECT_EQ(off, kLooptop);
      EXPECT_EQ(r->length, 0u);
      break;
    }
    off += 56 + r->length;
    EXPECT_LE(off, kLooptop);
    if (off > kLooptop) break;
  }
  return recs;
}

// Checks that the chain from `from` (null: the first record) up to LOOPTOP
// is free space as the merge keeps it: pieces of at most QV_TLV_FREE_MAX
// bytes with no owner, covering `bytes` (headers and end markers included).
void expect_free_pieces(VX_TLV_TYPE *from, uint64_t bytes) {
  uint64_t covered = 0;
  for (VX_TLV_TYPE *r = from ? from : qv_tlv_next(nullptr); r && r->type != VX_TLV_LOOPTOP; r = qv_tlv_next(r)) {
    EXPECT_EQ(r->type, VX_TLV_EMPTY) << "at " << off_of(r);
    EXPECT_LE(r->length, uint64_t{QV_TLV_FREE_MAX});
    EXPECT_EQ(r->owner.id, 0u);
    EXPECT_EQ(r->owner.starttime, 0u);
    covered += 56 + r->length;
  }
  EXPECT_EQ(covered, bytes);
}

class Shm : public ::testing::Test {
 protected:
  void TearDown() override {
    qvi_shm_close();
    for (int proj : {'X', 'S', 'T', 'U', 'R'}) remove_segment(proj);
  }
  static VX_TLV_TYPE *alloc(uint64_t type, size_t len, uint64_t stime = 1) {
    return qvi_tlv_create(type, len, nullptr, static_cast<int32_t>(getpid()), static_cast<int32_t>(getppid()), stime);
  }
  static ControlBlockTLV &control() { return qv_tlv_segment_get()->control; }
};

TEST_F(Shm, KeysAndOpenResults) {
  EXPECT_EQ(static_cast<uint32_t>(qv_shm::qv_os_ftok('X')), 0xACD53158u);
  EXPECT_EQ(static_cast<uint32_t>(qv_shm::qv_os_ftok('S')), 0xACD53153u);
  EXPECT_EQ(qv_shm::qv_os_ftok(0), qv_shm::qv_os_ftok('R'));

  EXPECT_EQ(qv_shm_open_size('A', 1, nullptr, 4096), 0);
  void *addr = reinterpret_cast<void *>(1);
  EXPECT_EQ(qv_shm_open_size('A', 0, &addr, 4096), 0);
  EXPECT_EQ(addr, nullptr);

  struct {
    int proj;
    uint64_t version;
  } cases[] = {{'A', 1}, {'S', 3}, {'U', 3}, {0, 1}};
  for (auto &c : cases) {
    void *a = nullptr;
    ASSERT_EQ(qv_shm_open_size(c.proj, 1, &a, 8192), 2) << c.proj;
    EXPECT_EQ(*static_cast<uint64_t *>(a), c.version) << c.proj;
    void *b = nullptr;
    EXPECT_EQ(qv_shm_get_addr_size(c.proj, 1, 8192, &b), 1) << c.proj;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(*static_cast<uint64_t *>(b), c.version);
    // A segment of another size is refused, whether asked to create or not.
    void *d = reinterpret_cast<void *>(1);
    EXPECT_EQ(qv_shm_open_size(c.proj, 1, &d, 4096), 0);
    EXPECT_EQ(d, nullptr);
    shmdt(a);
    shmdt(b);
  }
  remove_segment('A');
}

TEST_F(Shm, FreshLayout) {
  tlvSharedSegType_t *seg = qvi_tlv_init(1);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(qvi_tlv_init(1), seg);
  EXPECT_EQ(g_tlv.first, at(4120));
  EXPECT_EQ(g_tlv.last, at(kLooptop));

  struct shmid_ds ds;
  ASSERT_EQ(shmctl(shmget(qv_shm::qv_os_ftok('X'), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 0xA00000u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666);

  EXPECT_EQ(seg->version, 2u);
  EXPECT_EQ(seg->endVal, QV_TLV_END_MARKER);
  EXPECT_EQ(seg->tlvLastOffset, kLooptop);
  VX_TLV_TYPE *first = at(4120);
  EXPECT_EQ(first->startVal, QV_TLV_START_MARKER);
  EXPECT_EQ(first->type, VX_TLV_EMPTY);
  EXPECT_EQ(first->length, kFreshEmpty);
  EXPECT_EQ(*reinterpret_cast<uint64_t *>(base() + 10485696), QV_TLV_END_MARKER);
  VX_TLV_TYPE *last = at(kLooptop);
  EXPECT_EQ(last->type, VX_TLV_LOOPTOP);
  EXPECT_EQ(last->length, 0u);
  EXPECT_EQ(end_marker(last), QV_TLV_END_MARKER);
  for (int i = 0; i < 512; i++) ASSERT_EQ(seg->control.allocated[i], 0u) << i;

  auto c = chain();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].type, VX_TLV_EMPTY);
  EXPECT_EQ(c[1].type, VX_TLV_LOOPTOP);
}

TEST_F(Shm, AttachKeepsWhatIsThere) {
  ASSERT_TRUE(qvi_shm_init(1));
  VX_TLV_TYPE *r = alloc(VX_TLV_PROC, sizeof(TrackProcess));
  ASSERT_NE(r, nullptr);
  uint64_t off = off_of(r);
  qvi_shm_close();
  EXPECT_EQ(qv_tlv_segment_get(), nullptr);

  void *addr = nullptr;
  EXPECT_EQ(qv_shm_open_size('X', 1, &addr, 0xA00000), 1);
  shmdt(addr);
  ASSERT_TRUE(qv_shm_init(0));
  auto c = chain();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].type, VX_TLV_PROC);
  EXPECT_EQ(off_of(qv_tlv_next(nullptr)), off);
  EXPECT_EQ(control().tlvCreateCount, 1u);
}

TEST_F(Shm, NoSegmentWithoutCreate) {
  EXPECT_FALSE(qv_shm_init(0));
  EXPECT_EQ(qv_tlv_next(nullptr), nullptr);
  EXPECT_EQ(qv_lastAgentShmHarvestTimeAddr(), nullptr);
  EXPECT_FALSE(qv_testFeatureBit(1));
  EXPECT_FALSE(qv_setFeatureBit(1, 1));
  EXPECT_EQ(qv_tlv_defrag(), 0);
  EXPECT_EQ(qvi_get_unique_proc_id(), 0u);
}

// Allocation takes an EMPTY record whole unless the rest can hold a record
// header and end marker of its own.
TEST_F(Shm, SplitOrTakeWhole) {
  struct {
    uint64_t extra;  // free length beyond the request
    bool split;
  } cases[] = {{0, false}, {48, false}, {56, true}, {64, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.extra);
    ASSERT_TRUE(qvi_shm_init(1));
    const uint64_t want = 1000;
    // Leave exactly want + extra bytes in the last free record.
    VX_TLV_TYPE *filler = alloc(VX_TLV_SOCKETS, kFreshEmpty - 56 - (want + c.extra));
    ASSERT_NE(filler, nullptr);
    VX_TLV_TYPE *r = alloc(VX_TLV_FNAMES, want - 3);  // rounded up to 1000
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, VX_TLV_FNAMES);
    EXPECT_EQ(r->length, c.split ? want : want + c.extra);
    EXPECT_EQ(end_marker(r), QV_TLV_END_MARKER);
    auto ch = chain();
    ASSERT_EQ(ch.size(), c.split ? 4u : 3u);
    if (c.split) {
      EXPECT_EQ(ch[2].type, VX_TLV_EMPTY);
      EXPECT_EQ(ch[2].length, c.extra - 56);
    }
    EXPECT_EQ(ch.back().type, VX_TLV_LOOPTOP);
    check_whole_chain();
    TearDown();
  }
}

TEST_F(Shm, RecordContents) {
  ASSERT_TRUE(qvi_shm_init(1));
  const char text[] = "payload bytes";
  VX_TLV_TYPE *r = qvi_tlv_create(VX_TLV_SOCKETS, sizeof text, text, 4242, 17, 99);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->length, 16u);
  EXPECT_EQ(std::memcmp(qv_tlv_payload(r), text, sizeof text), 0);
  // pid in the high half, ppid in the low half of one 64-bit word.
  EXPECT_EQ(r->owner.id, (uint64_t{4242} << 32) | 17u);
  EXPECT_EQ(qv_tlv_owner_pid(r->owner.id), 4242);
  EXPECT_EQ(qv_tlv_owner_ppid(r->owner.id), 17);
  EXPECT_EQ(r->owner.starttime, 99u);
  EXPECT_EQ(r->f, 0u);

  // A missing owner is refused, except for DETAILS; the refusals are
  // failures the daemon sees.
  EXPECT_EQ(qvi_tlv_create(VX_TLV_PROC, 64, nullptr, 5, 1, 0), nullptr);
  EXPECT_EQ(qvi_tlv_create(VX_TLV_PROC, 64, nullptr, 0, 1, 5), nullptr);
  VX_TLV_TYPE *d = qvi_tlv_create(VX_TLV_DETAILS, 64, nullptr, 0, 0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, VX_TLV_DETAILS);
  EXPECT_EQ(control().tlvCreateCount, 2u);
  EXPECT_EQ(control().tlvFailCount, 2u);
  EXPECT_EQ(control().procFailCount, 2u);
  EXPECT_EQ(control().tableFailCount, 0u);
}

TEST_F(Shm, RecordsOfOneProcessFollowItsProcRecord) {
  ASSERT_TRUE(qvi_shm_init(1));
  VX_TLV_TYPE *hole = alloc(VX_TLV_SOCKETS, 512);
  VX_TLV_TYPE *proc = alloc(VX_TLV_PROC, sizeof(TrackProcess), 7);
  ASSERT_NE(proc, nullptr);
  qv_tlv_delete(hole);
  auto *tp = reinterpret_cast<TrackProcess *>(qv_tlv_payload(proc));
  tp->id.pid = getpid();
  tp->id.ppid = getppid();
  tp->id.starttime = 7;
  qvi_tlv_proc_new(proc);

  VX_TLV_TYPE *s = qvi_tlv_create_for_proc(VX_TLV_SOCKETS, 100, nullptr, tp);
  ASSERT_NE(s, nullptr);
  EXPECT_GT(s, proc) << "the free record in front of the PROC record is skipped";
  EXPECT_EQ(s->f & QV_TLVF_PROC_OFF_MASK, off_of(proc) / 8);
  EXPECT_EQ(s->owner.id, qv_tlv_owner_id(getpid(), getppid()));
  EXPECT_EQ(s->owner.starttime, 7u);
  EXPECT_EQ(qvi_tlv_create_for_proc(VX_TLV_SOCKETS, 100, nullptr, nullptr), nullptr);

  // The search runs from the PROC record round the end of the chain, finds
  // records in front of it last, and stops when it comes back to it.
  VX_TLV_TYPE *front = qvi_tlv_create(VX_TLV_FNAMES, 64, nullptr, 1, 1, 1);
  qvi_tlv_proc_new(nullptr);  // plain first fit: front2 lands in the hole
  VX_TLV_TYPE *front2 = qvi_tlv_create(VX_TLV_FNAMES, 64, nullptr, 1, 1, 1);
  qvi_tlv_proc_new(proc);
  ASSERT_NE(front, nullptr);
  ASSERT_NE(front2, nullptr);
  EXPECT_GT(front, proc);
  EXPECT_LT(front2, proc);
  EXPECT_EQ(qvi_tlv_find(VX_TLV_SOCKETS, nullptr, proc), s);
  EXPECT_EQ(qvi_tlv_find(VX_TLV_SOCKETS, s, proc), nullptr);
  EXPECT_EQ(qvi_tlv_find(VX_TLV_FNAMES, nullptr, proc), front);
  EXPECT_EQ(qvi_tlv_find(VX_TLV_FNAMES, front, proc), front2);
  EXPECT_EQ(qvi_tlv_find(VX_TLV_FNAMES, front2, proc), nullptr);
  EXPECT_EQ(qvi_tlv_find(VX_TLV_FNAMES, nullptr, nullptr), front2);

  qv_atomic_or(&s->f, QV_TLVF_ACTIVE);
  EXPECT_EQ(qv_tlv_traverse_type(tp, VX_TLV_SOCKETS, nullptr, 1), s);
  EXPECT_EQ(qv_tlv_traverse_type(tp, VX_TLV_FNAMES, nullptr, 0), nullptr);
  EXPECT_EQ(qv_tlv_traverse_type(nullptr, VX_TLV_FNAMES, nullptr, 0), front2);
  EXPECT_EQ(qv_tlv_traverse_type(nullptr, VX_TLV_FNAMES, front2, 0), front);

  EXPECT_EQ(qvi_get_unique_proc_id(), 1u);
  EXPECT_EQ(qvi_get_unique_proc_id(), 2u);
  EXPECT_EQ(control().procCreateCount, 2u);
}

// Once a walk found no room for a size, that size and larger ones are
// refused without a walk until the daemon's next merge; each merge period
// costs one walk at most, however many requests come.
TEST_F(Shm, FailFastUntilTheNextMerge) {
  ASSERT_TRUE(qvi_shm_init(1));
  VX_TLV_TYPE *big = alloc(VX_TLV_SOCKETS, kFreshEmpty - 56 - 2048);
  ASSERT_NE(big, nullptr);
  uint64_t walks = qvi_tlv_walks();
  auto walked = [&] {
    uint64_t now = qvi_tlv_walks(), n = now - walks;
    walks = now;
    return n;
  };

  EXPECT_EQ(alloc(VX_TLV_SOCKETS, 4096), nullptr);
  EXPECT_EQ(walked(), 1u);
  EXPECT_EQ(control().tlvFailCount, 1u);
  EXPECT_EQ(control().tlvFailLen, 4096u);
  EXPECT_EQ(control().tlvFailTime, 0u);

  // As large or larger after rounding: refused without walking, but counted
  // all the same, by kind; a full segment is counted also for a creator
  // that would try again after a crowd.
  for (size_t len : {size_t{4089}, size_t{4096}, size_t{9000}}) EXPECT_EQ(alloc(VX_TLV_SOCKETS, len), nullptr);
  qvi_tlv_outcome how = QVI_TLV_MADE;
  EXPECT_EQ(qvi_tlv_create_how(VX_TLV_PROC, 4096, nullptr, 100, 1, 1, QVI_TLV_RETRY_LATER, &how), nullptr);
  EXPECT_EQ(how, QVI_TLV_NO_ROOM);
  EXPECT_EQ(walked(), 0u);
  EXPECT_EQ(control().tlvFailCount, 5u);
  EXPECT_EQ(control().tableFailCount, 4u);
  EXPECT_EQ(control().procFailCount, 1u);

  // Smaller requests still walk; a smaller hole found leaves the mark, a
  // smaller failure lowers it.
  EXPECT_NE(alloc(VX_TLV_SOCKETS, 1024), nullptr);
  EXPECT_EQ(control().tlvFailLen, 4096u);
  EXPECT_EQ(control().tlvCreateCount, 2u);
  EXPECT_EQ(alloc(VX_TLV_SOCKETS, 1000), nullptr);
  EXPECT_EQ(control().tlvFailLen, 1000u);
  EXPECT_EQ(walked(), 2u);
  EXPECT_EQ(alloc(VX_TLV_SOCKETS, 4096), nullptr);
  EXPECT_EQ(alloc(VX_TLV_SOCKETS, 1000), nullptr);
  EXPECT_EQ(walked(), 0u);

  // Every merge that frees nothing large enough costs one walk, which arms
  // the test again for the new period.
  for (int period = 0; period < 3; period++) {
    SCOPED_TRACE(period);
    // A merge stamped later than the last one (stamps of one clock tick are
    // equal).
    uint64_t stamp = control().lastTlvDefrag;
    bool merged = true;  // the 968-byte remainder is a run
    ASSERT_TRUE(
        tavrix_test::wait_until([&] { return !(merged = qv_tlv_defrag() > 0) || control().lastTlvDefrag != stamp; }));
    ASSERT_TRUE(merged);
    for (int i = 0; i < 50; i++) EXPECT_EQ(alloc(VX_TLV_SOCKETS, 1000 + 8 * (i % 4)), nullptr);
    EXPECT_EQ(walked(), 1u);
    EXPECT_EQ(control().tlvFailTime, control().lastTlvDefrag);
  }
  EXPECT_EQ(control().tlvFailCount, 158u);

  // A merge that frees space lets large requests walk again, and their
  // success clears the mark.
  qv_tlv_delete(big);
  EXPECT_GT(qv_tlv_defrag(), 0);
  EXPECT_NE(alloc(VX_TLV_SOCKETS, 4096), nullptr);
  EXPECT_EQ(control().tlvFailLen, 0u);
}

// The first free record large enough, found by stepping through the whole
// chain: what every allocation must choose.
VX_TLV_TYPE *reference_first_fit(size_t len) {
  uint64_t minlen = (len + 7) & ~size_t{7};
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    if (r->type == VX_TLV_EMPTY && r->length >= minlen) return r;
  return nullptr;
}

// Allocations start from the free-space hint, yet through deletions, merges
// and a full segment they choose exactly the record a search from the first
// record would; a search starts no lower than the first free record.
TEST_F(Shm, FreeSpaceHintKeepsFirstFit) {
  ASSERT_TRUE(qvi_shm_init(1));
  std::mt19937 rng(33);
  std::vector<VX_TLV_TYPE *> live;
  // A large filler leaves room for a few hundred small records only.
  VX_TLV_TYPE *filler = alloc(VX_TLV_THREAD, kFreshEmpty - 56 - 300 * 1024);
  ASSERT_NE(filler, nullptr);
  int failures = 0;
  for (int step = 0; step < 4000; step++) {
    int op = (int)(rng() % 10);
    if (op < 6 || live.empty()) {
      size_t len = 8 + rng() % 3000;
      // Until the next merge, a request as large as one that failed is
      // refused without a search.
      ControlBlockTLV &cb = control();
      bool refused =
          cb.tlvFailLen != 0 && cb.tlvFailTime == cb.lastTlvDefrag && ((len + 7) & ~size_t{7}) >= cb.tlvFailLen;
      VX_TLV_TYPE *want = refused ? nullptr : reference_first_fit(len);
      VX_TLV_TYPE *got = alloc(step % 2 ? VX_TLV_SOCKETS : VX_TLV_PROC, len);
      ASSERT_EQ(got, want) << "step " << step << " length " << len;
      if (got) live.push_back(got);
      else failures++;
    } else if (op < 9) {
      size_t i = rng() % live.size();
      qv_tlv_delete(live[i]);
      live.erase(live.begin() + (long)i);
    } else {
      qv_tlv_defrag();
    }
    // Nothing free below the hint that a process record fits in.
    uint64_t off = control().tlvFreeHint & QV_TLV_HINT_OFF_MASK;
    VX_TLV_TYPE *first_free = reference_first_fit(QV_TLV_HINT_MIN);
    if (off != 0 && first_free) {
      ASSERT_LE(off, (uint64_t)((unsigned char *)first_free - (unsigned char *)qv_tlv_segment_get())) << step;
    }
  }
  EXPECT_GT(failures, 0);  // the segment did fill up on the way
  EXPECT_EQ(control().tlvFailCount, (uint64_t)failures);
  check_whole_chain();
}

// A search from the hint reads nothing below it: a damaged record there
// stops a walk of the whole chain, but not an allocation.
TEST_F(Shm, AllocationReadsNothingBelowTheHint) {
  ASSERT_TRUE(qvi_shm_init(1));
  const size_t kProc = sizeof(TrackProcess);
  VX_TLV_TYPE *a = alloc(VX_TLV_PROC, kProc);
  VX_TLV_TYPE *b = alloc(VX_TLV_PROC, kProc);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  uint64_t saved = a->startVal;
  a->startVal = 0;
  EXPECT_EQ(qv_tlv_next(nullptr), nullptr);
  VX_TLV_TYPE *c = alloc(VX_TLV_PROC, kProc);
  EXPECT_EQ(c, (VX_TLV_TYPE *)((unsigned char *)b + 56 + kProc));
  a->startVal = saved;
  // A deletion brings the hint down to the freed record, which is chosen.
  qv_tlv_delete(a);
  EXPECT_EQ(alloc(VX_TLV_PROC, kProc), a);
}

// Free records too short for a process record, as splits leave them at the
// ends of pieces and holes, do not keep process starts reading the records
// of every process above them; a merge that makes one long enough brings
// the search back down to it.
TEST_F(Shm, ShortFreeRecordsDoNotHoldTheHint) {
  ASSERT_TRUE(qvi_shm_init(1));
  qv_tlv_defrag();  // free space in pieces, as the daemon keeps it
  const size_t kProc = sizeof(TrackProcess);
  // Processes of three records each, over several pieces: each piece ends
  // in a remainder none of them fits in.
  std::vector<VX_TLV_TYPE *> procs;
  for (int i = 0; i < 200; i++) {
    uint64_t st = 100 + (uint64_t)i;
    VX_TLV_TYPE *p = alloc(VX_TLV_PROC, kProc, st);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(alloc(VX_TLV_SOCKETS, 784, st), nullptr);
    ASSERT_NE(alloc(VX_TLV_FNAMES, 1048, st), nullptr);
    procs.push_back(p);
  }
  int short_free = 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r && r < procs.back(); r = qv_tlv_next(r))
    short_free += r->type == VX_TLV_EMPTY;
  ASSERT_GT(short_free, 0);
  // A record damaged among them stops any walk through them; the next
  // process record is still made, where the first fit is.
  VX_TLV_TYPE *want = reference_first_fit(kProc);
  VX_TLV_TYPE *damaged = procs[procs.size() / 2];
  uint64_t saved = damaged->startVal;
  damaged->startVal = 0;
  EXPECT_EQ(alloc(VX_TLV_PROC, kProc, 900), want);
  damaged->startVal = saved;

  // Two short records freed side by side: each alone is passed over, and
  // a search from the hint goes on above them...
  VX_TLV_TYPE *sock = qv_tlv_next(procs[10]);
  VX_TLV_TYPE *names = qv_tlv_next(sock);
  ASSERT_EQ(sock->type, VX_TLV_SOCKETS);
  ASSERT_EQ(names->type, VX_TLV_FNAMES);
  qv_tlv_delete(sock);
  VX_TLV_TYPE *above = alloc(VX_TLV_PROC, kProc, 901);
  EXPECT_GT(above, names);
  qv_tlv_delete(names);
  EXPECT_GT(alloc(VX_TLV_PROC, kProc, 902), names);
  // ...until the merge makes them one record a process record fits in.
  EXPECT_GT(qv_tlv_defrag(), 0);
  EXPECT_EQ(alloc(VX_TLV_PROC, kProc, 903), sock);
  check_whole_chain();
}

TEST_F(Shm, DeleteFreesOnlyOccupiedRecords) {
  ASSERT_TRUE(qvi_shm_init(1));
  VX_TLV_TYPE *p = alloc(VX_TLV_PROC, sizeof(TrackProcess));
  ASSERT_NE(p, nullptr);
  qv_atomic_store(&p->f, QV_TLVF_ACTIVE | 5);
  qv_tlv_delete(p);
  EXPECT_EQ(p->type, VX_TLV_EMPTY);
  EXPECT_EQ(p->length, sizeof(TrackProcess));
  // Free space has no owner, so that a claim of it shows no earlier one.
  EXPECT_EQ(p->owner.id, 0u);
  EXPECT_EQ(p->owner.starttime, 0u);
  EXPECT_EQ(p->f, 5u);

  // Free space, the LOOPTOP record and records in transition stay as they are.
  VX_TLV_TYPE *q = alloc(VX_TLV_SOCKETS, 64);
  ASSERT_NE(q, nullptr);
  for (uint64_t t : {VX_TLV_EMPTY, VX_TLV_INIT, VX_TLV_DELETE, VX_TLV_END}) {
    qv_atomic_store(&q->type, t);
    qv_tlv_delete(q);
    EXPECT_EQ(q->type, t);
  }
  qv_tlv_delete(g_tlv.last);
  EXPECT_EQ(g_tlv.last->type, VX_TLV_LOOPTOP);

  // A private copy outside the segment goes back to the heap (the leak
  // checker of the sanitizer build sees it otherwise).
  void *copy = malloc(256);
  qv_tlv_delete(static_cast<VX_TLV_TYPE *>(copy));
}

// A record claimed ahead for a forked child passes from the parent to the
// child only by the compare-and-swap of its owner word, and the daemon's
// give-back takes it only by the same swap: whichever comes first wins, the
// other changes nothing; a child that won publishes its record.
TEST_F(Shm, ClaimAheadPassesToTheChildOrGoesBackNeverBoth) {
  ASSERT_TRUE(qvi_shm_init(1));
  const int32_t parent = 4242, pparent = 1, child = 4243;
  const uint64_t pstart = 111, cstart = 222;
  const uint64_t powner = qv_tlv_owner_id(parent, pparent);
  auto ahead = [&] {
    VX_TLV_TYPE *r = qvi_tlv_claim_ahead(sizeof(TrackProcess), nullptr, parent, pparent, pstart);
    EXPECT_NE(r, nullptr);
    if (!r) return r;
    EXPECT_EQ(r->type, VX_TLV_INIT);
    EXPECT_EQ(r->owner.id, powner);
    EXPECT_EQ(r->owner.starttime, pstart);
    qv_atomic_store(&r->owner.starttime, 0);  // as the parent leaves it at its fork
    return r;
  };

  // The child first: the give-back of the ended parent's claim fails.
  VX_TLV_TYPE *r = ahead();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(qvi_tlv_take_claim(r, powner, child, parent, cstart));
  EXPECT_FALSE(qv_tlv_reclaim_claim(r, powner, 0));
  EXPECT_EQ(r->type, VX_TLV_INIT);
  EXPECT_EQ(r->owner.id, qv_tlv_owner_id(child, parent));
  EXPECT_EQ(r->owner.starttime, cstart);
  qvi_tlv_publish_claim(r, VX_TLV_PROC);
  EXPECT_EQ(r->type, VX_TLV_PROC);
  qv_tlv_delete(r);

  // The daemon first (the parent ended before the child took it): the child
  // finds it gone and writes nothing into the free record.
  r = ahead();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(qv_tlv_reclaim_claim(r, powner, 0));
  EXPECT_FALSE(qvi_tlv_take_claim(r, powner, child, parent, cstart));
  EXPECT_EQ(r->type, VX_TLV_EMPTY);
  EXPECT_EQ(r->owner.id, 0u);
  EXPECT_EQ(r->owner.starttime, 0u);

  // Both at once, many times over: exactly one of them wins each claim.
  for (int round = 0; round < 2000; round++) {
    r = ahead();
    ASSERT_NE(r, nullptr);
    std::atomic<int> go{0};
    bool taken = false, given_back = false;
    std::thread daemon([&] {
      while (!go.load()) {}
      given_back = qv_tlv_reclaim_claim(r, powner, 0);
    });
    go.store(1);
    taken = qvi_tlv_take_claim(r, powner, child, parent, cstart);
    if (taken) qvi_tlv_publish_claim(r, VX_TLV_PROC);
    daemon.join();
    ASSERT_NE(taken, given_back) << "round " << round;
    EXPECT_EQ(r->type, taken ? uint64_t{VX_TLV_PROC} : uint64_t{VX_TLV_EMPTY});
    if (taken) qv_tlv_delete(r);
  }
  qv_tlv_defrag();
  check_whole_chain();
}

TEST_F(Shm, DefragMergesRuns) {
  ASSERT_TRUE(qvi_shm_init(1));
  // EMPTY, EMPTY, PROC, EMPTY (the rest of the segment), LOOPTOP.
  VX_TLV_TYPE *a = alloc(VX_TLV_SOCKETS, 80);
  VX_TLV_TYPE *b = alloc(VX_TLV_SOCKETS, 160);
  VX_TLV_TYPE *p = alloc(VX_TLV_PROC, sizeof(TrackProcess));
  ASSERT_TRUE(a && b && p);
  qv_tlv_delete(a);
  qv_tlv_delete(b);
  uint64_t before = control().lastTlvDefrag;
  int left = qv_tlv_defrag();
  EXPECT_GT(control().lastTlvDefrag, before);

  // Every record but the PROC record and LOOPTOP is free, as the merge left it.
  auto c = chain();
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(left, static_cast<int>(c.size()) - 2);
  EXPECT_EQ(c[0].type, VX_TLV_EMPTY);
  EXPECT_EQ(c[0].length, 80u + 160u + 56u);
  EXPECT_EQ(c[1].type, VX_TLV_PROC);
  // The rest of the segment, cut into pieces.
  expect_free_pieces(qv_tlv_next(p), kFreshEmpty - 2 * 56 - 80 - 160 - sizeof(TrackProcess));
  check_whole_chain();

  // The merged record serves a request that neither part could.
  VX_TLV_TYPE *m = alloc(VX_TLV_FNAMES, 80 + 160 + 56);
  EXPECT_EQ(m, a);

  // A run grows no larger than a piece: the pieces stay as they are.
  EXPECT_EQ(qv_tlv_defrag(), static_cast<int>(c.size()) - 3);  // the merged run is taken
  EXPECT_EQ(chain().size(), c.size());

  // A chain with no free record is left alone and not stamped.
  for (VX_TLV_TYPE *r = qv_tlv_next(p); r && r->type == VX_TLV_EMPTY; r = qv_tlv_next(r))
    ASSERT_NE(alloc(VX_TLV_FNAMES, r->length), nullptr);
  uint64_t stamp = control().lastTlvDefrag;
  EXPECT_EQ(qv_tlv_defrag(), 0);
  EXPECT_EQ(control().lastTlvDefrag, stamp);
  check_whole_chain();
}

// The walk that loads records ahead of itself from a previous walk's
// offsets meets the same records and merges the same runs whatever those
// offsets are: exact, stale, out of the segment, unaligned or unordered.
TEST_F(Shm, WalkAheadHintsChangeNothing) {
  ASSERT_TRUE(qvi_shm_init(1));
  std::vector<uint32_t> exact;
  const uintptr_t base = reinterpret_cast<uintptr_t>(qv_tlv_segment_get());
  auto collect = [](VX_TLV_TYPE *r, void *out) {
    static_cast<std::vector<uintptr_t> *>(out)->push_back(reinterpret_cast<uintptr_t>(r));
  };
  struct Case {
    const char *what;
    std::vector<uint32_t> hints;  // empty: the exact offsets of the chain
    bool none;                    // no hints at all
  } cases[] = {
      {"no hints", {}, true},
      {"the chain's own offsets", {}, false},
      {"stale offsets", {4120, 4128, 4200, 9000, 70000, 123456, 500000}, false},
      {"outside the segment or unaligned", {0, 1, 7, 4121, 0xA00000u - 4, 0xA00000u, 0xFFFFFFF8u}, false},
      {"unordered", {900000, 4120, 300000, 4120, 8}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Two runs of free records and records between them, made afresh.
    std::vector<VX_TLV_TYPE *> made;
    for (int i = 0; i < 40; i++) made.push_back(alloc(i % 3 ? VX_TLV_SOCKETS : VX_TLV_PROC, 64 + 8 * i));
    for (VX_TLV_TYPE *r : made) ASSERT_NE(r, nullptr);
    for (int i : {3, 4, 5, 20, 21}) qv_tlv_delete(made[i]);
    exact.clear();
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
      exact.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r) - base));
    std::vector<uint32_t> hints = c.hints.empty() ? exact : c.hints;
    std::vector<uintptr_t> met;
    int closed = qv_tlv_walk_merging_ahead(collect, &met, c.none ? nullptr : hints.data(), c.none ? 0 : hints.size());
    std::vector<uintptr_t> expected;
    int free_records = 0;
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
      if (r->type != VX_TLV_EMPTY) expected.push_back(reinterpret_cast<uintptr_t>(r));
      else free_records++;
    // The two runs and the pieces of the free rest of the segment: each
    // free record the walk left.
    EXPECT_EQ(closed, free_records);
    EXPECT_GT(free_records, 2);
    EXPECT_EQ(met, expected);
    check_whole_chain();
    for (VX_TLV_TYPE *r : made)
      if (qv_tlv_valid(r) && r->type != VX_TLV_EMPTY) qv_tlv_delete(r);
    qv_tlv_defrag();
  }
}

TEST_F(Shm, EachTypeCodeHasAnEightCharacterNameAndOthersAreUnknown) {
  const char *names[] = {"END     ", "EMPTY   ", "LOOPTOP ", "DETAILS ", "DELETE  ", "FNAMES  ",
                         "INIT    ", "SOCKETS ", "PROC    ", "THREAD  ", "COUNTS  "};
  for (uint64_t t = 0; t < 11; t++) EXPECT_STREQ(qv_tlv_type_string(t), names[t]);
  EXPECT_STREQ(qv_tlv_type_string(11), "UNKNOWN");
  EXPECT_STREQ(qv_tlv_type_string(~0ULL), "UNKNOWN");
}

TEST_F(Shm, TimeConversions) {
  struct {
    uint64_t msecs;
    int ok;
    long sec, usec;
  } cases[] = {
      {11644473600000000ULL, 1, 0, 0},
      {11644473599999999ULL, 0, -1, 999999},
      {11644473600000000ULL + 1234567, 1, 1, 234567},
      {0, 0, -1, -1},
  };
  for (auto &c : cases) {
    struct timeval tv = {-1, -1};
    EXPECT_EQ(qv_usecs_to_timeval(c.msecs, &tv), c.ok) << c.msecs;
    EXPECT_EQ(tv.tv_sec, c.sec) << c.msecs;
    EXPECT_EQ(tv.tv_usec, c.usec) << c.msecs;
  }
  EXPECT_EQ(qv_usecs_to_timeval(5, nullptr), 0);

  uint64_t now = 0;
  ASSERT_EQ(qv_current_time(&now), 1);
  struct timeval tv;
  ASSERT_EQ(qv_usecs_to_timeval(now, &tv), 1);
  EXPECT_LE(std::labs(tv.tv_sec - time(nullptr)), 2);
}

TEST_F(Shm, ControlBitsInTheLibrary) {
  ASSERT_TRUE(qvi_shm_init(1));
  for (int f : {0, 9}) {
    EXPECT_FALSE(qv_control_set_enabled(f, 1));
    EXPECT_FALSE(qv_control_is_enabled(f));
  }
  EXPECT_EQ(control().feature_bits[0], 0u);

  EXPECT_TRUE(qv_control_set_enabled(VX_CONTROL_TSC_NOGOOD, 1));
  EXPECT_TRUE(qv_shm_flag_tsc_no_good());
  EXPECT_FALSE(qv_shm_flag_lib_log());
  EXPECT_EQ(control().feature_bits[0], 1u << 4);
  EXPECT_TRUE(qv_setFeatureBit(200, 1));
  EXPECT_TRUE(qv_testFeatureBit(200));
  EXPECT_EQ(control().feature_bits[3], 1ULL << 8);
  EXPECT_FALSE(qv_setFeatureBit(256, 1));
  EXPECT_FALSE(qv_testFeatureBit(-1));

  // The library never creates a ring: with the bit set and no ring the
  // feature is off; once the daemon has made the ring it is attached.
  qv_setFeatureBit(VX_CONTROL_LOG_SQL, 1);
  EXPECT_FALSE(qv_control_is_enabled(VX_CONTROL_LOG_SQL));
  EXPECT_LT(shmget(qv_shm::qv_os_ftok('T'), 0, 0), 0);
  void *ring = nullptr;
  ASSERT_EQ(qv_shm_open_size('T', 1, &ring, 0x200000), 2);
  EXPECT_TRUE(qv_control_is_enabled(VX_CONTROL_LOG_SQL));
  EXPECT_NE(qv_detailSeg[VX_DETAIL_ID_SQL], nullptr);
  shmdt(ring);
  qvi_shm_close();
  EXPECT_EQ(qv_detailSeg[VX_DETAIL_ID_SQL], nullptr);
  EXPECT_EQ(qv_tlv_segment_get(), nullptr);
}

// ---------------------------------------------------------------------------
// Hostile and damaged segments.

// Writes a fresh layout by the numbers, independently of the code under test.
void write_fresh(unsigned char *b) {
  auto put = [&](uint64_t off, uint64_t v) { std::memcpy(b + off, &v, 8); };
  put(0, 2);
  put(4104, kLooptop);
  put(4112, QV_TLV_END_MARKER);
  put(4120, QV_TLV_START_MARKER);
  put(4128, VX_TLV_EMPTY);
  put(4136, kFreshEmpty);
  put(4120 + 48 + kFreshEmpty, QV_TLV_END_MARKER);
  put(kLooptop, QV_TLV_START_MARKER);
  put(kLooptop + 8, VX_TLV_LOOPTOP);
  put(kLooptop + 16, 0);
  put(kLooptop + 48, QV_TLV_END_MARKER);
}

void put_u64(unsigned char *b, uint64_t off, uint64_t v) { std::memcpy(b + off, &v, 8); }

struct GarbageCase {
  const char *name;
  size_t size;
  void (*damage)(unsigned char *b);
  bool attaches;  // the header is sound; the damage lies in the chain
};

const GarbageCase kGarbage[] = {
    {"smaller segment", 0x100000, [](unsigned char *) {}, false},
    {"larger segment", 0xA01000, [](unsigned char *) {}, false},
    {"LOOPTOP offset past the end", 0xA00000, [](unsigned char *b) { put_u64(b, 4104, 0x1400000); }, false},
    {"LOOPTOP offset inside", 0xA00000, [](unsigned char *b) { put_u64(b, 4104, 4120); }, false},
    {"layout never finished", 0xA00000, [](unsigned char *b) { put_u64(b, 4104, 0); }, false},
    {"start marker", 0xA00000, [](unsigned char *b) { put_u64(b, 4120, 0); }, true},
    {"end marker", 0xA00000, [](unsigned char *b) { put_u64(b, 4120 + 48 + kFreshEmpty, 1); }, true},
    {"length past the end", 0xA00000, [](unsigned char *b) { put_u64(b, 4136, 0xA00000); }, true},
    {"length wraps the address", 0xA00000, [](unsigned char *b) { put_u64(b, 4136, ~uint64_t{7}); }, true},
    {"unaligned length", 0xA00000,
     [](unsigned char *b) {
       put_u64(b, 4136, 1004);
       put_u64(b, 4120 + 48 + 1004, QV_TLV_END_MARKER);
     },
     true},
    {"length points at LOOPTOP's end marker", 0xA00000, [](unsigned char *b) { put_u64(b, 4136, kLooptop - 4120); },
     true},
};

TEST_F(Shm, GarbageSegmentsFailCleanly) {
  for (const auto &c : kGarbage) {
    SCOPED_TRACE(c.name);
    int id = shmget(qv_shm::qv_os_ftok('X'), c.size, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    auto *b = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    ASSERT_NE(b, reinterpret_cast<unsigned char *>(-1));
    if (c.size >= 0xA00000) write_fresh(b);
    c.damage(b);
    std::vector<unsigned char> before(b, b + c.size);

    auto t0 = std::chrono::steady_clock::now();
    tlvSharedSegType_t *seg = qvi_tlv_init(1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(seg != nullptr, c.attaches);
    if (!seg) {
      EXPECT_EQ(qvi_tlv_create(VX_TLV_PROC, 64, nullptr, 1, 1, 1), nullptr);
      EXPECT_EQ(std::memcmp(before.data(), b, c.size), 0) << "a refused segment was written";
    } else {
      EXPECT_EQ(qv_tlv_next(nullptr), nullptr);
      EXPECT_EQ(qvi_tlv_create(VX_TLV_PROC, 64, nullptr, 1, 1, 1), nullptr);
      EXPECT_EQ(seg->control.tlvFailCount, 1u);
      EXPECT_EQ(qv_tlv_defrag(), 0);
      EXPECT_EQ(qvi_tlv_find(VX_TLV_PROC, nullptr, nullptr), nullptr);
      EXPECT_EQ(qv_tlv_traverse_type(nullptr, VX_TLV_PROC, nullptr, 0), nullptr);
    }
    shmdt(b);
    TearDown();
  }
}

// Damage further down the chain hides what lies behind it, and the allocator
// still uses the sound records in front of it.
TEST_F(Shm, DamageBehindSoundRecords) {
  ASSERT_TRUE(qvi_shm_init(1));
  VX_TLV_TYPE *a = alloc(VX_TLV_SOCKETS, 64);
  VX_TLV_TYPE *b = alloc(VX_TLV_SOCKETS, 64);
  VX_TLV_TYPE *c = alloc(VX_TLV_SOCKETS, 64);
  ASSERT_TRUE(a && b && c);
  qv_tlv_delete(a);
  qv_atomic_store(&c->length, 0xA00000);
  EXPECT_EQ(alloc(VX_TLV_FNAMES, 64), a);
  EXPECT_EQ(alloc(VX_TLV_FNAMES, 64), nullptr);
  EXPECT_EQ(chain().size(), 2u);  // a and b; c and everything behind is hidden
  qv_atomic_store(&c->length, 64);
  // The failed request is refused at once until a merge has run.
  EXPECT_EQ(alloc(VX_TLV_FNAMES, 64), nullptr);
  qv_tlv_defrag();
  EXPECT_NE(alloc(VX_TLV_FNAMES, 64), nullptr);
  check_whole_chain();
}

// Random damage to the headers of a chain in use: every operation must keep
// to the segment and end, whatever the words say.
TEST_F(Shm, RandomDamageNeverFaults) {
  ASSERT_TRUE(qvi_shm_init(1));
  unsigned char *b = base();
  std::mt19937_64 rng(20261214);
  const uint64_t interesting[] = {
      QV_TLV_START_MARKER, QV_TLV_END_MARKER, 0, 1, 2, 4, 6, 8, 9, 10, kFreshEmpty, kLooptop, kLooptop - 4120, 0xA00000,
      ~uint64_t{7},        ~uint64_t{0}};
  for (int round = 0; round < 3000; round++) {
    std::memset(b, 0, 0x10000);
    write_fresh(b);
    std::vector<VX_TLV_TYPE *> recs;
    for (int i = 0; i < 20; i++) {
      VX_TLV_TYPE *r = alloc(VX_TLV_SOCKETS + (rng() % 3), 8 + rng() % 600);
      ASSERT_NE(r, nullptr);
      recs.push_back(r);
    }
    uint64_t used = off_of(recs.back()) + 56 + recs.back()->length;
    for (int k = 0; k < 6; k++) {
      uint64_t off = 4096 + 8 * (rng() % ((used - 4096) / 8 + 4));
      uint64_t v = rng() % 2 ? interesting[rng() % std::size(interesting)] : rng();
      if (rng() % 4 == 0) v = 8 * (rng() % 0x140000);  // a plausible length
      std::memcpy(b + off, &v, 8);
    }
    int walked = 0;
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
      ASSERT_GE(reinterpret_cast<unsigned char *>(r), b + 4120);
      ASSERT_LE(reinterpret_cast<unsigned char *>(r), b + kLooptop);
      ASSERT_LT(++walked, 200000);
    }
    for (int i = 0; i < 10; i++) alloc(VX_TLV_FNAMES, 8 + rng() % 2000);
    qvi_tlv_find(VX_TLV_SOCKETS, recs[rng() % recs.size()], recs[rng() % recs.size()]);
    qv_tlv_traverse_type(nullptr, VX_TLV_SOCKETS, recs[rng() % recs.size()], 0);
    qv_tlv_delete(recs[rng() % recs.size()]);
    qv_tlv_defrag();
  }
}

// ---------------------------------------------------------------------------
// Many processes at once.

int wait_child(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Parent side of a gate: children block reading the pipe until it closes.
struct Gate {
  int fd[2];
  Gate() { EXPECT_EQ(pipe(fd), 0); }
  void wait_in_child() {
    close(fd[1]);
    char c;
    while (read(fd[0], &c, 1) > 0) {}
  }
  void open_in_parent() {
    close(fd[0]);
    close(fd[1]);
  }
};

// Forks n children that wait at the gate and then exit with body(i).
std::vector<pid_t> fork_children(Gate &gate, int n, const std::function<int(int)> &body) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; i++) {
    pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid < 0) break;
    if (pid == 0) {
      gate.wait_in_child();
      _exit(body(i));
    }
    kids.push_back(pid);
  }
  return kids;
}

// A creator that gives up behind claims in progress (their claimants may be
// off the processor for a long while on a loaded host) is told so, and as
// the library does for a process record, tries again later: nothing is lost
// and nothing is counted as lost.
TEST_F(Shm, FiftyCreatorsLoseNoRecord) {
  constexpr int kProcs = 50;
  Gate gate;
  std::vector<pid_t> kids = fork_children(gate, kProcs, [](int) {
    qvi_tlv_outcome how = QVI_TLV_REFUSED;
    bool made = false;
    tavrix_test::wait_until([&] {
      made = qvi_tlv_create_how(VX_TLV_PROC, sizeof(TrackProcess), nullptr, getpid(), getppid(), 1, QVI_TLV_RETRY_LATER,
                                &how) != nullptr;
      return made || how != QVI_TLV_CONTENDED;
    });
    return made ? 0 : 1;
  });
  gate.open_in_parent();
  for (pid_t pid : kids) EXPECT_EQ(wait_child(pid), 0) << pid;

  ASSERT_TRUE(qv_shm_init(0));
  std::set<int32_t> owners;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    if (r->type == VX_TLV_PROC) owners.insert(qv_tlv_owner_pid(r->owner.id));
  EXPECT_EQ(owners, std::set<int32_t>(kids.begin(), kids.end()));
  EXPECT_EQ(control().tlvCreateCount, static_cast<uint64_t>(kProcs));
  EXPECT_EQ(control().procFailCount, 0u);
  // Whatever the scheduling, a crowd in a segment with room never arms the
  // fail-fast test.
  EXPECT_EQ(control().tlvFailLen, 0u);
  check_whole_chain();
}

// A free record another allocator or a merge holds (INIT or DELETE) hides the
// room in and behind it: an allocator stopped between its compare-and-swap
// and its split leaves the rest of the segment so. A creator that meets it on
// all its passes gives up and counts the failure, but the segment is not
// full: the fail-fast test stays unarmed, and the next creator finds the room
// once the record is free again, with no merge in between. A creator that
// will try again later is told it met a crowd, and nothing is counted.
TEST_F(Shm, HeldRecordArmsNoFailFast) {
  for (uint64_t held : {uint64_t{VX_TLV_INIT}, uint64_t{VX_TLV_DELETE}}) {
    SCOPED_TRACE(qv_tlv_type_string(held));
    ASSERT_TRUE(qvi_shm_init(1));
    VX_TLV_TYPE *first = alloc(VX_TLV_PROC, sizeof(TrackProcess));
    ASSERT_NE(first, nullptr);
    VX_TLV_TYPE *rest = qv_tlv_next(first);
    ASSERT_NE(rest, nullptr);
    ASSERT_EQ(rest->type, VX_TLV_EMPTY);
    qv_atomic_store_release(&rest->type, held);

    for (unsigned flags : {QVI_TLV_RETRY_LATER, QVI_TLV_RETRY_LATER | QVI_TLV_NO_SLEEP}) {
      qvi_tlv_outcome how = QVI_TLV_MADE;
      EXPECT_EQ(qvi_tlv_create_how(VX_TLV_PROC, sizeof(TrackProcess), nullptr, 100, 1, 1, flags, &how), nullptr);
      EXPECT_EQ(how, QVI_TLV_CONTENDED);
    }
    EXPECT_EQ(control().procFailCount, 0u);
    EXPECT_EQ(alloc(VX_TLV_PROC, sizeof(TrackProcess)), nullptr);
    EXPECT_EQ(control().procFailCount, 1u);
    EXPECT_EQ(control().tlvFailLen, 0u);

    qv_atomic_store_release(&rest->type, uint64_t{VX_TLV_EMPTY});
    uint64_t walks = qvi_tlv_walks();
    EXPECT_EQ(alloc(VX_TLV_PROC, sizeof(TrackProcess)), rest);
    EXPECT_EQ(qvi_tlv_walks() - walks, 1u);
    EXPECT_EQ(control().tlvCreateCount, 2u);
    check_whole_chain();
    TearDown();
  }
}

// The claim of a fresh segment's whole free run, not yet split, hides all
// the room there is. A starting process's only try (QVI_TLV_PATIENT) waits
// for a claimant that runs, however long a loaded host keeps it off the
// processor, and gets the room once it is free; it does not wait for one
// that is stopped or gone, which may hold the claim for good.
TEST_F(Shm, StartWaitsOnlyForARunningClaimantOfTheWholeRun) {
  enum Claimant { RUNNING, STOPPED, KILLED };
  for (Claimant c : {RUNNING, STOPPED, KILLED}) {
    SCOPED_TRACE(c == RUNNING ? "running" : c == STOPPED ? "stopped" : "killed");
    ASSERT_TRUE(qvi_shm_init(1));
    VX_TLV_TYPE *run = qv_tlv_next(nullptr);
    ASSERT_EQ(run->type, VX_TLV_EMPTY);
    ASSERT_GT(run->length, uint64_t{QV_TLV_FREE_MAX});
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t claimant = fork();
    ASSERT_GE(claimant, 0);
    if (claimant == 0) {
      // An allocator between its claim and its split, as its own walk leaves it.
      if (!qv_atomic_cas(&run->type, VX_TLV_EMPTY, VX_TLV_INIT)) _exit(1);
      qv_atomic_store(&run->owner.id, qv_tlv_owner_id(getpid(), getppid()));
      qv_atomic_store(&run->owner.starttime, qv_os::qv_os_get_proc_starttime(getpid(), nullptr));
      if (write(ready[1], "x", 1) != 1) _exit(1);
      if (c == STOPPED) raise(SIGSTOP);
      // Runs on for a while, far past the unbounded passes' 15 ms.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (std::chrono::steady_clock::now() < until) {}
      qv_atomic_store_release(&run->type, uint64_t{VX_TLV_EMPTY});
      _exit(0);
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    if (c == STOPPED) {
      int st = 0;
      ASSERT_EQ(waitpid(claimant, &st, WUNTRACED), claimant);
      ASSERT_TRUE(WIFSTOPPED(st));
    }
    if (c == KILLED) {
      kill(claimant, SIGKILL);
      EXPECT_EQ(wait_child(claimant), 128 + SIGKILL);
    }

    qvi_tlv_outcome how = QVI_TLV_REFUSED;
    auto t0 = std::chrono::steady_clock::now();
    VX_TLV_TYPE *made = qvi_tlv_create_how(VX_TLV_PROC, sizeof(TrackProcess), nullptr, 100, 1, 1,
                                           QVI_TLV_RETRY_LATER | QVI_TLV_PATIENT, &how);
    auto waited = std::chrono::steady_clock::now() - t0;
    if (c == RUNNING) {
      EXPECT_EQ(made, run);
      EXPECT_EQ(how, QVI_TLV_MADE);
      EXPECT_EQ(wait_child(claimant), 0);
    } else {
      EXPECT_EQ(made, nullptr);
      EXPECT_EQ(how, QVI_TLV_CONTENDED);
      // Not the 10 s a running claimant may be given; half of that leaves a
      // loaded host room for the 16 passes' pauses.
      EXPECT_LT(waited, std::chrono::milliseconds(5000));
      if (c == STOPPED) {
        kill(claimant, SIGKILL);
        EXPECT_EQ(wait_child(claimant), 128 + SIGKILL);
      }
      qv_atomic_store_release(&run->type, uint64_t{VX_TLV_EMPTY});
      EXPECT_EQ(alloc(VX_TLV_PROC, sizeof(TrackProcess)), run);
    }
    EXPECT_EQ(control().procFailCount, 0u);
    check_whole_chain();
    TearDown();
  }
}

#ifndef SHM32_HELPER
#define SHM32_HELPER ""
#endif

// The 32-bit helper program, or "" where the machine runs no 32-bit programs.
std::string helper32_or_none() {
  if (tavrix_test::runs_32bit_programs()) return SHM32_HELPER;
  tavrix_test::note_32bit_half_skipped();
  return "";
}

// A claimant stopped (or killed) between its claim and its split holds one
// piece of the free space the daemon's merge left: a crowd of creators, each
// making one try as a starting process does, goes on past it to the next
// piece and every one of them gets its record. A quarter of the crowd are
// 32-bit programs where the machine runs them.
TEST_F(Shm, CrowdGoesPastAClaimHeldMidway) {
  constexpr int kProcs = 60;
  ASSERT_TRUE(qv_shm_init(1));
  qv_tlv_defrag();
  VX_TLV_TYPE *held = qv_tlv_next(nullptr);
  ASSERT_EQ(held->type, VX_TLV_EMPTY);
  ASSERT_TRUE(qv_atomic_cas(&held->type, VX_TLV_EMPTY, VX_TLV_INIT));
  qv_atomic_store(&held->owner.id, qv_tlv_owner_id(getpid(), 1));
  std::string helper32 = helper32_or_none();
  // Made before the fork: the 32-bit helper may run under the emulator.
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) env.emplace_back(*e);
  std::unique_ptr<tavrix_test::Command> command32;
  if (!helper32.empty())
    command32 = std::make_unique<tavrix_test::Command>(std::vector<std::string>{helper32, "proc"}, env);
  Gate gate;
  std::vector<pid_t> kids = fork_children(gate, kProcs, [&](int i) {
    if (command32 && i % 4 == 3) {
      execve(command32->argv()[0], command32->argv(), command32->envp());
      return 127;
    }
    return qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, getpid(), getppid(), 1) ? 0 : 1;
  });
  gate.open_in_parent();
  for (pid_t pid : kids) EXPECT_EQ(wait_child(pid), 0) << pid;

  std::set<int32_t> owners;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    if (r->type == VX_TLV_PROC) owners.insert(qv_tlv_owner_pid(r->owner.id));
  EXPECT_EQ(owners, std::set<int32_t>(kids.begin(), kids.end()));
  EXPECT_EQ(control().procFailCount, 0u);
  EXPECT_EQ(held->type, VX_TLV_INIT);
  EXPECT_LE(held->length, uint64_t{QV_TLV_FREE_MAX});
}

// Processes allocate, fill, check and free records while a daemon-side
// thread deletes what they release and merges free space the whole time.
TEST_F(Shm, ConcurrentProcessesAndDefragmenter) {
  constexpr int kProcs = 16;
  constexpr int kIterations = 20000;
  ASSERT_TRUE(qv_shm_init(1));
  std::string helper32 = helper32_or_none();

  auto seed_of = [](int i) { return static_cast<uint32_t>(i * 7919 + 13); };
  // A quarter of the processes are 32-bit programs when that build exists;
  // their commands are made before the fork.
  std::vector<tavrix_test::Command> commands32;
  for (int i = 3; !helper32.empty() && i < kProcs; i += 4) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    commands32.emplace_back(
        std::vector<std::string>{helper32, "work", std::to_string(seed_of(i)), std::to_string(kIterations)}, env);
  }

  Gate gate;
  std::vector<pid_t> kids = fork_children(gate, kProcs, [&](int i) {
    uint32_t seed = seed_of(i);
    if (!commands32.empty() && i % 4 == 3) {
      tavrix_test::Command &cmd = commands32[i / 4];
      execve(cmd.argv()[0], cmd.argv(), cmd.envp());
      return 127;
    }
    return shm_worker_run(seed, kIterations);
  });

  std::atomic<bool> stop{false};
  std::atomic<int> merges{0}, deletes{0};
  // At least one pass, even if this thread is first scheduled after the
  // processes are done.
  std::thread daemon([&] {
    do {
      for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
        uint64_t t = __atomic_load_n(&r->type, __ATOMIC_ACQUIRE);
        if ((t == VX_TLV_SOCKETS || t == VX_TLV_FNAMES) &&
            __atomic_load_n(&shm_worker_words(r)[0], __ATOMIC_ACQUIRE) == SHM_WORKER_RELEASED) {
          qv_tlv_delete(r);
          deletes++;
        }
      }
      merges += qv_tlv_defrag();
    } while (!stop.load());
  });
  gate.open_in_parent();
  for (pid_t pid : kids) EXPECT_EQ(wait_child(pid), 0) << pid;
  stop = true;
  daemon.join();
  EXPECT_GT(merges.load(), 0);
  EXPECT_GT(deletes.load(), 0);

  // The records the processes left behind are whole.
  auto recs = check_whole_chain();
  size_t left = 0, procs = 0, procs32 = 0;
  for (VX_TLV_TYPE *r : recs) {
    if (r->type == VX_TLV_PROC) {
      procs++;
      if (reinterpret_cast<TrackProcess *>(qv_tlv_payload(r))->flags & QV_PROCF_IS_32ON64) procs32++;
    }
    if (r->type != VX_TLV_SOCKETS && r->type != VX_TLV_FNAMES) continue;
    if (shm_worker_words(r)[0] == SHM_WORKER_RELEASED) continue;
    EXPECT_TRUE(shm_worker_intact(r)) << "record at " << off_of(r);
    left++;
  }
  EXPECT_GT(left, 0u);
  EXPECT_EQ(procs, static_cast<size_t>(kProcs));
  EXPECT_EQ(procs32, helper32.empty() ? 0u : static_cast<size_t>(kProcs / 4));

  // With everything freed and merged, the segment is free pieces again.
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) qv_tlv_delete(r);
  qv_tlv_defrag();
  expect_free_pieces(nullptr, kFreshEmpty + 56);
  EXPECT_GT(control().tlvCreateCount, static_cast<uint64_t>(kProcs));
}

}  // namespace
