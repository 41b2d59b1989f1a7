// What the library's start-up, fork and exit steps ask of socket and
// file-name tracking. Until those modules are in place the calls do nothing
// (qv_lib_hooks.cpp).
#pragma once

#include "track.h"

// Registers what the process already holds: sockets get slots, descriptors
// 0-2 file-name entries.
void qv_os_add_socks_from_kernel(TrackProcess *self);

// Forgets the cached socket table; with `release` also gives up the
// library's writer hold on it (not in a forked child: the hold is the
// parent's).
void stlv_cache_clean(int release);

// Clears both descriptor-to-slot caches.
void qvi_sd_caches_clear(void);

// Clears the bitmap of descriptors known to be sockets.
void qvi_socklist_clear(void);

// Closes every open slot and file entry of the process's tables (recording
// switched off at run time).
void qvi_close_process_tables(TrackProcess *self);

// Prepares the file-name tables of the process; null forgets the tables and
// cache inherited over fork.
void qvi_filename_proc_new(TrackProcess *self);
