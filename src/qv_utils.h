// Small readers of a process's PROC record, shared by the daemon and the
// library.
#pragma once

#include "track.h"

// The `uname` part of the record, or null for null.
TrackUnameExtended_t *qv_adjust_uname(TrackProcess *proc);

// The library version that wrote the record: 0 for null; 110 plus the
// `libver` field of the flags when that is not 0; otherwise the low 32 bits
// of `uname.fields.libver`.
unsigned int qv_get_libver(const TrackProcess *proc);
