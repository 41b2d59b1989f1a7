#include "qv_kclock.h"

#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qv_atomic.h"
#include "qv_placement.h"

// Seconds from 1601-01-01 to 1970-01-01.
#define QV_EPOCH_DIFF_SECONDS 11644473600ULL

namespace {

// 0: not looked up yet; 1: there is no usable entry; else the entry.
uintptr_t g_entry = 0;

// The system library's string functions are resolved at load time by the
// processor (IFUNC): the library compares by hand.
bool _same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// __vdso_clock_gettime in the vDSO image at `base`, or 0. The image is the
// kernel's, mapped into every process; its dynamic section and symbol table
// are read within the sizes it states.
uintptr_t _find_entry(uintptr_t base) {
  if (base == 0) return 0;
  const ElfW(Ehdr) *eh = (const ElfW(Ehdr) *)base;
  if (eh->e_ident[EI_MAG0] != ELFMAG0 || eh->e_ident[EI_MAG1] != ELFMAG1 || eh->e_ident[EI_MAG2] != ELFMAG2 ||
      eh->e_ident[EI_MAG3] != ELFMAG3 || eh->e_phentsize != sizeof(ElfW(Phdr)))
    return 0;
  const ElfW(Phdr) *ph = (const ElfW(Phdr) *)(base + eh->e_phoff);
  uintptr_t load = 0;
  const ElfW(Dyn) *dyn = nullptr;
  bool loaded = false;
  for (int i = 0; i < eh->e_phnum; i++) {
    if (ph[i].p_type == PT_LOAD && !loaded) {
      load = base + ph[i].p_offset - ph[i].p_vaddr;
      loaded = true;
    } else if (ph[i].p_type == PT_DYNAMIC) {
      dyn = (const ElfW(Dyn) *)(base + ph[i].p_offset);
    }
  }
  if (!loaded || !dyn) return 0;
  const ElfW(Sym) *sym = nullptr;
  const char *str = nullptr;
  const ElfW(Word) *hash = nullptr;
  for (; dyn->d_tag != DT_NULL; dyn++) {
    if (dyn->d_tag == DT_SYMTAB) sym = (const ElfW(Sym) *)(load + dyn->d_un.d_ptr);
    if (dyn->d_tag == DT_STRTAB) str = (const char *)(load + dyn->d_un.d_ptr);
    if (dyn->d_tag == DT_HASH) hash = (const ElfW(Word) *)(load + dyn->d_un.d_ptr);
  }
  if (!sym || !str || !hash) return 0;
  // The SysV hash table's chain count is the number of symbols.
  ElfW(Word) count = hash[1];
  for (ElfW(Word) i = 0; i < count; i++) {
    if (sym[i].st_shndx == SHN_UNDEF || (sym[i].st_info & 0xf) != STT_FUNC) continue;
    if (_same(str + sym[i].st_name, "__vdso_clock_gettime")) return load + sym[i].st_value;
  }
  return 0;
}

}  // namespace

int qv_kernel_clock(clockid_t id, struct timespec *ts) {
  uintptr_t entry = qv_atomic_load_acquire(&g_entry);
  if (entry == 0) {
    // Threads racing here find the same entry.
    entry = _find_entry((uintptr_t)getauxval(AT_SYSINFO_EHDR));
    if (entry == 0) entry = 1;
    qv_atomic_store_release(&g_entry, entry);
  }
  if (entry != 1) return ((qv_clock_fn)entry)(id, ts);
  return (int)syscall(SYS_clock_gettime, id, ts);
}

namespace {

int _wall_time(qv_clock_fn read, struct timeval *tv) {
  struct timespec ts;
  if (read(CLOCK_REALTIME, &ts) != 0) {
    tv->tv_sec = 0;
    tv->tv_usec = 0;
    return 0;
  }
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
  return 1;
}

}  // namespace

QV_START_TEXT int qv_wall_time(struct timeval *tv) { return _wall_time(qv_kernel_clock, tv); }

QV_FORK_TEXT int qv_wall_time_from(qv_clock_fn read, struct timeval *tv) { return _wall_time(read, tv); }

QV_START_TEXT int qv_current_time_from(qv_clock_fn read, uint64_t *val) {
  struct timeval tv;
  if (!_wall_time(read, &tv)) {
    if (val) *val = 0;
    return 0;
  }
  if (val) *val = ((uint64_t)tv.tv_sec + QV_EPOCH_DIFF_SECONDS) * 1000000ULL + (uint64_t)tv.tv_usec;
  return 1;
}

int qv_current_time(uint64_t *val) { return qv_current_time_from(qv_kernel_clock, val); }

int qv_usecs_to_timeval(uint64_t usecs, struct timeval *t) {
  if (!t || usecs == 0) return 0;
  t->tv_usec = (suseconds_t)(usecs % 1000000ULL);
  uint64_t secs = usecs / 1000000ULL;
  if (secs < QV_EPOCH_DIFF_SECONDS) return 0;
  t->tv_sec = (time_t)(secs - QV_EPOCH_DIFF_SECONDS);
  return 1;
}
