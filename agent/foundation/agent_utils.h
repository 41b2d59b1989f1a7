// File, directory and process routines shared by the daemon's modules.
// None of the tree routines follows a symbolic link inside the tree it
// deletes, copies, measures or creates.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace agent_utils {

// Creates every missing directory of path. Only the directories made here
// get the group `group` (a group name; null: unchanged) and, with setgid,
// the mode `mode` plus the set-group-id bit; they are changed through a
// descriptor opened without following links. Components that already exist
// are used as the system resolves them. 0 when done or path already is a
// directory; -1 after logging "Could not create directory %s".
int qv_recursive_mkdir(const char *path, mode_t mode, bool setgid, const char *group);

// Changes the group of path (not of a link's target) to the named group.
// -1 when the group does not exist, else the result of the change (0 / -1).
int qv_chgrp(const char *path, const char *group_name);

// Opens path from an fopen-style mode text ("r", "w", "a", optional "+",
// "x" for exclusive creation) with `permissions` for a new file. The
// descriptor is close-on-exec. -1 (or null) on failure or a bad mode text.
int qv_open(const char *path, const char *mode_text, mode_t permissions);
FILE *qv_fopen(const char *path, const char *mode_text, mode_t permissions);

// New heap text (malloc; the caller frees) of dir, "/", file; `alt` stands
// in for a null file; without dir just the file. Null when both are empty
// or memory is short.
char *qv_combine_path_file(const char *dir, const char *file, const char *alt);

// Runs argv[0] (searched in PATH when it has no '/') with the arguments of
// the null-terminated vector argv, standard input from /dev/null, and waits
// for it. No shell is involved. Returns the wait status, or -1 after a
// warning when the program cannot be started.
int qv_exec_cmd(const char *const argv[]);

// The quiet core of qv_exec_cmd for callers that must not log (the log
// archive): runs `program` (searched in PATH when it has no '/') with argv,
// standard input and, with discard_stdout, standard output on /dev/null.
// Returns the wait status, or -1 with errno set when it cannot be started.
int qv_spawn_wait(const char *program, const char *const argv[], bool discard_stdout);

// Writes all n bytes, repeating short and interrupted writes; false on error.
bool qv_write_all(int fd, const void *buf, size_t n);

}  // namespace agent_utils

// Creates path and its missing parents with mode 0775; true when path
// exists afterwards (made here or before).
bool qv_mkpath(const char *path);

// Removes a directory tree without following links inside it (a link is
// removed, never its target); true when the directory itself is gone.
// False for a path that is a link or no directory.
bool qv_unlink_dir(const char *path);

// Removes a file, a link or a directory tree; true also when path does
// not exist.
bool qv_unlink(const char *path);

// Copies the regular file src (not through a link) to dst with src's
// permission bits; true on success. A failed copy removes the partial dst.
bool qv_copy_file(const char *src, const char *dst);

// Copies the files of one directory level of src into dst (created with
// its parents and src's mode). Subdirectories and links are not copied and
// make the result false; true when every entry was copied.
bool qv_copy_dir(const char *src, const char *dst);

// Bytes of disk space allocated to a tree (links counted as themselves,
// never followed); UINT64_MAX when path cannot be opened as a directory.
uint64_t qv_calc_dir_usage(const char *path);

// Microseconds per clock tick: 10000 at 100 ticks/s, 1000 at 1000, else 100.
int qv_get_ticks();
