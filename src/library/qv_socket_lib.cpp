// The library's socket tables: slot claims under the writer-word protocol,
// registration, traffic and timing, UDP peers, and the sockets a process
// already holds at start-up.
//
// Everything but qv_os_add_socks_from_kernel runs inside the host's socket
// calls, possibly in a signal handler: no allocation, no stdio, no locks, no
// logging. Slot counters are changed with relaxed atomic adds because the
// daemon resets them (by atomic exchange) at every harvest.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "qv_atomic.h"
#include "qv_filename.h"
#include "qv_intercept.h"
#include "qv_kclock.h"
#include "qv_lib_attrs.h"
#include "qv_os.h"
#include "qv_os_rawsys.h"
#include "qv_placement.h"
#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_thread_counts.h"
#include "qv_tid.h"
#include "qv_timer.h"
#include "qv_tlv.h"
#include "qv_utils.h"

using namespace qvi;

static __thread int t_step_depth;

qvi_sock_step::qvi_sock_step() {
  t_step_depth++;
  qv_atomic_signal_fence();
}
qvi_sock_step::~qvi_sock_step() {
  qv_atomic_signal_fence();
  t_step_depth--;
}
bool qvi_sock_step_nested(void) { return t_step_depth > 1; }

uint64_t g_socklist_high[QV_SOCKLIST_WORDS - QV_FD_CACHE_SIZE];
QV_HOT_DATA int qv_sd_udp_cache_used;
QV_HOT_DATA VX_TLV_TYPE *stlv_cache;
QV_HOT_DATA static qvi_held_records s_tables;
// Slots the start-up scan found descriptors for: the process's first table
// is made that large at once, instead of growing through several.
QV_HOT_DATA static uint64_t s_expect_slots;

// One more than the highest descriptor this process image has put in the
// bitmap or the descriptor caches, raised before the entry is written: a
// forked child reads the bitmap's words only up to it (each page it reads
// that its parent never touched a page fault).
QV_HOT_DATA static int s_sock_fd_top;
// The rows of the socket slot caches this process image has written, a bit
// each, set before the entry: a forked child clears those rows only. The
// rows up to the highest descriptor would be several pages for a process
// holding one socket at a high descriptor (a service's inherited pipe).
QV_HOT_DATA static uint64_t s_sd_rows[QV_SD_CACHE_SIZE / 64];

namespace {
QV_FORK_TEXT void _mark_sock_state_used(int sd) {
  int top = qv_atomic_load(&s_sock_fd_top);
  while (sd >= top && !qv_atomic_cas_weak_release(&s_sock_fd_top, &top, sd + 1)) {}
  if (sd < 0 || sd >= QV_SD_CACHE_SIZE) return;
  uint64_t bit = 1ULL << (sd % 64);
  // Written only when new: most slots reuse a row already marked.
  if (!(qv_atomic_load(&s_sd_rows[sd / 64]) & bit)) qv_atomic_fetch_or_relaxed(&s_sd_rows[sd / 64], bit);
}
}  // namespace

namespace {

// A table search visits at most this many records (the segment holds far
// fewer); a damaged chain cannot keep a recording step walking.
constexpr int kMaxSearch = 1 << 20;
// Table claims retried after losing a race to another thread.
constexpr int kClaimRounds = 8;

void _add64(uint64_t *p, uint64_t v) { qv_atomic_fetch_add_relaxed(p, v); }

uint64_t _tid() { return (uint64_t)(uint32_t)qv_get_tid(); }

// Set while the descriptors a process starts with are added: their times
// are read by system call, not through the vDSO, whose pages a new process
// or a forked child has not touched (a page fault costs more than the call).
QV_HOT_DATA int s_start_walk;

void _now(struct timeval *tv) {
  qv_wall_time_from(qv_atomic_load(&s_start_walk) ? qv_os::qv_os_clock_call : qv_kernel_clock, tv);
}

TrackSocketExtended *_table(VX_TLV_TYPE *rec) { return (TrackSocketExtended *)qv_tlv_payload(rec); }

uint32_t _status(const TrackSocket *s) {
  return qv_sockf_get(qv_sock_flag_load(&s->flag), QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT);
}
uint32_t _cliser(const TrackSocket *s) {
  return qv_sockf_get(qv_sock_flag_load(&s->flag), QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT);
}
void _set_field(TrackSocket *s, uint32_t mask, uint32_t shift, uint32_t v) {
  qv_sock_flag_update(&s->flag, mask, (v << shift) & mask);
}

// Clears `bit` in the flag word; true for the one caller that cleared it.
bool _clear_bit_once(TrackSocket *s, uint32_t bit) {
  uint32_t old = qv_sock_flag_load(&s->flag);
  while (old & bit) {
    if (qv_atomic_cas_weak_relaxed(&s->flag, &old, old & ~bit)) return true;
  }
  return false;
}

// Owner test of the table search: pid, and ppid and start time
// when the process has them.
bool _owned(const VX_TLV_TYPE *rec, const TrackProcess *proc) {
  uint64_t id = qv_atomic_load(&rec->owner.id);
  if (qv_tlv_owner_pid(id) != proc->id.pid) return false;
  if (proc->id.ppid && qv_tlv_owner_ppid(id) != proc->id.ppid) return false;
  if (proc->id.starttime && qv_atomic_load(&rec->owner.starttime) != proc->id.starttime) return false;
  return true;
}

bool _is_our_table(const VX_TLV_TYPE *rec, const TrackProcess *proc) {
  return qv_atomic_load(&rec->type) == VX_TLV_SOCKETS && _owned(rec, proc);
}

// Walks this process's SOCKETS records, from just after its own PROC record
// round to it; `fn` returns true to stop. Returns the record it stopped at.
template <typename Fn>
VX_TLV_TYPE *_each_table(const TrackProcess *proc, Fn fn) {
  VX_TLV_TYPE *start = qv_atomic_load_acquire(&g_tlv.self);
  VX_TLV_TYPE *cur = nullptr;
  for (int n = 0; n < kMaxSearch; n++) {
    cur = qvi_tlv_find(VX_TLV_SOCKETS, cur, start);
    if (!cur) return nullptr;
    if (_owned(cur, proc) && fn(cur)) return cur;
  }
  return nullptr;
}

// Forgets `rec` as the cached table when it still is; with `release` the
// thread that took it out of the cache gives up the library's hold.
void _cache_drop(VX_TLV_TYPE *rec, int release) {
  VX_TLV_TYPE *expected = rec;
  if (qv_atomic_cas_acq_rel(&stlv_cache, &expected, nullptr) && release) qv_sock_writer_dec(&_table(rec)->flags.writer);
}

// Budget of new per-peer slots of a UDP socket, renewed at every harvest
// (the daemon stamps lastAgentShmHarvestTime at each collection).
struct PeerBudget {
  uint64_t stamp;
  uint32_t used;
};
PeerBudget _udp_budget[QV_SD_CACHE_SIZE];
PeerBudget _udp_budget_high;  // shared by descriptors above the cache
// Set before the first budget is taken: until then every budget is unused,
// and a socket's start leaves the array's pages alone (the first read of
// each is a page fault in a new process).
QV_HOT_DATA int _udp_budget_used;

PeerBudget *_budget_of(int sd) { return sd >= 0 && sd < QV_SD_CACHE_SIZE ? &_udp_budget[sd] : &_udp_budget_high; }

bool _udp_budget_take(int sd) {
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  uint64_t stamp = seg ? qv_atomic_load(&seg->control.lastAgentShmHarvestTime) : 0;
  PeerBudget *b = _budget_of(sd);
  if (!qv_atomic_load(&_udp_budget_used)) qv_atomic_store(&_udp_budget_used, 1);
  if (qv_atomic_load(&b->stamp) != stamp) {
    qv_atomic_store(&b->stamp, stamp);
    qv_atomic_store(&b->used, 0u);
  }
  return qv_atomic_fetch_add_relaxed(&b->used, 1u) + 1u <= QV_SOCK_UDP_PEER_SLOTS;
}

QV_FORK_TEXT void _clear_slot_fields(TrackSocket *s) {
  qv_atomic_store(&s->sio.bytesRd, (uint64_t)0);
  qv_atomic_store(&s->sio.bytesWr, (uint64_t)0);
  memset(&s->sa, 0, sizeof s->sa);
  memset(&s->pa, 0, sizeof s->pa);
  struct timeval zero = {0, 0};
  qv_shm_timeval_set(&s->end_time, &zero);
  qv_atomic_store(&s->start_resp, (uint64_t)0);
  qv_atomic_store(&s->total_resp_time, (uint64_t)0);
  qv_atomic_store(&s->num_resps, 0u);
}

// Copies an AF_INET or AF_INET6 address (from `given`, or read with `fn`)
// into `a`; returns its SockVersion, VX_SOCKVER_NONE when nothing was copied.
int _fill_addr(SockAddr *a, const struct sockaddr *given, int fd, int (*fn)(int, struct sockaddr *, socklen_t *)) {
  struct sockaddr_storage ss;
  const struct sockaddr *src = given;
  if (!src) {
    socklen_t len = sizeof ss;
    if (fn(fd, (struct sockaddr *)&ss, &len) != 0) return VX_SOCKVER_NONE;
    src = (const struct sockaddr *)&ss;
  }
  if (src->sa_family == AF_INET) {
    memcpy(a->addr.raw, src, sizeof(struct sockaddr_in));
    return VX_SOCK_IPV4;
  }
  if (src->sa_family == AF_INET6) {
    memcpy(a->addr.raw, src, sizeof(struct sockaddr_in6));
    return VX_SOCK_IPV6;
  }
  return VX_SOCKVER_NONE;
}

bool _peer_equal(const SockAddr *a, const struct sockaddr *p) {
  if (a->addr.sa.sa_family != p->sa_family) return false;
  if (p->sa_family == AF_INET) {
    const struct sockaddr_in *q = (const struct sockaddr_in *)p;
    return a->addr.in4.sin_port == q->sin_port && a->addr.in4.sin_addr.s_addr == q->sin_addr.s_addr;
  }
  if (p->sa_family == AF_INET6) {
    const struct sockaddr_in6 *q = (const struct sockaddr_in6 *)p;
    return a->addr.in6.sin6_port == q->sin6_port && memcmp(&a->addr.in6.sin6_addr, &q->sin6_addr, 16) == 0;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bitmap.

namespace {
template <typename Map>
QV_FORK_TEXT void _set_bit(int sd, Map &map) {
  if (sd < 0 || sd >= QV_SOCKLIST_WORDS * 64) return;
  _mark_sock_state_used(sd);
  qv_atomic_fetch_or_relaxed(&map[sd / 64], 1ULL << (sd % 64));
}

template <typename Map>
void _clear_bit(int sd, Map &map) {
  if (sd < 0 || sd >= QV_SOCKLIST_WORDS * 64) return;
  qv_atomic_fetch_and_relaxed(&map[sd / 64], ~(1ULL << (sd % 64)));
}

template <typename Map>
int _test_bit(int sd, const Map &map) {
  if (sd < 0 || sd >= QV_SOCKLIST_WORDS * 64) return 0;
  return (qv_atomic_load(&map[sd / 64]) >> (sd % 64)) & 1;
}
}  // namespace

void qv_set_bit(int sd, uint64_t *map) { _set_bit(sd, map); }
void qv_clear_bit(int sd, uint64_t *map) { _clear_bit(sd, map); }
int qv_test_bit(int sd, const uint64_t *map) { return _test_bit(sd, map); }
QV_FORK_TEXT void qv_set_bit(int sd, qvi_sock_bits map) { _set_bit(sd, map); }
void qv_clear_bit(int sd, qvi_sock_bits map) { _clear_bit(sd, map); }
int qv_test_bit(int sd, qvi_sock_bits map) { return _test_bit(sd, map); }

// ---------------------------------------------------------------------------
// Writer word and cached table.

int qv_sock_writer_add(uint32_t *writer, int step) { return qv_table_writer_add(writer, step); }

int qv_sock_writer_inc(uint32_t *writer) { return qv_sock_writer_add(writer, 1); }
int qv_sock_writer_dec(uint32_t *writer) { return qv_sock_writer_add(writer, -1); }

int stlv_cache_set(VX_TLV_TYPE *rec) {
  VX_TLV_TYPE *expected = nullptr;
  return qv_atomic_cas_acq_rel(&stlv_cache, &expected, rec) ? 1 : 0;
}

QV_FORK_TEXT void stlv_cache_clean(int release) {
  // A forked child holds none of its parent's tables.
  if (!release) qvi_held_clear(&s_tables);
  VX_TLV_TYPE *old = qv_atomic_exchange_acq_rel(&stlv_cache, nullptr);
  if (old && release && qvi_tlv_valid(old)) qv_sock_writer_dec(&_table(old)->flags.writer);
}

QV_FORK_TEXT void qvi_sd_caches_clear(void) {
  bool udp = qv_atomic_load_acquire(&qv_sd_udp_cache_used) != 0;
  // The marks stay: another thread may be writing a row it has just marked.
  for (int w = 0; w < QV_SD_CACHE_SIZE / 64; w++) {
    for (uint64_t rows = qv_atomic_load_acquire(&s_sd_rows[w]); rows; rows &= rows - 1) {
      int i = w * 64 + __builtin_ctzll(rows);
      qv_atomic_clear_if_set(&qv_sd_cache[i]);
      if (udp) qv_atomic_clear_if_set(&qv_sd_udp_cache[i]);
    }
  }
}

QV_FORK_TEXT void qvi_socklist_clear(void) {
  int top = qv_atomic_load_acquire(&s_sock_fd_top);
  for (int w = 0; w < (top + 63) / 64 && w < QV_SOCKLIST_WORDS; w++) qv_atomic_clear_if_set(&g_socklist[w]);
}

void qvi_close_process_sockets(TrackProcess *self) {
  if (!self) return;
  _each_table(self, [self](VX_TLV_TYPE *rec) {
    if (!(qv_atomic_load(&rec->f) & QV_TLVF_ACTIVE)) return false;
    TrackSocketExtended *tab = _table(rec);
    uint64_t count = qv_sock_table_count(rec);
    for (uint64_t i = 0; i < count; i++) {
      TrackSocket &s = tab->sockets[i];
      int32_t sd = qv_atomic_load(&s.sd);
      if (sd == QV_SD_FREE || _status(&s) != VX_SOCK_OPEN) continue;
      qv_sock_flag_update(&s.flag, 0, QV_SOCKF_IMPLICITCLOSE);
      closeSock(self, &s, sd, 1);
    }
    return false;
  });
}

// ---------------------------------------------------------------------------
// Slot claims.

namespace qvi {
QV_FORK_TEXT TrackSocket *_qv_socket_add(VX_TLV_TYPE *record, int32_t sd) {
  if (!record) return nullptr;
  TrackSocketExtended *tab = _table(record);
  uint64_t count = qv_sock_table_count(record);
  for (uint64_t i = 0; i < count; i++) {
    TrackSocket *s = &tab->sockets[i];
    int32_t expected = QV_SD_FREE;
    if (qv_atomic_load(&s->sd) != QV_SD_FREE) continue;
    if (!qv_atomic_cas_acq_rel_relaxed(&s->sd, &expected, sd)) continue;
    _mark_sock_state_used(sd);
    if (sd >= 0 && sd < QV_SD_CACHE_SIZE) qv_atomic_store_release(&qv_sd_cache[sd], s);
    return s;
  }
  return nullptr;
}
}  // namespace qvi

namespace {
QV_START_TEXT void _sock_table_init(VX_TLV_TYPE *rec, uint64_t slots) {
  TrackSocketExtended *tab = _table(rec);
  qv_atomic_store(&tab->flags.flags, 0u);
  for (uint64_t i = 0; i < slots; i++) qv_atomic_store(&tab->sockets[i].sd, (int32_t)QV_SD_FREE);
  qv_atomic_store(&tab->count, slots);
  qv_atomic_store_release(&tab->flags.writer, QV_SOCK_WRITER_BASE + 1);
}
}  // namespace

QV_FORK_TEXT TrackSocket *reserve_sock(TrackProcess *proc, int32_t sd) {
  if (!proc) return nullptr;
  for (int round = 0; round < kClaimRounds; round++) {
    VX_TLV_TYPE *rec = qv_atomic_load_acquire(&stlv_cache);
    if (rec) {
      uint32_t *writer = &_table(rec)->flags.writer;
      if (!qvi_tlv_valid(rec)) {
        _cache_drop(rec, 0);
      } else if (qv_sock_writer_inc(writer)) {
        // Holding a writer count, the table cannot be retired under us; it
        // must still be this process's table (the daemon may have deleted
        // ours and the space been reused).
        if (_is_our_table(rec, proc)) {
          TrackSocket *s = _qv_socket_add(rec, sd);
          qv_sock_writer_dec(writer);
          if (s) return s;
          _cache_drop(rec, 1);  // full: the daemon may have it
        } else {
          qv_sock_writer_dec(writer);
          _cache_drop(rec, 0);
        }
      } else {
        qv_sock_writer_dec(writer);  // fails too: the table is retired
        _cache_drop(rec, 0);
      }
      continue;
    }

    // A new table, unless this step interrupted another on this thread or
    // the process already holds its share of 'X'. Its size follows from the
    // slots the process holds.
    if (qvi_sock_step_nested()) return nullptr;
    int held = 0;
    uint64_t held_slots = 0;
    auto tally = [&held, &held_slots](VX_TLV_TYPE *r) {
      held++;
      held_slots += qv_sock_table_count(r);
    };
    if (!qvi_held_each(
            &s_tables, VX_TLV_SOCKETS, [proc](VX_TLV_TYPE *r) { return _owned(r, proc); }, tally)) {
      held = 0;
      held_slots = 0;
      _each_table(proc, [&](VX_TLV_TYPE *r) {
        tally(r);
        return false;
      });
    }
    if (held >= QV_SOCK_MAX_TABLES) return nullptr;
    uint64_t slots = qv_sock_next_slots(held_slots);
    uint64_t expect = qv_atomic_exchange_acq_rel(&s_expect_slots, (uint64_t)0);
    if (expect > slots) slots = expect < QV_SOCK_SLOTS_MAX ? expect : QV_SOCK_SLOTS_MAX;
    VX_TLV_TYPE *nr = qvi_tlv_create_for_proc(VX_TLV_SOCKETS, qv_sock_table_bytes(slots), nullptr, proc);
    if (!nr) return nullptr;
    qvi_held_add(&s_tables, nr);
    _sock_table_init(nr, slots);
    TrackSocketExtended *tab = _table(nr);
    TrackSocket *s = nullptr;
    if (stlv_cache_set(nr)) s = _qv_socket_add(nr, sd);
    else qv_sock_writer_dec(&tab->flags.writer);  // another thread's table won; this one is left free
    qv_atomic_or(&nr->f, QV_TLVF_ACTIVE);
    if (s) return s;
  }
  return nullptr;
}

void qvi_rec_sock_close_range(TrackProcess *self, unsigned first, unsigned last) {
  // No tracked socket lies at or above the top: the bitmap's words end there.
  unsigned top = (unsigned)qv_atomic_load_acquire(&s_sock_fd_top);
  if (first >= top) return;
  if (last >= top) last = top - 1;
  for (unsigned w = first / 64; w <= last / 64 && w < QV_SOCKLIST_WORDS; w++) {
    for (uint64_t bits = qv_atomic_load(&g_socklist[w]); bits; bits &= bits - 1) {
      unsigned fd = w * 64 + (unsigned)__builtin_ctzll(bits);
      if (fd >= first && fd <= last) qvi_rec_sock_close(self, (int)fd);
    }
  }
}

QV_START_TEXT VX_TLV_TYPE *qvi_sock_claim_ahead(const TrackProcess *self, VX_TLV_TYPE *after) {
  // The child inherits every descriptor: its start-up walk finds the
  // sockets and FIFOs this process tracks.
  int top = qv_atomic_load_acquire(&s_sock_fd_top);
  uint64_t n = 0;
  for (int w = 0; w < (top + 63) / 64 && w < QV_SOCKLIST_WORDS; w++)
    n += (uint64_t)__builtin_popcountll(qv_atomic_load(&g_socklist[w]));
  if (n == 0) return nullptr;
  uint64_t slots = qv_sock_next_slots(0);
  if (n > slots) slots = n < QV_SOCK_SLOTS_MAX ? n : QV_SOCK_SLOTS_MAX;
  VX_TLV_TYPE *rec = qvi_tlv_claim_ahead(qv_sock_table_bytes(slots), nullptr, self->id.pid, self->id.ppid,
                                         qv_atomic_load(&self->id.starttime), after);
  if (rec != nullptr) _sock_table_init(rec, slots);
  return rec;
}

QV_FORK_TEXT void qvi_sock_take_ahead(VX_TLV_TYPE *rec) {
  // Published at once: other allocators' walks wait a while at a record
  // still INIT.
  qvi_tlv_publish_claim(rec, VX_TLV_SOCKETS);
  qvi_held_add(&s_tables, rec);
  if (!stlv_cache_set(rec)) qv_sock_writer_dec(&_table(rec)->flags.writer);
  qv_atomic_or(&rec->f, QV_TLVF_ACTIVE);
}

TrackSocket *find_sock_entry(VX_TLV_TYPE *record, int32_t sd) {
  if (!record) return nullptr;
  TrackSocketExtended *table = _table(record);
  uint64_t count = qv_sock_table_count(record);
  for (uint64_t i = 0; i < count; i++) {
    TrackSocket *s = &table->sockets[i];
    if (qv_atomic_load(&s->sd) == sd && _status(s) == VX_SOCK_OPEN) return s;
  }
  return nullptr;
}

TrackSocket *find_sock(TrackProcess *proc, int32_t sd) {
  if (sd == QV_SD_FREE) return nullptr;
  if (sd >= 0 && sd < QV_SD_CACHE_SIZE) {
    TrackSocket *s = qv_atomic_load_acquire(&qv_sd_cache[sd]);
    // A cached slot is used only while it still is this descriptor's open
    // slot; the daemon frees closed slots and deletes empty tables.
    if (s && qv_atomic_load(&s->sd) == sd && _status(s) == VX_SOCK_OPEN) return s;
    return nullptr;
  }
  if (!proc) return nullptr;
  TrackSocket *found = nullptr;
  _each_table(proc, [&](VX_TLV_TYPE *rec) { return (found = find_sock_entry(rec, sd)) != nullptr; });
  return found;
}

// ---------------------------------------------------------------------------
// Addresses, registration, closing.

namespace {
// A descriptor's mode and inode by a raw call, which a forked child's
// first steps make without the C library's code.
using _fd_stat = qv_os::qv_kstat;
bool _fd_mode(int fd, _fd_stat *st) { return qv_os::qv_fstat_raw(fd, st) == 0; }
}  // namespace

QV_FORK_TEXT void set_sock_addr(TrackProcess *proc, TrackSocket *slot, const struct sockaddr *local,
                                const struct sockaddr *peer) {
  if (!slot) return;
  bool before = qv_sock_addr_defined(&slot->sa) && qv_sock_addr_defined(&slot->pa);
  int fd = (int)((uint32_t)qv_atomic_load(&slot->sd) & QV_SD_BITS);
  if (qv_sock_flag_load(&slot->flag) & QV_SOCKF_LOCAL) {
    if (slot->sa.saddr[0] == 0) {
      _fd_stat st;
      if (_fd_mode(fd, &st)) qv_put_decimal_terminated(slot->sa.saddr, sizeof slot->sa.saddr, (uint64_t)st.st_ino);
    }
    return;
  }
  if (!qv_sock_addr_defined(&slot->sa)) {
    int v = _fill_addr(&slot->sa, local, fd, getsockname);
    if (v != VX_SOCKVER_NONE) _set_field(slot, QV_SOCKF_SAVER_MASK, QV_SOCKF_SAVER_SHIFT, (uint32_t)v);
  }
  if (!qv_sock_addr_defined(&slot->pa)) {
    int v = _fill_addr(&slot->pa, peer, fd, getpeername);
    if (v != VX_SOCKVER_NONE) _set_field(slot, QV_SOCKF_PAVER_MASK, QV_SOCKF_PAVER_SHIFT, (uint32_t)v);
  }
  if (!before && proc && qv_sock_addr_defined(&slot->sa) && qv_sock_addr_defined(&slot->pa))
    qv_details_sock_open(proc->id.pid, proc->id.ppid, slot);
}

QV_FORK_TEXT TrackSocket *add_sock(TrackProcess *proc, int sd, int kind) {
  if (!proc || sd < 0) return nullptr;
  bool fifo = false, listening = false;
  if (kind == VX_SOCK_NONE) {
    _fd_stat st;
    if (_fd_mode(sd, &st) && S_ISFIFO(st.st_mode)) fifo = true;
    int type = 0;
    socklen_t len = sizeof type;
    // A FIFO is no socket: the kernel need not be asked.
    if (!fifo && getsockopt(sd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
      type &= ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
      kind = type == SOCK_STREAM ? VX_SOCK_TCP : type == SOCK_DGRAM ? VX_SOCK_UDP : VX_SOCK_NONE;
      int acc = 0;
      len = sizeof acc;
      listening = getsockopt(sd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0 && acc;
    }
  }
  if (kind != VX_SOCK_TCP && kind != VX_SOCK_UDP && !fifo) return nullptr;

  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  bool have = !fifo && getsockname(sd, (struct sockaddr *)&ss, &len) == 0;
  if (!have && !fifo) return nullptr;
  int family = have ? ss.ss_family : AF_UNSPEC;
  if (!fifo && family != AF_INET && family != AF_INET6 && family != AF_UNIX) return nullptr;

  TrackSocket *slot = reserve_sock(proc, sd);
  if (!slot) return nullptr;
  _clear_slot_fields(slot);
  SockFlags f = 0;
  f = qv_sockf_with(f, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT, VX_SOCK_OPEN);
  f = qv_sockf_with(f, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT, (uint32_t)kind);
  // A Unix-domain socket is local like a FIFO: its identity is its inode.
  if (fifo || family == AF_UNIX) f |= QV_SOCKF_LOCAL;
  if (listening) {
    f |= QV_SOCKF_LISTEN;
    f = qv_sockf_with(f, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
  } else if (kind == VX_SOCK_UDP) {
    int reuse = 0;
    len = sizeof reuse;
    if (getsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len) == 0 && reuse)
      f = qv_sockf_with(f, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, VX_SOCK_SERVER);
  }
  qv_atomic_store(&slot->threadID, _tid());
  struct timeval now;
  _now(&now);
  qv_shm_timeval_set(&slot->start_time, &now);
  qv_atomic_store_release(&slot->flag, f);
  set_sock_addr(proc, slot, have ? (const struct sockaddr *)&ss : nullptr, nullptr);

  qv_set_bit(sd, g_socklist);
  qv_atomic_or(&proc->flags, QV_PROCF_HAS_SOCK);
  // Written only when set: a forked child re-adding what it inherited
  // would otherwise copy the page for nothing.
  if (qv_atomic_load(&_udp_budget_used)) {
    PeerBudget *b = _budget_of(sd);
    if (b != &_udp_budget_high) qv_atomic_clear_if_set(&b->used);
  }
  return slot;
}

void closeSock(TrackProcess *proc, TrackSocket *slot, int32_t sd, int also_udp) {
  if (!slot) return;
  struct timeval now;
  _now(&now);
  qv_shm_timeval_set(&slot->end_time, &now);
  if (sd >= 0 && sd < QV_SD_CACHE_SIZE) {
    TrackSocket *expected = slot;
    qv_atomic_cas_acq_rel_relaxed(&qv_sd_cache[sd], &expected, nullptr);
  }
  if (proc && qv_sock_addr_defined(&slot->sa) && qv_sock_addr_defined(&slot->pa))
    qv_details_sock_close(proc->id.pid, proc->id.ppid, slot);
  _set_field(slot, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT, VX_SOCK_CLOSED);
  if (!also_udp) return;
  int plain = (int)((uint32_t)sd & QV_SD_BITS);
  TrackSocket *partner = qv_sock_udp_master(proc, plain, 1);
  if (partner && partner != slot) closeSock(proc, partner, qv_atomic_load(&partner->sd), 0);
}

TrackSocket *qv_sock_udp_master(TrackProcess *proc, int sd, int take) {
  if (sd < 0) return nullptr;
  int32_t master_sd = (int32_t)((uint32_t)sd | QV_SD_UDP_MASTER);
  if (sd >= QV_SD_CACHE_SIZE) return find_sock(proc, master_sd);
  TrackSocket *m =
      take ? qv_atomic_exchange_acq_rel(&qv_sd_udp_cache[sd], nullptr) : qv_atomic_load_acquire(&qv_sd_udp_cache[sd]);
  if (m && (qv_atomic_load(&m->sd) != master_sd || _status(m) != VX_SOCK_OPEN)) return nullptr;
  return m;
}

// ---------------------------------------------------------------------------
// Traffic and timing.

void qv_socket_request(TrackProcess *, TrackSocket *slot) {
  if (!slot || (qv_sock_flag_load(&slot->flag) & QV_SOCKF_TSTART)) return;
  qv_sock_flag_update(&slot->flag, 0, QV_SOCKF_TSTART);
  qv_atomic_store(&slot->threadID, _tid());
  ticks click;
  qv_timer_click(&click);
  qv_atomic_store(&slot->start_resp, click);
}

void qv_socket_response(TrackProcess *proc, TrackSocket *slot) {
  if (!slot) return;
  ticks start = qv_atomic_load(&slot->start_resp);
  if (start) {
    uint64_t us = qv_timer_now(start);
    if (us) _add64(&slot->total_resp_time, us);
  }
  if (_clear_bit_once(slot, QV_SOCKF_TSTART)) {
    qv_atomic_fetch_add_relaxed(&slot->num_resps, 1u);
    if (proc && _cliser(slot) == VX_SOCK_SERVER) _add64(&proc->transactions.count, 1);
  }
  ticks click;
  qv_timer_click(&click);
  qv_atomic_store(&slot->start_resp, click);
}

TrackSocket *qv_socket_udp_adjust(TrackProcess *proc, int sd, TrackSocket *slot, const struct sockaddr *peer, int64_t n,
                                  int receive) {
  if (!slot || n == 0) return slot;
  SockFlags f = qv_sock_flag_load(&slot->flag);
  if (qv_sockf_get(f, QV_SOCKF_TYPE_MASK, QV_SOCKF_TYPE_SHIFT) != VX_SOCK_UDP) return slot;
  if (qv_sockf_get(f, QV_SOCKF_SAVER_MASK, QV_SOCKF_SAVER_SHIFT) == VX_SOCKVER_NONE) return slot;

  struct sockaddr_storage ss;
  if (!peer) {
    socklen_t len = sizeof ss;
    if (getpeername(sd, (struct sockaddr *)&ss, &len) == 0) peer = (const struct sockaddr *)&ss;
  }
  // With no peer to tell by, the transfer stays on the slot it came to.
  if (!peer || (peer->sa_family != AF_INET && peer->sa_family != AF_INET6)) return slot;

  SockFlags tmpl_flag;
  SockAddr tmpl_sa;
  if (qv_sockf_get(f, QV_SOCKF_PAVER_MASK, QV_SOCKF_PAVER_SHIFT) != VX_SOCKVER_NONE) {
    if (_peer_equal(&slot->pa, peer)) return slot;
    // A new peer. Past the socket's budget for this harvest, count the
    // transfer on the current slot rather than take another one.
    if (!_udp_budget_take(sd)) return slot;
    if (sd >= 0 && sd < QV_SD_CACHE_SIZE) {
      TrackSocket *master = qv_sock_udp_master(proc, sd, 0);
      if (!master) {
        // A connected socket hearing from another peer: no master to copy.
        closeSock(proc, slot, sd, 0);
        return slot;
      }
      tmpl_flag = qv_sock_flag_load(&master->flag);
      memcpy(&tmpl_sa, &master->sa, sizeof tmpl_sa);
    } else {
      tmpl_flag = f;
      memcpy(&tmpl_sa, &slot->sa, sizeof tmpl_sa);
    }
    closeSock(proc, slot, sd, 0);
  } else {
    if (!_udp_budget_take(sd)) return slot;
    // The peerless slot becomes the socket's master.
    if (sd >= 0 && sd < QV_SD_CACHE_SIZE) {
      _mark_sock_state_used(sd);
      qv_atomic_store_release(&qv_sd_udp_cache_used, 1);
      TrackSocket *old = qv_atomic_exchange_acq_rel(&qv_sd_udp_cache[sd], slot);
      if (old && old != slot && _status(old) == VX_SOCK_OPEN) closeSock(proc, old, qv_atomic_load(&old->sd), 0);
    }
    qv_atomic_fetch_or_relaxed((uint32_t *)&slot->sd, QV_SD_UDP_MASTER);
    uint32_t method = qv_sockf_get(f, QV_SOCKF_METHOD_MASK, QV_SOCKF_METHOD_SHIFT);
    _set_field(slot, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT,
               method == VX_SOCK_BIND_ACCEPT ? VX_SOCK_SERVER : VX_SOCK_CLIENT);
    tmpl_flag = qv_sock_flag_load(&slot->flag);
    memcpy(&tmpl_sa, &slot->sa, sizeof tmpl_sa);
  }

  TrackSocket *ns = reserve_sock(proc, sd);
  if (!ns) return nullptr;
  _clear_slot_fields(ns);
  memcpy(&ns->sa, &tmpl_sa, sizeof tmpl_sa);
  SockFlags nf = tmpl_flag & ~(QV_SOCKF_PAVER_MASK | QV_SOCKF_TSTART | QV_SOCKF_IMPLICITCLOSE);
  nf = qv_sockf_with(nf, QV_SOCKF_STATUS_MASK, QV_SOCKF_STATUS_SHIFT, VX_SOCK_OPEN);
  nf = qv_sockf_with(nf, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, receive ? VX_SOCK_SERVER : VX_SOCK_CLIENT);
  qv_atomic_store(&ns->threadID, _tid());
  struct timeval now;
  _now(&now);
  qv_shm_timeval_set(&ns->start_time, &now);
  qv_atomic_store_release(&ns->flag, nf);
  set_sock_addr(proc, ns, nullptr, peer);
  qv_set_bit(sd, g_socklist);
  return ns;
}

namespace {

TrackSocket *_socket_io(TrackProcess *proc, int sd, int64_t n, const struct sockaddr *peer, bool rx) {
  if (!proc || n < 1 || sd < 0) return nullptr;
  qvi_sock_step step;
  qvi_tc_add(proc, rx ? QV_CNT_SOCK_RD : QV_CNT_SOCK_WR, (uint64_t)n);
  qvi_tc_add(proc, rx ? QV_CNT_SOCK_RCV : QV_CNT_SOCK_SND, 1);
  TrackSocket *slot = qv_socket_udp_adjust(proc, sd, find_sock(proc, sd), peer, n, rx);
  if (!slot) {
    // Not yet registered: register it, then give UDP its per-peer slot so the
    // first datagram is not counted on the master.
    slot = add_sock(proc, sd, VX_SOCK_NONE);
    if (slot) slot = qv_socket_udp_adjust(proc, sd, slot, peer, n, rx);
    if (!slot) return nullptr;
  }
  uint32_t role = _cliser(slot);
  if (role == VX_SOCK_CLISER_UNKNOWN) {
    role = rx ? VX_SOCK_SERVER : VX_SOCK_CLIENT;
    // First traffic decides, unless another thread decided first.
    uint32_t old = qv_sock_flag_load(&slot->flag);
    while (qv_sockf_get(old, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT) == VX_SOCK_CLISER_UNKNOWN &&
           !qv_atomic_cas_weak_relaxed(&slot->flag, &old,
                                       qv_sockf_with(old, QV_SOCKF_CLISER_MASK, QV_SOCKF_CLISER_SHIFT, role))) {}
    role = _cliser(slot);
  }
  _add64(rx ? &slot->sio.bytesRd : &slot->sio.bytesWr, (uint64_t)n);
  if ((role == VX_SOCK_SERVER) == rx) qv_socket_request(proc, slot);
  else qv_socket_response(proc, slot);
  if ((qv_sock_flag_load(&slot->flag) & QV_SOCKF_LOCAL) || !qv_sock_addr_defined(&slot->sa) ||
      !qv_sock_addr_defined(&slot->pa))
    set_sock_addr(proc, slot, nullptr, nullptr);
  if (qv_proc_is_longlived()) {
    if (rx) qv_details_sock_rx(proc->id.pid, proc->id.ppid, slot, n);
    else qv_details_sock_tx(proc->id.pid, proc->id.ppid, slot, n);
  }
  return slot;
}

}  // namespace

TrackSocket *qv_socket_rx(TrackProcess *proc, int sd, int64_t n, const struct sockaddr *peer) {
  return _socket_io(proc, sd, n, peer, true);
}

TrackSocket *qv_socket_tx(TrackProcess *proc, int sd, int64_t n, const struct sockaddr *peer) {
  return _socket_io(proc, sd, n, peer, false);
}

// ---------------------------------------------------------------------------
// Start-up.

QV_FORK_TEXT int qv_os_add_socks_from_kernel(TrackProcess *proc, qv_add_sock_fn add, qv_std_fds *std) {
  if (std) {
    for (int i = 0; i < 3; i++) std->mode[i] = 0;
    std->dir = -1;
  }
  if (!proc || !add) return 0;
  char dir[48];
  memcpy(dir, "/proc/", 6);
  size_t dlen = 6 + qv_put_decimal_terminated(dir + 6, sizeof dir - 6, (uint64_t)(uint32_t)proc->id.pid);
  memcpy(dir + dlen, "/fd/", 5);
  // Read with raw calls into a buffer of our own (no heap), and each
  // descriptor asked about directly: the record is this process's own.
  int own = (int)qv_os::qv_sys(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return 0;
  // The sockets and FIFOs are gathered first, so that the first table is
  // made for all of them; beyond the array the rest are added at once.
  int found[64];
  int n = 0;
  alignas(8) char buf[1024];  // small: a forked child runs this on its first steps
  for (;;) {
    long got = qv_os::qv_sys(SYS_getdents64, own, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      struct qv_dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const qv_dirent64 *e = (const qv_dirent64 *)(buf + off);
      if (e->reclen == 0 || off + e->reclen > got) break;
      off += e->reclen;
      const char *name = e->name;
      if (name[0] < '0' || name[0] > '9') continue;
      uint64_t fd = 0;
      bool whole = true;
      for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9' || fd > 0x7FFFFFFF) {
          whole = false;
          break;
        }
        fd = fd * 10 + (uint64_t)(*p - '0');
      }
      if (!whole || fd > 0x7FFFFFFF || (int)fd == own) continue;
      _fd_stat st;
      if (!_fd_mode((int)fd, &st)) continue;
      if (std && fd <= 2) std->mode[fd] = (uint32_t)st.st_mode;
      if (!S_ISSOCK(st.st_mode) && !S_ISFIFO(st.st_mode)) continue;
      if (n < (int)(sizeof found / sizeof found[0])) found[n++] = (int)fd;
      else add(proc, (int)fd, VX_SOCK_NONE);
    }
  }
  if (std) std->dir = own;
  else qv_os::qv_sys_raw(SYS_close, own);
  qv_atomic_store(&s_expect_slots, (uint64_t)n);
  qv_atomic_store(&s_start_walk, 1);
  for (int i = 0; i < n; i++) add(proc, found[i], VX_SOCK_NONE);
  qv_atomic_store(&s_start_walk, 0);
  qv_atomic_store(&s_expect_slots, (uint64_t)0);
  return 1;
}

QV_FORK_TEXT void qv_os_add_socks_from_kernel(TrackProcess *self) {
  qv_std_fds seen;
  if (qv_os_add_socks_from_kernel(self, add_sock, &seen)) qvi_filename_std_fds(self, &seen);
  else qvi_filename_std_fds(self);
  if (seen.dir >= 0) qv_os::qv_sys_raw(SYS_close, seen.dir);
}
