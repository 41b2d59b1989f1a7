// Where this installation lives: the interception library, the directories
// around it, the configuration file and its siblings, the crash markers and
// the preload files. Set once at start-up from the library loaded into the
// daemon (or from --libdir); the crash markers follow every configuration
// load.
#pragma once

#include <string>

class CollectionPath {
 public:
  std::string library_file;         // file name of the interception library
  std::string library_path;         // full path of the library file
  std::string base_dir;             // directory holding the library file
  std::string config_dir;           // directory of config_file
  std::string config_file;          // the configuration file in use
  std::string poll_config_file;     // config_dir + "/tavrix_poll.conf"
  std::string log_config_file;      // config_dir + "/tavrix_log.conf"
  std::string proxy_config_file;    // config_dir + "/tavrix_proxy.conf"
  std::string app_init_file;        // config_dir + "/tavrix.init"
  std::string backtrace_file;       // DataDir + "/.backtrace"
  std::string coredump_file;        // DataDir + "/.coredump"
  std::string container_id_file;    // config_dir + "/.tavrix_container.id"
  std::string java_path_file;       // config_dir + "/java_path"
  std::string system_preload_file;  // the system-wide preload list
  std::string config_preload_file;  // config_dir + "/ld_preload"
  std::string shm_preload_file;     // "/dev/shm/ld_preload", or "/tmp/ld_preload" without /dev/shm

  // From the path of the library file the runtime linker loaded.
  void qv_set_path_from_full_library_location(const std::string &full_path);

  // From the --libdir argument (empty: the default installation directory).
  void qv_set_path_from_libdir_argument(const std::string &libdir);

  // The configuration file for the library at library_path: the fixed
  // /etc/tavrix/tavrix.conf when it exists, else the first existing one of
  // the places searched beside the library, else the fixed path.
  void qv_get_app_cfg_from_libdir(const std::string &library_path, std::string &config_file);

  // Derives config_dir (the directory of config_file) and the sibling paths.
  void qv_set_config_file_paths_from_app_cfg();

  // Crash marker paths inside the data directory.
  void qv_set_backtrace_path(const std::string &data_dir);
};

// The installation of this daemon. Written by the main thread before other
// threads start (the crash markers also on configuration loads, which run on
// the main thread as well); read by every thread.
extern CollectionPath g_collection_path;
