// Records of segment 'X' that a claim holds (INIT): a claim whose process
// has ended is given back to the free space, one held long by a live
// process is reported with its pid and state, and the reason processes
// could not be recorded is told with figures. Collector thread only.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "qv_polled_process.h"
#include "qv_proc_tree.h"

class qv_claim_watch {
 public:
  // A claim held this long is reported (once).
  static constexpr uint64_t kReportAfterMs = 10000;

  // Looks at the claims the last merging walk met (qv_tlv_census_last):
  // gives back those whose owner has ended and logs those held for
  // kReportAfterMs. `now_ms` is the monotonic clock. Returns the records
  // given back.
  int review(uint64_t now_ms);

  // The claims held now, as "pid P (state S) since HH:MM:SS", "; "
  // between them; empty when none.
  std::string held_text() const;

  // Claims given back since the watch began.
  uint64_t reclaimed() const { return reclaimed_; }

 private:
  struct held {
    uint64_t offset;
    uint64_t owner_id;
    uint64_t starttime;
    uint64_t since_ms;    // monotonic, when first met
    uint64_t since_wall;  // wall clock seconds, when first met
    char state;           // the owner's state letter when last looked at
    bool reported;
  };
  std::vector<held> held_;
  uint64_t reclaimed_ = 0;
  // Claims met at the first look, when free records still carried owners
  // (freed by an earlier release): their owner may be an earlier holder's,
  // so they are reported, never given back.
  std::vector<uint64_t> doubtful_;
  bool looked_ = false;
};

// Logs at error level how many processes and tables could not be recorded
// since `seen` and why: "Shared memory segment is full: ..." when no process
// record fits any more, else the free space and the claims in progress.
// Moves `seen` on; once a collection period. True when it logged.
bool qv_report_unrecorded(qv_segment_failures &seen, const qv_claim_watch &claims);

// Logs at error level, once a collection and only when there are new ones,
// how many processes the daemon found running with the library loaded and
// without a record (PolledProcessManager::take_unrecorded), the first few
// pids and names, and the cause as the last merging walk and `claims` tell
// it; returns them. Each pid and start time is counted here once.
std::vector<PolledProcessManager::seccomp_aside> qv_report_unrecorded_found(PolledProcessManager &pm,
                                                                            const qv_claim_watch &claims);
