// What the exported wrappers share: the recording condition, the re-entry
// guard, the cached pid, and the mapping of open flags and fopen modes to
// the FileFlags word of a file-name entry. Library only.
//
// Rules of the recording step. The library links only the C library, so it
// loads into every process. A wrapper uses at most 2 KiB of its caller's stack
// beyond the system call's own (it may run on a signal handler's small
// alternate stack): completed names, detail lines and dup copies live in a pool
// of 128 buffers of 4 KiB (qv_scratch.h), taken and given back by
// compare-and-swap; with none free the step records the name as given or
// leaves the detail line out, and never waits. A detail line is formatted into a buffer of its
// own, never a per-thread one, since a signal handler may interrupt the same
// thread mid-line. The /proc readers use raw system calls, so they never run
// through our own wrappers. A child of vfork or posix_spawn shares its parent's
// memory: it never records into the parent's tables nor leaves its pid in the
// parent's cache. A socket step that interrupted another on the same thread
// creates no socket table (the allocator may log, which is unsafe in a
// handler). The accept4 stand-in (no accept4 in the C library) applies the
// caller's non-blocking and close-on-exec flags with fcntl after accept.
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

// 1 in the child of a fork the fork wrapper never saw (daemon(3), a fork
// inside the system library) until it has a record of its own; 2 while one
// thread makes it.
extern int qvi_unseen_child;

// One-time set-up of the wrappers from the initialiser: registers the fork
// handler that keeps the cached pid right.
void qvi_wrappers_init(void);

// Set while this thread runs a call whose child shares the caller's memory
// (vfork, posix_spawn); cleared by the caller once it runs alone again.
extern __thread int qvi_spawn_guard;
// Re-entry guard of the file and stream wrappers.
extern __thread int file_processing;
