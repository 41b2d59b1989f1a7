// Every fixed absolute path of the daemon (/etc/tavrix, /opt/tavrix,
// /var/run/tavrix, /etc/ld.so.preload, /tmp, ...) is reached through
// qv_fixed_path, so that a test can move the whole tree under a temporary
// directory. The preloaded library does not use this module.
#pragma once

#include <string>

namespace agent_utils {

// The path as the daemon must use it: `abs` itself, or `abs` below the root
// set by qv_paths_set_root. `abs` must be absolute.
std::string qv_fixed_path(const char *abs);

// Re-roots every fixed path below `root` (an absolute directory without a
// trailing slash); null or "" restores the real paths. At start-up the root
// is taken from the environment variable TAVRIX_TEST_ROOT when it is set.
// Call it before other threads start.
void qv_paths_set_root(const char *root);

// The current root ("" when paths are not re-rooted).
const std::string &qv_paths_root();

// dir + "/" + name, with no second slash when dir already ends in one.
std::string qv_path_join(const std::string &dir, const std::string &name);

}  // namespace agent_utils
