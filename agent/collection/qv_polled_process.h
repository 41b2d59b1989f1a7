// Processes without shared-memory records (statically linked programs,
// processes started before the library was preloaded): found in /proc on
// every poll tick, kept as ProcessSnapshots refreshed from /proc, written
// after the shared-memory processes, until they end or turn up in shared
// memory. Among them it tells the processes the library stood aside for
// under a seccomp filter. Collector thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qv_os_process_daemon.h"
#include "qv_os_sys.h"
#include "qv_proc_tree.h"
#include "qv_snapshot.h"

// One collection pass of this thread (process walk, polled processes,
// system snapshot), open for the object's lifetime: /proc is listed once,
// at the first use, for everything in the pass, and the stat figures of
// the processes it reads are kept for the system totals.
class qv_collection_pass {
 public:
  qv_collection_pass();
  ~qv_collection_pass();
  qv_collection_pass(const qv_collection_pass &) = delete;
  qv_collection_pass &operator=(const qv_collection_pass &) = delete;

  qv_os::qv_proc_listing listing;

 private:
  qv_collection_pass *outer_;
};

// The listing of the pass open on this thread, taken now when this is its
// first use; null when no pass is open.
qv_os::qv_proc_listing *qv_pass_listing();

// qv_os_read_process whose stat figures go to the open pass's listing.
int qv_pass_read_process(int pid, qv_os::qv_proc_info *out, unsigned what);

// The pids seen in /proc. The set follows the current /proc listing, so a
// pid that disappears is forgotten and a reused pid is new again.
class TaskManager {
 public:
  // Adds every numeric entry of /proc to the set (the pids at or above
  // 2^32 and non-numbers are ignored).
  void get_process_ids();
  // Replaces the set by the current /proc listing and returns the pids that
  // were not in it before, and those of the set that were handed out again
  // since the last listing (into *again as well, when given). /proc
  // unreadable: logged, the set unchanged, no pid returned.
  // With `full` false the listing is skipped while /proc/loadavg shows that
  // no pid was handed out since the last one (its last pid and thread count
  // unchanged, /proc being of the daemon's pid namespace) and no pid was
  // removed meanwhile, since then /proc holds no pid the set lacks.
  std::unordered_set<uint32_t> get_change(bool full = true, std::unordered_set<uint32_t> *again = nullptr);
  // Removes the pid; true when it was there. The next get_change lists
  // /proc, so a pid still there is looked at again.
  bool remove(uint32_t pid);
  bool find(uint32_t pid) const;
  // The known pids, ascending.
  const std::vector<uint32_t> &get_all() const { return pids_; }

  // The last pid handed out, from /proc/loadavg. Every new process or
  // thread of this namespace, or of one below it, takes a pid here and
  // moves it; the thread count beside it is the whole host's, which any
  // thread anywhere moves, so it says nothing of new pids here.
  struct marker {
    uint32_t last_pid = 0;
    bool valid = false;
    bool operator==(const marker &o) const { return valid && o.valid && last_pid == o.last_pid; }
  };
  // The marker of the current /proc; invalid when /proc/loadavg cannot be
  // read or /proc is not of the daemon's pid namespace (loadavg tells of
  // the reader's namespace only).
  marker read_marker();
  // True when `pid` may have been handed out between two markers whose
  // last pids are `before` and `after`: pids are handed out upwards,
  // wrapping back to the bottom of the range.
  static bool handed_out_between(uint32_t before, uint32_t after, uint32_t pid);

 private:
  // The pids of /proc into out, in the listing's order; false when /proc
  // cannot be read.
  static bool _list(std::vector<uint32_t> &out);
  // Ascending, 4 bytes a pid: a host may run tens of thousands.
  std::vector<uint32_t> pids_;
  marker seen_;                // read just before the last listing
  uint64_t listed_ticks_ = 0;  // boot clock ticks at the last listing
  bool removed_ = true;        // a pid was removed since the last listing
  std::string ns_root_;        // the /proc root whose namespace was checked
  bool ns_same_ = false;
};

class PolledProcessManager {
 public:
  PolledProcessManager() = default;
  PolledProcessManager(const PolledProcessManager &) = delete;
  PolledProcessManager &operator=(const PolledProcessManager &) = delete;
  // Closes the pidfds of the watched processes.
  ~PolledProcessManager();

  // Starts polling the new processes of /proc that have no shared-memory
  // group; wall_ms is the pass's wall clock in ms since 1601. With `full`
  // false (a pass without a report) /proc is listed only when it can hold
  // a new process (TaskManager::get_change).
  void add_new_pids(const ProcTree &tree, uint64_t wall_ms, bool full = true);
  // Refreshes the polled processes from /proc and drops those that now
  // have a shared-memory group. With `full` false (a pass without a
  // report) a polled process is only watched for its end (its pid gone or
  // taken by another process): what a report writes is refreshed in full
  // by the pass before it. The watch is one poll over a pidfd per process
  // of the live /proc (opened once, while descriptors are plentiful: at
  // most half the process's limit), and the stat line (its start time) of
  // the processes that pidfds do not cover or whose pidfd tells of an end.
  void update_all(const ProcTree &tree, bool full = true);
  // Writes every polled process (object format when `object`) and forgets
  // those that have ended.
  void report_all(jsonOutFile *writer, bool object);
  // The same with each snapshot handed to `emit` instead of a writer.
  void report_all(const std::function<void(ProcessSnapshot &)> &emit);

  std::list<ProcessSnapshot> polled;
  TaskManager known;

  // A process the library stood aside for under a seccomp filter: polled,
  // and either without a record, its status showing filter mode
  // ("Seccomp: 2") when it was found and the library mapped into it, or
  // with a record that says it stood aside.
  struct seccomp_aside {
    uint32_t pid = 0;
    uint64_t create_time = 0;  // 100 ns since 1601
    std::string name;
  };
  // Those found since the last call, and forgets them. A process found is
  // counted only once a later pass's tree still lacks its record (the
  // library makes it at start, perhaps after the tree of the pass that
  // found the process was built), and then once only.
  std::vector<seccomp_aside> take_seccomp_aside();
  // The same for processes with the library loaded, no filter in the way
  // and no record (lost to a full segment or to other processes' claims):
  // found since the last call, each pid and start time once.
  std::vector<seccomp_aside> take_unrecorded();

 private:
  // Starts polling one new pid, whose stat line is given, unless the
  // library covers it, it cannot be named or it is excluded; `stood_aside`
  // when its records say the library stood aside for it.
  void _poll_new(int pid, const proc_stat &st, const ProcTree &tree, uint64_t wall_ms, bool stood_aside);
  // True when a running polled snapshot is the process of this pid and
  // stat line.
  bool _polling(uint32_t pid, const proc_stat &st) const;
  // The watch of a pass without a report.
  void _watch_all();
  // Closes the pidfd of a snapshot, if it has one.
  void _unwatch(const ProcessSnapshot *s);

  struct watched {
    int fd;
    uint64_t pid;
    uint64_t create_time;  // the snapshot's, so a reused list node is told apart
  };
  std::unordered_map<const ProcessSnapshot *, watched> pidfds_;

  // Counts the passes (calls of add_new_pids).
  uint64_t passes_ = 0;
  // The tree's build whose processes found stood aside were taken.
  uint64_t aside_build_ = 0;
  // Found standing aside by the pass `pass`, not yet confirmed.
  struct aside_candidate {
    seccomp_aside p;
    uint64_t pass;
    bool seccomp;  // else: without a record, no filter in the way
  };
  std::vector<aside_candidate> aside_candidates_;
  std::vector<seccomp_aside> aside_found_;
  std::vector<seccomp_aside> unrecorded_found_;
  // Moves the candidates of earlier passes that are still polled to
  // aside_found_ or unrecorded_found_ and drops the others.
  void _confirm_aside();
};

// Logs at error level, once a collection and only when there are new ones,
// how many processes the library stood aside for under a seccomp filter
// (PolledProcessManager::take_seccomp_aside), with the first few pids and
// names; returns them.
std::vector<PolledProcessManager::seccomp_aside> qv_report_seccomp_aside(PolledProcessManager &pm);

// The first few of `found` for a log line: "pid (name), ...", with ", ..."
// when more follow.
std::string qv_found_list_text(const std::vector<PolledProcessManager::seccomp_aside> &found);

// True when the tree has a group for this pid and start time (microseconds
// since 1601), allowing for the second by which the library's and the
// daemon's readings of one start time may differ.
bool qv_tree_has_process(const ProcTree &tree, uint32_t pid, uint64_t start_us);

// Refreshes a snapshot (PID and CreateTime set) from /proc: name and command
// line when the name changed, parent, memory, faults and times. A process no
// longer in /proc is marked ended (running 0, ExitTime now unless set). A pid
// that now belongs to another process (other start time) marks the snapshot
// ended and returns true; its figures are never filled from the newcomer.
// An ended snapshot is left as it is.
// `known`, when given, is a reading of the pid taken in this pass, used
// instead of reading the process again.
bool qv_process_get_info(ProcessSnapshot &snapshot, const qv_os::qv_proc_info *known = nullptr);

// The end test of qv_process_get_info alone, from the stat file: marks the
// snapshot ended when the process is no longer in /proc or its pid belongs
// to another process (then true for a polled snapshot); changes nothing
// else.
bool qv_process_watch_exit(ProcessSnapshot &snapshot);
