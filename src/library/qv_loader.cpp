// Resolution of the real functions behind the wrappers.
#include "qv_loader.h"

#include <dlfcn.h>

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
    void *p = _lookup(e);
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
