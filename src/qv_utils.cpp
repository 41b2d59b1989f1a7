#include "qv_utils.h"

TrackUnameExtended_t *qv_adjust_uname(TrackProcess *proc) { return proc ? &proc->uname : nullptr; }

unsigned int qv_get_libver(const TrackProcess *proc) {
  if (!proc) return 0;
  uint64_t flags = qv_atomic_load(&proc->flags);
  unsigned int v = (unsigned int)((flags & QV_PROCF_LIBVER_MASK) >> QV_PROCF_LIBVER_SHIFT);
  if (v) return 110 + v;
  return (unsigned int)(uint32_t)qv_atomic_load(&proc->uname.fields.libver);
}
