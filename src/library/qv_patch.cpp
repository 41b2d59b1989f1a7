// Patching protocol. The entry's 5 bytes become a 32-bit jump to the
// trampoline slot. When they lie in one aligned 8-byte word they are
// replaced by a single compare-and-swap. Otherwise a two-byte self-jump is
// swapped in first, so that a thread arriving meanwhile spins at the entry
// instead of running half-written bytes; then the other three bytes are
// written, and finally the self-jump becomes the jump's first two bytes.
// Every step is followed by a core-serialising barrier on all threads,
// which is what cross-modifying code needs. A thread could still be
// between the old instructions inside the 5 bytes; so unless the first
// instruction covers them, the process must have no other thread.
#include "qv_patch.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qv_atomic.h"
#include "qv_hde.h"
#include "qv_logging.h"
#include "qv_mprotect.h"
#include "qv_os.h"
#include "qv_os_trampoline.h"

#define QV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr uint32_t k_prefix_flags = QV_HDE_F_PREFIX_REP | QV_HDE_F_PREFIX_66 | QV_HDE_F_PREFIX_67 |
                                    QV_HDE_F_PREFIX_LOCK | QV_HDE_F_PREFIX_SEG | QV_HDE_F_PREFIX_REX;
constexpr int k_rwx = PROT_READ | PROT_WRITE | PROT_EXEC;

pthread_mutex_t g_patch_lock = PTHREAD_MUTEX_INITIALIZER;
int g_membarrier_state;  // 0 not tried, 1 registered, -1 unavailable

bool _fits_rel32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

int64_t _branch_rel(const hde64s &hs) {
  if (hs.flags & QV_HDE_F_IMM8) return (int8_t)hs.imm.imm8;
  if (hs.flags & QV_HDE_F_IMM16) return (int16_t)hs.imm.imm16;
  return (int32_t)hs.imm.imm32;
}

bool _is_call(const hde64s &hs) {
  if (hs.opcode_map != 0 || (hs.flags & QV_HDE_F_VEX)) return false;
  return hs.opcode == 0xE8 || (hs.opcode == 0xFF && (hs.modrm_reg == 2 || hs.modrm_reg == 3));
}

// An instruction after which the next bytes need not belong to the function.
bool _ends_flow(const hde64s &hs) {
  if (hs.flags & QV_HDE_F_VEX) return false;
  if (hs.opcode_map == 1) return hs.opcode2 == 0x0B;  // ud2
  switch (hs.opcode) {
    case 0xC3:
    case 0xC2:
    case 0xCB:
    case 0xCA:
    case 0xCF:
    case 0xE9:
    case 0xEB:
    case 0xCC:
    case 0xF4: return true;
    case 0xFF: return hs.modrm_reg == 4 || hs.modrm_reg == 5;
    default: return false;
  }
}

bool _is_nop(const hde64s &hs) {
  if (hs.flags & QV_HDE_F_VEX) return false;
  if (hs.opcode_map == 1) return hs.opcode2 == 0x1F && hs.modrm_reg == 0;
  return hs.opcode == 0x90 && !hs.rex_b && !hs.p_rep;
}

void _sync_cores() {
  if (g_membarrier_state == 0)
    g_membarrier_state =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0) == 0 ? 1 : -1;
  if (g_membarrier_state == 1) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0);
}

// The function's size from the dynamic linker's symbol, 0 when unknown.
size_t _function_size(void *func) {
  Dl_info info;
  void *extra = nullptr;
  if (!dladdr1(func, &info, &extra, RTLD_DL_SYMENT) || !extra || info.dli_saddr != func) return 0;
  const ElfW(Sym) *sym = static_cast<const ElfW(Sym) *>(extra);
  int type = ELF64_ST_TYPE(sym->st_info);
  if (type != STT_FUNC && type != STT_GNU_IFUNC) return 0;
  return (size_t)sym->st_size;
}

// Whether func's first instructions can be moved and its entry rewritten;
// sets *len to the bytes the moved instructions cover.
bool _check_function(void *func, size_t *len) {
  const uint8_t *f = static_cast<const uint8_t *>(func);
  size_t covered = count_opcode_len(f, QV_PATCH_LEN);
  if (!covered) {
    qvi_log(QVI_LOG_INFO, 0, "patch %p: undecodable entry", func);
    return false;
  }
  size_t size = _function_size(func);
  if (size < covered) {
    qvi_log(QVI_LOG_INFO, 0, "patch %p: function size %zu unknown or too short", func, size);
    return false;
  }
  hde64s hs;
  size_t first_len = 0;
  for (size_t off = 0; off < covered; off += hs.len) {
    qv_hde64_disasm(f + off, &hs);
    if (!first_len) first_len = hs.len;
    if (off + hs.len < covered && _ends_flow(hs)) {
      qvi_log(QVI_LOG_INFO, 0, "patch %p: function ends within the patched bytes", func);
      return false;
    }
    // a call returning into the patched bytes would resume inside the jump
    if (_is_call(hs) && off + hs.len < QV_PATCH_LEN) {
      qvi_log(QVI_LOG_INFO, 0, "patch %p: call returns into the patched bytes", func);
      return false;
    }
  }
  // No branch of the function may land inside the patched bytes, nor loop
  // back to its entry (which would now run the interceptor again).
  const uint64_t start = reinterpret_cast<uint64_t>(func);
  for (size_t off = 0; off < size; off += hs.len) {
    if (!qv_hde64_disasm(f + off, &hs)) {
      qvi_log(QVI_LOG_INFO, 0, "patch %p: undecodable instruction at +%zu", func, off);
      return false;
    }
    if (!(hs.flags & QV_HDE_F_RELATIVE)) continue;
    uint64_t target = start + off + hs.len + (uint64_t)_branch_rel(hs);
    if ((target > start && target < start + QV_PATCH_LEN) || (target == start && !_is_call(hs))) {
      qvi_log(QVI_LOG_INFO, 0, "patch %p: branch at +%zu into the patched bytes", func, off);
      return false;
    }
  }
  if (first_len < QV_PATCH_LEN) {
    proc_stat st;
    if (!qv_os::qv_os_get_proc_stat(getpid(), &st) || st.num_threads != 1) {
      qvi_log(QVI_LOG_INFO, 0, "patch %p: first instruction is %zu bytes and other threads run", func, first_len);
      return false;
    }
  }
  // the two guard bytes must share one aligned word
  if ((start & 7) == 7) {
    qvi_log(QVI_LOG_INFO, 0, "patch %p: entry straddles an 8-byte word", func);
    return false;
  }
  *len = covered;
  return true;
}

qv_trampoline_t *_populate_call_trampoline(void *func, void *interceptor, size_t len, int copy) {
  void *slot = qv_os_get_trampoline_entry(func);
  if (!slot) {
    qvi_log(QVI_LOG_INFO, 0, "could not find trampoline entry");
    return nullptr;
  }
  if (!qv_mprotect(slot, QV_TRAMPOLINE_SLOT_SIZE, k_rwx)) {
    qvi_log(QVI_LOG_ERR, 0, "mprotect: trampoline addr:%p ", slot);
    return nullptr;
  }
  qv_trampoline_t *t = static_cast<qv_trampoline_t *>(slot);
  memset(t->jmp_to_intercept_code, 0x90, sizeof t->jmp_to_intercept_code);
  memset(t->trampoline_code, 0x90, sizeof t->trampoline_code);
  t->orig_func = func;
  t->ifunc_addr = 0;
  if (!populate_call_stub(t->jmp_to_intercept_code, interceptor)) return nullptr;

  uint8_t *code = reinterpret_cast<uint8_t *>(t->trampoline_code);
  size_t used = 0;
  if (copy) {
    used = asmcpy(code, func, QV_PATCH_LEN, code - static_cast<uint8_t *>(func), sizeof t->trampoline_code - 5);
    if (!used) {
      qvi_log(QVI_LOG_INFO, 0, "patch %p: first instructions cannot be moved", func);
      return nullptr;
    }
  }
  uint8_t *back = code + used;
  int64_t rel = (int64_t)(reinterpret_cast<uint64_t>(func) + len - (reinterpret_cast<uint64_t>(back) + 5));
  if (!_fits_rel32(rel)) return nullptr;
  int32_t rel32 = (int32_t)rel;
  back[0] = 0xE9;
  memcpy(back + 1, &rel32, 4);
  t->trampoline_func = code;
  t->jmp_to_intercept_func = t->jmp_to_intercept_code;
  return t;
}

// Code bytes are written with explicit instructions rather than through the
// shared-memory helpers: they are instructions, not data published under the
// memory model, and a sanitizer keeps no writable shadow for program text.
uint64_t _code_load(const uint64_t *p) {
  uint64_t v;
  asm volatile("movq %1, %0" : "=r"(v) : "m"(*p));
  return v;
}

bool _code_cas(uint64_t *p, uint64_t expected, uint64_t desired) {
  bool ok;
  asm volatile("lock cmpxchgq %3, %1" : "=@ccz"(ok), "+m"(*p), "+a"(expected) : "r"(desired) : "memory");
  return ok;
}

void _code_store(uint8_t *dst, const uint8_t *src, size_t n) {
  for (size_t i = 0; i < n; i++) asm volatile("movb %1, %0" : "=m"(dst[i]) : "q"(src[i]) : "memory");
}

// Writes the 5 bytes at func (made writable by the caller) with the
// protocol described at the top of this file; signals stay blocked so that
// a handler calling func never spins on this thread's own guard.
bool _write_patch(void *func, const uint8_t bytes[QV_PATCH_LEN]) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  uint8_t *f = static_cast<uint8_t *>(func);
  uint64_t *word = reinterpret_cast<uint64_t *>(reinterpret_cast<uintptr_t>(f) & ~(uintptr_t)7);
  unsigned off = (unsigned)(reinterpret_cast<uintptr_t>(f) & 7);
  bool ok = true;
  uint64_t expected = _code_load(word);
  if (off + QV_PATCH_LEN <= 8) {
    uint64_t desired = expected;
    memcpy(reinterpret_cast<uint8_t *>(&desired) + off, bytes, QV_PATCH_LEN);
    if (!_code_cas(word, expected, desired)) {
      qvi_log(QVI_LOG_INFO, 0, "cas1 failed");
      ok = false;
    }
    _sync_cores();
  } else {
    const uint8_t guard_bytes[2] = {0xEB, 0xFE};
    uint64_t guard = expected;
    memcpy(reinterpret_cast<uint8_t *>(&guard) + off, guard_bytes, 2);
    if (!_code_cas(word, expected, guard)) {
      qvi_log(QVI_LOG_INFO, 0, "cas1 failed");
      ok = false;
    } else {
      _sync_cores();
      _code_store(f + 2, bytes + 2, QV_PATCH_LEN - 2);
      _sync_cores();
      // The tail may share the guard's word, so the word is read again; the
      // swap is retried for as long as the guard is still in place, since a
      // function left starting with the guard would spin forever.
      bool swapped = false;
      while (!swapped) {
        uint64_t now = _code_load(word);
        if (memcmp(reinterpret_cast<uint8_t *>(&now) + off, guard_bytes, 2) != 0) break;
        uint64_t done = now;
        memcpy(reinterpret_cast<uint8_t *>(&done) + off, bytes, 2);
        swapped = _code_cas(word, now, done);
      }
      if (!swapped) {
        qvi_log(QVI_LOG_INFO, 0, "cas2 failed");
        ok = false;
      }
      _sync_cores();
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

qv_trampoline_t *_install(void *func, void *interceptor, int copy, qv_trampoline_t **out) {
  if (!func || !interceptor) return nullptr;
  pthread_mutex_lock(&g_patch_lock);
  qv_trampoline_t *t = nullptr;
  size_t len = 0;
  bool ok = _check_function(func, &len);
  if (ok && !copy) {
    hde64s hs;
    for (size_t off = 0; ok && off < len; off += hs.len) {
      qv_hde64_disasm(static_cast<uint8_t *>(func) + off, &hs);
      ok = _is_nop(hs);
    }
    if (!ok) qvi_log(QVI_LOG_INFO, 0, "patch %p: entry is not a no-operation area", func);
  }
  if (ok) {
    qv_mprotect_init();
    t = _populate_call_trampoline(func, interceptor, len, copy);
    ok = t != nullptr;
    // the interceptor may need the trampoline as soon as the patch is live
    if (ok && out) qv_atomic_store_release(reinterpret_cast<uint64_t *>(out), reinterpret_cast<uint64_t>(t));
    if (ok) {
      uint8_t bytes[QV_PATCH_LEN] = {0xE9};
      int32_t rel = (int32_t)(reinterpret_cast<int64_t>(t->jmp_to_intercept_code) -
                              (reinterpret_cast<int64_t>(func) + QV_PATCH_LEN));
      memcpy(bytes + 1, &rel, 4);
      if (!qv_mprotect(func, QV_PATCH_LEN, k_rwx)) {
        qvi_log(QVI_LOG_ERR, 0, "mprotect: function addr:%p: %s", func, strerror(errno));
        ok = false;
      } else {
        ok = _write_patch(func, bytes);
      }
    }
    if (!qv_mprotect_restore()) qvi_log(QVI_LOG_ERR, 0, "mprotect restore failed: %s", strerror(errno));
  }
  pthread_mutex_unlock(&g_patch_lock);
  if (!ok && out) qv_atomic_store_release(reinterpret_cast<uint64_t *>(out), 0);
  if (!ok) {
    qvi_log(QVI_LOG_INFO, 0, "trampoline NULL");
    return nullptr;
  }
  return t;
}

}  // namespace

QV_EXPORT size_t asmcpy(void *dst, const void *src, size_t n, intptr_t displacement, size_t dst_size) {
  const uint8_t *s = static_cast<const uint8_t *>(src);
  uint8_t *d = static_cast<uint8_t *>(dst);
  size_t total = count_opcode_len(s, n);
  if (!total) return 0;
  const uint64_t s0 = reinterpret_cast<uint64_t>(src);
  size_t in = 0, out = 0;
  while (in < total) {
    hde64s hs;
    unsigned len = qv_hde64_disasm(s + in, &hs);
    if (!len) return 0;
    const uint64_t next_ip = s0 + in + len;
    const uint64_t run_at = s0 + (uint64_t)displacement + out;
    if (hs.flags & QV_HDE_F_RELATIVE) {
      uint64_t target = next_ip + (uint64_t)_branch_rel(hs);
      if (target >= s0 && target < s0 + total) return 0;
      if (hs.flags & (k_prefix_flags | QV_HDE_F_VEX)) return 0;
      uint8_t op[2];
      size_t oplen;
      if (hs.opcode_map == 0 && (hs.opcode == 0xEB || hs.opcode == 0xE9)) {
        op[0] = 0xE9;
        oplen = 1;
      } else if (hs.opcode_map == 0 && hs.opcode == 0xE8) {
        op[0] = 0xE8;
        oplen = 1;
      } else if (hs.opcode_map == 0 && hs.opcode >= 0x70 && hs.opcode <= 0x7F) {
        op[0] = 0x0F;
        op[1] = (uint8_t)(0x80 | (hs.opcode & 0x0F));
        oplen = 2;
      } else if (hs.opcode_map == 1 && hs.opcode2 >= 0x80 && hs.opcode2 <= 0x8F) {
        op[0] = 0x0F;
        op[1] = hs.opcode2;
        oplen = 2;
      } else {
        return 0;  // loop, jrcxz, xbegin: no 32-bit form
      }
      size_t new_len = oplen + 4;
      if (out + new_len > dst_size) return 0;
      int64_t rel = (int64_t)(target - (run_at + new_len));
      if (!_fits_rel32(rel)) return 0;
      int32_t rel32 = (int32_t)rel;
      memcpy(d + out, op, oplen);
      memcpy(d + out + oplen, &rel32, 4);
      out += new_len;
    } else {
      if (out + len > dst_size) return 0;
      memcpy(d + out, s + in, len);
      if (hs.flags & QV_HDE_F_RIPREL) {
        uint64_t target = next_ip + (uint64_t)(int64_t)(int32_t)hs.disp.disp32;
        int64_t disp = (int64_t)(target - (run_at + len));
        if (!_fits_rel32(disp)) return 0;
        int32_t disp32 = (int32_t)disp;
        memcpy(d + out + hs.disp_offset, &disp32, 4);
      }
      out += len;
    }
    in += len;
  }
  return out;
}

QV_EXPORT int populate_call_stub(void *dst, void *target) {
  if (!qv_mprotect(dst, 14, k_rwx)) {
    qvi_log(QVI_LOG_ERR, 0, "mprotect read/write");
    return 0;
  }
  // jmp *0(%rip), then the 8-byte target
  const uint8_t jmp[6] = {0xFF, 0x25, 0, 0, 0, 0};
  uint8_t *d = static_cast<uint8_t *>(dst);
  memcpy(d, jmp, sizeof jmp);
  memcpy(d + sizeof jmp, &target, sizeof target);
  return 1;
}

QV_EXPORT qv_trampoline_t *qv_install_call_patch_copy_call(void *func, void *interceptor) {
  return _install(func, interceptor, 1, nullptr);
}

QV_EXPORT qv_trampoline_t *qv_install_call_patch(void *func, void *interceptor) {
  return _install(func, interceptor, 0, nullptr);
}

QV_EXPORT int qv_install_patch(void *lib, const char *name, void *interceptor, qv_trampoline_t **out) {
  if (!name) return 0;
  dlerror();
  void *addr = dlsym(lib, name);
  if (!addr) {
    const char *err = dlerror();
    if (err) qvi_log(QVI_LOG_INFO, 0, "dlsym failed, fname=%s, error=%s", name, err);
    else qvi_log(QVI_LOG_INFO, 0, "%s could not resolved", name);
    return 0;
  }
  if (!_install(addr, interceptor, 1, out)) {
    qvi_log(QVI_LOG_INFO, 0, "install call path failed for %s", name);
    return 0;
  }
  return 1;
}
