// Where an installation keeps its configuration file, found from the
// location of the interception library. Compiled into the daemon and into
// both libraries: fixed-size buffers, no allocation.
#pragma once

#include <stddef.h>

// Size of the library's path buffers: paths of at most 259 characters.
#define QV_PATH_BUF 260

// The configuration file every installation looks at first.
#define QV_APP_CFG_ABS "/etc/tavrix/tavrix.conf"

// Places searched, in order, relative to the directory holding the library.
#define QV_APP_CFG_RELATIVE \
  { "../etc/tavrix/tavrix.conf", "./etc/tavrix/tavrix.conf", "../tavrix.conf", "./tavrix.conf" }

// Directory part of `path` as dirname(3) gives it ("." for a bare name, "/"
// for the root, trailing slashes ignored), written into out (size bytes).
// Returns 1, or 0 with out empty when it does not fit.
int qv_dirname(const char *path, char *out, size_t size);

// Writes into app_cfg (size bytes) the configuration file to use with the
// interception library at `libdir` (the library's file path; may be null
// or empty): `abs_cfg` when it exists, else the first existing candidate of
// QV_APP_CFG_RELATIVE beside the library, else `abs_cfg` whether it exists
// or not. A candidate that does not fit in app_cfg is skipped rather than
// cut short; when even `abs_cfg` does not fit, app_cfg is left empty.
// `exists` tells whether a path exists (null: access(2) through the C
// library).
typedef bool (*qv_path_exists_fn)(const char *path);
void qv_find_app_cfg(const char *abs_cfg, const char *libdir, char *app_cfg, size_t size,
                     qv_path_exists_fn exists = nullptr);

// The library's lookup: qv_find_app_cfg with QV_APP_CFG_ABS into a
// QV_PATH_BUF-byte buffer.
void qv_get_app_cfg_from_libdir(const char *libdir, char *app_cfg, qv_path_exists_fn exists = nullptr);
