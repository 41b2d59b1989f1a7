// Opening the files the log-file monitor follows. Followed paths may lie in
// folders that other users write, so every open goes through the rule of
// agent_utils::qv_open_trusted; a path that breaks it is logged once and
// not followed.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "qv_path_rule.h"

namespace qv_log_follow {

// What open_followed and stat_followed return for a path the rule refuses.
constexpr int kRefused = agent_utils::QV_UNTRUSTED_PATH;

// Opens the followed file at path for reading, with its status in *st,
// under the rule of qv_open_trusted and the budget of this thread's
// check_budget. -1 (errno set) when it cannot be opened or is no regular
// file, kRefused for a path that breaks the rule (logged once). A path that
// takes too many links or components to reach is logged once too (ELOOP);
// one the budget cut short (ETIMEDOUT) waits for the next pass, unlogged.
int open_followed(const char *path, struct stat *st);

// The status of the followed file at path, as open_followed sees it: 0,
// -1 (errno set) or kRefused.
int stat_followed(const char *path, struct stat *st);

// Bounds every path check this thread makes while it lives: a folder that
// others fill with names costly to check cannot hold up the sources after
// it or a stop. Past deadline_ms (0: none) or once stop() says so, a check
// ends with ETIMEDOUT. Scopes nest; the innermost holds.
class check_budget {
 public:
  check_budget(uint64_t deadline_ms, bool (*stop)());
  ~check_budget();
  check_budget(const check_budget &) = delete;
  check_budget &operator=(const check_budget &) = delete;

 private:
  agent_utils::qv_path_budget budget_;
  const agent_utils::qv_path_budget *outer_;
};

}  // namespace qv_log_follow
