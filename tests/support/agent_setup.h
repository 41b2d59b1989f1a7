// Set-ups shared by tests that run the daemon's code. Header only: the
// support library links none of the daemon, so only a test that links it
// includes this.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "qv_collection_path.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "test_support.h"

namespace tavrix_test {

// The configuration record and the log back to their defaults, the log's
// lines kept away from the host's syslog.
inline void agent_defaults_set_up() {
  qv_config_reset_for_tests();
  qv_log_reset_for_tests();
  qv_log_set_test_syslog([](int, const std::string &) {});
}

// Undoes agent_defaults_set_up.
inline void agent_defaults_tear_down() {
  qv_log_set_test_syslog({});
  qv_config_reset_for_tests();
}

// For the JMX daemon's launch: `dir` opened to other users (the daemons run
// as nobody and must reach the programs below it), every fixed path below
// <dir>/root, JAVA_HOME unset and the Java path file at <dir>/java_path.
// The root.
inline std::string jmx_root_set_up(const TempDir &dir) {
  chmod(dir.path().c_str(), 0755);
  std::string root = dir / "root";
  mkdir(root.c_str(), 0755);
  agent_utils::qv_paths_set_root(root.c_str());
  unsetenv("JAVA_HOME");
  g_collection_path.java_path_file = dir / "java_path";
  return root;
}

// Undoes jmx_root_set_up (JAVA_HOME stays unset).
inline void jmx_root_tear_down() {
  agent_utils::qv_paths_set_root(nullptr);
  g_collection_path.java_path_file.clear();
}

}  // namespace tavrix_test
