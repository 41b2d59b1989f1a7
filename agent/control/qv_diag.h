// Diagnostics bundle: one gzip-compressed tar file with the state of this
// agent (shared-memory dump, process list, configuration directory without
// the proxy file, system descriptions, crash markers, JMX daemon logs, kept
// upload items, data-directory listing, container information and the
// polled-data configuration). Built on the main thread only: it makes a
// collector request and runs programs one after another.
#pragma once

#include <string>

#include "qv_config.h"

// Builds the bundle in the working directory work_dir, which must not exist
// yet (its missing parents are made with mode 0775; it is made 0700 and
// removed again once packed). Returns the path of the finished bundle:
// work_dir + ".tar.gz", or work_dir + ".tar" when only the compression
// failed. Empty (logged) when work_dir cannot be made or the tar file cannot
// be written completely; the working directory is then left for inspection.
std::string qv_diag_handler(const qv_config_ptr &config, const char *work_dir);

// Builds a bundle inside a hidden ".tavrix-...diag" directory of DataDir
// (its members begin with the visible name "tavrix-...diag"), refreshes
// the latest copy ".tavrix-active.diag.tar.gz" (mode 0660) and exposes the
// bundle as the upload item "tavrix-...diag.tar.gz" (g_new_upload_files + 1).
// Nothing is built when the disk gate refuses. True when a bundle was
// exposed; on every failure nothing visible and no working directory is left.
bool qv_upload_diag(const qv_config_ptr &config);

// Fills work_dir/dk with copies of the kept upload items ("tavrix-*" entries
// of DataKeepDir; links are copied as links, never followed) and moves each
// kept directory's own data file (<name>.json.gz, else <name>.jvl) up into
// dk. False when dk cannot be made.
bool qv_diag_copy_data_files(const char *work_dir, const qv_config_ptr &config);

// Nothing on this platform; kept for the callers of the crash handlers.
void qv_write_backtrace(int);
void qv_write_coredump();
