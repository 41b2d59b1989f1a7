// Files in folders that users other than root can write: opening,
// creating or replacing files there without following what someone planted
// (reading one found there is the path rule's, qv_path_rule.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace agent_utils {

// Opens path (flags as for open: O_RDONLY, O_WRONLY or O_RDWR with O_CREAT,
// O_EXCL, O_TRUNC, O_APPEND) without following a link in its last component
// and without blocking, and only when it is a regular file: a link, pipe,
// device or folder planted at a fixed name gives -1 (errno ELOOP, ENXIO,
// EISDIR or EINVAL), never a hang or a write elsewhere. O_TRUNC takes effect
// only once the file proved regular. The descriptor is close-on-exec.
int qv_open_regular(const char *path, int flags, mode_t mode);

// Creates a new file beside path, named path + ".tavrix.XXXXXX" with a
// random suffix (exclusively, so nothing planted is ever used), with mode.
// Returns its descriptor and its name in *made, or -1 with errno.
int qv_create_unique(const std::string &path, mode_t mode, std::string *made);

// Removes what qv_create_unique left beside path when the process making it
// was killed before its rename: the regular files named path + ".tavrix."
// and six characters of mkstemp's alphabet. A link or folder at such a name
// is neither followed nor removed. For the one writer of path, before it
// writes.
void qv_remove_unique_leftovers(const std::string &path);

// Replaces path by content through a unique file beside it (above), synced,
// renamed over path (anything but a regular file there is cleared first,
// qv_clear_fixed_name) and followed by a sync of the folder, so a crash
// leaves the old or the new content, never a half-written file. False with
// errno set when it failed; the temporary file is then removed.
bool qv_replace_file(const std::string &path, const std::string &content, mode_t mode);

// Removes what lies at the fixed name path without following it: a file,
// a link, a pipe or an empty folder. True when nothing is there now; false
// with errno otherwise.
bool qv_remove_planted(const char *path);

}  // namespace agent_utils
