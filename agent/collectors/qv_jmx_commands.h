// The JMX commands of the polled-data configuration in force, as the JMX
// link reads them: copies, so that the link never holds on to a list that
// the next configuration replaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct qv_jmx_command {
  std::string name;
  std::string user;  // the daemon's user ("default": the agent's own user)
  uint64_t group_id = 0;
  uint64_t interval = 0;  // seconds; 0 for cron schedules and run-once commands
  std::string process, object, attribute;
  bool has_subattribute = false, has_warn = false, has_crit = false;
  std::string subattribute, warnthreshold, critthreshold;
};

// The JMX commands in force, in list order, after taking a new list from the
// configuration's mailbox (pd_config_jmx_get). JMX link thread only.
std::vector<qv_jmx_command> qv_jmx_commands_in_force();
