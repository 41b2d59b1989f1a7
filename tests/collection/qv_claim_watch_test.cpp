// Records held by a claim (INIT) as the daemon sees them: a claim whose
// process has ended is given back at the next look, one a live process holds
// is kept and named, and the report of processes that could not be recorded
// tells a full segment from space held by claims.
#include "qv_claim_watch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_log.h"
#include "qv_os.h"
#include "qv_tlv.h"

namespace {

class ClaimWatch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(qv_tlv_init(1), nullptr);
    // Every level: a claim given back is told as a warning.
    qv_log_set_test_sink([this](int, const std::string &t) { lines_.push_back(t); });
  }
  void TearDown() override {
    qv_log_set_test_sink(nullptr);
    for (VX_TLV_TYPE *r : taken_) qv_tlv_delete(r);
    qv_tlv_defrag();
  }
  // Every free record becomes a record of `type` owned by (pid, stime), as
  // an allocator leaves it; returns them.
  std::vector<VX_TLV_TYPE *> take_free(uint64_t type, int32_t pid, uint64_t stime) {
    qv_tlv_defrag();
    std::vector<VX_TLV_TYPE *> out;
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
      if (!qv_atomic_cas(&r->type, VX_TLV_EMPTY, VX_TLV_INIT)) continue;
      qv_atomic_store(&r->owner.id, qv_tlv_owner_id(pid, 1));
      qv_atomic_store(&r->owner.starttime, stime);
      qv_atomic_store_release(&r->type, type);
      out.push_back(r);
    }
    return out;
  }
  static uint64_t start_of(pid_t pid) { return qv_os::qv_os_get_proc_starttime(pid, nullptr); }
  bool logged(const std::string &part) const {
    for (const std::string &l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<VX_TLV_TYPE *> taken_;
  std::vector<std::string> lines_;
};

// A child that waits to be killed.
pid_t sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

}  // namespace

// Allocations the library could not make are reported at the default level,
// once per collection and only when there are new ones; a segment with no
// room for a process record is called full, with its figures.
TEST_F(ClaimWatch, FullSegmentIsReportedOncePerCollection) {
  taken_ = take_free(VX_TLV_SOCKETS, 1, 1);
  qv_tlv_defrag();
  qv_claim_watch claims;
  ControlBlockTLV &cb = qv_tlv_segment_get()->control;
  qv_segment_failures seen;
  seen.procs = cb.procFailCount;
  seen.tables = cb.tableFailCount;
  EXPECT_FALSE(qv_report_unrecorded(seen, claims));
  qv_atomic_add(&cb.procFailCount, 3);
  qv_atomic_add(&cb.tableFailCount, 5);
  EXPECT_TRUE(qv_report_unrecorded(seen, claims));
  EXPECT_FALSE(qv_report_unrecorded(seen, claims));
  qv_atomic_add(&cb.tableFailCount, 2);
  EXPECT_TRUE(qv_report_unrecorded(seen, claims));
  // A segment made anew counts from zero again.
  seen.procs += 1000;
  EXPECT_TRUE(qv_report_unrecorded(seen, claims));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0],
            "Shared memory segment is full: 3 processes and 5 tables could not be recorded since the last collection "
            "(0 bytes free, largest free run 0 bytes)");
  EXPECT_NE(lines_[1].find(": 0 processes and 2 tables"), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[2].find(": 3 processes and 0 tables"), std::string::npos) << lines_[2];
}

// Claims as a stopped, killed, reaped or reused claimant leaves them: given
// back exactly when no live process can still write the record, and named
// with pid and state while one can.
TEST_F(ClaimWatch, ClaimsOfEndedProcessesAreGivenBackAndLiveOnesNamed) {
  struct Case {
    const char *what;
    int owner;  // 0: none written yet, 1: a stopped child, 2: this process
    bool kill_it, reap, right_start, given_back;
  } cases[] = {
      {"stopped claimant", 1, false, false, true, false},
      {"killed claimant, not yet reaped", 1, true, false, true, true},
      {"killed claimant, reaped", 1, true, true, true, true},
      {"pid of a live process that started later", 2, false, false, false, true},
      {"live claimant whose start time is not yet written", 2, false, false, true, false},
      {"claim whose owner is not yet written", 0, false, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    pid_t child = c.owner == 1 ? sleeper() : 0;
    pid_t owner = c.owner == 1 ? child : c.owner == 2 ? getpid() : 0;
    if (child) {
      kill(child, SIGSTOP);
      int st = 0;
      ASSERT_EQ(waitpid(child, &st, WUNTRACED), child);  // stopped by now
    }
    uint64_t stime = owner ? start_of(owner) : 0;
    if (!c.right_start) stime += 3600ull * 1000000u;
    if (c.owner == 2 && c.right_start) stime = 0;

    // The first free piece claimed as an allocator would, between its
    // compare-and-swap and its split.
    qv_tlv_defrag();
    VX_TLV_TYPE *r = qv_tlv_next(nullptr);
    while (r && r->type != VX_TLV_EMPTY) r = qv_tlv_next(r);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(qv_atomic_cas(&r->type, VX_TLV_EMPTY, VX_TLV_INIT));
    uint64_t len = r->length;
    if (owner) qv_atomic_store(&r->owner.id, qv_tlv_owner_id(owner, 1));
    qv_atomic_store(&r->owner.starttime, stime);
    if (c.kill_it) {
      kill(child, SIGKILL);
      if (c.reap) waitpid(child, nullptr, 0);
      else {  // a zombie once the kill is done
        siginfo_t si;
        ASSERT_EQ(waitid(P_PID, (id_t)child, &si, WEXITED | WNOWAIT), 0);
      }
    }

    qv_claim_watch claims;
    qv_tlv_defrag();
    const qv_tlv_census &census = qv_tlv_census_last();
    EXPECT_EQ(census.claims, 1u);
    // The rest of the free space stays in reach beside the held piece.
    EXPECT_GE(census.largest_free, sizeof(TrackProcess));
    EXPECT_LE(len, uint64_t{QV_TLV_FREE_MAX});
    EXPECT_EQ(claims.review(1000), c.given_back ? 1 : 0);
    EXPECT_EQ(r->type, c.given_back ? uint64_t{VX_TLV_EMPTY} : uint64_t{VX_TLV_INIT});
    if (c.given_back) {
      EXPECT_EQ(r->owner.id, 0u);
      EXPECT_TRUE(logged("given back")) << (lines_.empty() ? "" : lines_[0]);
    } else {
      // Named once it has been held long; the report of processes left
      // without a record names it as the cause, not a full segment.
      EXPECT_EQ(claims.review(1000 + qv_claim_watch::kReportAfterMs), 0);
      std::string who = owner ? "by pid " + std::to_string(owner) : "by a process that has not yet written its pid";
      EXPECT_TRUE(logged("Record claim held for 10 s " + who)) << (lines_.empty() ? "" : lines_[0]);
      if (c.owner == 1) { EXPECT_TRUE(logged("(state T, stopped)")); }
      ControlBlockTLV &cb = qv_tlv_segment_get()->control;
      qv_segment_failures seen;
      seen.procs = cb.procFailCount;
      seen.tables = cb.tableFailCount;
      qv_atomic_add(&cb.procFailCount, 2);
      EXPECT_TRUE(qv_report_unrecorded(seen, claims));
      EXPECT_TRUE(
          logged("could not be made: 2 processes and 0 tables since the last collection while record claims "
                 "were in progress (" +
                 std::string(owner ? "pid " + std::to_string(owner) + " (state " : "pid not yet written")))
          << lines_.back();
      EXPECT_TRUE(logged("the segment is not full")) << lines_.back();
      // Handed back by hand: this test stands in for the claimant.
      qv_atomic_store(&r->owner.id, 0);
      qv_atomic_store(&r->owner.starttime, 0);
      qv_atomic_store_release(&r->type, uint64_t{VX_TLV_EMPTY});
    }
    if (child && !c.reap) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
}

// A record a parent claims for the child of its fork, as the library leaves
// it at each step: the parent's until the child takes it by swapping the
// owner word, then the child's. Given back exactly when the owner it shows
// has ended; a parent that ended after its child took the record no longer
// owns it.
TEST_F(ClaimWatch, ClaimsMadeForAForkedChildGoBackOnlyWhenNoLiveProcessCanWriteThem) {
  struct Case {
    const char *what;
    bool parent_start;  // the parent's start time still written (before its fork)
    int taken;          // 0: not taken, 1: taken, start not yet written, 2: taken and stamped
    bool kill_parent, kill_child, given_back;
  } cases[] = {
      {"parent killed after its claim, before its fork", true, 0, true, false, true},
      {"parent killed at its fork, before the child took it", false, 0, true, false, true},
      {"parent alive, child not yet there", false, 0, false, false, false},
      {"child took it, its start not yet written, parent killed", false, 1, true, false, false},
      {"child took it and stamped it, parent killed", false, 2, true, false, false},
      {"child took it and was killed", false, 2, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    pid_t parent = sleeper(), child = sleeper();
    for (pid_t p : {parent, child}) {
      kill(p, SIGSTOP);
      int st = 0;
      ASSERT_EQ(waitpid(p, &st, WUNTRACED), p);
    }
    qv_tlv_defrag();
    VX_TLV_TYPE *r = qv_tlv_next(nullptr);
    while (r && r->type != VX_TLV_EMPTY) r = qv_tlv_next(r);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(qv_atomic_cas(&r->type, VX_TLV_EMPTY, VX_TLV_INIT));
    const uint64_t parent_owner = qv_tlv_owner_id(parent, getpid());
    qv_atomic_store(&r->owner.id, parent_owner);
    qv_atomic_store(&r->owner.starttime, c.parent_start ? start_of(parent) : 0);
    if (c.taken) {
      ASSERT_TRUE(qv_atomic_cas(&r->owner.id, parent_owner, qv_tlv_owner_id(child, parent)));
      if (c.taken == 2) qv_atomic_store(&r->owner.starttime, start_of(child));
    }
    for (pid_t p : {c.kill_parent ? parent : 0, c.kill_child ? child : 0}) {
      if (!p) continue;
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }

    qv_claim_watch claims;
    qv_tlv_defrag();
    EXPECT_EQ(claims.review(1000), c.given_back ? 1 : 0);
    EXPECT_EQ(r->type, c.given_back ? uint64_t{VX_TLV_EMPTY} : uint64_t{VX_TLV_INIT});
    if (!c.given_back) {
      // Handed back by hand: this test stands in for the claimant.
      qv_atomic_store(&r->owner.id, 0);
      qv_atomic_store(&r->owner.starttime, 0);
      qv_atomic_store_release(&r->type, uint64_t{VX_TLV_EMPTY});
    }
    for (pid_t p : {c.kill_parent ? 0 : parent, c.kill_child ? 0 : child}) {
      if (!p) continue;
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
}

// Free space that an earlier release freed keeps its last owner until the
// first merge of this one: a claim met then may show that earlier owner, so
// it is reported, never given back, even when that owner has ended.
TEST_F(ClaimWatch, ClaimsOfTheFirstLookAtAnOlderSegmentAreNotGivenBack) {
  qv_tlv_defrag();
  VX_TLV_TYPE *r = qv_tlv_next(nullptr);
  while (r && r->type != VX_TLV_EMPTY) r = qv_tlv_next(r);
  ASSERT_NE(r, nullptr);
  VX_TLV_TYPE *stale = qv_tlv_next(r);
  ASSERT_EQ(stale->type, VX_TLV_EMPTY);
  qv_atomic_store(&stale->owner.id, qv_tlv_owner_id(4000000, 1));  // as an earlier release freed it
  pid_t gone = sleeper();
  kill(gone, SIGKILL);
  waitpid(gone, nullptr, 0);
  ASSERT_TRUE(qv_atomic_cas(&r->type, VX_TLV_EMPTY, VX_TLV_INIT));
  qv_atomic_store(&r->owner.id, qv_tlv_owner_id(gone, 1));
  qv_tlv_defrag();
  EXPECT_GT(qv_tlv_census_last().owned_free, 0u);
  qv_claim_watch claims;
  EXPECT_EQ(claims.review(1000), 0);
  EXPECT_EQ(claims.review(1000 + qv_claim_watch::kReportAfterMs), 0);
  EXPECT_EQ(r->type, uint64_t{VX_TLV_INIT});
  EXPECT_TRUE(logged("by pid " + std::to_string(gone) + " (state -, ended"));
  // A claim made after that first look is given back as usual.
  qv_atomic_store(&r->owner.id, 0);
  qv_atomic_store_release(&r->type, uint64_t{VX_TLV_EMPTY});
  qv_tlv_defrag();
  EXPECT_EQ(qv_tlv_census_last().owned_free, 0u);
  EXPECT_EQ(claims.review(1500 + qv_claim_watch::kReportAfterMs), 0);
  VX_TLV_TYPE *later = qv_tlv_next(nullptr);
  while (later && later->type != VX_TLV_EMPTY) later = qv_tlv_next(later);
  ASSERT_TRUE(qv_atomic_cas(&later->type, VX_TLV_EMPTY, VX_TLV_INIT));
  qv_atomic_store(&later->owner.id, qv_tlv_owner_id(gone, 1));
  qv_tlv_defrag();
  EXPECT_EQ(claims.review(2000 + qv_claim_watch::kReportAfterMs), 1);
}
