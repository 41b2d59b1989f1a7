// The process tree: the records of segment 'X' grouped by the process that
// owns them (process key), kept from pass to pass, and turned into one
// ProcessSnapshot per process at each report. A group whose process has
// ended is reported once more ("Exited") and then deleted with its records;
// a group that never gets a process record is dropped once its owner is
// gone. Collector thread only.
//
// A PROC record whose active bit is clear or whose pid is 0 is still being
// filled: not reported, never taken for an ended process, deleted only with its
// group once its owner is gone. A group without a PROC record is dropped only
// when its owner is no longer alive. Kept records are checked again (valid,
// same type, same owner) before each use. A process is alive while /proc shows
// its pid with a start time within 2 s of the recorded one (both sides derive
// start times from the boot time the kernel restates at each read); a process
// polled from /proc is matched to records within the same 2 s, so it is never
// reported twice. A lifetime ending before its start (clock step) counts as 0.
//
// Every SOCKETS, FNAMES and COUNTS record of a live process names in `proc_off`
// a PROC record of that process. An exec gives a new PROC record and the daemon
// frees the old one, while tables of the old image live on; before freeing it
// the daemon points those tables at the record it keeps, and a table met later
// whose `proc_off` no longer holds a PROC record of its process is pointed
// there too, so freed space is never named by live tables. tools/shm_stress.sh
// [BUILD_DIR] [MINUTES] [WORKERS] (root, private IPC namespace, loopback)
// stresses this with exec chains through sh, runuser and setpriv;
// tools/shm_stress_check.py walks 'X' read-only and counts tables whose
// `proc_off` is wrong for more than a second.
//
// A final row is filled only from a group that a walk begun after the
// process's end was seen has filed: until its end, a process may make records
// where a walk in progress has already passed, or after the report's build.
// A report decides first which processes have ended (from one reading of
// /proc each, kept for their rows), walks once more for those whose end came
// after the last walk began, and only then fills rows; a process found ended
// later in the report is reported running once more.
//
// A process whose kept PROC record says the library stood aside for a seccomp
// filter (EXCLUDED_SECCOMP) records nothing more: it gets no rows from its
// records, is polled from /proc like a process without a record (its pid
// handed to the polled processes once, at the build that finds it so), and
// its records, which a thread still inside a recording step may write, are
// deleted only once it has ended.
//
// Cost: a poll walks segment 'X' once, filing records and merging free ones in
// the same pass, and loads the records the previous walk met 16 at a time,
// about 32 records ahead, so their cache misses overlap. Between reports a poll
// walks only when the control block's counters say records were made or freed,
// a process record is still being filled, or an allocation failed since the
// last walk; a report always walks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qv_harvest.h"
#include "qv_snapshot.h"
#include "track.h"

// Record type that no component writes; such records are only deleted with
// their group.
constexpr uint64_t QV_TLV_OTHER = 99;

// pid << 32 | the low 32 bits of the start time (microseconds since 1601).
inline uint64_t qv_proc_key(int32_t pid, uint64_t starttime_us) {
  return ((uint64_t)(uint32_t)pid << 32) | (starttime_us & 0xFFFFFFFFu);
}

// Microseconds by which the kernel's boot time has moved since the daemon
// first read it: a step of the wall clock moves it, and a process started
// after the step has its start time (as the library recorded it) moved by
// as much. Read at most once a second; 0 when unknown.
int64_t qv_boot_time_shift_us();

// True when two readings of one start time (microseconds since 1601) agree:
// within 2 s, directly or once the boot-time shift is allowed for.
bool qv_start_times_agree(uint64_t daemon_us, uint64_t recorded_us);

// The process's PROC payload when the record is one the library has
// finished filling (active, pid set, long enough); null otherwise.
TrackProcess *qv_proc_record_payload(VX_TLV_TYPE *record);

// Allocations in segment 'X' that failed, as the library counts them in its
// control block, up to what was last reported.
struct qv_segment_failures {
  uint64_t procs = 0;
  uint64_t tables = 0;
};

// qv_report_unrecorded (qv_claim_watch.h) tells how many could not be
// recorded since `seen`, and why.

// The records of one kind of a group, in address order. A group holds few
// of each kind (most hold one or none), and there is a group per process:
// a lone record is kept in place of the array pointer, so a set costs 16
// bytes and no allocation until it holds two.
class qv_record_set {
 public:
  using iterator = VX_TLV_TYPE **;
  using const_iterator = VX_TLV_TYPE *const *;

  qv_record_set() = default;
  qv_record_set(const qv_record_set &other) { assign(other.begin(), other.end()); }
  qv_record_set(qv_record_set &&other) noexcept { take(other); }
  qv_record_set &operator=(const qv_record_set &other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  qv_record_set &operator=(qv_record_set &&other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  ~qv_record_set() { clear(); }

  // True when the record was not in the set.
  bool insert(VX_TLV_TYPE *r) {
    iterator it = std::lower_bound(begin(), end(), r);
    if (it != end() && *it == r) return false;
    size_t at = (size_t)(it - begin());
    if (n_ == cap_) grow();
    VX_TLV_TYPE **d = data();
    for (size_t i = n_; i > at; --i) d[i] = d[i - 1];
    d[at] = r;
    n_++;
    return true;
  }
  size_t erase(VX_TLV_TYPE *r) {
    iterator it = std::lower_bound(begin(), end(), r);
    if (it == end() || *it != r) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator it) {
    size_t at = (size_t)(it - begin());
    VX_TLV_TYPE **d = data();
    for (size_t i = at + 1; i < n_; ++i) d[i - 1] = d[i];
    n_--;
    if (n_ <= 1 && cap_ > 1) {
      // Back in place: the lone record (if any) replaces the array.
      VX_TLV_TYPE **many = u_.many;
      u_.one = n_ ? many[0] : nullptr;
      cap_ = 1;
      delete[] many;
    }
    return begin() + at;
  }
  size_t count(VX_TLV_TYPE *r) const { return std::binary_search(begin(), end(), r) ? 1 : 0; }
  iterator begin() { return data(); }
  iterator end() { return data() + n_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + n_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() {
    if (cap_ > 1) delete[] u_.many;
    u_.one = nullptr;
    n_ = 0;
    cap_ = 1;
  }
  void swap(qv_record_set &other) {
    std::swap(u_, other.u_);
    std::swap(n_, other.n_);
    std::swap(cap_, other.cap_);
  }

 private:
  VX_TLV_TYPE **data() { return cap_ > 1 ? u_.many : &u_.one; }
  VX_TLV_TYPE *const *data() const { return cap_ > 1 ? u_.many : &u_.one; }
  void grow() {
    uint32_t cap = cap_ < 4 ? 4 : cap_ * 2;
    VX_TLV_TYPE **many = new VX_TLV_TYPE *[cap];
    VX_TLV_TYPE **d = data();
    for (size_t i = 0; i < n_; ++i) many[i] = d[i];
    if (cap_ > 1) delete[] u_.many;
    u_.many = many;
    cap_ = cap;
  }
  void assign(const_iterator b, const_iterator e) {
    for (; b != e; ++b) {
      if (n_ == cap_) grow();
      data()[n_++] = *b;
    }
  }
  void take(qv_record_set &other) {
    u_ = other.u_;
    n_ = other.n_;
    cap_ = other.cap_;
    other.u_.one = nullptr;
    other.n_ = 0;
    other.cap_ = 1;
  }

  union {
    VX_TLV_TYPE *one;    // cap_ 1: the record itself
    VX_TLV_TYPE **many;  // cap_ above 1: the array
  } u_ = {nullptr};
  uint32_t n_ = 0;
  uint32_t cap_ = 1;
};
static_assert(sizeof(qv_record_set) == sizeof(void *) + 8, "a record set is a pointer and two counts");

class ProcTreeItem {
 public:
  VX_TLV_TYPE *process = nullptr;  // PROC record, null until one is filed
  qv_record_set threads;
  qv_record_set sockets;
  qv_record_set others;
  qv_record_set fnames;
  qv_record_set counts;                      // COUNTS records: the threads' count slots
  qv_record_set filling;                     // PROC records of this key still being filled
  uint8_t local = 0;                         // the process ended; every record is a heap copy
  uint8_t missing = 0;                       // reports at which there was no process record
  uint64_t key = 0;                          // the group's process key
  std::vector<qv_move_entry> pending_moves;  // rename halves awaiting their partner
  // The command line of the process's last running row, as read from /proc
  // (a worker's own title once it rewrote it); its final row keeps it
  // rather than the text the library copied at fork or exec. Empty until a
  // running row.
  std::string title;
  // The walk (ProcTree's count) in progress or last done when the process's
  // end was first seen; 0 while it is not. The group holds every record of
  // the process once a later walk has filed it.
  uint64_t end_walk = 0;
  // This report's verdict on the process: -1 none (populate decides), 0
  // running, 1 ended. A running verdict stands for the report even when
  // the process writes its exit data meanwhile.
  int8_t end_verdict = -1;
  uint8_t aside = 0;  // the kept PROC record says the library stood aside (seccomp)

  // Files one record under this group (the key is the caller's).
  void add_tlv(VX_TLV_TYPE *record);
  // Called once per report: true when the group is to be dropped (its
  // records are deleted by then). A group without a process record is given
  // one report's grace, and is dropped only once its owner is no longer a
  // live process, so the tables of a process whose record is still being
  // filled are never deleted.
  bool is_orphan();
  // Deletes every record of the group.
  void cleanup_shm();
  // Replaces every record by a private heap copy and frees the shared one.
  void make_all_local();
  // Fills a snapshot from the group and harvests its tables.
  void populate(ProcessSnapshot &snapshot);
};

class ProcTree {
 public:
  using map_type = std::unordered_map<uint64_t, ProcTreeItem>;

  ProcTree() = default;
  ProcTree(const ProcTree &) = delete;
  ProcTree &operator=(const ProcTree &) = delete;
  // Releases the tree's bookkeeping and the private copies of ended
  // processes; records still in the segment stay there for a later tree.
  ~ProcTree();

  // Files every record of segment 'X' under its group; with `merge_free`,
  // the same pass over the chain merges runs of free records
  // (qv_tlv_defrag), so that a poll walks the segment once.
  void build(bool merge_free = false);
  // One report pass over the groups (the process loop of a snapshot): drops
  // orphans, skips groups without a process record, populates the others,
  // completes them from /proc (qv_process_get_info) and hands each snapshot
  // to `emit`; a process found ended is forgotten with its records after
  // its row.
  void collect(const std::function<void(ProcessSnapshot &)> &emit);
  // Reads /proc now for every group whose row the next collect would read
  // it for, and keeps what those rows take from the readings (some 100
  // bytes a process, with its executable's path and command line) until
  // that collect, which takes them instead of reading again: whatever runs
  // in between (the system totals of the pass) finds their stat figures
  // noted in the pass. A build drops readings not yet taken.
  void read_ahead();

  // False when a build now would file nothing new: no record was made or
  // freed in segment 'X' since the last build (by the counters of its
  // control block) and no process record is still being filled. The
  // counters are writable by every user, so this only spares a walk between
  // reports; a report builds whatever they say.
  bool changed_since_build() const;

  bool contains(uint64_t key) const { return items.count(key) != 0; }
  // True when a group of this key covers its process: any group but one
  // of a process the library stood aside for.
  bool recorded(uint64_t key) const {
    auto it = items.find(key);
    return it != items.end() && !(it->second.process && it->second.aside);
  }
  // The pids of the groups the last build found stood aside that the build
  // before had not; builds() tells builds apart.
  const std::vector<uint32_t> &stood_aside() const { return aside_new_; }
  uint64_t builds() const { return builds_; }
  size_t size() const { return items.size(); }

  map_type items;
  // Tests: run by a report once every process has its verdict, before any
  // row is filled.
  std::function<void()> after_verdicts_for_tests;

 private:
  // Files one record of the segment under its group (other kinds: nothing).
  void _file(VX_TLV_TYPE *r);
  // Gives each group with a process record this report's verdict on its
  // end, then files anew the records of the ended processes whose end came
  // after the last walk began.
  void _decide_ends();
  // One walk filing the records of the groups of `keys` (ascending) only.
  void _refile(const std::vector<uint64_t> &keys);

  uint64_t walks_ = 0;        // walks begun (builds and refiles)
  bool ahead_taken_ = false;  // read_ahead ran since the last build
  uint64_t builds_ = 0;       // builds begun
  std::vector<uint32_t> aside_new_;

  // The segment's counters of records made and freed, as read before the
  // last build's walk; `built_` false before the first build.
  struct segment_counts {
    const void *segment = nullptr;
    uint64_t created = 0;
    uint64_t freed = 0;
    uint64_t failed = 0;  // allocations the library could not make
  };
  static segment_counts _segment_counts();
  segment_counts built_counts_;
  size_t filling_ = 0;
  // Offsets of the records the last build met, in chain order: the next
  // build's walk asks for them ahead of itself.
  std::vector<uint32_t> walk_offsets_;
  std::vector<uint32_t> walk_offsets_next_;  // groups with a process record still being filled at the last build
  bool built_ = false;

  // What a row takes from its process's reading (see read_ahead); its
  // texts are in ahead_text_, so that the readings of thousands of
  // processes are two blocks rather than scattered small ones.
  struct kept_reading {
    static constexpr size_t kNoText = ~(size_t)0;
    uint64_t key = 0;  // the group's
    int32_t pid = 0;
    bool read = false;  // false: the process could not be read
    int32_t ppid = 0;
    int64_t starttime = 0;
    int64_t rss = 0;
    uint64_t majflt = 0, minflt = 0, utime = 0, stime = 0, rss_pages = 0;
    size_t comm = 0, exe = 0;  // offsets of NUL-terminated texts in ahead_text_
    size_t cmdline = kNoText;  // kNoText when unreadable
  };
  std::vector<kept_reading> ahead_;  // by key, ascending
  std::string ahead_text_;
  // Puts the group's kept reading, if any, where its populate looks first.
  void _take_ahead(uint64_t key);
};
