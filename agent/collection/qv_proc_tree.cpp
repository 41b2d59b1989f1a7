#include "qv_proc_tree.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "qv_config.h"
#include "qv_harvest.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_os_process_daemon.h"
#include "qv_os_roots.h"
#include "qv_polled_process.h"
#include "qv_shm_utils.h"
#include "qv_time.h"
#include "qv_tlv.h"
#include "qv_utils.h"

namespace {

// Start times of one process read by the library at its start and by the
// daemon later may differ by a second: both derive them from the kernel's
// boot time, which the kernel states anew (and may round differently) at
// every read.
constexpr int64_t kStartTolerance_us = 2000000;

// Everything the row of a process takes from /proc but its user (the
// library recorded that); never the io file, which no row shows. The
// command line is the one /proc shows now: a process may rewrite its title
// after the library copied it (a forked worker, a renamed daemon); the
// reader keeps it per program image and reads it again once a minute old.
constexpr unsigned kRowReading = qv_os::QV_PROC_READ_RSS | qv_os::QV_PROC_READ_CMDLINE;

// True while a process with this pid and (low 32 bits of the) start time is
// in /proc.
//
// The reading is the one-pass reading of the whole process, kept until the
// next check, so that the refresh of the same process right after
// (qv_process_get_info) reads nothing again.
struct _last_read {
  int pid = 0;    // 0: nothing kept
  int ahead = 0;  // the pid whose reading ProcTree::read_ahead took: its next check reads nothing
  qv_os::qv_proc_info info;
  void drop() {
    if (pid) qv_os::qv_os_free_process(&info);
    pid = 0;
    ahead = 0;
  }
  ~_last_read() { drop(); }
};
thread_local _last_read t_last_read;

bool _process_alive(int32_t pid, uint64_t starttime_us) {
  if (pid <= 0) return false;
  if (t_last_read.ahead != pid) {
    t_last_read.drop();
    if (!qv_pass_read_process(pid, &t_last_read.info, kRowReading)) return false;
    t_last_read.pid = pid;
  }
  t_last_read.ahead = 0;
  if (t_last_read.pid != pid) return false;  // it could not be read ahead
  uint64_t st = qv_os::qv_os_get_proc_starttime(pid, &t_last_read.info.stat);
  if (st == 0) return false;
  auto near = [&](uint64_t daemon_us) {
    int32_t d = (int32_t)((uint32_t)daemon_us - (uint32_t)starttime_us);
    return d >= -kStartTolerance_us && d <= kStartTolerance_us;
  };
  if (near(st)) return true;
  int64_t shift = qv_boot_time_shift_us();
  return shift != 0 && near(st + (uint64_t)shift);
}

}  // namespace

int64_t qv_boot_time_shift_us() {
  thread_local uint64_t read_at_ms = 0;
  thread_local int64_t shift_us = 0;
  uint64_t now = qvi_time_monotonic_ms();
  if (read_at_ms && now - read_at_ms < 1000) return shift_us;
  read_at_ms = now ? now : 1;
  char path[512];
  long long base = qv_os::qv_os_boot_time();
  long long current = 0;
  if (qv_os::qv_os_path(path, sizeof path, qv_os::qv_os_proc_root(), "/stat")) current = qv_os::qv_os_read_btime(path);
  shift_us = base && current ? (int64_t)(current - base) * 1000000 : 0;
  return shift_us;
}

bool qv_start_times_agree(uint64_t daemon_us, uint64_t recorded_us) {
  auto near = [&](uint64_t a) {
    uint64_t d = a > recorded_us ? a - recorded_us : recorded_us - a;
    return d <= (uint64_t)kStartTolerance_us;
  };
  if (near(daemon_us)) return true;
  int64_t shift = qv_boot_time_shift_us();
  return shift != 0 && near(daemon_us + (uint64_t)shift);
}

namespace {

// A record of this tree still as it was filed: a heap copy, or a valid
// shared record of the same type. The segment is writable by every user, so
// a record may have been changed behind the tree's back.
bool _in_segment(const VX_TLV_TYPE *r) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg) return false;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(seg);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(r);
  return p >= b && p < b + QV_TLV_SEG_SIZE;
}

bool _usable(VX_TLV_TYPE *r, uint64_t type, uint64_t key) {
  if (!_in_segment(r)) return true;
  return qv_tlv_valid(r) && qv_atomic_load(&r->type) == type &&
         qv_proc_key(qv_tlv_owner_pid(qv_atomic_load(&r->owner.id)), qv_atomic_load(&r->owner.starttime)) == key;
}

// A table (SOCKETS, FNAMES, COUNTS) names in proc_off, in eighths of a
// byte offset, the PROC record its writer recorded into. An exec gives the
// process a new PROC record while tables of the program before it live on
// (a descriptor it left open keeps them from being all free), and the old
// record is freed: its tables are pointed at the record kept first, so that
// no table of a live process names freed or reused space.
uint64_t _eighths(const VX_TLV_TYPE *r) { return (uint64_t)((uintptr_t)r - (uintptr_t)qv_tlv_segment_get()) / 8; }

uint64_t _proc_off(const VX_TLV_TYPE *r) { return qv_atomic_load(&r->f) & QV_TLVF_PROC_OFF_MASK; }

// True when the record's proc_off holds a PROC record of group `key`.
bool _names_own_proc(const VX_TLV_TYPE *r, uint64_t key) {
  uint64_t off = _proc_off(r) * 8;
  if (off < QV_TLV_FIRST_OFFSET || off > QV_TLV_LOOPTOP_OFFSET) return false;
  auto *p = reinterpret_cast<VX_TLV_TYPE *>(reinterpret_cast<unsigned char *>(qv_tlv_segment_get()) + off);
  return _usable(p, VX_TLV_PROC, key);
}

// The library sets bits of the flag word meanwhile: one compare-and-swap.
void _set_proc_off(VX_TLV_TYPE *r, const VX_TLV_TYPE *proc) {
  uint64_t off = _eighths(proc) & QV_TLVF_PROC_OFF_MASK;
  uint64_t f = qv_atomic_load(&r->f);
  while ((f & QV_TLVF_PROC_OFF_MASK) != off &&
         !qv_atomic_cas_weak_relaxed(&r->f, &f, (f & ~QV_TLVF_PROC_OFF_MASK) | off)) {}
}

// The kinds of record the tree groups by process.
bool _grouped_type(uint64_t type) {
  return type == VX_TLV_FNAMES || type == VX_TLV_SOCKETS || type == VX_TLV_PROC || type == VX_TLV_THREAD ||
         type == VX_TLV_COUNTS || type == QV_TLV_OTHER;
}

bool _is_table(uint64_t type) { return type == VX_TLV_SOCKETS || type == VX_TLV_FNAMES || type == VX_TLV_COUNTS; }

// The group's tables that name `gone` are pointed at `kept` (both shared).
void _repoint_tables(std::initializer_list<qv_record_set *> sets, uint64_t key, const VX_TLV_TYPE *gone,
                     const VX_TLV_TYPE *kept) {
  if (!_in_segment(gone) || !_in_segment(kept)) return;
  uint64_t from = _eighths(gone);
  for (qv_record_set *set : sets)
    for (VX_TLV_TYPE *r : *set) {
      if (!_in_segment(r)) continue;
      uint64_t type = qv_atomic_load(&r->type);
      if (_is_table(type) && _usable(r, type, key) && _proc_off(r) == from) _set_proc_off(r, kept);
    }
}

// A private copy of a shared record (header, payload); null when memory is
// short (logged) or the record is no longer valid.
VX_TLV_TYPE *_copy_out(VX_TLV_TYPE *r) {
  if (!_in_segment(r) || !qv_tlv_valid(r)) return nullptr;
  uint64_t len = qv_atomic_load(&r->length);
  void *copy = std::malloc(len + QV_TLV_HDR_SIZE);
  if (!copy) {
    qv_log(QV_LOG_ERR, 0, "malloc() %u", (unsigned)errno);
    return nullptr;
  }
  std::memcpy(copy, r, len + QV_TLV_HDR_SIZE);
  qv_tlv_delete(r);
  return static_cast<VX_TLV_TYPE *>(copy);
}

void _make_set_local(qv_record_set &set) {
  qv_record_set out;
  for (VX_TLV_TYPE *r : set) {
    VX_TLV_TYPE *c = _in_segment(r) ? _copy_out(r) : r;
    out.insert(c ? c : r);
  }
  set.swap(out);
}

// Harvests each table of a set of one type: a record that is no longer
// the group's, and one its harvest deleted, leave the set.
template <class Harvest>
void _harvest_set(qv_record_set &set, uint64_t type, uint64_t key, Harvest harvest) {
  for (auto it = set.begin(); it != set.end();) {
    if (!_usable(*it, type, key) || harvest(*it)) it = set.erase(it);
    else ++it;
  }
}

void _delete_set(qv_record_set &set, uint64_t type, uint64_t key) {
  for (VX_TLV_TYPE *r : set)
    if (_usable(r, type, key)) qv_tlv_delete(r);
  set.clear();
}

std::string _bounded(const char *p, size_t max) { return std::string(p, strnlen(p, max)); }

std::string _user_name_lookup(uint32_t uid) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_name) return "unknown";
  char out[1024];
  std::snprintf(out, sizeof out, "%s", res->pw_name);
  return out;
}

uint64_t _now_100ns() { return qv_time_since_win_epoch_100ns(); }

// User names by uid, looked up again after a minute: a password-database
// look-up per process and report would cost more than the rest of it.
std::string _user_name(uint32_t uid) {
  struct cached {
    std::string name;
    uint64_t at;
  };
  thread_local std::unordered_map<uint32_t, cached> cache;
  uint64_t now = qvi_time_monotonic_ms();
  auto it = cache.find(uid);
  if (it != cache.end() && now - it->second.at < 60000) return it->second.name;
  if (cache.size() > 4096) cache.clear();
  std::string name = _user_name_lookup(uid);
  cache[uid] = {name, now};
  return name;
}

}  // namespace

TrackProcess *qv_proc_record_payload(VX_TLV_TYPE *r) {
  if (!r || qv_atomic_load(&r->type) != VX_TLV_PROC) return nullptr;
  if (!(qv_atomic_load_acquire(&r->f) & QV_TLVF_ACTIVE)) return nullptr;
  if (qv_atomic_load(&r->length) < sizeof(TrackProcess)) return nullptr;
  TrackProcess *p = reinterpret_cast<TrackProcess *>(qv_tlv_payload(r));
  if (qv_atomic_load(&p->id.pid) == 0) return nullptr;
  return p;
}

void ProcTreeItem::add_tlv(VX_TLV_TYPE *record) {
  uint64_t type = qv_atomic_load(&record->type);
  if (type == VX_TLV_PROC) {
    if (!qv_proc_record_payload(record)) {
      // Still being filled: not yet this group's process record, but
      // deleted with the group should its owner end before finishing it.
      filling.insert(record);
      return;
    }
    filling.erase(record);
  }
  if (local && _in_segment(record)) {
    VX_TLV_TYPE *c = _copy_out(record);
    if (c) record = c;
  }
  switch (type) {
    case VX_TLV_PROC: {
      if (process && process != record) {
        TrackProcess *old_p = qv_proc_record_payload(process);
        TrackProcess *new_p = reinterpret_cast<TrackProcess *>(qv_tlv_payload(record));
        uint64_t old_n = old_p ? qv_atomic_load(&old_p->uname.fields.procCreateCount) : 0;
        uint64_t new_n = qv_atomic_load(&new_p->uname.fields.procCreateCount);
        if (old_p && old_n > new_n) {
          _repoint_tables({&sockets, &fnames, &counts}, key, record, process);
          qv_tlv_delete(record);
          return;
        }
        _repoint_tables({&sockets, &fnames, &counts}, key, process, record);
        if (_usable(process, VX_TLV_PROC, key)) qv_tlv_delete(process);
      }
      process = record;
      TrackProcess *p = reinterpret_cast<TrackProcess *>(qv_tlv_payload(record));
      aside = qv_procflags_excluded(qv_atomic_load(&p->flags)) == EXCLUDED_SECCOMP;
      if (!local && qv_atomic_load(&p->uname.fields.exittime) != 0 &&
          !_process_alive(qv_atomic_load(&p->id.pid), qv_atomic_load(&p->id.starttime))) {
        local = 1;
        make_all_local();
      }
      break;
    }
    case VX_TLV_THREAD: threads.insert(record); break;
    case VX_TLV_SOCKETS: sockets.insert(record); break;
    case QV_TLV_OTHER: others.insert(record); break;
    case VX_TLV_FNAMES: fnames.insert(record); break;
    case VX_TLV_COUNTS: counts.insert(record); break;
    default: break;
  }
  // A table met after the record it named was freed (earlier in this walk,
  // or in an earlier one) names the process's record from now on.
  if (_is_table(type) && process && _in_segment(process) && _in_segment(record) && _proc_off(record) != 0 &&
      !_names_own_proc(record, key))
    _set_proc_off(record, process);
}

bool ProcTreeItem::is_orphan() {
  if (process) return false;
  if (missing < 2) missing++;
  if (missing < 2) return false;
  // The owner's start time from any of its records (all carry the same).
  uint64_t start = key & 0xFFFFFFFFu;
  for (qv_record_set *set : {&threads, &sockets, &others, &fnames, &counts})
    for (VX_TLV_TYPE *r : *set) start = qv_atomic_load(&r->owner.starttime);
  if (_process_alive((int32_t)(key >> 32), start)) return false;
  cleanup_shm();
  return true;
}

void ProcTreeItem::cleanup_shm() {
  _delete_set(threads, VX_TLV_THREAD, key);
  _delete_set(sockets, VX_TLV_SOCKETS, key);
  _delete_set(others, QV_TLV_OTHER, key);
  _delete_set(fnames, VX_TLV_FNAMES, key);
  _delete_set(counts, VX_TLV_COUNTS, key);
  _delete_set(filling, VX_TLV_PROC, key);
  if (process && _usable(process, VX_TLV_PROC, key)) qv_tlv_delete(process);
  process = nullptr;
}

void ProcTreeItem::make_all_local() {
  if (process && _in_segment(process)) {
    VX_TLV_TYPE *c = _copy_out(process);
    if (c) process = c;
  }
  _make_set_local(threads);
  _make_set_local(sockets);
  _make_set_local(others);
  _make_set_local(fnames);
  _make_set_local(counts);
}

void ProcTreeItem::populate(ProcessSnapshot &s) {
  if (!process) return;
  if (!_usable(process, VX_TLV_PROC, key)) {
    process = nullptr;
    return;
  }
  TrackProcess *p = reinterpret_cast<TrackProcess *>(qv_tlv_payload(process));
  qv_config_ptr cfg = qv_config.get();

  s.PID = (uint32_t)qv_atomic_load(&p->id.pid);
  s.PPID = (uint32_t)qv_atomic_load(&p->id.ppid);
  s.CreateTime = qv_atomic_load(&p->id.starttime) * 10;
  uint64_t exittime = qv_atomic_load(&p->uname.fields.exittime);
  // Exit data written after this report found the process running waits
  // for the next report, whose walk files what the process made until then.
  if (end_verdict == 0) exittime = 0;
  s.ExitTime = exittime * 10;
  s.Name = _bounded(p->id.name, QV_PROC_NAME_LEN);
  s.CommandLine = _bounded(p->uname.cmdline, QV_UNAME_CMDLINE_LEN);
  s.Uname = _user_name((uint32_t)qv_atomic_load(&p->uname.fields.euid));
  uint64_t flags = qv_atomic_load(&p->flags);
  s.is_64bit = (flags & QV_PROCF_IS_32ON64) ? 0 : 1;
  s.UserTime = s.KernelTime = 0;
  // The record's own counters (a single-threaded process adds to them) and
  // the slots of its threads.
  uint64_t sums[QV_CNT_KINDS] = {qv_atomic_load(&p->fio.bytesRd),
                                 qv_atomic_load(&p->fio.bytesWr),
                                 qv_atomic_load(&p->transactions.tio.bytesRd),
                                 qv_atomic_load(&p->transactions.tio.bytesWr),
                                 qv_atomic_load(&p->transactions.recv_num),
                                 qv_atomic_load(&p->transactions.send_num)};
  uint64_t proc_id = qv_atomic_load(&p->uname.fields.procCreateCount);
  _harvest_set(counts, VX_TLV_COUNTS, key, [&](VX_TLV_TYPE *r) {
    if (qv_counts_add(r, proc_id, sums) >= 0) return false;
    // The slots of the program before an exec: its record is gone.
    qv_tlv_delete(r);
    return true;
  });
  s.FileRead = sums[QV_CNT_FILE_RD];
  s.FileWrite = sums[QV_CNT_FILE_WR];
  s.SockRead = sums[QV_CNT_SOCK_RD];
  s.SockWrite = sums[QV_CNT_SOCK_WR];
  s.SockRecv = sums[QV_CNT_SOCK_RCV];
  s.SockSends = sums[QV_CNT_SOCK_SND];
  s.LibVer = qv_get_libver(p);
  s.proc_flags = flags;
  s.reserved = 0;
  // Reads this pass's reading of the process (kept for its row).
  bool alive = exittime == 0 && !local && _process_alive((int32_t)s.PID, qv_atomic_load(&p->id.starttime));
  bool ended = end_verdict >= 0 ? end_verdict == 1 : exittime != 0 || !alive;
  if (ended && exittime != 0) {
    s.running = 0;
    if (!title.empty()) s.CommandLine = title;
    s.UserTime = qv_atomic_load(&p->uname.fields.usertimeAtExit);
    s.KernelTime = qv_atomic_load(&p->uname.fields.systemtimeAtExit);
    s.WorkingSet = qv_atomic_load(&p->uname.fields.rss) * (uint64_t)getpagesize();
    s.PageFaultCount = qv_atomic_load(&p->uname.fields.majflt);
    s.minor_faults = qv_atomic_load(&p->uname.fields.minflt);
  } else if (ended) {
    // Ended without exit data (killed): it still gets its final row, and
    // its open sockets are closed at the time the end was seen.
    s.running = 0;
    s.ExitTime = _now_100ns();
    if (!title.empty()) s.CommandLine = title;
  } else if (t_last_read.pid == (int)s.PID && t_last_read.info.cmdline) {
    s.CommandLine = t_last_read.info.cmdline;
  }

  // Rows of a kind the lists leave out are harvested into a scratch
  // snapshot, so the tables are cleared all the same.
  ProcessSnapshot scratch;
  scratch.running = s.running;
  scratch.ExitTime = s.ExitTime;

  ProcessSnapshot &sock_target = qv_shm::qv_access_pass(s.Name.c_str(), cfg->socketInfo) ? s : scratch;
  _harvest_set(sockets, VX_TLV_SOCKETS, key,
               [&](VX_TLV_TYPE *r) { return qv_harvest_socks_record(sock_target, r, p); });

  std::vector<ThreadSnapshot> &thread_rows =
      qv_shm::qv_access_pass(s.Name.c_str(), cfg->threadInfo) ? s.threads : scratch.threads;
  for (auto it = threads.begin(); it != threads.end();) {
    VX_TLV_TYPE *r = *it;
    if (!_usable(r, VX_TLV_THREAD, key) || qv_atomic_load(&r->length) < sizeof(Tracks)) {
      it = threads.erase(it);
      continue;
    }
    Tracks track;
    std::memcpy(&track, qv_tlv_payload(r), sizeof track);
    ThreadSnapshot th;
    th.TID = (uint32_t)track.tid;
    th.CreateTime = track.tm.createTime;
    if (s.running) {
      proc_stat st;
      std::memset(&st, 0, sizeof st);
      if (track.tid > 0 && qv_os::qv_os_get_thread_stat((int)s.PID, track.tid, &st)) {
        th.UserTime = st.utime;
        th.KernelTime = st.stime;
        unsigned long stack = 0;
        qv_os::qv_os_get_stack_size(&track, &stack);
        th.StackSize = stack;
      } else {
        th.ExitTime = _now_100ns() / 10;
      }
    } else {
      th.ExitTime = s.ExitTime / 10;
    }
    thread_rows.push_back(th);
    if (th.ExitTime != 0) {
      it = threads.erase(it);
      qv_tlv_delete(r);
      continue;
    }
    ++it;
  }

  qv_harvest_restore_moves(std::move(pending_moves));
  pending_moves.clear();
  std::vector<FileSnapshot> &file_rows =
      qv_shm::qv_access_pass(s.Name.c_str(), cfg->fileInfo) ? s.files : scratch.files;
  _harvest_set(fnames, VX_TLV_FNAMES, key, [&](VX_TLV_TYPE *r) { return qv_harvest_filenames_record(file_rows, r); });

  qv_populate_file_monitor(s);
  pending_moves = qv_harvest_take_unpaired_moves();

  uint64_t end = s.ExitTime ? s.ExitTime : _now_100ns();
  // A start after the end (a clock step) is a lifetime of 0, never a wrap.
  uint64_t lifetime = end > s.CreateTime ? end - s.CreateTime : 0;
  if (lifetime <= 800000000ULL) {
    if (cfg->SLPAggregation == 0) s.short_lived = 1;
    else if (cfg->SLPAggregation == 2) s.short_lived = s.transactions.empty() ? 1 : 0;
  }
}

ProcTree::~ProcTree() {
  if (!qv_tlv_segment_get()) return;  // nothing can be told apart any more
  for (auto &kv : items) {
    ProcTreeItem &item = kv.second;
    for (qv_record_set *set : {&item.threads, &item.sockets, &item.others, &item.fnames, &item.counts, &item.filling})
      for (VX_TLV_TYPE *r : *set)
        if (!_in_segment(r)) std::free(r);
    if (item.process && !_in_segment(item.process)) std::free(item.process);
  }
}

void ProcTree::_file(VX_TLV_TYPE *r) {
  if (tlvSharedSegType_t *seg = qv_tlv_segment_get())
    walk_offsets_next_.push_back((uint32_t)((uintptr_t)r - (uintptr_t)seg));
  if (!_grouped_type(qv_atomic_load(&r->type))) return;
  uint64_t key = qv_proc_key(qv_tlv_owner_pid(qv_atomic_load(&r->owner.id)), qv_atomic_load(&r->owner.starttime));
  ProcTreeItem &item = items[key];
  item.key = key;
  uint8_t was_aside = item.process ? item.aside : 0;
  item.add_tlv(r);
  // Copied out at this walk: records made before the end may lie where it
  // had passed already.
  if (item.local && !item.end_walk) item.end_walk = walks_;
  if (item.process && item.aside && !was_aside) aside_new_.push_back((uint32_t)(key >> 32));
}

ProcTree::segment_counts ProcTree::_segment_counts() {
  segment_counts c;
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  if (!seg) return c;
  c.segment = seg;
  c.created = qv_atomic_load_acquire(&seg->control.tlvCreateCount);
  // Every freeing lowers the free-space hint first, counting itself there.
  c.freed = qv_atomic_load_acquire(&seg->control.tlvFreeHint) & ~QV_TLV_HINT_OFF_MASK;
  // A full segment makes nothing new, but the records of processes that
  // ended since must be freed at this poll, not at the next report.
  c.failed = qv_atomic_load_acquire(&seg->control.tlvFailCount);
  return c;
}

bool ProcTree::changed_since_build() const {
  if (!built_) return true;
  segment_counts now = _segment_counts();
  if (now.segment != built_counts_.segment || now.created != built_counts_.created ||
      now.freed != built_counts_.freed || now.failed != built_counts_.failed)
    return true;
  return filling_ != 0;
}

void ProcTree::build(bool merge_free) {
  ahead_.clear();
  ahead_text_.clear();
  ahead_taken_ = false;
  walks_++;
  builds_++;
  aside_new_.clear();
  // Read before the walk: a record made during it counts as not yet seen.
  built_counts_ = _segment_counts();
  built_ = true;
  walk_offsets_next_.clear();
  walk_offsets_next_.reserve(walk_offsets_.size() + 64);
  if (merge_free) {
    qv_tlv_walk_merging_ahead([](VX_TLV_TYPE *r, void *tree) { static_cast<ProcTree *>(tree)->_file(r); }, this,
                              walk_offsets_.data(), walk_offsets_.size());
  } else {
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) _file(r);
  }
  // The merge's own lowering of the free-space hint frees nothing.
  if (merge_free) built_counts_.freed += qv_tlv_census_last().hint_lowered * QV_TLV_HINT_GEN_ONE;
  walk_offsets_.swap(walk_offsets_next_);
  walk_offsets_next_.clear();
  walk_offsets_next_.shrink_to_fit();
  // Counted once here rather than looked for at every poll; a group's
  // records freed by a collect since only make the next poll walk sooner.
  filling_ = 0;
  for (const auto &kv : items)
    if (!kv.second.filling.empty()) filling_++;
  qv_log(QV_LOG_INFO, 0, "ProcTree count, %u", (unsigned)items.size());
}

void ProcTree::_decide_ends() {
  if (!ahead_taken_) read_ahead();
  std::vector<uint64_t> late;
  for (auto &kv : items) {
    ProcTreeItem &item = kv.second;
    item.end_verdict = -1;
    if (!item.process || !_usable(item.process, VX_TLV_PROC, item.key)) continue;
    const TrackProcess *p = reinterpret_cast<const TrackProcess *>(qv_tlv_payload(item.process));
    bool ended = item.local || qv_atomic_load(&p->uname.fields.exittime) != 0;
    if (!ended) {
      // The reading read_ahead kept, which the row takes too.
      _take_ahead(kv.first);
      ended = !_process_alive(qv_atomic_load(&p->id.pid), qv_atomic_load(&p->id.starttime));
    }
    item.end_verdict = ended ? 1 : 0;
    if (!ended) continue;
    if (!item.end_walk) item.end_walk = walks_;
    // A process the library stood aside for gets no row from its records.
    if (item.end_walk >= walks_ && !item.aside) late.push_back(kv.first);
  }
  t_last_read.drop();
  if (!late.empty()) {
    std::sort(late.begin(), late.end());
    _refile(late);
  }
  if (after_verdicts_for_tests) after_verdicts_for_tests();
}

void ProcTree::_refile(const std::vector<uint64_t> &keys) {
  walks_++;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (!_grouped_type(qv_atomic_load(&r->type))) continue;
    uint64_t key = qv_proc_key(qv_tlv_owner_pid(qv_atomic_load(&r->owner.id)), qv_atomic_load(&r->owner.starttime));
    if (!std::binary_search(keys.begin(), keys.end(), key)) continue;
    auto it = items.find(key);
    if (it != items.end()) it->second.add_tlv(r);
  }
}

void ProcTree::collect(const std::function<void(ProcessSnapshot &)> &emit) {
  _decide_ends();
  for (auto it = items.begin(); it != items.end();) {
    ProcTreeItem &item = it->second;
    if (item.is_orphan()) {
      it = items.erase(it);
      continue;
    }
    if (!item.process) {
      ++it;
      continue;
    }
    if (item.aside) {
      // Polled from /proc instead; its records go once it has ended.
      bool ended = item.end_verdict == 1;
      item.end_verdict = -1;
      if (!_usable(item.process, VX_TLV_PROC, item.key)) {
        item.process = nullptr;  // damaged behind the tree's back
      } else if (ended) {
        item.cleanup_shm();
        it = items.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    ProcessSnapshot snap;
    _take_ahead(item.key);
    item.populate(snap);
    item.end_verdict = -1;
    if (!item.process) {  // the record was damaged behind the tree's back
      t_last_read.drop();
      ++it;
      continue;
    }
    qv_process_get_info(snap, t_last_read.pid && (uint64_t)t_last_read.pid == snap.PID ? &t_last_read.info : nullptr);
    t_last_read.drop();
    if (snap.running) item.title = snap.CommandLine;
    if (emit) emit(snap);
    if (!snap.running) {
      item.cleanup_shm();
      it = items.erase(it);
      continue;
    }
    ++it;
  }
  t_last_read.drop();
  ahead_.clear();
  ahead_.shrink_to_fit();
  ahead_text_.clear();
  ahead_text_.shrink_to_fit();
  ahead_taken_ = false;
}

void ProcTree::read_ahead() {
  ahead_.clear();
  ahead_text_.clear();
  ahead_taken_ = true;
  ahead_.reserve(items.size());
  for (auto &kv : items) {
    // The groups whose populate reads /proc: a process record of a process
    // that has not written its exit data, its records not yet copied out.
    ProcTreeItem &item = kv.second;
    if (!item.process || item.local || !_usable(item.process, VX_TLV_PROC, item.key)) continue;
    const TrackProcess *p = reinterpret_cast<const TrackProcess *>(qv_tlv_payload(item.process));
    int32_t pid = qv_atomic_load(&p->id.pid);
    if (pid <= 0 || qv_atomic_load(&p->uname.fields.exittime) != 0) continue;
    kept_reading k;
    k.key = kv.first;
    k.pid = pid;
    qv_os::qv_proc_info info;
    k.read = qv_pass_read_process(pid, &info, kRowReading) != 0;
    if (k.read) {
      const proc_stat &st = info.stat;
      k.ppid = st.ppid;
      k.starttime = st.starttime;
      k.rss = st.rss;
      k.majflt = st.majflt;
      k.minflt = st.minflt;
      k.utime = st.utime;
      k.stime = st.stime;
      k.rss_pages = info.rss_pages;
      auto keep = [this](const char *text) {
        size_t at = ahead_text_.size();
        ahead_text_.append(text);
        ahead_text_.push_back('\0');
        return at;
      };
      k.comm = keep(st.comm);
      k.exe = keep(info.exe);
      if (info.cmdline) k.cmdline = keep(info.cmdline);
      qv_os::qv_os_free_process(&info);
    }
    ahead_.push_back(std::move(k));
  }
  std::sort(ahead_.begin(), ahead_.end(), [](const kept_reading &a, const kept_reading &b) { return a.key < b.key; });
}

void ProcTree::_take_ahead(uint64_t key) {
  t_last_read.drop();
  auto it = std::lower_bound(ahead_.begin(), ahead_.end(), key,
                             [](const kept_reading &k, uint64_t want) { return k.key < want; });
  if (it == ahead_.end() || it->key != key) return;
  t_last_read.ahead = it->pid;
  if (!it->read) return;
  // The fields a row takes (see _process_alive and qv_process_get_info);
  // the rest stays empty, as the reader leaves what it was not asked for.
  qv_os::qv_proc_info &info = t_last_read.info;
  std::memset(&info, 0, offsetof(qv_os::qv_proc_info, exe));
  std::memset(&info.cmdline, 0, sizeof info - offsetof(qv_os::qv_proc_info, cmdline));
  info.stat.pid = it->pid;
  info.stat.ppid = it->ppid;
  info.stat.starttime = it->starttime;
  info.stat.rss = it->rss;
  info.stat.majflt = it->majflt;
  info.stat.minflt = it->minflt;
  info.stat.utime = it->utime;
  info.stat.stime = it->stime;
  const char *text = ahead_text_.c_str();
  std::snprintf(info.stat.comm, sizeof info.stat.comm, "%s", text + it->comm);
  std::snprintf(info.exe, sizeof info.exe, "%s", text + it->exe);
  if (it->cmdline != kept_reading::kNoText) info.cmdline = strdup(text + it->cmdline);
  info.global_zone = 1;
  info.rss_pages = it->rss_pages;
  t_last_read.pid = it->pid;
}
