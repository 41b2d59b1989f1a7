/*
 * Keeps one root prefix, read once from TAVRIX_TEST_ROOT or set later, with trailing slashes
 * trimmed, and prepends it to absolute fixed paths.
 */
#include "qv_paths.h"

#include <cstdlib>

namespace agent_utils {
namespace {

std::string &_root() {
  // The lambda runs only on first use; a lone "/" stays, since only longer roots are trimmed.
  static std::string root = [] {
    const char *env = std::getenv("TAVRIX_TEST_ROOT");
    std::string r = env ? env : "";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }();
  return root;
}

}  // namespace

std::string qv_fixed_path(const char *abs) {
  const std::string &root = _root();
  if (!abs) return root;
  // Example: root /tmp/t and /etc/tavrix give /tmp/t/etc/tavrix; relative paths pass unchanged.
  if (root.empty() || abs[0] != '/') return abs;
  return root + abs;
}

std::string qv_path_join(const std::string &dir, const std::string &name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

void qv_paths_set_root(const char *root) {
  std::string r = root ? root : "";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  _root() = r;
}

const std::string &qv_paths_root() { return _root(); }

}  // namespace agent_utils
