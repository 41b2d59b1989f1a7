// Socket tables: the SOCKETS record payload (a 16-byte header and `count`
// slots of 256 bytes) that the library keeps per process in segment 'X', the writer-word protocol by
// which the library and the daemon share a table without locks, and the
// library's recording functions that the socket wrappers call.
//
// Every function that runs inside a wrapper is async-signal-safe: no
// allocation, no stdio, no locks; shared words change by compare-and-swap or
// atomic add.
//
// The cached table is used only after taking a writer count and finding it
// still a SOCKETS table of this process, a cached slot only while it holds the
// descriptor and is open: the daemon may delete an empty table. Slot and
// process counters change by atomic add (the harvest takes them by atomic
// exchange). A Unix-domain socket found open is marked local like a FIFO (its
// inode identifies it). A UDP transfer whose peer cannot be known stays on its
// slot. A socket registered by its first transfer gets its UDP per-peer slot at
// once, so the first datagram is not counted on the master slot. Of two threads
// answering on one socket at once only one counts the exchange; the role set by
// the first traffic is set once.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "qv_details.h"
#include "qv_filename.h"
#include "track.h"

// ---------------------------------------------------------------------------
// Layout.

// `SockFlags` (32 bits, bit 31 the most significant); fields from the top.
typedef uint32_t SockFlags;
#define QV_SOCKF_TYPE_SHIFT 28u  // 4 bits: SockType
#define QV_SOCKF_TYPE_MASK (0xFu << QV_SOCKF_TYPE_SHIFT)
#define QV_SOCKF_STATUS_SHIFT 26u  // 2 bits: SockStatusType
#define QV_SOCKF_STATUS_MASK (0x3u << QV_SOCKF_STATUS_SHIFT)
#define QV_SOCKF_SAVER_SHIFT 23u  // 3 bits: SockVersion of sa
#define QV_SOCKF_SAVER_MASK (0x7u << QV_SOCKF_SAVER_SHIFT)
#define QV_SOCKF_PAVER_SHIFT 20u  // 3 bits: SockVersion of pa
#define QV_SOCKF_PAVER_MASK (0x7u << QV_SOCKF_PAVER_SHIFT)
#define QV_SOCKF_CLISER_SHIFT 18u  // 2 bits: SockCliSerType
#define QV_SOCKF_CLISER_MASK (0x3u << QV_SOCKF_CLISER_SHIFT)
#define QV_SOCKF_METHOD_SHIFT 16u  // 2 bits: CliSerMethod
#define QV_SOCKF_METHOD_MASK (0x3u << QV_SOCKF_METHOD_SHIFT)
#define QV_SOCKF_IMPLICITCLOSE (1u << 15)  // closed by the library
#define QV_SOCKF_TSTART (1u << 14)         // a request is open
#define QV_SOCKF_LISTEN (1u << 13)         // listening socket
#define QV_SOCKF_LOCAL (1u << 12)          // FIFO or Unix-domain socket
#define QV_SOCKF_NIPD (1u << 11)           // left 0 by the library

enum SockType { VX_SOCK_NONE = 0, VX_SOCK_TCP = 1, VX_SOCK_UDP = 2 };
enum SockStatusType { VX_SOCK_OPEN = 1, VX_SOCK_CLOSED = 2 };
enum SockCliSerType { VX_SOCK_CLISER_UNKNOWN = 0, VX_SOCK_CLIENT = 1, VX_SOCK_SERVER = 2 };
enum CliSerMethod { VX_SOCK_METHOD_NONE = 0, VX_SOCK_CONNECT = 1, VX_SOCK_BIND_ACCEPT = 2 };

static inline uint32_t qv_sockf_get(SockFlags f, uint32_t mask, uint32_t shift) { return (f & mask) >> shift; }
static inline SockFlags qv_sockf_with(SockFlags f, uint32_t mask, uint32_t shift, uint32_t v) {
  return (f & ~mask) | ((v << shift) & mask);
}

// The flag word is shared with the daemon, which reads it at any time; it is
// read and changed as a whole word, atomically. A change is a release: the
// daemon that sees a slot closed also sees everything written before.
static inline SockFlags qv_sock_flag_load(const uint32_t *flag) { return qv_atomic_load(flag); }
static inline void qv_sock_flag_update(uint32_t *flag, uint32_t clear, uint32_t set) {
  uint32_t old = qv_sock_flag_load(flag);
  while (!qv_atomic_cas_weak_release(flag, &old, (old & ~clear) | set)) {}
}

// `SockAddr` (84 bytes): an address and, once known, its text.
#define QV_SADDR_LEN 52
struct SockAddr {
  union {
    struct sockaddr sa;
    struct sockaddr_in in4;
    struct sockaddr_in6 in6;
    unsigned char raw[32];
  } addr;
  char saddr[QV_SADDR_LEN];
};

// `sd` of a free slot; bit 31 of `sd` marks the master slot of a UDP socket.
#define QV_SD_FREE (-1)
#define QV_SD_UDP_MASTER 0x80000000u
#define QV_SD_BITS 0x7FFFFFFFu

struct TrackSocketIo {
  QV_U64 bytesRd;
  QV_U64 bytesWr;
};

// `TrackSocket`: one slot (256 bytes).
struct TrackSocket {
  int32_t sd;     // QV_SD_FREE, or the descriptor (| QV_SD_UDP_MASTER)
  uint32_t flag;  // SockFlags
  TrackSocketIo sio;
  QV_U64 threadID;
  SockAddr sa;  // local end
  SockAddr pa;  // peer
  qv_shm_timeval start_time;
  qv_shm_timeval end_time;  // zero while open
  QV_U64 start_resp;        // click of the open request or last response; 0 none
  QV_U64 total_resp_time;   // microseconds
  uint32_t num_resps;
  uint32_t pad;
};

// A table holds `count` slots, 1 to QV_SOCK_SLOTS_MAX: a process's tables
// are sized to what it uses (see qv_sock_next_slots).
#define QV_SOCK_SLOTS_MAX 128

// Writer word values: 0x4FEED000 + writers while the library may claim slots,
// QV_SOCK_WRITER_CLAIMED while the daemon holds the table.
#define QV_SOCK_WRITER_BASE 0x4FEED000u
#define QV_SOCK_WRITER_CLAIMED 0xFEF1F0F8u

struct socketFlags {
  uint32_t flags;   // written 0
  uint32_t writer;  // writer word
};

// `TrackSocketExtended`: the SOCKETS record payload, `count` slots long; the
// array is declared at its largest, and only the first `count` slots lie in
// the record.
typedef struct TrackSocketExtended_t {
  socketFlags flags;
  QV_U64 count;
  TrackSocket sockets[QV_SOCK_SLOTS_MAX];
} TrackSocketExtended;

#define QV_SOCK_TABLE_HDR_SIZE 16u

// Payload bytes of a table of `slots` slots.
static inline uint64_t qv_sock_table_bytes(uint64_t slots) {
  return QV_SOCK_TABLE_HDR_SIZE + slots * (uint64_t)sizeof(TrackSocket);
}

// Slots of the next table of a process that holds `held` slots in its live
// tables: one for the first (or as many as the start-up finds), then three
// times what it holds, so that a process with few sockets takes little room
// and one with many needs few tables.
static inline uint64_t qv_sock_next_slots(uint64_t held) {
  if (held == 0) return 1;
  return held >= QV_SOCK_SLOTS_MAX / 3 ? QV_SOCK_SLOTS_MAX : held * 3;
}

// The slot count of a SOCKETS record's table, read once: 0 unless it is 1 to
// QV_SOCK_SLOTS_MAX and the record's length holds that many (the table is
// shared memory).
static inline uint64_t qv_sock_table_count(const VX_TLV_TYPE *rec) {
  uint64_t len = qv_atomic_load(&rec->length);
  const TrackSocketExtended *t = (const TrackSocketExtended *)((const unsigned char *)rec + QV_TLV_HDR_SIZE);
  uint64_t count = qv_atomic_load(&t->count);
  if (count == 0 || count > QV_SOCK_SLOTS_MAX || qv_sock_table_bytes(count) > len) return 0;
  return count;
}

static_assert(sizeof(SockAddr) == 84, "");
static_assert(sizeof(TrackSocket) == 256, "");
static_assert(offsetof(TrackSocket, flag) == 4, "");
static_assert(offsetof(TrackSocket, sio.bytesRd) == 8, "");
static_assert(offsetof(TrackSocket, sio.bytesWr) == 16, "");
static_assert(offsetof(TrackSocket, threadID) == 24, "");
static_assert(offsetof(TrackSocket, sa) == 32, "");
static_assert(offsetof(TrackSocket, pa) == 116, "");
static_assert(offsetof(TrackSocket, start_time) == 200, "");
static_assert(offsetof(TrackSocket, end_time) == 216, "");
static_assert(offsetof(TrackSocket, start_resp) == 232, "");
static_assert(offsetof(TrackSocket, total_resp_time) == 240, "");
static_assert(offsetof(TrackSocket, num_resps) == 248, "");
static_assert(sizeof(TrackSocketExtended) == 32784, "");
static_assert(sizeof(TrackSocketExtended) == QV_SOCK_TABLE_HDR_SIZE + QV_SOCK_SLOTS_MAX * 256, "");
static_assert(offsetof(TrackSocketExtended, count) == 8, "");
static_assert(offsetof(TrackSocketExtended, sockets) == 16, "");

// True when the address has a non-zero family and a non-zero port.
static inline bool qv_sock_addr_defined(const SockAddr *a) {
  return a->addr.in4.sin_family != 0 && a->addr.in4.sin_port != 0;
}

// ---------------------------------------------------------------------------
// Bounds between two harvests of the daemon.

// Socket tables one process may hold at once (with qv_sock_next_slots, 1600
// slots, 4% of segment 'X'; at most 16 x 128 = 2048, 5%, when the first table
// was made for many sockets at start-up). Tables are freed only by the daemon's
// harvest, so this also bounds what a process can take from every other
// process between two harvests.
#define QV_SOCK_MAX_TABLES 16
// New per-peer slots one UDP socket may take between two harvests; beyond
// it, traffic with further peers is counted on the socket's current slot.
#define QV_SOCK_UDP_PEER_SLOTS 32

// ---------------------------------------------------------------------------
// Process-local state.

#define QV_SOCKLIST_WORDS 4096  // one bit per descriptor 0..262143
#define QV_SD_CACHE_SIZE 1024

// The tracked-socket bitmap, one bit per descriptor: its words for
// descriptors 0..65535 are a column of g_fd_words, beside the caches a
// descriptor's socket start writes too; the rest are an array of their own.
extern uint64_t g_socklist_high[QV_SOCKLIST_WORDS - QV_FD_CACHE_SIZE];
struct qvi_sock_bits {
  uint64_t &operator[](size_t w) const {
    return w < QV_FD_CACHE_SIZE ? qvi_fd_row(w).sockbits : g_socklist_high[w - QV_FD_CACHE_SIZE];
  }
};
constexpr qvi_sock_bits g_socklist{};
static_assert(QV_SD_CACHE_SIZE == QV_FD_CACHE_SIZE, "the socket caches are columns of g_fd_words");
constexpr qvi_fd_column<TrackSocket *, &qvi_fd_words::sd> qv_sd_cache{};
constexpr qvi_fd_column<TrackSocket *, &qvi_fd_words::udp> qv_sd_udp_cache{};
// Set once anything went into qv_sd_udp_cache: until then the steps that
// clear the caches (a forked child's, the exit's) leave its pages untouched,
// each of which would cost a page fault.
extern int qv_sd_udp_cache_used;
extern VX_TLV_TYPE *stlv_cache;

// Bitmap operations; descriptors outside 0..262143 are ignored (test: 0).
void qv_set_bit(int sd, uint64_t *map);
void qv_clear_bit(int sd, uint64_t *map);
int qv_test_bit(int sd, const uint64_t *map);
void qv_set_bit(int sd, qvi_sock_bits map);
void qv_clear_bit(int sd, qvi_sock_bits map);
int qv_test_bit(int sd, qvi_sock_bits map);

// A socket recording step on this thread, for the object's lifetime. A step
// that begins while another runs on the same thread (a signal handler
// interrupted it) is nested: it creates no table, because the allocator may
// log, and the library's log is not for signal handlers.
struct qvi_sock_step {
  qvi_sock_step();
  ~qvi_sock_step();
  qvi_sock_step(const qvi_sock_step &) = delete;
  qvi_sock_step &operator=(const qvi_sock_step &) = delete;
};
// True inside a nested step.
bool qvi_sock_step_nested(void);

// ---------------------------------------------------------------------------
// Writer-word protocol.

// Adds `step` to a writer word: 0 when the word, or the word after the step,
// is not 0x4FEED000 + 0..4095 (a retired table); 1 when the count changed.
int qv_sock_writer_add(uint32_t *writer, int step);
int qv_sock_writer_inc(uint32_t *writer);
int qv_sock_writer_dec(uint32_t *writer);

// Installs `rec` as the process's current table when none is cached; 1 on
// success.
int stlv_cache_set(VX_TLV_TYPE *rec);
// Fork: the parent claims ahead its child's first table, sized for the
// sockets and FIFOs the parent tracks (null when none); the child, once the
// claim is its own, makes it its current table with qvi_sock_take_ahead.
VX_TLV_TYPE *qvi_sock_claim_ahead(const TrackProcess *self, VX_TLV_TYPE *after);
void qvi_sock_take_ahead(VX_TLV_TYPE *rec);
// Forgets the current table; with `release`, gives up the library's writer
// hold on it (the process stops using it). A forked child forgets without
// releasing: the hold is its parent's.
void stlv_cache_clean(int release);
// Clears both descriptor caches (exit, fork, switch-off).
void qvi_sd_caches_clear(void);
// Clears the bitmap of descriptors known to be sockets (fork, switch-on).
void qvi_socklist_clear(void);
// Closes every open slot of the process's tables, marked as closed by the
// library (recording switched off at run time).
void qvi_close_process_sockets(TrackProcess *self);

// ---------------------------------------------------------------------------
// Slots. `proc` is the payload of the calling process's PROC record.

// Claims the first free slot of a table by compare-and-swap; null when full.
namespace qvi {
TrackSocket *_qv_socket_add(VX_TLV_TYPE *record, int32_t sd);
}  // namespace qvi
// Claims a free slot for descriptor value `sd` (may carry bit 31), creating a
// new table when the current one is full or was retired; null when no table
// can be created (segment full, or the process holds QV_SOCK_MAX_TABLES).
TrackSocket *reserve_sock(TrackProcess *proc, int32_t sd);
// Registers socket `sd` of kind `kind` (SockType; 0 = find out with
// SO_TYPE): a filled, open slot, or null when it is not a TCP/UDP socket or
// FIFO of a recorded family, or no slot can be had.
TrackSocket *add_sock(TrackProcess *proc, int sd, int kind);
// The open slot of descriptor value `sd`, or null.
TrackSocket *find_sock(TrackProcess *proc, int32_t sd);
// First open slot of a SOCKETS record's table with exactly this `sd`, or null.
TrackSocket *find_sock_entry(VX_TLV_TYPE *record, int32_t sd);
// Closes a slot (end time, "s.cl" line, status closed); with `also_udp` also
// the descriptor's UDP master slot.
void closeSock(TrackProcess *proc, TrackSocket *slot, int32_t sd, int also_udp);
// Fills the slot's addresses that are not yet defined, from `local`/`peer`
// or from getsockname/getpeername; writes "s.op" when both became defined.
void set_sock_addr(TrackProcess *proc, TrackSocket *slot, const struct sockaddr *local, const struct sockaddr *peer);

// The open UDP master slot of descriptor `sd`, or null; with `take` it is
// also removed from the descriptor's cache entry.
TrackSocket *qv_sock_udp_master(TrackProcess *proc, int sd, int take);

// Accounts one successful receive / send of `n` bytes on `sd` (peer address
// optional); the slot used, or null.
TrackSocket *qv_socket_rx(TrackProcess *proc, int sd, int64_t n, const struct sockaddr *peer);
TrackSocket *qv_socket_tx(TrackProcess *proc, int sd, int64_t n, const struct sockaddr *peer);

// Request/response timing steps of a slot.
void qv_socket_request(TrackProcess *proc, TrackSocket *slot);
void qv_socket_response(TrackProcess *proc, TrackSocket *slot);

// The per-peer slot of a UDP socket for a transfer of `n` bytes with `peer`
// (null: the connected peer); `slot` itself for anything but UDP.
TrackSocket *qv_socket_udp_adjust(TrackProcess *proc, int sd, TrackSocket *slot, const struct sockaddr *peer, int64_t n,
                                  int receive);

// ---------------------------------------------------------------------------
// The socket steps of the wrappers, after a successful real call (`self` is
// the process's PROC payload).

// 1 when `fd` is a tracked socket (its bit in g_socklist).
int qvi_rec_is_socket(int fd);
// socket(): a re-used descriptor's old slot is closed (implicitclose); the
// new one is TCP for a stream type, UDP for a datagram type (type without
// its flag bits), else found out; local for AF_UNIX.
void qvi_rec_socket(TrackProcess *self, int fd, int domain, int type);
// bind(): method bind-accept, UDP server, local address from `addr` (from
// the kernel when its port is 0).
void qvi_rec_bind(TrackProcess *self, int fd, const struct sockaddr *addr);
// connect() done or in progress: client, method connect, peer `addr`.
void qvi_rec_connect(TrackProcess *self, int fd, const struct sockaddr *addr);
// listen(): listening server.
void qvi_rec_listen(TrackProcess *self, int fd);
// accept(): the new descriptor's slot, server, method bind-accept, peer from
// `peer` (or the kernel when null).
void qvi_rec_accept(TrackProcess *self, int fd, const struct sockaddr *peer);
// Received / sent bytes: qv_socket_rx / qv_socket_tx.
void qvi_rec_sock_rx(TrackProcess *self, int fd, int64_t n, const struct sockaddr *peer);
void qvi_rec_sock_tx(TrackProcess *self, int fd, int64_t n, const struct sockaddr *peer);
// recvfrom()/sendto(): the current slot's undefined addresses from `peer`.
void qvi_rec_sock_peer(TrackProcess *self, int fd, const struct sockaddr *peer);
// close() of a tracked socket: bit cleared, slot closed with its UDP master.
void qvi_rec_sock_close(TrackProcess *self, int fd);
// close_range()/closefrom(): qvi_rec_sock_close for each tracked socket in
// [first, last].
void qvi_rec_sock_close_range(TrackProcess *self, unsigned first, unsigned last);
// dup()/dup2()/dup3() of a socket: whatever `newfd` held is closed; a
// tracked `oldfd` gives `newfd` a slot of the same kind, flags and addresses,
// and a UDP master of its own. (File descriptors are file-name tracking's.)
void qvi_rec_sock_dup(TrackProcess *self, int oldfd, int newfd);

// Registers the sockets and FIFOs the process already holds, from
// /proc/<pid>/fd. 1, or 0 when the directory cannot be read. Not for a
// recording step. With `std`, also tells what the walk found of descriptors
// 0, 1 and 2 (their names read relative to the directory it holds open).
typedef TrackSocket *(*qv_add_sock_fn)(TrackProcess *proc, int sd, int kind);
int qv_os_add_socks_from_kernel(TrackProcess *proc, qv_add_sock_fn add, qv_std_fds *std = nullptr);
// The same with add_sock (the start-up's and the forked child's step).
void qv_os_add_socks_from_kernel(TrackProcess *self);
