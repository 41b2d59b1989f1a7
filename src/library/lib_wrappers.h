// What the exported wrappers share: the recording condition, the re-entry
// guard, the cached pid, and the mapping of open flags and fopen modes to
// the FileFlags word of a file-name entry. Library only.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "qv_filename.h"
#include "track.h"

// FileFlags of an open(2) with `flags`: read always; write for write-only or
// read-write access; create, truncate, append and exclusive by their flags.
FileFlags qvi_open_file_flags(int flags);
// FileFlags of an fopen(3) `mode`; 0 for null.
FileFlags qvi_fopen_file_flags(const char *mode);

// The PROC payload to record into, or null when this call must not record:
// the process is not recorded, or the caller is not the process the record
// belongs to (a child that shares the parent's memory, or a child made by a
// path the library did not see). Costs no system call on the common path.
TrackProcess *qvi_recording_self(void);

// Forgets the cached pid, so that the next recording check asks the kernel,
// the parent's file entries and the count slots its threads took (the
// child side of every fork).
// Async-signal-safe.
void qvi_pid_forget(void);

// One-time set-up of the wrappers from the initialiser: registers the fork
// handler that keeps the cached pid right.
void qvi_wrappers_init(void);

// Set while this thread runs a call whose child shares the caller's memory
// (vfork, posix_spawn); cleared by the caller once it runs alone again.
extern __thread int qvi_spawn_guard;
// Re-entry guard of the file and stream wrappers.
extern __thread int file_processing;
