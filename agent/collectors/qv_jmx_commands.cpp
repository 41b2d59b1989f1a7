/*
 * Turns the polled-data JMX command chain into a vector of qv_jmx_command values, following next
 * through the chain, skipping entries without a name or user, resolving the user "default" and
 * flagging which optional fields were given.
 */
#include "qv_jmx_commands.h"

#include <pwd.h>
#include <unistd.h>

#include "qv_polled_data.h"

namespace {

// "default" is the agent's own user, as for script commands.
std::string _daemon_user(const std::string &name) {
  if (name != "default") return name;
  std::vector<char> buf(16384);
  passwd pw, *res = nullptr;
  // When the lookup fails or finds no entry for the effective user, the name stays "default".
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return name;
  return pw.pw_name;
}

}  // namespace

std::vector<qv_jmx_command> qv_jmx_commands_in_force() {
  std::vector<qv_jmx_command> out;
  for (const qv_pd::_pd_cmds_t *cmd = pd_config_jmx_get(); cmd; cmd = cmd->next) {
    if (cmd->name.empty() || cmd->user_name.empty()) continue;
    qv_jmx_command c;
    c.name = cmd->name;
    c.user = _daemon_user(cmd->user_name);
    c.group_id = cmd->group_id;
    // A cron-scheduled command gets interval 0; only one without cron text keeps interval_s.
    c.interval = cmd->cron_text.empty() ? cmd->interval_s : 0;
    c.process = cmd->jmx_process;
    c.object = cmd->jmx_object;
    c.attribute = cmd->jmx_attribute;
    c.has_subattribute = !cmd->jmx_subattribute.empty();
    c.has_warn = !cmd->jmx_warn.empty();
    c.has_crit = !cmd->jmx_crit.empty();
    c.subattribute = cmd->jmx_subattribute;
    c.warnthreshold = cmd->jmx_warn;
    c.critthreshold = cmd->jmx_crit;
    out.push_back(std::move(c));
  }
  return out;
}
