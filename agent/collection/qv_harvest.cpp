/*
 * Harvests the file-name and socket tables that the library fills in the shared segment, turning
 * entries into FileSnapshot and TransactionSnapshot rows and handing finished entries back.
 * Library threads touch the same memory at the same time, so every field is read and stored
 * atomically. An entry is freed by clearing its contents first and then compare-and-swapping its
 * fd or sd word from the value harvested. A table is claimed through its writer word and deleted
 * only when every entry came back free. File-monitor state lives in one static monitor_state:
 * qv_monitor_output_start installs a pattern from the mailbox, harvests sort monitored changes and
 * move halves into it, and qv_populate_file_monitor drains them into a process row.
 */
#include "qv_harvest.h"

#include <arpa/inet.h>
#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "qv_config.h"
#include "qv_kclock.h"
#include "qv_log.h"
#include "qv_mailbox.h"
#include "qv_regex_guard.h"
#include "qv_shm_utils.h"
#include "qv_socket_filter.h"
#include "qv_time.h"
#include "qv_tlv.h"

namespace {

template <typename T>
T _take(T *p) {
  // Reading and zeroing in one exchange means an add made by the library in between is not lost;
  // it shows in the next take.
  return qv_atomic_exchange_relaxed(p, T(0));
}

// ---------------------------------------------------------------------------
// File-monitor state (collector thread only).

struct monitor_state {
  std::string pattern;  // in force when `compiled`
  bool compiled = false;
  regex_t re{};
  // True after a new message arrives, so every entry's monitor field is decided again; false
  // otherwise, so only entries whose field is still 0 are decided.
  bool reevaluate = true;
  std::vector<qv_move_entry> monitored;  // oldest first; reported newest first
  std::vector<qv_move_entry> moves;      // oldest first
  // Move halves left without a partner by the last monitored move list and not carried before;
  // qv_harvest_take_unpaired_moves takes them.
  std::vector<qv_move_entry> unpaired;   // of the last report, not yet taken
};

monitor_state &_mon() {
  static monitor_state s;
  return s;
}

void _mon_drop_pattern(monitor_state &m) {
  if (m.compiled) regfree(&m.re);
  m.compiled = false;
  m.pattern.clear();
}

// The monitor value (1 matches, 2 does not) for a path.
uint64_t _monitor_decide(const monitor_state &m, const char *path) {
  // Any result other than REG_NOMATCH counts as a match; with no compiled pattern every path gets
  // 2.
  if (m.compiled && regexec(&m.re, path, 0, nullptr, 0) != REG_NOMATCH) return 1;
  return 2;
}

bool _monitored_change(FileFlags f, bool read_counts) {
  // Only entries decided as matching (field 1) qualify; a write, delete or move always counts, and
  // a read counts only with FileMonitorRead.
  if (((f & QV_FF_MONITOR_MASK) >> QV_FF_MONITOR_SHIFT) != 1) return false;
  if (f & (QV_FF_DATA_WRITTEN | QV_FF_DELETED | QV_FF_MOVE_SOURCE | QV_FF_MOVE_DEST)) return true;
  return read_counts && (f & QV_FF_DATA_READ);
}

// Changes the monitor field of a flag word the library may be or-ing bits
// into; returns the word as it is afterwards.
FileFlags _set_monitor(FileFlags *flag, uint64_t value) {
  FileFlags old = qv_atomic_load(flag);
  FileFlags nv;
  do {
    nv = (old & ~QV_FF_MONITOR_MASK) | (value << QV_FF_MONITOR_SHIFT);
  } while (old != nv && !qv_atomic_cas_weak_relaxed(flag, &old, nv));
  return nv;
}

// An entrysize must equal one of these exactly, or the table is refused.
const uint64_t kEntrySizes[] = {40, 48, 100, 128, 200, 336, 880, 2000, 2304};

// For example, 16 passes (16 & 15 is 0) and 24 fails (24 & 23 is 16); 1 and 128 are out of range.
bool _entrycount_ok(uint64_t n) { return n >= 2 && n <= 64 && (n & (n - 1)) == 0; }
bool _entrysize_ok(uint64_t n) {
  for (uint64_t s : kEntrySizes)
    if (s == n) return true;
  return false;
}

int _owner_pid(const VX_TLV_TYPE *r) { return qv_tlv_owner_pid(qv_atomic_load(&r->owner.id)); }

// The name of an entry, never read past its slot.
std::string _entry_name(FileEntryHdr *e, uint64_t size) {
  const char *p = qv_fnames_entry_name(e);
  // strnlen stops at the slot size, so a name with no terminator ends at its slot.
  return std::string(p, strnlen(p, size));
}

// Returns a closed or rename entry to the library: flags and name cleared,
// then the fd word given back by compare-and-swap from what was harvested.
bool _free_entry(FileEntryHdr *e, VX_FileFD seen) {
  // Flag and name are cleared before the fd word. The release compare-and-swap makes those stores
  // visible to whoever next takes the entry; if the fd changed since the harvest, the entry is
  // left alone and false is returned.
  qv_atomic_store(&e->flag, (FileFlags)0);
  qv_atomic_store(qv_fnames_entry_name(e), '\0');
  VX_FileFD expected = seen;
  return qv_atomic_cas_release(&e->fd, &expected, (VX_FileFD)QV_FFD_FREE);
}

// An entry whose upper fd half is claimed but whose lower half still reads
// all ones is being written by the library.
bool _entry_unpublished(VX_FileFD fd) { return (uint32_t)fd == 0xFFFFFFFFu; }

// ---------------------------------------------------------------------------
// Socket slots.

const size_t kSlotTail = sizeof(TrackSocket) - sizeof(int32_t);  // the 252 bytes after sd

void _clear_addr(SockAddr *a) {
  // Byte by byte, since a library thread may still be writing these fields.
  for (unsigned char &b : a->addr.raw) qv_atomic_store(&b, 0);
  for (char &c : a->saddr) qv_atomic_store(&c, 0);
}

void _clear_timeval(qv_shm_timeval *t) {
  for (uint64_t &w : t->allbits) qv_atomic_store(&w, 0);
}

// Clears every field after sd, then gives the slot back with a
// compare-and-swap of sd from the value harvested; true when it is free. A
// library thread may still touch the slot, so each field is stored atomically.
bool _free_slot(TrackSocket *s, int32_t seen) {
  // Ties the cleared fields to the struct's size: a field added after sd stops the build until it
  // is cleared here.
  static_assert(sizeof s->flag + sizeof s->sio + sizeof s->threadID + sizeof s->sa + sizeof s->pa +
                        sizeof s->start_time + sizeof s->end_time + sizeof s->start_resp + sizeof s->total_resp_time +
                        sizeof s->num_resps + sizeof s->pad ==
                    kSlotTail,
                "every field after sd is cleared");
  qv_atomic_store(&s->flag, 0);
  qv_atomic_store(&s->sio.bytesRd, 0);
  qv_atomic_store(&s->sio.bytesWr, 0);
  qv_atomic_store(&s->threadID, 0);
  _clear_addr(&s->sa);
  _clear_addr(&s->pa);
  _clear_timeval(&s->start_time);
  _clear_timeval(&s->end_time);
  qv_atomic_store(&s->start_resp, 0);
  qv_atomic_store(&s->total_resp_time, 0);
  qv_atomic_store(&s->num_resps, 0);
  qv_atomic_store(&s->pad, 0);
  // As in _free_entry, the slot goes free only if sd still holds the value harvested; a slot the
  // library reused in between is kept.
  int32_t expected = seen;
  return qv_atomic_cas_release(&s->sd, &expected, (int32_t)QV_SD_FREE);
}

// A null process reads as the native 64-bit layout.
bool _is_32on64(const TrackProcess *p) { return p && (qv_atomic_load(&p->flags) & QV_PROCF_IS_32ON64); }

void _write_timeval(const TrackProcess *p, qv_shm_timeval *dst, uint64_t usec_1601) {
  struct timeval tv {};
  // The 32-on-64 layout stores 32-bit seconds and microseconds. Either way the whole value is
  // written as two atomic words.
  qv_usecs_to_timeval(usec_1601, &tv);
  qv_shm_timeval v{};
  if (_is_32on64(p)) {
    v.w32.tv_sec = (int32_t)tv.tv_sec;
    v.w32.tv_usec = (int32_t)tv.tv_usec;
  } else {
    v.w64.tv_sec = tv.tv_sec;
    v.w64.tv_usec = tv.tv_usec;
  }
  qv_atomic_store(&dst->allbits[0], v.allbits[0]);
  qv_atomic_store(&dst->allbits[1], v.allbits[1]);
}

// Text of an address, written back into the slot's own text field (the
// dump shows it) when it has one; the version found.
int _address_text(const SockAddr *a, char *slot_text, std::string &out) {
  char text[QV_SADDR_LEN] = "";
  int version = qv_sock_to_saddr(&a->addr, text, sizeof text);
  // When no version is found, out and the slot text stay untouched; otherwise the text and its
  // terminator are copied into the slot.
  if (version != VX_SOCKVER_NONE) {
    out = text;
    size_t n = out.size() + 1;
    for (size_t i = 0; i < n; i++) qv_atomic_store(&slot_text[i], text[i]);
  }
  return version;
}

uint16_t _port(const SockAddr *a) {
  uint16_t raw;
  // The port is read from bytes 2 and 3 of the raw address in network order; memcpy avoids an
  // unaligned load.
  std::memcpy(&raw, &a->addr.raw[2], sizeof raw);
  return ntohs(raw);
}

}  // namespace

// ---------------------------------------------------------------------------

void qv_monitor_config(const char *text) {
  // A null text becomes an empty pattern. If the copy cannot be allocated, nothing changes.
  char *copy = strdup(text ? text : "");
  if (!copy) return;
  void *displaced = nullptr;
  // A copy the mailbox did not take is freed here; on success the message it displaced (never
  // taken) is freed.
  if (!msg_exchange_msg_set(&monitor_xchange, copy, &displaced)) {
    std::free(copy);
    return;
  }
  std::free(displaced);
}

void qv_monitor_output_start() {
  monitor_state &m = _mon();
  char *text = static_cast<char *>(msg_exchange_msg_get(&monitor_xchange));
  if (!text) {
    // No new message: the current pattern stays and only undecided entries are decided.
    m.reevaluate = false;
    return;
  }
  m.reevaluate = true;
  // A new message always replaces the pattern: an empty text or one that fails to compile leaves
  // none, so every path is decided as 2.
  _mon_drop_pattern(m);
  char message[256];
  if (text[0] != '\0') {
    if (qv_regcomp_guarded(&m.re, text, REG_EXTENDED | REG_NOSUB, message, sizeof message) == 0) {
      m.compiled = true;
      m.pattern = text;
    } else {
      qv_log(QV_LOG_ERR, 0, "invalid file monitor regular expression \"%s\": %s", text, message);
    }
  }
  std::free(text);
}

const char *qv_monitor_pattern() {
  monitor_state &m = _mon();
  // Null when no pattern is in force.
  return m.compiled ? m.pattern.c_str() : nullptr;
}

void qv_monitor_reset_for_tests() {
  monitor_state &m = _mon();
  _mon_drop_pattern(m);
  m.reevaluate = true;
  m.monitored.clear();
  m.moves.clear();
  // A message still waiting in the mailbox is taken and freed.
  std::free(msg_exchange_msg_get(&monitor_xchange));
}

bool qv_filename_writer_collector(uint32_t *writer) {
  uint32_t expected = QV_FNAMES_WRITER_BASE;
  // Succeeds only from the base value; any other writer word, a library writer's included, leaves
  // the table unclaimed.
  return qv_atomic_cas_acq_rel_relaxed(writer, &expected, QV_FNAMES_WRITER_CLAIMED);
}

bool qv_sock_writer_collector(uint32_t *writer) {
  uint32_t expected = QV_SOCK_WRITER_BASE;
  return qv_atomic_cas_acq_rel_relaxed(writer, &expected, QV_SOCK_WRITER_CLAIMED);
}

bool qv_table_writer_release(uint32_t *writer) {
  uint32_t expected = QV_SOCK_WRITER_CLAIMED;
  // The release ordering makes the harvest's stores visible before the writer word returns to its
  // base value.
  return qv_atomic_cas_release(writer, &expected, QV_SOCK_WRITER_BASE);
}

uint64_t qv_file_flags_map(FileFlags f) {
  static const struct {
    FileFlags bit;
    uint64_t value;
  } kMap[] = {
      {QV_FF_OPEN_READ, QV_FILE_OPEN_READ},
      {QV_FF_OPEN_WRITE, QV_FILE_OPEN_WRITE},
      {QV_FF_OPEN_CREATE, QV_FILE_OPEN_CREATE},
      {QV_FF_OPEN_TRUNCATE, QV_FILE_OPEN_TRUNCATE},
      {QV_FF_OPEN_APPEND, QV_FILE_OPEN_APPEND},
      {QV_FF_OPEN_EXCLUSIVE, QV_FILE_OPEN_EXCLUSIVE},
      {QV_FF_DATA_READ, QV_FILE_DATA_READ},
      {QV_FF_DATA_WRITTEN, QV_FILE_DATA_WRITTEN},
      {QV_FF_CLOSED, QV_FILE_CLOSED},
      {QV_FF_DELETED, QV_FILE_DELETED},
      {QV_FF_MOVE_SOURCE, QV_FILE_MOVE_SOURCE},
      {QV_FF_MOVE_DEST, QV_FILE_MOVE_DEST},
      {QV_FF_OPEN_CLOEXEC, QV_FILE_OPEN_CLOSE_EXEC},
  };
  // Bits with no entry in kMap, such as the monitor field, do not appear in the result.
  uint64_t out = 0;
  for (const auto &m : kMap)
    if (f & m.bit) out |= m.value;
  return out;
}

TrackFilesExtended_t *qv_harvest_fnames_table(VX_TLV_TYPE *record) {
  if (!record || qv_atomic_load(&record->type) != VX_TLV_FNAMES) return nullptr;
  uint64_t len = qv_atomic_load(&record->length);
  // A record shorter than the table header holds no table to read.
  if (len < QV_FNAMES_HDR_SIZE) return nullptr;
  return reinterpret_cast<TrackFilesExtended_t *>(qv_tlv_payload(record));
}

bool qv_harvest_filenames(std::vector<FileSnapshot> &files, VX_TLV_TYPE *record, bool clear) {
  TrackFilesExtended_t *t = qv_harvest_fnames_table(record);
  if (!t) return false;
  int pid = _owner_pid(record);
  // Read once: the words may change under us, and every later step uses the
  // values that were checked.
  uint64_t count = qv_atomic_load(&t->entrycount);
  uint64_t size = qv_atomic_load(&t->entrysize);
  uint64_t len = qv_atomic_load(&record->length);
  if (!_entrycount_ok(count)) {
    qv_log(QV_LOG_ERR, 0, "Unexpected entrycount %d while procesing files for pid %d", (int)count, pid);
    return false;
  }
  if (!_entrysize_ok(size)) {
    qv_log(QV_LOG_ERR, 0, "Unexpected entrysize %d while procesing files for pid %d", (int)size, pid);
    return false;
  }
  // Refused when count entries of this size would reach past the record, so the loop never reads
  // beyond it.
  if (qv_fnames_payload_size(count, size) > len) {
    qv_log(QV_LOG_ERR, 0, "Unexpected length %llu of a file table of %d entries while procesing files for pid %d",
           (unsigned long long)len, (int)count, pid);
    return false;
  }

  monitor_state &m = _mon();
  bool read_counts = qv_config.get()->FileMonitorRead;
  unsigned char *base = reinterpret_cast<unsigned char *>(t) + QV_FNAMES_HDR_SIZE;
  uint64_t free_count = 0;
  for (uint64_t i = 0; i < count; i++) {
    // Each entry is a 16-byte header followed by size name bytes: with size 128, entry 3 starts
    // 432 bytes after the table header.
    FileEntryHdr *e = reinterpret_cast<FileEntryHdr *>(base + i * (16 + size));
    VX_FileFD fd = qv_atomic_load_acquire(&e->fd);
    if (fd == QV_FFD_FREE) {
      free_count++;
      continue;
    }
    // An entry still being written is neither read nor counted free, so its table is kept.
    if (_entry_unpublished(fd)) continue;
    FileFlags f = qv_atomic_load(&e->flag);
    std::string name = _entry_name(e, size);

    if (f & (QV_FF_MOVE_SOURCE | QV_FF_MOVE_DEST)) {
      // Move halves go to m.moves whatever their monitor field; qv_harvest_movelist pairs them
      // later by fd.
      m.moves.push_back({fd, f, std::move(name)});
      // Not counted as free: the table is retired at the next harvest.
      if (clear) _free_entry(e, fd);
      continue;
    }

    uint64_t mon = (f & QV_FF_MONITOR_MASK) >> QV_FF_MONITOR_SHIFT;
    if (m.reevaluate || mon == 0) f = _set_monitor(&e->flag, _monitor_decide(m, name.c_str()));

    bool closed = (f & QV_FF_CLOSED) != 0;
    bool freed = false;
    if (clear) {
      if (closed) {
        // The flags are read again so that bits the library set after _set_monitor are reported.
        // The entry counts as freed only if the fd compare-and-swap succeeds.
        f = qv_atomic_load(&e->flag);
        freed = _free_entry(e, fd);
      } else {
        // The bits this row reports are the ones taken away, so a read or
        // write between the two steps shows up in the next row.
        f = qv_atomic_fetch_and_relaxed(&e->flag, ~(QV_FF_DATA_READ | QV_FF_DATA_WRITTEN));
      }
    }
    if (_monitored_change(f, read_counts)) {
      // A monitored change goes to m.monitored for the process's monitored_files, not into files.
      m.monitored.push_back({fd, f, std::move(name)});
    } else {
      FileSnapshot row;
      row.name = std::move(name);
      row.file_flags = qv_file_flags_map(f);
      files.push_back(std::move(row));
    }
    if (freed) free_count++;
  }
  // True only when every entry was free or freed here; an open file, an unpublished entry or a
  // move half keeps the table.
  return free_count == count;
}

void qv_filelist_add_move(std::vector<FileSnapshot> &list, const qv_move_entry &a, const qv_move_entry &b) {
  const qv_move_entry *src, *dst;
  if ((a.flag & QV_FF_MOVE_SOURCE) && (b.flag & QV_FF_MOVE_DEST)) {
    src = &a, dst = &b;
  } else if ((b.flag & QV_FF_MOVE_SOURCE) && (a.flag & QV_FF_MOVE_DEST)) {
    src = &b, dst = &a;
  } else {
    // Two halves that are not one source and one destination make no row.
    return;
  }
  FileSnapshot row;
  row.moved = 1;
  row.name = src->name;
  row.name2 = dst->name;
  list.push_back(std::move(row));
}

void qv_harvest_movelist(std::vector<FileSnapshot> &list, bool monitored) {
  monitor_state &m = _mon();
  bool read_counts = qv_config.get()->FileMonitorRead;
  auto is_monitored = [&](qv_move_entry &n) {
    uint64_t mon = (n.flag & QV_FF_MONITOR_MASK) >> QV_FF_MONITOR_SHIFT;
    if (m.reevaluate || mon == 0)
      n.flag = (n.flag & ~QV_FF_MONITOR_MASK) | (_monitor_decide(m, n.name.c_str()) << QV_FF_MONITOR_SHIFT);
    return _monitored_change(n.flag, read_counts);
  };
  // Newest first, as the halves were prepended to the list.
  size_t n = m.moves.size();
  std::vector<bool> paired(n, false);
  // Walks from the newest half, pairing each with the nearest older unpaired half of the same fd.
  // For example, moves [A fd 5, B fd 7, C fd 5] pair C with A and leave B unpaired.
  for (size_t ia = n; ia-- > 0;) {
    if (paired[ia]) continue;
    qv_move_entry &a = m.moves[ia];
    for (size_t ib = ia; ib-- > 0;) {
      qv_move_entry &b = m.moves[ib];
      if (paired[ib] || b.fd != a.fd) continue;
      paired[ia] = paired[ib] = true;
      // A pair is monitored when either half is; its row is added only in the call whose
      // `monitored` argument matches.
      bool pair_monitored = is_monitored(a) || is_monitored(b);
      if (pair_monitored == monitored) qv_filelist_add_move(list, a, b);
      break;
    }
  }
  // The unmonitored call leaves m.moves in place; the monitored call consumes it, so it must come
  // last for a harvest.
  if (!monitored) return;
  m.unpaired.clear();
  for (size_t i = 0; i < n; i++)
    if (!paired[i] && !m.moves[i].carried) m.unpaired.push_back(std::move(m.moves[i]));
  m.moves.clear();
}

std::vector<qv_move_entry> qv_harvest_take_unpaired_moves() {
  std::vector<qv_move_entry> out;
  out.swap(_mon().unpaired);
  return out;
}

void qv_harvest_restore_moves(std::vector<qv_move_entry> &&older) {
  if (older.empty()) return;
  monitor_state &m = _mon();
  // Restored halves are marked carried and go in front, as the oldest, so newer halves pair first.
  for (qv_move_entry &e : older) e.carried = true;
  m.moves.insert(m.moves.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
}

void qv_populate_file_monitor(ProcessSnapshot &snapshot) {
  monitor_state &m = _mon();
  // Walks backward to report the newest change first, moving the names out before the list is
  // cleared.
  for (size_t i = m.monitored.size(); i-- > 0;) {
    FileSnapshot row;
    row.name = std::move(m.monitored[i].name);
    row.file_flags = qv_file_flags_map(m.monitored[i].flag);
    snapshot.monitored_files.push_back(std::move(row));
  }
  m.monitored.clear();
  qv_harvest_movelist(snapshot.monitored_files, true);
}

namespace agent_utils {
uint64_t _socket_time_adjust(const TrackProcess *process, const qv_shm_timeval *time) {
  int64_t sec, usec;
  if (_is_32on64(process)) {
    // The 32-bit halves are sign-extended, so a negative stored value fails the check below.
    sec = (int32_t)qv_atomic_load(reinterpret_cast<const uint32_t *>(&time->w32.tv_sec));
    usec = (int32_t)qv_atomic_load(reinterpret_cast<const uint32_t *>(&time->w32.tv_usec));
  } else {
    sec = qv_atomic_load(&time->w64.tv_sec);
    usec = qv_atomic_load(&time->w64.tv_usec);
  }
  // A negative time, or one past the year 30000, is damage, not a time.
  if (sec <= 0 || usec < 0 || usec >= 1000000 || sec > 885000000000LL) return 0;
  struct timeval tv;
  tv.tv_sec = (time_t)sec;
  tv.tv_usec = (suseconds_t)usec;
  return qv_time_convert_to_win_epoch_100ns(tv);
}
}  // namespace agent_utils

TrackSocketExtended *qv_harvest_sock_table(VX_TLV_TYPE *record) {
  if (!record || qv_atomic_load(&record->type) != VX_TLV_SOCKETS) return nullptr;
  // A table must be long enough for at least one slot.
  if (qv_atomic_load(&record->length) < qv_sock_table_bytes(1)) return nullptr;
  return reinterpret_cast<TrackSocketExtended *>(qv_tlv_payload(record));
}

bool qv_harvest_socks(ProcessSnapshot &target, VX_TLV_TYPE *record, const TrackProcess *process) {
  TrackSocketExtended *table = qv_harvest_sock_table(record);
  if (!table) {
    if (record)
      qv_log(QV_LOG_ERR, 0, "Unexpected length %llu of a socket table while procesing sockets for pid %d",
             (unsigned long long)qv_atomic_load(&record->length), _owner_pid(record));
    return false;
  }
  // A table whose creator has not yet written its count is left for later.
  uint64_t count = qv_sock_table_count(record);
  // A count of 0 with a raw word of 0 is a table not yet set up and is not logged; a nonzero raw
  // word that gave 0 is.
  if (count == 0) {
    uint64_t raw = qv_atomic_load(&table->count);
    if (raw != 0)
      qv_log(QV_LOG_ERR, 0, "Unexpected slot count %llu while procesing sockets for pid %d", (unsigned long long)raw,
             _owner_pid(record));
    return false;
  }
  uint64_t free_count = 0;
  for (uint64_t i = 0; i < count; i++) {
    TrackSocket *s = &table->sockets[i];
    int32_t sd = qv_atomic_load_acquire(&s->sd);
    if (sd == QV_SD_FREE) {
      free_count++;
      continue;
    }
    SockFlags flag = qv_sock_flag_load(&s->flag);
    uint32_t cliser = qv_sockf_get(flag, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT);
    // A UDP master slot in the client role is freed without making a row.
    if (((uint32_t)sd & QV_SD_UDP_MASTER) && cliser == VX_SOCK_CLIENT) {
      if (_free_slot(s, sd)) free_count++;
      continue;
    }
    uint32_t status = qv_sockf_get(flag, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT);
    // A socket still open in a process that has ended is closed at ExitTime / 10 in microseconds,
    // so it is reported as closed and freed in this pass.
    if (!target.running && status == VX_SOCK_OPEN) {
      _write_timeval(process, &s->end_time, target.ExitTime / 10);
      qv_sock_flag_update(&s->flag, QV_SOCKF_STATUS_MASK, (uint32_t)VX_SOCK_CLOSED << QV_SOCKF_STATUS_SHIFT);
      flag = qv_sock_flag_load(&s->flag);
      status = VX_SOCK_CLOSED;
    }
    // Slots in any other status are neither reported nor counted free, so the table is kept.
    if (status != VX_SOCK_OPEN && status != VX_SOCK_CLOSED) continue;

    TransactionSnapshot row;
    row.SD = (uint32_t)sd & QV_SD_BITS;
    row.SockFlags = flag;
    row.accept_time = agent_utils::_socket_time_adjust(process, &s->start_time);
    bool local = (flag & QV_SOCKF_LOCAL) != 0;

    std::string sock_ip;
    int sv = _address_text(&s->sa, s->sa.saddr, sock_ip);
    // The address versions found are written back into the slot's flags.
    qv_sock_flag_update(&s->flag, QV_SOCKF_SAVER_MASK, ((uint32_t)sv << QV_SOCKF_SAVER_SHIFT) & QV_SOCKF_SAVER_MASK);
    int pv = _address_text(&s->pa, s->pa.saddr, row.PeerIP);
    qv_sock_flag_update(&s->flag, QV_SOCKF_PAVER_MASK, ((uint32_t)pv << QV_SOCKF_PAVER_SHIFT) & QV_SOCKF_PAVER_MASK);
    if (local) {
      // A FIFO or Unix-domain endpoint has no ports; its path bytes are not
      // one. Its inode (written by the library as text) identifies it.
      row.local_endpoint = 1;
      char text[QV_SADDR_LEN + 1];
      // The whole text field is copied and terminated; strtoul reads its leading digits.
      for (size_t k = 0; k < QV_SADDR_LEN; k++) text[k] = qv_atomic_load(&s->sa.saddr[k]);
      text[QV_SADDR_LEN] = '\0';
      row.Inode = std::strtoul(text, nullptr, 10);
    } else {
      row.SockIP = sock_ip;
      row.SockPort = _port(&s->sa);
      row.PeerPort = _port(&s->pa);
    }

    uint32_t kind = qv_sockf_get(flag, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT);
    // TCP gives 1, UDP 0 and any other kind 3.
    row.type = kind == VX_SOCK_TCP ? 1 : kind == VX_SOCK_UDP ? 0 : 3;
    uint32_t method = qv_sockf_get(flag, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT);
    if (cliser == VX_SOCK_CLIENT) row.role = 0;
    else if (cliser == VX_SOCK_SERVER) row.role = 1;
    else row.role = (kind == VX_SOCK_UDP && method == VX_SOCK_BIND_ACCEPT) ? 1 : 2;

    row.ThreadId = (uint32_t)qv_atomic_load(&s->threadID);
    row.TransRead = _take(&s->sio.bytesRd);
    row.TransSent = _take(&s->sio.bytesWr);
    row.TotalResponseTime = _take(&s->total_resp_time);
    row.NumResponses = _take(&s->num_resps);

    if (status == VX_SOCK_CLOSED) {
      // The counters are taken a second time and the slot is freed only after this, so the late
      // adds go into this row.
      row.close_time = agent_utils::_socket_time_adjust(process, &s->end_time);
      // A late add on the way out (a thread that found the slot before the
      // close) is counted before the slot is given back.
      row.TransRead += _take(&s->sio.bytesRd);
      row.TransSent += _take(&s->sio.bytesWr);
      if (_free_slot(s, sd)) free_count++;
      row.open = 0;
    } else {
      row.close_time = 0;
      row.open = 1;
    }

    // A non-local row with neither port is dropped; its counters were already taken and a closed
    // slot already freed.
    if (!local && row.PeerPort == 0 && row.SockPort == 0) continue;
    if (!agent_utils::qv_source_peer_info(row.SockIP.c_str(), row.SockPort, row.PeerIP.c_str(), row.PeerPort)) continue;
    target.transactions.push_back(std::move(row));
  }
  return free_count == count;
}

namespace {

// The claim, harvest and delete-or-hand-back of one table record.
template <class Table, class Harvest>
bool _harvest_under_claim(VX_TLV_TYPE *record, Table *table, bool (*claim)(uint32_t *), Harvest harvest) {
  // The harvest runs even when the claim fails, but the record is deleted only when the table was
  // claimed and every entry came back free; otherwise a claim that was won is released.
  bool claimed = table && claim(&table->flags.writer);
  bool all_free = harvest();
  if (claimed && all_free) {
    qv_tlv_delete(record);
    return true;
  }
  if (claimed) qv_table_writer_release(&table->flags.writer);
  return false;
}

}  // namespace

bool qv_harvest_socks_record(ProcessSnapshot &target, VX_TLV_TYPE *record, const TrackProcess *process) {
  return _harvest_under_claim(record, qv_harvest_sock_table(record), qv_sock_writer_collector,
                              [&] { return qv_harvest_socks(target, record, process); });
}

bool qv_harvest_filenames_record(std::vector<FileSnapshot> &files, VX_TLV_TYPE *record) {
  // File tables are always harvested with clear, so closed entries are freed and data bits reset.
  return _harvest_under_claim(record, qv_harvest_fnames_table(record), qv_filename_writer_collector,
                              [&] { return qv_harvest_filenames(files, record, true); });
}
