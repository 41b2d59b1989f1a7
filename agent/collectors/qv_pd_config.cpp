// Polled-data configuration: JSON into the script and JMX command lists,
// the group table, and script downloads. Runs on the main thread.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_request.h"
#include "qv_config.h"
#include "qv_fd.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_mailbox.h"
#include "qv_pd_groups.h"
#include "qv_polled_data.h"
#include "qv_shm_utils.h"
#include "qv_test_config.h"
#include "qv_time.h"
#include "track.h"

namespace qv_pd {

namespace {

// Largest test configuration file read.
constexpr long kMaxConfigFile = 16L << 20;
// Intervals are cut to this many seconds (68 years), so that milliseconds
// never overflow.
constexpr uint64_t kMaxIntervalS = 1ull << 31;

uint32_t g_config_generation = 0;
// The JMX list in force; JMX link thread only.
_pd_cmds_t *g_jmx_in_force = nullptr;

// A member that is a JSON string of at least one character.
bool member_text(const JsonNode *obj, const char *key, std::string *out) {
  const JsonNode *n = qv_json_find_member(obj, key);
  if (!n || n->tag != QV_JSON_STRING || !n->string_ || !*n->string_) return false;
  *out = n->string_;
  return true;
}

// Leading decimal digits, saturating at limit; 0 when there are none.
uint64_t leading_number(const std::string &text, uint64_t limit) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return limit;
  }
  return v;
}

uint64_t wall_seconds() {
  return static_cast<uint64_t>(qv_convert_windows_100ns_to_unix_sec(qv_time_since_win_epoch_100ns()));
}

// Seconds between two consecutive fire times (0 when there are none): the
// "interval" of a cron command for the expiry of its group.
uint64_t cron_gap_s(const cron_expr &e, time_t now) {
  time_t a = cron_next(&e, now);
  if (a == -1) return 0;
  time_t b = cron_next(&e, a);
  return b == -1 ? 0 : static_cast<uint64_t>(b - a);
}

// The text to parse: the test configuration's file when it names one that
// reads whole, else the given text. A file over the bound is refused
// rather than cut: a cut configuration would parse as another one.
std::string config_text(const char *text, bool *have) {
  std::string name = qv_test_config_pd_get();
  if (!name.empty()) {
    std::string buf;
    if (agent_utils::qv_read_file(name.c_str(), kMaxConfigFile, &buf)) {
      if (buf.empty()) qv_log(QV_LOG_INFO, 0, "fread has read 0 bytes: may have reached end of file or error");
      *have = true;
      return buf;
    }
    if (errno != ENOENT) qv_log(QV_LOG_ERR, 0, "cannot read %s: %s", name.c_str(), strerror(errno));
  }
  *have = text != nullptr;
  return text ? text : "";
}

// Inserts cmd before the first command whose next run is equal or later.
void insert_sorted(_pd_cmds_t **list, _pd_cmds_t *cmd) {
  _pd_cmds_t **at = list;
  while (*at && (*at)->next_run_ms < cmd->next_run_ms) at = &(*at)->next;
  cmd->next = *at;
  *at = cmd;
}

// The first run of a command and its interval; false (logged) when its
// cron text does not parse.
bool schedule_first_run(_pd_cmds_t *cmd, const std::string &interval) {
  uint64_t mono = qvi_time_monotonic_ms();
  if (interval.find(' ') != std::string::npos) {
    const char *err = nullptr;
    cron_parse_expr(interval.c_str(), &cmd->schedule, &err);
    if (err) {
      qv_log(QV_LOG_ERR, 0, "bad cron, %s, %s", cmd->name.c_str(), err);
      return false;
    }
    cmd->cron_text = interval;
    uint64_t now = wall_seconds();
    time_t next = cron_next(&cmd->schedule, static_cast<time_t>(now));
    // No further fire time: the command is never due.
    cmd->next_run_ms = next == -1 ? kNeverMs : mono + (static_cast<uint64_t>(next) - now) * 1000;
    return true;
  }
  cmd->interval_s = leading_number(interval, kMaxIntervalS);
  cmd->next_run_ms = cmd->interval_s == 0 ? mono : qv_time_monotonic_ms_aligned(cmd->interval_s * 1000);
  return true;
}

_pd_cmds_t *empty_list() { return new _pd_cmds_t(); }

void publish(qv_msg_slot *slot, _pd_cmds_t *list) {
  void *displaced = nullptr;
  msg_exchange_msg_set(slot, list ? list : empty_list(), &displaced);
  _pd_cmds_free(static_cast<_pd_cmds_t *>(displaced));
}

// One element of "commands" into a command; null when it is skipped.
_pd_cmds_t *parse_command(const JsonNode *el) {
  const JsonNode *enable = qv_json_find_member(el, "enable");
  if (enable && enable->tag == QV_JSON_STRING && strncasecmp(enable->string_ ? enable->string_ : "", "true", 4) != 0) {
    return nullptr;
  }
  _pd_cmds_t *cmd = new _pd_cmds_t();
  std::string interval, groupid;
  if (!member_text(el, "name", &cmd->name)) return _pd_cmds_free(cmd);
  // A non-string interval counts as missing.
  if (!member_text(el, "interval", &interval)) {
    qv_log(QV_LOG_ERR, 0, "missing interval, %s", cmd->name.c_str());
    return _pd_cmds_free(cmd);
  }
  if (!schedule_first_run(cmd, interval)) return _pd_cmds_free(cmd);
  if (!member_text(el, "username", &cmd->user_name)) return _pd_cmds_free(cmd);
  member_text(el, "shell", &cmd->shell);
  member_text(el, "group", &cmd->group);
  member_text(el, "event", &cmd->event);
  if (member_text(el, "groupid", &groupid)) cmd->group_id = leading_number(groupid, UINT64_MAX / 10);
  cmd->generation = g_config_generation;

  const JsonNode *jmx = qv_json_find_member(el, "jmx");
  if (jmx) {
    if (!member_text(jmx, "process", &cmd->jmx_process) || !member_text(jmx, "object", &cmd->jmx_object) ||
        !member_text(jmx, "attribute", &cmd->jmx_attribute)) {
      return _pd_cmds_free(cmd);
    }
    member_text(jmx, "subattribute", &cmd->jmx_subattribute);
    member_text(jmx, "warnthreshold", &cmd->jmx_warn);
    member_text(jmx, "critthreshold", &cmd->jmx_crit);
    return cmd;
  }
  if (member_text(el, "url", &cmd->url)) {
    if (char *script = _pd_script_download(cmd->url.c_str())) {
      cmd->script = script;
      free(script);
    }
  } else {
    member_text(el, "script", &cmd->script);
  }
  if (cmd->script.empty()) {
    qv_log(QV_LOG_ERR, 0, "_config_parse_url_and_script: error: script and url missing, name: %s", cmd->name.c_str());
    return _pd_cmds_free(cmd);
  }
  return cmd;
}

void count_in_groups(pd_group_table *groups, const _pd_cmds_t *cmd) {
  pd_group_entry &g = (*groups)[cmd->group_id];
  g.count++;
  uint64_t every = cmd->interval_s;
  if (!cmd->cron_text.empty()) every = cron_gap_s(cmd->schedule, static_cast<time_t>(wall_seconds()));
  if (every > g.longest_interval_s) g.longest_interval_s = every;
}

}  // namespace

_pd_cmds_t *_pd_cmds_free(_pd_cmds_t *list) {
  while (list) {
    _pd_cmds_t *next = list->next;
    delete list;
    list = next;
  }
  return nullptr;
}

char *_pd_script_download(const char *url) {
  if (!url) return nullptr;
  int debug = qv_config.get()->arguments.debug;
  qv_control_set_enabled(VX_CONTROL_SVC_VERBOSE, debug & 1);
  qv_control_set_enabled(VX_CONTROL_LIB_LOG, (debug >> 1) & 1);
  std::string shown = HttpRequest::redact(url);
  if (!HttpRequest::settings().require_web_cert) {
    qv_log(QV_LOG_ERR, 0, "(polled data script %s) download refused: RequireWebCert is off", shown.c_str());
    return nullptr;
  }
  std::string body;
  HttpRequest request(url);
  request.set_output_string(body);
  long status = request.perform();
  if (status == 304 || (status == 200 && body.empty())) return nullptr;
  if (status != 200) {
    qv_log(QV_LOG_ERR, 0, "(%s) Unexpected status returned from server : %d (%s)",
           ("polled data script " + shown).c_str(), static_cast<int>(status), request.error_text());
    return nullptr;
  }
  if (body.size() > kScriptDownloadCap || memchr(body.data(), '\0', body.size())) {
    qv_log(QV_LOG_ERR, 0, "(polled data script %s) refused: %zu bytes, not a text of at most %zu bytes", shown.c_str(),
           body.size(), kScriptDownloadCap);
    return nullptr;
  }
  return strdup(body.c_str());
}

// Why the JSON reader refuses a configuration text, for the log.
std::string refusal_reason(const std::string &conf) {
  size_t nul = conf.find('\0');
  if (nul != std::string::npos) return "a NUL byte at offset " + std::to_string(nul);
  for (size_t at = conf.find("\\u"); at != std::string::npos; at = conf.find("\\u", at + 2)) {
    // An escaped backslash before it makes it text, not an escape.
    size_t slashes = 0;
    while (at >= slashes + 1 && conf[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0 && conf.compare(at + 2, 4, "0000") == 0)
      return "the escape \\u0000 (a NUL character, which the reader does not take) at offset " + std::to_string(at);
  }
  return "it is not one valid JSON value";
}

}  // namespace qv_pd

using qv_pd::_pd_cmds_t;

int pd_config_process(const char *text) {
  bool have = false;
  std::string conf = qv_pd::config_text(text, &have);
  JsonNode *root = nullptr;
  bool blank = conf.find_first_not_of(" \t\r\n") == std::string::npos;
  if (have && qv_json_validate(conf.c_str()) == 1) {
    root = qv_json_decode(conf.data(), conf.size());
    if (!root) qv_log(QV_LOG_ERR, 0, "json decode failed");
  }
  if (have && !blank && !root) {
    // Every command of the text is dropped: say why.
    qv_log(QV_LOG_ERR, 0, "polled data configuration refused, no command is run: %s",
           qv_pd::refusal_reason(conf).c_str());
  }
  const JsonNode *commands = root ? qv_json_find_member(root, "commands") : nullptr;
  if (!commands) {
    qv_json_delete(root);
    qv_pd::publish(&jmx_xchange, nullptr);
    qv_pd::publish(&pdr_xchange, nullptr);
    return 0;
  }
  qv_pd::g_config_generation++;
  pd_group_table groups;
  _pd_cmds_t *scripts = nullptr, *jmx = nullptr;
  int count = 0;
  for (int i = 0; commands->tag == QV_JSON_ARRAY; ++i) {
    const JsonNode *el = qv_json_find_element(commands, i);
    if (!el) break;
    if (el->tag != QV_JSON_OBJECT) continue;
    _pd_cmds_t *cmd = qv_pd::parse_command(el);
    if (!cmd) continue;
    qv_pd::count_in_groups(&groups, cmd);
    if (cmd->jmx_process.empty()) {
      qv_pd::insert_sorted(&scripts, cmd);
      count++;
    } else {
      qv_pd::insert_sorted(&jmx, cmd);
    }
  }
  qv_json_delete(root);
  pd_groups_replace(std::move(groups));
  qv_pd::publish(&jmx_xchange, jmx);
  qv_pd::publish(&pdr_xchange, scripts);
  return count;
}

_pd_cmds_t *pd_config_jmx_get() {
  using qv_pd::g_jmx_in_force;
  auto *list = static_cast<_pd_cmds_t *>(msg_exchange_msg_get(&jmx_xchange));
  if (!list) return g_jmx_in_force;
  qv_pd::_pd_cmds_free(g_jmx_in_force);
  g_jmx_in_force = nullptr;
  if (list->name.empty()) {
    qv_pd::_pd_cmds_free(list);
  } else {
    g_jmx_in_force = list;
  }
  return g_jmx_in_force;
}
