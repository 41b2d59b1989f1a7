// Resolution of the real functions behind the wrappers.
#include "qv_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include "qv_atomic.h"
#include "qv_lib_attrs.h"
#include "qv_logging.h"
#include "qv_placement.h"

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

// The dynamic symbol tables of the objects loaded after this library, in
// the loader's order: the objects dlsym(RTLD_NEXT, ...) searches. One walk
// of their GNU hash tables finds every real function at start-up, where one
// dlsym a name would cost the loader a lock, a search for the caller's
// object and a walk of every object's table. Whatever these tables cannot
// answer as dlsym would (an object without a GNU hash table, a function
// chosen at run time by an IFUNC resolver) is left to dlsym.
struct ObjectSyms {
  ElfW(Addr) base;
  const uint32_t *gnu;
  const ElfW(Sym) * symtab;
  const char *strtab;
  const ElfW(Half) * versym;  // null: no symbol versions
};

constexpr int k_max_objects = 32;

struct NextObjects {
  ObjectSyms obj[k_max_objects];
  int count;
  bool seen_self;
  bool complete;  // every object after this one is in obj, with a GNU hash table
};

uint32_t _gnu_hash(const char *name) {
  uint32_t h = 5381;
  for (const char *c = name; *c; c++) h = h * 33 + (unsigned char)*c;
  return h;
}

QV_START_TEXT int _collect_object(struct dl_phdr_info *info, size_t, void *arg) {
  NextObjects *n = (NextObjects *)arg;
  const ElfW(Dyn) *dyn = nullptr;
  // This library defines the wrappers itself; dlsym looks past it.
  ElfW(Addr) self = (ElfW(Addr)) & _collect_object;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && self - (info->dlpi_addr + ph.p_vaddr) < ph.p_memsz) {
      n->seen_self = true;
      return 0;
    }
    if (ph.p_type == PT_DYNAMIC) dyn = (const ElfW(Dyn) *)(info->dlpi_addr + ph.p_vaddr);
  }
  if (!n->seen_self || !dyn) return 0;  // before this library, or nothing dynamic
  ObjectSyms o = {info->dlpi_addr, nullptr, nullptr, nullptr, nullptr};
  for (; dyn->d_tag != DT_NULL; dyn++) {
    // The loader relocates these in place in the objects it mapped; the
    // kernel's vDSO keeps them as offsets.
    ElfW(Addr) v = dyn->d_un.d_ptr;
    if (v < info->dlpi_addr) v += info->dlpi_addr;
    if (dyn->d_tag == DT_GNU_HASH) o.gnu = (const uint32_t *)v;
    if (dyn->d_tag == DT_SYMTAB) o.symtab = (const ElfW(Sym) *)v;
    if (dyn->d_tag == DT_STRTAB) o.strtab = (const char *)v;
    if (dyn->d_tag == DT_VERSYM) o.versym = (const ElfW(Half) *)v;
  }
  if (!o.gnu || !o.symtab || !o.strtab || o.gnu[0] == 0 || o.gnu[2] == 0 || n->count == k_max_objects) {
    n->complete = false;
    return 1;
  }
  n->obj[n->count++] = o;
  return 0;
}

// The symbol `name` (hash `hash`) in `o` as an unversioned dlsym takes it:
// defined, and either without a version or of its default (not hidden)
// version. Null when `o` has none.
const ElfW(Sym) * _object_find(const ObjectSyms &o, const char *name, uint32_t hash) {
  const uint32_t *gnu = o.gnu;
  uint32_t nbuckets = gnu[0], symoffset = gnu[1], bloom_size = gnu[2], shift = gnu[3];
  const ElfW(Addr) *bloom = (const ElfW(Addr) *)(gnu + 4);
  const uint32_t *buckets = (const uint32_t *)(bloom + bloom_size);
  const uint32_t *chain = buckets + nbuckets;
  const unsigned bits = sizeof(ElfW(Addr)) * 8;
  ElfW(Addr) word = bloom[(hash / bits) % bloom_size];
  ElfW(Addr) mask = ((ElfW(Addr))1 << (hash % bits)) | ((ElfW(Addr))1 << ((hash >> shift) % bits));
  if ((word & mask) != mask) return nullptr;
  uint32_t i = buckets[hash % nbuckets];
  if (i < symoffset) return nullptr;
  for (;; i++) {
    uint32_t h = chain[i - symoffset];
    const ElfW(Sym) &sym = o.symtab[i];
    if ((h | 1) == (hash | 1) && sym.st_shndx != SHN_UNDEF && strcmp(o.strtab + sym.st_name, name) == 0 &&
        !(o.versym && (o.versym[i] & 0x8000)))
      return &sym;
    if (h & 1) return nullptr;
  }
}

// What dlsym(RTLD_NEXT, name) gives, from the tables in `n`. Returns false
// when the tables cannot tell; *out is the address (null: no object after
// this library defines it).
QV_START_TEXT bool _next_find(const NextObjects &n, const char *name, void **out) {
  uint32_t hash = _gnu_hash(name);
  for (int k = 0; k < n.count; k++) {
    const ElfW(Sym) *sym = _object_find(n.obj[k], name, hash);
    if (!sym) continue;
    int type = sym->st_info & 0xf;  // the type, in both word sizes
    if (type != STT_FUNC && type != STT_NOTYPE) return false;
    *out = (void *)(n.obj[k].base + sym->st_value);
    return true;
  }
  *out = nullptr;
  return n.complete;
}

void _collect_next(NextObjects *n) {
  n->count = 0;
  n->seen_self = false;
  n->complete = true;
  dl_iterate_phdr(_collect_object, n);
}

QV_START_TEXT void *_lookup(const RealEntry &e) {
  void *p = dlsym(QV_DLSYM_RTLD, e.symbol);
  if (!p) dlerror();  // leave no error state behind for the host
  return p;
}

// The address of `e` from the tables when they can tell, else from dlsym.
void *_lookup_in(const NextObjects &n, const RealEntry &e) {
  void *p = nullptr;
  if (_next_find(n, e.symbol, &p)) return p;
  return _lookup(e);
}

void _alias_populate(const NextObjects &n) {
  for (const RealEntry &e : k_alias) qv_atomic_store_release(e.slot, _lookup_in(n, e));
}

}  // namespace

void *qvi_next_symbol(const char *name, int *known) {
  NextObjects n;
  _collect_next(&n);
  void *p = nullptr;
  *known = _next_find(n, name, &p) ? 1 : 0;
  return p;
}

QV_START_TEXT int qv_funcs_populate(void) {
  dlerror();
  NextObjects n;
  _collect_next(&n);
  int ok = 1;
  for (const RealEntry &e : k_real) {
    void *p = _lookup_in(n, e);
    qv_atomic_store_release(e.slot, p);
    if (p || e.cls == QV_REAL_SILENT) continue;
    qvi_log(QVI_LOG_ERR, 0, "dlsym:%s", e.log_name);
    if (e.cls == QV_REAL_REQUIRED) ok = 0;
  }
  _alias_populate(n);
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
  NextObjects n;
  _collect_next(&n);
  _alias_populate(n);
}

void *qvi_alias_fn(int idx) {
  if (idx < 0 || idx >= QV_ALIAS_COUNT) return nullptr;
  return _resolve(k_alias[idx]);
}
