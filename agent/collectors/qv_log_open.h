// Opening the files the log-file monitor follows. Followed paths may lie in
// folders that other users write, so every open goes through the rule of
// agent_utils::qv_open_trusted; a path that breaks it is logged once and
// not followed.
#pragma once

#include <sys/stat.h>

#include "qv_safe_files.h"

namespace qv_log_follow {

// What open_followed and stat_followed return for a path the rule refuses.
constexpr int kRefused = agent_utils::QV_UNTRUSTED_PATH;

// Opens the followed file at path for reading, with its status in *st,
// under the rule of qv_open_trusted. -1 (errno set) when it cannot be
// opened or is no regular file, kRefused for a path that breaks the rule
// (logged once).
int open_followed(const char *path, struct stat *st);

// The status of the followed file at path, as open_followed sees it: 0,
// -1 (errno set) or kRefused.
int stat_followed(const char *path, struct stat *st);

}  // namespace qv_log_follow
