/*
 * Fills in where the installation lives. Each of the two setters names the library file, from the
 * path the linker loaded or from a --libdir directory, then looks up the configuration file beside
 * that library. From the configuration file's directory it then derives every sibling path.
 * qv_set_config_file_paths_from_app_cfg reads config_file, so config_file must be set before it
 * runs; the crash markers are set on their own from the data directory.
 */
#include "qv_collection_path.h"

#include <sys/stat.h>

#include <vector>

#include "qv_naming_utils.h"
#include "qv_paths.h"

CollectionPath g_collection_path;

namespace {

// Directory-name semantics, so that a configuration file found as
// ".../64/../tavrix.conf" or below a re-rooted tree gives its real parent.
std::string _dir_of(const std::string &path) {
  // The buffer is two bytes longer than the path, so "." and its NUL still fit for a short path;
  // if qv_dirname fails, "." is returned.
  std::vector<char> out(path.size() + 2);
  if (!qv_dirname(path.c_str(), out.data(), out.size())) return ".";
  return out.data();
}

std::string _last_component(const std::string &path) {
  // Trailing slashes are skipped: for "/a/b//", end is 3, slash is 2, and the result is "b". A
  // path made only of slashes gives "/", and an empty path gives "".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

bool _is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void CollectionPath::qv_set_path_from_full_library_location(const std::string &full_path) {
  library_file = _last_component(full_path);
  library_path = full_path;
  base_dir = _dir_of(full_path);
  qv_get_app_cfg_from_libdir(library_path, config_file);
  qv_set_config_file_paths_from_app_cfg();
}

void CollectionPath::qv_set_path_from_libdir_argument(const std::string &libdir) {
  // This builds "libtavrix64.so.1.0.1".
  library_file = "libtavrix64.so" + std::string(".1.0.") + std::to_string(1);
  // An empty libdir uses the default installation, re-rooted through qv_fixed_path; the library
  // always sits under lib/secure/64.
  base_dir = (libdir.empty() ? agent_utils::qv_fixed_path("/usr/share/tavrix") : libdir) + "/lib/secure/64";
  library_path = agent_utils::qv_path_join(base_dir, library_file);
  qv_get_app_cfg_from_libdir(library_path, config_file);
  qv_set_config_file_paths_from_app_cfg();
}

void CollectionPath::qv_get_app_cfg_from_libdir(const std::string &library_path, std::string &config_file) {
  std::string abs = agent_utils::qv_fixed_path(QV_APP_CFG_ABS);
  // Room for the longest candidate: the library's directory and a relative
  // name, or the fixed path.
  std::vector<char> out(library_path.size() + abs.size() + 64);
  qv_find_app_cfg(abs.c_str(), library_path.c_str(), out.data(), out.size());
  config_file = out.data();
}

void CollectionPath::qv_set_config_file_paths_from_app_cfg() {
  config_dir = _dir_of(config_file);
  poll_config_file = config_dir + "/tavrix_poll.conf";
  log_config_file = config_dir + "/tavrix_log.conf";
  proxy_config_file = config_dir + "/tavrix_proxy.conf";
  app_init_file = config_dir + "/tavrix.init";
  container_id_file = config_dir + "/.tavrix_container.id";
  java_path_file = config_dir + "/java_path";
  system_preload_file = agent_utils::qv_fixed_path("/etc/ld.so.preload");
  config_preload_file = config_dir + "/ld_preload";
  std::string shm = agent_utils::qv_fixed_path("/dev/shm");
  // stat follows links, so a /dev/shm that is a link to a directory still counts; otherwise /tmp
  // is used.
  shm_preload_file = (_is_dir(shm) ? shm : agent_utils::qv_fixed_path("/tmp")) + "/ld_preload";
}

void CollectionPath::qv_set_backtrace_path(const std::string &data_dir) {
  backtrace_file = data_dir + "/.backtrace";
  coredump_file = data_dir + "/.coredump";
}
