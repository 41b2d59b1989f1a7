/*
 * Watches the record claims that the last merging walk listed in its census (qv_tlv_census_last)
 * and explains, with figures, why processes or tables could not be recorded. review keeps a list
 * of held claims in held_, matched from one call to the next by offset and owner id, so each claim
 * keeps its first-seen times. It gives a claim back when its owner process has ended, unless the
 * claim is in doubtful_, and it logs each claim once after kReportAfterMs. held_text turns held_
 * into the text that both report functions use when claims are in progress. review changes nothing
 * while the census is incomplete or no segment is attached.
 */
#include "qv_claim_watch.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>

#include "qv_log.h"
#include "qv_os.h"
#include "qv_tlv.h"

namespace {

// The owner's state letter, or 0 when the process of the claim has ended:
// no such pid, a zombie, or another process under that pid (its start time
// differs from the one the claimant wrote).
char _owner_state(uint64_t owner_id, uint64_t starttime) {
  // A pid that is zero or negative cannot belong to a live claimant, so the claim counts as ended.
  int32_t pid = qv_tlv_owner_pid(owner_id);
  if (pid <= 0) return 0;
  proc_stat st{};
  if (!qv_os::qv_os_get_proc_stat_line(pid, &st)) return 0;
  // A zombie or dead process can never finish its claim, so these states count as ended too.
  if (st.state == 'Z' || st.state == 'X' || st.state == 'x') return 0;
  // Not yet written: the pid alone says the claimant is alive.
  if (starttime == 0) return st.state ? st.state : '?';
  // A start time read back as 0 is not taken as a mismatch; only a start time that can be read and
  // that qv_start_times_agree rejects means another process now has the pid.
  uint64_t now = qv_os::qv_os_get_proc_starttime(pid, &st);
  if (now != 0 && !qv_start_times_agree(now, starttime)) return 0;
  // An empty state letter becomes '?' because 0 is the "ended" answer, and a live owner must never
  // read as ended.
  return st.state ? st.state : '?';
}

const char *_state_name(char s) {
  switch (s) {
    case 'T': return "stopped";
    case 't': return "stopped by a debugger";
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "in an uninterruptible wait";
    // This letter does not come from the kernel: review sets it on a doubtful claim whose owner is
    // gone.
    case '-': return "ended, but it may have claimed free space an earlier release left with an owner";
    default: return "other";
  }
}

// The buffer fits the 23 characters of the format and the terminator; "?" when the time cannot be
// converted or formatted.
std::string _since(uint64_t wall_s) {
  char buf[32];
  time_t t = (time_t)wall_s;
  struct tm tm;
  if (!gmtime_r(&t, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm)) return "?";
  return buf;
}

}  // namespace

int qv_claim_watch::review(uint64_t now_ms) {
  const qv_tlv_census &c = qv_tlv_census_last();
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  // The early return keeps held_ and doubtful_ as they are, so first-seen times survive a walk
  // that did not complete.
  if (!c.complete || !seg) return 0;
  // Runs only at the first complete look. When free records still carried owners (owned_free
  // nonzero), every claim listed then is marked doubtful.
  if (!looked_) {
    looked_ = true;
    if (c.owned_free != 0)
      for (uint64_t i = 0; i < c.listed; i++) doubtful_.push_back(c.claim[i].offset);
  }
  std::vector<held> next;
  int given_back = 0;
  for (uint64_t i = 0; i < c.listed; i++) {
    const qv_tlv_claim &cl = c.claim[i];
    // A fresh entry starts at now and unreported. If last pass held the same offset under the same
    // owner, its times and reported flag are kept, so another owner at that offset starts over.
    held h{cl.offset, cl.owner_id, cl.starttime, now_ms, (uint64_t)time(nullptr), '?', false};
    for (const held &old : held_)
      if (old.offset == cl.offset && old.owner_id == cl.owner_id) {
        h.since_ms = old.since_ms;
        h.since_wall = old.since_wall;
        h.reported = old.reported;
      }
    // The claimed record itself, addressed by its offset from the segment start, for
    // qv_tlv_reclaim_claim.
    VX_TLV_TYPE *r = (VX_TLV_TYPE *)((unsigned char *)seg + cl.offset);
    bool doubtful = false;
    for (uint64_t off : doubtful_) doubtful = doubtful || off == cl.offset;
    // Owner id 0 means the claimant has not written its pid yet: such a claim is never given back,
    // only reported.
    if (cl.owner_id != 0) {
      h.state = _owner_state(cl.owner_id, cl.starttime);
      if (h.state == 0 && !doubtful) {
        if (qv_tlv_reclaim_claim(r, cl.owner_id, cl.starttime)) {
          given_back++;
          reclaimed_++;
          qv_log(QV_LOG_WARN, 0,
                 "Record claim of pid %d, which has ended, given back: %" PRIu64 " bytes of shared memory free again",
                 (int)qv_tlv_owner_pid(cl.owner_id), cl.length + QV_TLV_OVERHEAD);
        }
        // Given back or not, the claim is left out of next; if a later walk still lists it, it
        // returns with a new since time.
        continue;
      }
      // A doubtful claim whose owner has ended is kept and reported, never given back.
      if (h.state == 0) h.state = '-';
    }
    // For example, with since_ms 1000 and now_ms 11000 the 10000 ms reaches kReportAfterMs, and
    // the log says 10 s; reported keeps it from being logged again.
    if (!h.reported && now_ms - h.since_ms >= kReportAfterMs) {
      h.reported = true;
      if (cl.owner_id != 0)
        qv_log(QV_LOG_ERR, 0,
               "Record claim held for %" PRIu64 " s by pid %d (state %c, %s) since %s: %" PRIu64
               " bytes of shared memory wait for it",
               (now_ms - h.since_ms) / 1000, (int)qv_tlv_owner_pid(cl.owner_id), h.state, _state_name(h.state),
               _since(h.since_wall).c_str(), cl.length + QV_TLV_OVERHEAD);
      else
        qv_log(QV_LOG_ERR, 0,
               "Record claim held for %" PRIu64 " s by a process that has not yet written its pid, since %s: %" PRIu64
               " bytes of shared memory wait for it",
               (now_ms - h.since_ms) / 1000, _since(h.since_wall).c_str(), cl.length + QV_TLV_OVERHEAD);
    }
    next.push_back(h);
  }
  // held_ now holds only the claims kept in this pass.
  held_.swap(next);
  // A doubt lasts only while its claim stays: one made there later is new.
  std::vector<uint64_t> still;
  // Each doubtful offset survives only while the census still lists a claim at it.
  for (uint64_t off : doubtful_)
    for (uint64_t i = 0; i < c.listed; i++)
      if (c.claim[i].offset == off) still.push_back(off);
  doubtful_.swap(still);
  return given_back;
}

std::string qv_claim_watch::held_text() const {
  std::string out;
  for (const held &h : held_) {
    if (!out.empty()) out += "; ";
    char buf[96];
    if (h.owner_id != 0)
      std::snprintf(buf, sizeof buf, "pid %d (state %c) since ", (int)qv_tlv_owner_pid(h.owner_id), h.state);
    else std::snprintf(buf, sizeof buf, "pid not yet written since ");
    out += buf;
    out += _since(h.since_wall);
  }
  return out;
}

bool qv_report_unrecorded(qv_segment_failures &seen, const qv_claim_watch &claims) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg) return false;
  uint64_t procs = qv_atomic_load(&seg->control.procFailCount);
  uint64_t tables = qv_atomic_load(&seg->control.tableFailCount);
  // A counter below what was seen belongs to a new segment.
  uint64_t new_procs = procs >= seen.procs ? procs - seen.procs : procs;
  uint64_t new_tables = tables >= seen.tables ? tables - seen.tables : tables;
  seen.procs = procs;
  seen.tables = tables;
  // seen has already moved on, so a quiet period still records the current counters.
  if (new_procs == 0 && new_tables == 0) return false;
  const qv_tlv_census &c = qv_tlv_census_last();
  auto n = [](uint64_t v) { return (unsigned long long)v; };
  // Full: not even a process record fits in the largest free record.
  if (!c.complete || c.largest_free < sizeof(TrackProcess)) {
    qv_log(QV_LOG_ERR, 0,
           "Shared memory segment is full: %llu processes and %llu tables could not be recorded since the last "
           "collection (%llu bytes free, largest free run %llu bytes)",
           n(new_procs), n(new_tables), n(c.free_bytes), n(c.largest_free));
    return true;
  }
  // The claims as review left them after the last walk.
  std::string held = claims.held_text();
  if (!held.empty())
    qv_log(QV_LOG_ERR, 0,
           "Shared memory records could not be made: %llu processes and %llu tables since the last collection "
           "while record claims were in progress (%s); the segment is not full (%llu bytes free, largest free run "
           "%llu bytes)",
           n(new_procs), n(new_tables), held.c_str(), n(c.free_bytes), n(c.largest_free));
  else
    qv_log(QV_LOG_ERR, 0,
           "Shared memory records could not be made: %llu processes and %llu tables since the last collection, "
           "behind other processes' allocations; the segment is not full (%llu bytes free, largest free run %llu "
           "bytes)",
           n(new_procs), n(new_tables), n(c.free_bytes), n(c.largest_free));
  return true;
}

std::vector<PolledProcessManager::seccomp_aside> qv_report_unrecorded_found(PolledProcessManager &pm,
                                                                            const qv_claim_watch &claims) {
  std::vector<PolledProcessManager::seccomp_aside> found = pm.take_unrecorded();
  if (found.empty()) return found;
  const qv_tlv_census &c = qv_tlv_census_last();
  auto n = [](uint64_t v) { return (unsigned long long)v; };
  // Claims met by the last walk come first: they may hold all the free
  // space, which then looks like none.
  std::string held = claims.held_text();
  // Claims held are named first, then a full segment (the same test as qv_report_unrecorded), then
  // other processes' allocations.
  std::string why = !held.empty()                                          ? "record claims in progress (" + held + ")"
                    : !c.complete || c.largest_free < sizeof(TrackProcess) ? "the segment is full"
                                                                           : "behind other processes' allocations";
  char room[96];
  // A text longer than room is cut by snprintf rather than overrunning it.
  std::snprintf(room, sizeof room, "; %llu bytes free, largest free run %llu bytes", n(c.free_bytes),
                n(c.largest_free));
  why += room;
  qv_log(QV_LOG_ERR, 0,
         "Shared memory records missing: %zu processes with the library loaded run without a record (found since "
         "the last collection): %s; cause: %s",
         found.size(), qv_found_list_text(found).c_str(), why.c_str());
  return found;
}
