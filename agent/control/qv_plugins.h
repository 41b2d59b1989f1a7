// The directory of polled-data plug-ins below the installation
// (<base_dir>/plugins): replaced once by the packaged set when it is not a
// repository checkout, and updated from its repository on request.
#pragma once

#include <string>

namespace qv_control {

// When <base_dir>/plugins/libexec/.git is absent and
// <base_dir>/plugins2/qv_polled.tgz exists: the old plugins directory is
// removed, plugins2 takes its place and the package is unpacked inside it.
void update_plugins_dir();

// Fast-forwards the checkout <base_dir>/plugins/libexec from its upstream
// over https. False (logged) when git fails, e.g. because local commits make
// a fast-forward impossible; local edits are then left as they are.
bool reload_plugins_dir();

// The pull itself: git in `dir` with hooks disabled, allowed to reach the
// remote only through `protocol` ("https" for the daemon). True when git
// exits with 0.
bool qv_plugins_git_pull(const std::string &dir, const char *protocol);

}  // namespace qv_control
