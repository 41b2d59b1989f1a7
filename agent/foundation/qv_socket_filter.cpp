/*
 * Turns eight configuration values into lists of compiled regular expressions and decides for each
 * socket whether it is reported. qv_init_socket_filters builds a complete new set, compiling each
 * ';'-separated token through the regex guard, and publishes it; readers take the current set from
 * g_filters and hold it for the whole check, so a concurrent reload cannot free the patterns they
 * match against.
 */
#include "qv_socket_filter.h"

#include <regex.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qv_log.h"
#include "qv_published.h"
#include "qv_regex_guard.h"

namespace agent_utils {
namespace {

// Deleter for compiled patterns only: it calls regfree, so a regex_t whose compilation failed must
// be released from the pointer without it.
struct RegexFree {
  void operator()(regex_t *re) const {
    regfree(re);
    delete re;
  }
};
using Regex = std::unique_ptr<regex_t, RegexFree>;
using PatternList = std::vector<Regex>;

struct SocketFilters {
  std::array<PatternList, QV_SOCKET_FILTER_COUNT> lists;
};

// Replaced whole on every configuration load; readers keep the set they
// loaded alive until they are done with it.
qv_published<SocketFilters> g_filters;

// Indexed by qv_socket_filter_id, so this order must match the enum.
const char *const k_keys[QV_SOCKET_FILTER_COUNT] = {
    "BlockedSourceIP", "AllowedSourceIP", "BlockedSourcePort", "AllowedSourcePort",
    "BlockedPeerIP",   "AllowedPeerIP",   "BlockedPeerPort",   "AllowedPeerPort",
};

std::string _regerror_text(int rc, const regex_t *re) {
  char err[256];
  regerror(rc, re, err, sizeof err);
  return err;
}

void _init_socket_filter(const char *key, PatternList &list, const qv_cfg_value_fn &value_of) {
  const char *v = value_of ? value_of(key) : nullptr;
  std::string value = v ? v : "";
  // The default applies only to BlockedPeerIP, and also when the key is present but empty.
  if (value.empty() && std::string(key) == "BlockedPeerIP") value = QV_BLOCKED_PEER_IP_DEFAULT;
  size_t pos = 0;
  // Running up to pos == size takes in the last token; "a;;b" yields "a", an empty token that is
  // skipped, then "b", after which pos is size + 1 and the loop ends. An empty value yields one
  // empty token and no pattern.
  while (pos <= value.size()) {
    size_t end = value.find(';', pos);
    if (end == std::string::npos) end = value.size();
    std::string token = value.substr(pos, end - pos);
    pos = end + 1;
    if (token.empty()) continue;
    Regex re(new regex_t);
    char message[256];
    int rc = qv_regcomp_guarded(re.get(), token.c_str(), REG_EXTENDED, message, sizeof message);
    if (rc != 0) {
      // regcomp leaves nothing to free on failure.
      qv_log(QV_LOG_ERR, 0, "invalid %s regex: %s, e %s", key, token.c_str(), message);
      // release hands the raw regex_t to delete, bypassing the regfree of RegexFree.
      delete re.release();
      continue;
    }
    list.push_back(std::move(re));
  }
}

// Returns 1 at the first matching pattern; a regexec error is logged and counted as no match, so
// later patterns still get their turn. An empty list gives 0.
int _source_peer_filter_match(const PatternList &list, const char *text) {
  for (const auto &re : list) {
    int rc = regexec(re.get(), text, 0, nullptr, 0);
    if (rc == 0) return 1;
    if (rc != REG_NOMATCH)
      qv_log(QV_LOG_ERR, 0, "%s regex match failed: e %s", text, _regerror_text(rc, re.get()).c_str());
  }
  return 0;
}

}  // namespace

const char *qv_socket_filter_key(int id) { return id >= 0 && id < QV_SOCKET_FILTER_COUNT ? k_keys[id] : ""; }

void qv_init_socket_filters(const qv_cfg_value_fn &value_of) {
  // The set is filled completely before it is published, so no reader sees it half built.
  auto fresh = std::make_shared<SocketFilters>();
  for (int id = 0; id < QV_SOCKET_FILTER_COUNT; id++) _init_socket_filter(k_keys[id], fresh->lists[id], value_of);
  g_filters.publish(std::move(fresh));
}

size_t qv_socket_filter_size(int id) {
  auto f = g_filters.get();
  if (!f || id < 0 || id >= QV_SOCKET_FILTER_COUNT) return 0;
  return f->lists[id].size();
}

int qv_source_peer_info(const char *src_ip, uint16_t src_port, const char *peer_ip, uint16_t peer_port) {
  auto f = g_filters.get();
  // Before the first load every socket is reported.
  if (!f) return 1;
  // Eight bytes hold the largest port, 65535, with its terminator.
  char src_port_text[8], peer_port_text[8];
  snprintf(src_port_text, sizeof src_port_text, "%u", (unsigned)src_port);
  snprintf(peer_port_text, sizeof peer_port_text, "%u", (unsigned)peer_port);
  const char *src = src_ip ? src_ip : "";
  const char *peer = peer_ip ? peer_ip : "";
  const struct {
    int id;
    const char *text;
  } allowed[] = {{QV_ALLOWED_PEER_IP, peer},
                 {QV_ALLOWED_PEER_PORT, peer_port_text},
                 {QV_ALLOWED_SOURCE_IP, src},
                 {QV_ALLOWED_SOURCE_PORT, src_port_text}},
    blocked[] = {{QV_BLOCKED_PEER_IP, peer},
                 {QV_BLOCKED_PEER_PORT, peer_port_text},
                 {QV_BLOCKED_SOURCE_IP, src},
                 {QV_BLOCKED_SOURCE_PORT, src_port_text}};
  // Example: with AllowedPeerIP empty and AllowedPeerPort "^443$", peer port 443 gives 1 and port
  // 80 gives 0, and neither the source lists nor any Blocked list is consulted.
  for (const auto &a : allowed) {
    const PatternList &list = f->lists[a.id];
    if (!list.empty()) return _source_peer_filter_match(list, a.text);
  }
  // Reached only when every Allowed list is empty; an empty Blocked list matches nothing.
  for (const auto &b : blocked)
    if (_source_peer_filter_match(f->lists[b.id], b.text)) return 0;
  return 1;
}

}  // namespace agent_utils
