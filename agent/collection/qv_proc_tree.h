// The process tree: the records of segment 'X' grouped by the process that
// owns them (process key), kept from pass to pass, and turned into one
// ProcessSnapshot per process at each report. A group whose process has
// ended is reported once more ("Exited") and then deleted with its records;
// a group that never gets a process record is dropped once its owner is
// gone. Collector thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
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

// Logs at error level (so at the default level) how many processes and
// tables could not be recorded since `seen` because the segment is full, and
// moves `seen` on; once a collection period. True when it logged.
bool qv_report_segment_full(qv_segment_failures &seen);

// The records of one kind of a group, in address order. A group holds few
// of each kind, and a hash set's bucket array alone would cost more memory
// than they do, so it is a sorted vector.
class qv_record_set {
 public:
  using iterator = std::vector<VX_TLV_TYPE *>::iterator;
  using const_iterator = std::vector<VX_TLV_TYPE *>::const_iterator;

  // True when the record was not in the set.
  bool insert(VX_TLV_TYPE *r) {
    auto it = std::lower_bound(v_.begin(), v_.end(), r);
    if (it != v_.end() && *it == r) return false;
    v_.insert(it, r);
    return true;
  }
  size_t erase(VX_TLV_TYPE *r) {
    auto it = std::lower_bound(v_.begin(), v_.end(), r);
    if (it == v_.end() || *it != r) return 0;
    v_.erase(it);
    return 1;
  }
  iterator erase(iterator it) { return v_.erase(it); }
  size_t count(VX_TLV_TYPE *r) const { return std::binary_search(v_.begin(), v_.end(), r) ? 1 : 0; }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void clear() { std::vector<VX_TLV_TYPE *>().swap(v_); }
  void swap(qv_record_set &other) { v_.swap(other.v_); }

 private:
  std::vector<VX_TLV_TYPE *> v_;
};

class ProcTreeItem {
 public:
  VX_TLV_TYPE *process = nullptr;  // PROC record, null until one is filed
  qv_record_set threads;
  qv_record_set sockets;
  qv_record_set others;
  qv_record_set fnames;
  qv_record_set counts;  // COUNTS records: the threads' count slots
  qv_record_set filling;  // PROC records of this key still being filled
  uint8_t local = 0;    // the process ended; every record is a heap copy
  uint8_t missing = 0;  // reports at which there was no process record
  uint64_t key = 0;     // the group's process key
  std::vector<qv_move_entry> pending_moves;  // rename halves awaiting their partner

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

  // False when a build now would file nothing new: no record was made or
  // freed in segment 'X' since the last build (by the counters of its
  // control block) and no process record is still being filled. The
  // counters are writable by every user, so this only spares a walk between
  // reports; a report builds whatever they say.
  bool changed_since_build() const;

  bool contains(uint64_t key) const { return items.count(key) != 0; }
  size_t size() const { return items.size(); }

  map_type items;

 private:
  // Files one record of the segment under its group (other kinds: nothing).
  void _file(VX_TLV_TYPE *r);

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
};
