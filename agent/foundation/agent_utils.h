// File and directory routines shared by the daemon's modules (programs
// are run through qv_spawn.h).
// None of the tree routines follows a symbolic link inside the tree it
// deletes, copies, measures or creates.
//
// A link inside a tree is removed or skipped as itself. Creating a tree changes
// group and mode only of the directories it made, through a descriptor opened
// without following links; existing components resolve as the system has them
// (/var/run is a link on Debian). Changing a file's group does not follow a
// link. Copies refuse a source or destination that is a link, remove a partial
// destination, and report a directory that cannot be opened as a failure (a
// move across file systems never deletes an uncopied source). Files of the open
// helpers are close-on-exec.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qv_fd.h"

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

// The size beyond which qv_copy_file refuses a file unless told otherwise.
constexpr uint64_t QV_COPY_MAX_BYTES = 1ull << 30;

// Copies the regular file src to dst with src's read and write bits (no
// set-id or execute bit); true on success. src is opened once, never
// through a link and without blocking, and refused (logged) when it is no
// regular file, has more than one link (a hard link put into the daemon's
// folders from elsewhere) or holds more than max_bytes; only the bytes it held at the
// open are copied, inside the kernel (copy_file_range, else sendfile) where
// the two file systems allow it, else through a buffer. dst is a new file
// of the daemon's own, renamed over whatever lies at dst (a folder there is
// moved aside, qv_clear_fixed_name), so nothing planted at either name is
// written through or moved. A failed copy leaves dst as it was.
bool qv_copy_file(const char *src, const char *dst, uint64_t max_bytes = QV_COPY_MAX_BYTES);

// qv_copy_file from src_fd, opened on src (the name for the log), read from
// where it stands.
bool qv_copy_open_file(int src_fd, const char *src, const char *dst, uint64_t max_bytes);

// Copies the files of one directory level of src into dst (created with
// its parents and src's mode). Subdirectories and links are not copied and
// make the result false; true when every entry was copied.
bool qv_copy_dir(const char *src, const char *dst);

// Bytes of disk space allocated to a tree (links counted as themselves,
// never followed); UINT64_MAX when path cannot be opened as a directory.
uint64_t qv_calc_dir_usage(const char *path);

// Microseconds per clock tick: 10000 at 100 ticks/s, 1000 at 1000, else 100.
int qv_get_ticks();

namespace agent_utils {

// Creates every missing directory of path. Only the directories made here
// get the group `group` (a group name; null: unchanged) and, with setgid,
// the mode `mode` plus the set-group-id bit; they are changed through a
// descriptor opened without following links. Components that already exist
// are used as the system resolves them. 0 when done or path already is a
// directory; -1 after logging "Could not create directory %s".
int qv_recursive_mkdir(const char *path, mode_t mode, bool setgid, const char *group);

// Modes of the collected data: DataDir, DataKeepDir and everything below
// them. They hold lines read from root-only files and the SQL, URLs and file
// names captured in every user's processes, so only the daemon's user and
// group tavrix get in.
constexpr mode_t QV_DATA_DIR_MODE = 0770;  // plus set-group-id where made so
constexpr mode_t QV_DATA_FILE_MODE = 0660;

// Makes the data folder `path` as qv_recursive_mkdir(path, QV_DATA_DIR_MODE,
// true, "tavrix") does, and takes every access of other users away from one
// that exists (an older installation made them 02775): only from a folder
// of the daemon's user marked set-group-id and not sticky, as the daemon and
// the package make them (a system folder such as / or /tmp given by mistake
// is never changed); any other folder that other users can enter is left as
// it is, logged. `key` names it in the log
// ("DataDir"). 0 when path is a folder afterwards, else -1.
int qv_make_data_dir(const char *path, const char *key);

// Changes the group of path (not of a link's target) to the named group.
// -1 when the group does not exist, else the result of the change (0 / -1).
int qv_chgrp(const char *path, const char *group_name);

// Opens path from an fopen-style mode text ("r", "w", "a", optional "+",
// "x" for exclusive creation) with `permissions` for a new file. The
// descriptor is close-on-exec. Only a regular file is opened, never through
// a link in the last component and never blocking (qv_open_regular): the
// daemon's files lie in folders others can write. -1 (or null) on failure or
// a bad mode text.
int qv_open(const char *path, const char *mode_text, mode_t permissions);
FILE *qv_fopen(const char *path, const char *mode_text, mode_t permissions);

// New heap text (malloc; the caller frees) of dir, "/", file; `alt` stands
// in for a null file; without dir just the file. Null when both are empty
// or memory is short.
char *qv_combine_path_file(const char *dir, const char *file, const char *alt);

}  // namespace agent_utils
