// What the library's start-up, fork and exit steps ask of socket and
// file-name tracking. Until those modules are in place the calls do nothing
// (qv_lib_hooks.cpp).
#pragma once

#include "qv_socket.h"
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

// ---------------------------------------------------------------------------
// Recording steps of the wrappers. Each runs after a successful real call,
// in a recorded process on its own pid, with `self` its PROC payload; none
// allocates, blocks or changes errno on the caller's behalf (the wrapper
// restores errno anyway).

// The socket steps (qvi_rec_is_socket, qvi_rec_socket ... qvi_rec_sock_close)
// are declared with socket tracking (qv_socket.h).

// dup()/dup2()/dup3() from `oldfd` to `newfd` (sockets and files); whatever
// `newfd` held before is closed first.
void qvi_rec_dup(TrackProcess *self, int oldfd, int newfd);

// URL and SQL capture over bytes received on a socket; completion capture
// over bytes sent.
void qvi_rec_capture_rx(TrackProcess *self, int fd, const void *buf, int64_t n);
void qvi_rec_capture_tx(TrackProcess *self, int fd, const void *buf, int64_t n);

// Files: open of `path` as descriptor `fd` with the FileFlags word `flags`
// ("f.op" line and file-name entry); close ("f.cl" and close mark); read and
// written marks; delete ("f.dl", with ".dir" for a directory); rename
// ("f.mv" and the pair of entries).
void qvi_rec_file_open(TrackProcess *self, int fd, const char *path, uint64_t flags);
void qvi_rec_file_close(TrackProcess *self, int fd);
// close() of a file in two steps. The descriptor's entry is ended before the
// real close, while the number is still the caller's: afterwards another
// thread's open may already hold it, and that open leaves an entry it finds
// still open as it is. Linux releases the descriptor whatever close returns,
// and an entry whose descriptor was not open (EBADF) is stale, so no outcome
// leaves the entry open. The "f.cl" line follows a close that released it.
void qvi_rec_file_closing(TrackProcess *self, int fd);
void qvi_rec_file_closed(TrackProcess *self, int fd);
// close_range()/closefrom() of [first, last], before the real call as
// qvi_rec_file_closing, for a call that cannot fail: each open entry in the
// range is ended with its "f.cl" line.
void qvi_rec_files_closing_range(TrackProcess *self, unsigned first, unsigned last);
// Forgets the descriptor-to-entry cache of the marks (a forked child: the
// entries are its parent's). Async-signal-safe.
void qvi_rec_forget_entries(void);
// dup of a file descriptor: `newfd` gets a copy of `oldfd`'s entry.
void qvi_rec_file_dup(TrackProcess *self, int oldfd, int newfd);
void qvi_rec_file_read(TrackProcess *self, int fd);
void qvi_rec_file_written(TrackProcess *self, int fd);
void qvi_rec_file_delete(TrackProcess *self, const char *path, int is_dir);
void qvi_rec_file_rename(TrackProcess *self, const char *from, const char *to);
