// System V segments shared by the daemon and every monitored process:
// opening and attaching them, the control feature bits kept in segment 'X',
// the detail rings, and the microsecond clock the records are stamped with.
// Compiled into the daemon and into both libraries.
//
// Every segment has mode 0666, so its contents are untrusted input for every
// reader: sizes, offsets and markers are checked before use.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "track.h"

// Set when these sources are compiled into the preloaded library (or its
// test archive) rather than into the daemon.
#if defined(TAVRIX_PRELOAD_LIBRARY) || defined(TAVRIX_LIBCORE_FOR_TESTS)
#define QV_LIBRARY_SIDE 1
#else
#define QV_LIBRARY_SIDE 0
#endif

namespace qv_shm {
// Key of segment id `proj` (0 stands for 'R'): 0xACD53100 with the id's low
// byte or-ed in, as a signed key_t.
key_t qv_os_ftok(int proj);
}  // namespace qv_shm

// Attaches segment `proj`, creating it when `create` is set and none exists.
// Returns 0 on failure, 1 when an existing segment was attached, 2 when a new
// one was created (exclusively: of two racing creators one attaches the
// other's), attached and given its version word. `*start_addr` is the address,
// null on any failure. An existing segment whose size differs from `len` is
// refused (0). Under the daemon's owner rule (qv_shm_set_owner_rule) this is
// qv_shm_open_trusted. Logs nothing.
int qv_shm_open_size(int proj, int create, void **start_addr, size_t len);

// qv_shm_open_size with the arguments in this order.
int qv_shm_get_addr_size(int shmSegNum, int createNew, size_t len, void **startAddr);

// Attaches segment 'X' (creating and laying it out when `createNew`); true
// when it is attached afterwards.
bool qv_shm_init(int createNew);

// Mode of every segment: the library in every user's processes writes them.
#define QV_SHM_MODE 0666

#if !QV_LIBRARY_SIDE
// Why segment `id` must not be used as it is, or null: it belongs to neither
// root nor `trusted_uid` (owner or creator), its size differs from `len`
// (when set), or its mode is not QV_SHM_MODE.
const char *qv_shm_segment_unusable(int id, uid_t trusted_uid, size_t len);

// Rounds of qv_shm_open_trusted: each may remove one unusable segment.
#define QV_SHM_OPEN_ROUNDS 4

// What qv_shm_open_trusted found wrong on its way.
struct qv_shm_faults {
  const char *why;   // the first fault found, null when none
  unsigned removed;  // unusable segments removed
  bool kept;         // an unusable segment could not be removed (why names it)
};

// qv_shm_open_size for the daemon: the segment attached, checked by the id
// attached after attaching, belongs to root or `trusted_uid` (owner and
// creator), has size `len` and mode QV_SHM_MODE, and `attached_fault` (may
// be null; given the address, returns why or null) finds nothing wrong with
// an existing one. A segment failing that is detached and removed, and the
// open starts again, at most QV_SHM_OPEN_ROUNDS times; a new one is made
// with IPC_EXCL. Returns as qv_shm_open_size: 2 only for a segment this
// call made. 0 when the rounds run out (a process keeps putting another
// segment under the key) or one cannot be removed. *faults says what was
// found.
int qv_shm_open_trusted(int proj, int create, void **start_addr, size_t len, uid_t trusted_uid,
                        const char *(*attached_fault)(const void *addr), qv_shm_faults *faults);

// Told what an open under the owner rule found wrong, and what it returned
// (as qv_shm_open_size).
typedef void (*qv_shm_report_fn)(int proj, const qv_shm_faults *faults, int result);

// From now on qv_shm_open_size opens every segment (the rings included)
// with qv_shm_open_trusted, and calls `report` (may be null) when a fault
// was found.
void qv_shm_set_owner_rule(uid_t trusted_uid, qv_shm_report_fn report);
// Ends the rule again (a test that set it in a process that goes on).
void qv_shm_clear_owner_rule(void);

// The daemon's start-up form of qv_shm_init(1): 'X' is opened with
// qv_shm_open_trusted, and an existing one whose layout was never completed
// (its creator died before storing the last offset) counts as unusable too:
// later processes then neither wait for that layout nor trust a segment
// another user controls. `report` (may be null) is called as under the
// owner rule. True when 'X' is attached afterwards.
bool qv_shm_init_daemon(uid_t trusted_uid, qv_shm_report_fn report);
#endif

// strnlen, for the same reason: the system library's is an IFUNC.
static inline size_t qv_strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

// A short copy kept a loop (the compiler would make it a call of the
// system library's memcpy, whose code a forked child has not yet run).
static inline void qv_copy_bytes(char *to, const char *from, size_t n) {
  for (size_t i = 0; i < n; i++) {
    to[i] = from[i];
    __asm__("" : : : "memory");
  }
}

// As qv_copy_bytes, eight bytes a step: for copies of any length.
static inline void qv_copy_words(char *to, const char *from, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    __builtin_memcpy(&w, from + i, 8);
    __builtin_memcpy(to + i, &w, 8);
    __asm__("" : : : "memory");
  }
  qv_copy_bytes(to + i, from + i, n - i);
}

// ---------------------------------------------------------------------------
// Control feature bits (feature n is bit 1 << n of feature_bits[0]).

// True when 'X' is attached, f / 64 is at most 3 and the bit is set.
bool qv_testFeatureBit(int f);
// Sets or clears the bit; false when 'X' is not attached or f is out of range.
bool qv_setFeatureBit(int f, int on);

// 0 and 9: false. 5 to 8 (ring features): true only when the bit is set and
// the feature's ring is attached; a set bit without its ring starts the ring
// first (qv_details_start). Other values: qv_testFeatureBit.
bool qv_control_is_enabled(int f);
// 0 and 9: false, nothing changed. 5 to 8: starts the ring when switching on,
// then sets or clears the bit in any case; true only when the ring is
// attached and the bit changed. Other values: qv_setFeatureBit.
bool qv_control_set_enabled(int f, int on);

bool qv_shm_flag_tsc_no_good(void);
bool qv_shm_flag_svc_verbose(void);
bool qv_shm_flag_lib_log(void);

// ---------------------------------------------------------------------------
// Detail rings 'S', 'T' and 'U'.

// Attached rings indexed by detailIdType; null while not attached. Exported
// by the library.
extern "C" detailSegType *qv_detailSeg[detailInstanceCount];

// Makes qv_detailSeg[id] point at ring segment `shmSegNum`. The daemon creates
// the ring (and writes its header) when none exists; the library only
// attaches. True when the slot is set afterwards.
bool qv_details_start(int id, int shmSegNum);

// Adds the slots of the COUNTS record `r` to `sums` (QV_CNT_KINDS values)
// when it holds the counts of the process record numbered `proc_id`
// (uname.fields.procCreateCount). The record may be damaged or still being
// filled: its head is bounded by its length. 1: added; 0: not (yet) this
// record's; -1: the counts of an older process record of the same owner (a
// program before exec), never to be summed again.
int qv_counts_add(const VX_TLV_TYPE *r, uint64_t proc_id, uint64_t *sums);
