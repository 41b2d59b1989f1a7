// Resolution of the real functions behind the wrappers.
#include "qv_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include "qv_logging.h"
#include "qv_atomic.h"

#define QV_EXPORT __attribute__((visibility("default")))

extern "C" {
#define QV_DEFINE_REAL(name, sym, cls, ret, params) QV_EXPORT QV_HOT_DATA ret(*qv_libc_##name) params = nullptr;
QV_REAL_FUNCS(QV_DEFINE_REAL)
#undef QV_DEFINE_REAL

// Reserved for patching a running process; nothing here reads or writes
// them.
#define QV_DEFINE_ORIG(name, sym, cls, ret, params) QV_EXPORT ret(*qv_orig_##name) params = nullptr;
QV_REAL_FUNCS(QV_DEFINE_ORIG)
#undef QV_DEFINE_ORIG

#define QV_DEFINE_ALIAS(name, sym, ret, params) QV_HOT_DATA ret(*qvi_alias_##name) params = nullptr;
QV_ALIAS_FUNCS(QV_DEFINE_ALIAS)
#undef QV_DEFINE_ALIAS

// The handle every look-up goes through, and the library interface version.
QV_EXPORT extern void *const QV_DLSYM_RTLD;
void *const QV_DLSYM_RTLD = RTLD_NEXT;
namespace qvi {
QV_EXPORT extern const int _lib_version;
const int _lib_version = 1;
}  // namespace qvi
}

namespace {

struct RealEntry {
  void **slot;
  const char *symbol;
  const char *log_name;  // name in the "dlsym:" message
  int cls;
};

// Filled by qv_funcs_populate; a plain table of pointers to the exported
// pointers, so it needs no constructor.
// open64 is reported under the name of the call it stands for.
#define QV_REAL_LOG_NAME(name) (__builtin_strcmp(#name, "open64") == 0 ? "open" : #name)
#define QV_REAL_ENTRY(name, sym, cls, ret, params) {(void **)&qv_libc_##name, sym, QV_REAL_LOG_NAME(name), cls},
const RealEntry k_real[QV_REAL_COUNT] = {QV_REAL_FUNCS(QV_REAL_ENTRY)};
#undef QV_REAL_ENTRY

#define QV_ALIAS_ENTRY(name, sym, ret, params) {(void **)&qvi_alias_##name, sym, #name, QV_REAL_SILENT},
const RealEntry k_alias[QV_ALIAS_COUNT] = {QV_ALIAS_FUNCS(QV_ALIAS_ENTRY)};
#undef QV_ALIAS_ENTRY

// Whether any loaded object may define `name`, from the objects' GNU hash
// tables. A look-up that fails costs the loader far more than one that
// succeeds (an error text is formatted, the heap set up), and optional
// functions such as zone_enter are missing on most systems. Any doubt (an
// object without a GNU hash table) answers yes, and dlsym decides.
struct DefinedQuery {
  const char *name;
  uint32_t hash;
  bool maybe;
};

bool _gnu_hash_defines(const struct dl_phdr_info *info, const DefinedQuery &q) {
  const ElfW(Dyn) *dyn = nullptr;
  // This library defines the wrappers itself; dlsym looks past it.
  ElfW(Addr) self = (ElfW(Addr))&_gnu_hash_defines;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && self - (info->dlpi_addr + ph.p_vaddr) < ph.p_memsz) return false;
    if (ph.p_type == PT_DYNAMIC) dyn = (const ElfW(Dyn) *)(info->dlpi_addr + ph.p_vaddr);
  }
  if (!dyn) return false;  // nothing dynamic: nothing for dlsym to find
  const uint32_t *gnu = nullptr;
  const ElfW(Sym) *symtab = nullptr;
  const char *strtab = nullptr;
  for (; dyn->d_tag != DT_NULL; dyn++) {
    // The loader relocates these in place in the objects it mapped; the
    // kernel's vDSO keeps them as offsets.
    ElfW(Addr) v = dyn->d_un.d_ptr;
    if (v < info->dlpi_addr) v += info->dlpi_addr;
    if (dyn->d_tag == DT_GNU_HASH) gnu = (const uint32_t *)v;
    if (dyn->d_tag == DT_SYMTAB) symtab = (const ElfW(Sym) *)v;
    if (dyn->d_tag == DT_STRTAB) strtab = (const char *)v;
  }
  if (!gnu || !symtab || !strtab) return true;
  uint32_t nbuckets = gnu[0], symoffset = gnu[1], bloom_size = gnu[2], shift = gnu[3];
  if (nbuckets == 0 || bloom_size == 0) return true;
  const ElfW(Addr) *bloom = (const ElfW(Addr) *)(gnu + 4);
  const uint32_t *buckets = (const uint32_t *)(bloom + bloom_size);
  const uint32_t *chain = buckets + nbuckets;
  const unsigned bits = sizeof(ElfW(Addr)) * 8;
  ElfW(Addr) word = bloom[(q.hash / bits) % bloom_size];
  ElfW(Addr) mask = ((ElfW(Addr))1 << (q.hash % bits)) | ((ElfW(Addr))1 << ((q.hash >> shift) % bits));
  if ((word & mask) != mask) return false;
  uint32_t i = buckets[q.hash % nbuckets];
  if (i < symoffset) return false;
  for (;; i++) {
    uint32_t h = chain[i - symoffset];
    if ((h | 1) == (q.hash | 1) && symtab[i].st_shndx != SHN_UNDEF && strcmp(strtab + symtab[i].st_name, q.name) == 0)
      return true;
    if (h & 1) return false;
  }
}

bool _maybe_defined(const char *name) {
  DefinedQuery q = {name, 5381, false};
  for (const char *c = name; *c; c++) q.hash = q.hash * 33 + (unsigned char)*c;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *arg) {
        DefinedQuery *dq = (DefinedQuery *)arg;
        dq->maybe = _gnu_hash_defines(info, *dq);
        return dq->maybe ? 1 : 0;
      },
      &q);
  return q.maybe;
}

void *_lookup(const RealEntry &e) {
  void *p = dlsym(QV_DLSYM_RTLD, e.symbol);
  if (!p) dlerror();  // leave no error state behind for the host
  return p;
}

}  // namespace

int qv_funcs_populate(void) {
  dlerror();
  int ok = 1;
  for (const RealEntry &e : k_real) {
    // The optional ones are tested first: most systems lack some of them.
    void *p = e.cls == QV_REAL_SILENT && !_maybe_defined(e.symbol) ? nullptr : _lookup(e);
    qv_atomic_store_release(e.slot, p);
    if (p || e.cls == QV_REAL_SILENT) continue;
    qvi_log(QVI_LOG_ERR, 0, "dlsym:%s", e.log_name);
    if (e.cls == QV_REAL_REQUIRED) ok = 0;
  }
  qvi_alias_populate();
  return ok;
}

namespace {

void *_resolve(const RealEntry &e) {
  void *p = qv_atomic_load_acquire(e.slot);
  if (p) return p;
  p = _lookup(e);
  if (p) qv_atomic_store_release(e.slot, p);
  return p;
}

}  // namespace

void *qvi_real_fn(int idx) {
  if (idx < 0 || idx >= QV_REAL_COUNT) return nullptr;
  return _resolve(k_real[idx]);
}

void qvi_alias_populate(void) {
  for (const RealEntry &e : k_alias) qv_atomic_store_release(e.slot, _lookup(e));
}

void *qvi_alias_fn(int idx) {
  if (idx < 0 || idx >= QV_ALIAS_COUNT) return nullptr;
  return _resolve(k_alias[idx]);
}
