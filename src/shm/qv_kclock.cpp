#include "qv_kclock.h"

#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using clock_fn = int (*)(clockid_t, struct timespec *);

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
  uintptr_t entry = __atomic_load_n(&g_entry, __ATOMIC_ACQUIRE);
  if (entry == 0) {
    // Threads racing here find the same entry.
    entry = _find_entry((uintptr_t)getauxval(AT_SYSINFO_EHDR));
    if (entry == 0) entry = 1;
    __atomic_store_n(&g_entry, entry, __ATOMIC_RELEASE);
  }
  if (entry != 1) return ((clock_fn)entry)(id, ts);
  return (int)syscall(SYS_clock_gettime, id, ts);
}
