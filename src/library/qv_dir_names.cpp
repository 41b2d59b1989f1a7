// Asking the kernel for a descriptor's folder (a readlink of
// /proc/thread-self/fd/N) costs more than the open it names, so tree walks
// (tar, find, du, rm -r) that open every file relative to its folder's
// descriptor would pay it at every file. The name is kept instead, in a
// small table indexed by descriptor number, and dropped whenever the number
// may stand for something else: a close, dup2 or dup3 onto it, an open or
// dup that returns it, closedir, close_range. What cannot be seen without a
// system call is a rename by another process of the folder or a folder
// above it: the name kept is then the one the folder had when it was first
// used (docs/hardening.md).
//
// Each slot is written by one thread at a time and read without locks: its
// key word says which descriptor the slot holds and whether the name is
// complete, and a sequence word, odd while the name is written, lets a
// reader tell that it copied a whole name. A writer claims the slot in the
// key before it asks the kernel; a close in between takes the claim back, so
// a name read before a close is never kept after it. Nothing ever waits: a
// slot busy with another writer is simply not written.
#include "qv_dir_names.h"

#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qv_abs_path.h"
#include "qv_atomic.h"
#include "qv_utils.h"

namespace {

constexpr unsigned k_slots = 64;  // a tree walk holds a few folders open at a time
constexpr unsigned k_words = 61;  // name bytes / 8: a slot is 512 bytes

struct dir_slot {
  // Bits 31..0: descriptor + 1 (0: none); bit 32: the name is complete;
  // bits 63..33: changed at every claim and drop.
  uint64_t key;
  uint32_t seq;  // odd while a writer fills the name
  uint32_t gen;  // g_renames when the kernel was asked
  uint32_t len;
  uint32_t unused;
  uint64_t name[k_words];
};
static_assert(sizeof(dir_slot) == 512, "eight slots a page");

constexpr uint64_t k_ready = 1ull << 32;
constexpr uint64_t k_turn = 1ull << 33;

// Aligned so that no slot straddles two pages: a process that uses a few
// low descriptors touches one page of the table.
__attribute__((aligned(512))) dir_slot g_slots[k_slots];
uint32_t g_renames;  // renames this process made
int g_off;           // 1 once a thread has a descriptor table of its own

// ThreadSanitizer knows no fences. There the name's words are read with
// acquire loads instead, which keep the check of the sequence after them,
// and the writer relies on its acquire-release claim of the sequence alone,
// which keeps its stores after the claim: the same order, at a cost only
// that build pays.
#if defined(__SANITIZE_THREAD__)
#define QV_NAME_FENCE(order) ((void)0)
#define QV_NAME_WORD_LOAD qv_atomic_load_acquire
#else
#define QV_NAME_FENCE(order) __atomic_thread_fence(order)
#define QV_NAME_WORD_LOAD qv_atomic_load
#endif

inline uint32_t tag_of(uint64_t key) { return (uint32_t)key; }
inline uint64_t next_turn(uint64_t key) { return (key & ~(k_turn - 1)) + k_turn; }
inline dir_slot &slot_of(int fd) { return g_slots[(unsigned)fd % k_slots]; }

// A slot whose name can be copied for `fd`: the length, or 0.
size_t _copy_kept(int fd, char *out) {
  dir_slot &s = slot_of(fd);
  uint64_t key = qv_atomic_load_acquire(&s.key);
  if (tag_of(key) != (uint32_t)fd + 1 || !(key & k_ready)) return 0;
  uint32_t seq = qv_atomic_load_acquire(&s.seq);
  if (seq & 1) return 0;
  size_t len = qv_atomic_load(&s.len);
  if (qv_atomic_load(&s.gen) != qv_atomic_load_acquire(&g_renames) || len == 0 || len >= sizeof s.name) return 0;
  for (size_t w = 0; w * 8 < len; w++) {
    uint64_t v = QV_NAME_WORD_LOAD(&s.name[w]);
    memcpy(out + w * 8, &v, 8);
  }
  QV_NAME_FENCE(__ATOMIC_ACQUIRE);
  if (qv_atomic_load(&s.seq) != seq || qv_atomic_load(&s.key) != key) return 0;
  out[len] = 0;
  return len;
}

// Keeps the `len` bytes in `name` for `fd` when the slot still holds the
// claim `claim` and no other writer is at it.
void _keep(int fd, uint64_t claim, const char *name, size_t len, uint32_t gen) {
  dir_slot &s = slot_of(fd);
  uint32_t seq = qv_atomic_load(&s.seq);
  if ((seq & 1) || !qv_atomic_cas_acq_rel(&s.seq, &seq, seq + 1)) return;
  QV_NAME_FENCE(__ATOMIC_RELEASE);
  if (qv_atomic_load(&s.key) == claim) {
    for (size_t w = 0; w * 8 < len; w++) {
      uint64_t v = 0;
      memcpy(&v, name + w * 8, len - w * 8 < 8 ? len - w * 8 : 8);
      qv_atomic_store(&s.name[w], v);
    }
    qv_atomic_store(&s.len, (uint32_t)len);
    qv_atomic_store(&s.gen, gen);
    uint64_t expected = claim;
    // A drop since the check wins: the key then names no descriptor.
    qv_atomic_cas_release(&s.key, &expected, claim | k_ready);
  }
  qv_atomic_store_release(&s.seq, seq + 2);
}

}  // namespace

size_t qvi_dir_name_kernel(int dirfd, char *out) {
  if (dirfd < 0) return 0;
  // The calling thread's descriptor link: a thread may hold a table of its own.
  char link[40] = "/proc/thread-self/fd/";
  size_t at = strlen(link);
  at += qv_put_decimal(link + at, sizeof link - 1 - at, (unsigned)dirfd);
  link[at] = 0;
  long n = syscall(SYS_readlink, link, out, (size_t)QV_ABS_PATH_MAX - 1);
  if (n < 1 || out[0] != '/') return 0;  // sockets, pipes and the like are no directories
  static const char k_deleted[] = " (deleted)";
  const size_t kd = sizeof k_deleted - 1;
  if ((size_t)n > kd && memcmp(out + n - kd, k_deleted, kd) == 0) return 0;
  out[n] = 0;
  return (size_t)n;
}

size_t qvi_dir_name(int dirfd, char *out) {
  if (dirfd < 0) return 0;
  if (qv_atomic_load(&g_off)) return qvi_dir_name_kernel(dirfd, out);
  if (size_t n = _copy_kept(dirfd, out)) return n;
  // The rename count before the kernel is asked: a rename after it makes
  // the name kept stale, and the count then differs.
  uint32_t gen = qv_atomic_load_acquire(&g_renames);
  dir_slot &s = slot_of(dirfd);
  uint64_t key = qv_atomic_load(&s.key);
  uint64_t claim = next_turn(key) | ((uint32_t)dirfd + 1);
  bool claimed = qv_atomic_cas_acq_rel(&s.key, &key, claim);
  size_t n = qvi_dir_name_kernel(dirfd, out);
  if (claimed && n > 0 && n < sizeof s.name) _keep(dirfd, claim, out, n, gen);
  return n;
}

void qvi_dir_forget(int fd) {
  if (fd < 0) return;
  dir_slot &s = slot_of(fd);
  uint64_t key = qv_atomic_load(&s.key);
  while (tag_of(key) == (uint32_t)fd + 1)
    if (qv_atomic_cas_acq_rel(&s.key, &key, next_turn(key))) break;
}

void qvi_dir_forget_range(unsigned first, unsigned last) {
  for (unsigned i = 0; i < k_slots; i++) {
    uint64_t key = qv_atomic_load(&g_slots[i].key);
    uint32_t tag = tag_of(key);
    if (tag != 0 && tag - 1 >= first && tag - 1 <= last) qvi_dir_forget((int)(tag - 1));
  }
}

void qvi_dir_names_renamed(void) { qv_atomic_add(&g_renames, 1u); }

void qvi_dir_names_off(void) { qv_atomic_store(&g_off, 1); }
