// Set-ups shared by tests that run the daemon's code. Header only: the
// support library links none of the daemon, so only a test that links it
// includes this.
#pragma once

#include <string>

#include "qv_config.h"
#include "qv_log.h"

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

}  // namespace tavrix_test
