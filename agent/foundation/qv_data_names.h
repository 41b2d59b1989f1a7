// Names of everything the upload pass sends:
//   <data_dir>/<prefix>tavrix-YYYY-MM-DD-Hhh-Mmm-Sss-USuuuuuu<suffix>
// built hidden (prefix ".") while being written and exposed by renaming.
// The whole name comes from one reading of the wall clock (UTC).
#pragma once

#include <cstddef>

// Size of the buffers the routines below fill (names of at most 259
// characters).
constexpr size_t QV_DATA_NAME_SIZE = 260;

// Each routine fills buf (at least QV_DATA_NAME_SIZE bytes) and returns 1.
// It returns 0, leaving buf empty, when buf is null ("No storage for
// filename" is logged) or when the whole name would not fit (logged).

// The base name with the given prefix and no suffix.
int qv_build_upload_file_name(char *buf, const char *prefix, const char *data_dir);
// Hidden name without suffix.
int qv_buildHiddenFileName(char *buf, const char *data_dir);

namespace agent_utils {

// Visible name + ".diag" (diagnostics bundle).
int qv_buildDiagFileName(char *buf, const char *data_dir);
// Hidden name + ".sys.json" (system description).
int qv_buildSystemFileName(char *buf, const char *data_dir);
// Hidden name + ".bin" for id -1, else + "-<id>.bin" (log upload file).
int qv_buildLogDataFileName(char *buf, int id, const char *data_dir);

// Renames path from .../.tavrix-<rest> to <data_dir>/tavrix-<rest>; false
// when path's last component does not start with ".tavrix-" (whatever the
// directories above it are called) or the rename fails.
bool qv_expose_upload_file(const char *path, const char *data_dir);

}  // namespace agent_utils
