// Socket report filters built from the configuration.
#include "qv_socket_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qv_log.h"

using agent_utils::qv_init_socket_filters;
using agent_utils::qv_source_peer_info;

namespace {

// Hands the filters a lookup over the map, where an absent key yields nullptr, unlike a key
// present with an empty value. The returned pointers point into conf, so they are valid only while
// that map lives.
void load(const std::map<std::string, std::string> &conf) {
  qv_init_socket_filters([&](const char *key) -> const char * {
    auto it = conf.find(key);
    return it == conf.end() ? nullptr : it->second.c_str();
  });
}

// One socket to classify, with the value qv_source_peer_info must return: 1 where it passes the
// filters, 0 where it is filtered out.
struct Sock {
  const char *src;
  uint16_t sport;
  const char *peer;
  uint16_t pport;
  int expect;
};

// The failure message names the case and both endpoints, so a wrong row can be found in the table.
void check(const std::vector<Sock> &socks, const char *what) {
  for (const auto &s : socks)
    EXPECT_EQ(qv_source_peer_info(s.src, s.sport, s.peer, s.pport), s.expect)
        << what << ": " << s.src << ":" << s.sport << " -> " << s.peer << ":" << s.pport;
}

TEST(SocketFilter, DecisionTable) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> conf;
    std::vector<Sock> socks;
  } cases[] = {
      {"no keys: built-in blocked peers",
       {},
       {{"10.0.0.1", 5000, "0.0.0.0", 80, 0},
        {"10.0.0.1", 5000, "::", 80, 0},
        {"10.0.0.1", 5000, "127.0.0.1", 80, 0},
        {"10.0.0.1", 5000, "127.0.0.53", 53, 0},
        {"10.0.0.1", 5000, "10.0.0.2", 80, 1},
        {"10.0.0.1", 5000, "::1", 80, 1},
        {"10.0.0.1", 5000, "1.127.0.0", 80, 1}}},
      {"empty BlockedPeerIP: built-in",
       {{"BlockedPeerIP", ""}},
       {{"10.0.0.1", 5000, "127.0.0.1", 80, 0}, {"10.0.0.1", 5000, "10.0.0.2", 80, 1}}},
      {"AllowedPeerPort decides alone",
       {{"AllowedPeerPort", "^443$"}, {"BlockedSourceIP", "^10\\."}},
       {{"10.0.0.1", 5000, "127.0.0.1", 443, 1},
        {"10.0.0.1", 5000, "127.0.0.1", 80, 0},
        {"10.0.0.1", 5000, "192.0.2.1", 4430, 0}}},
      {"first non-empty Allowed list wins",
       {{"AllowedPeerIP", "^192\\.0\\.2\\."}, {"AllowedPeerPort", "^443$"}},
       {{"10.0.0.1", 5000, "192.0.2.7", 80, 1}, {"10.0.0.1", 5000, "198.51.100.1", 443, 0}}},
      {"Allowed source lists",
       {{"AllowedSourcePort", "^22$"}},
       {{"10.0.0.1", 22, "127.0.0.1", 51000, 1}, {"10.0.0.1", 2222, "10.0.0.9", 22, 0}}},
      {"each Blocked list",
       {{"BlockedPeerIP", "^198\\.51\\."},
        {"BlockedPeerPort", "^25$"},
        {"BlockedSourceIP", "^172\\.16\\."},
        {"BlockedSourcePort", "^0$;^8080$"}},
       {{"10.0.0.1", 5000, "198.51.100.1", 80, 0},
        {"10.0.0.1", 5000, "192.0.2.1", 25, 0},
        {"172.16.0.1", 5000, "192.0.2.1", 80, 0},
        {"10.0.0.1", 8080, "192.0.2.1", 80, 0},
        {"10.0.0.1", 65535, "127.0.0.1", 80, 1}}},  // BlockedPeerIP given: no built-in
      {"unanchored pattern matches anywhere",
       {{"BlockedPeerIP", "0\\.2"}},
       {{"10.0.0.1", 5000, "192.0.2.1", 80, 0}, {"10.0.0.1", 5000, "10.9.9.9", 80, 1}}},
  };
  for (const auto &c : cases) {
    load(c.conf);
    check(c.socks, c.what);
  }
}

TEST(SocketFilter, InvalidPatternIsLoggedAndTheOthersApply) {
  std::vector<std::string> lines;
  qv_log_set_test_sink([&](int level, const std::string &text) {
    if (level == QV_LOG_ERR) lines.push_back(text);
  });
  // The value splits on ';' into four pieces. The empty piece is skipped, the unbalanced one is
  // logged once and dropped, and ^25$ and ^110$ remain, giving a size of 2.
  load({{"BlockedPeerPort", "^25$;[unbalanced;;^110$"}});
  // The sink is cleared before any ASSERT can return early, because the sink refers to the local
  // vector lines.
  qv_log_set_test_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("invalid BlockedPeerPort regex: [unbalanced, e ", 0), 0u) << lines[0];
  EXPECT_EQ(agent_utils::qv_socket_filter_size(agent_utils::QV_BLOCKED_PEER_PORT), 2u);
  // With no BlockedPeerIP key, the built-in peer list applies, which holds three entries.
  EXPECT_EQ(agent_utils::qv_socket_filter_size(agent_utils::QV_BLOCKED_PEER_IP), 3u);
  EXPECT_EQ(agent_utils::qv_socket_filter_size(agent_utils::QV_ALLOWED_PEER_IP), 0u);
  check({{"10.0.0.1", 5000, "192.0.2.1", 25, 0},
         {"10.0.0.1", 5000, "192.0.2.1", 110, 0},
         {"10.0.0.1", 5000, "192.0.2.1", 80, 1}},
        "after invalid pattern");
}

TEST(SocketFilter, ReloadReplacesEveryList) {
  load({{"AllowedPeerPort", "^443$"}});
  EXPECT_EQ(qv_source_peer_info("10.0.0.1", 5000, "192.0.2.1", 80), 0);
  // An empty configuration must also empty lists that were set earlier; otherwise ^443$ would stay
  // and port 80 would still return 0.
  load({});
  EXPECT_EQ(agent_utils::qv_socket_filter_size(agent_utils::QV_ALLOWED_PEER_PORT), 0u);
  EXPECT_EQ(qv_source_peer_info("10.0.0.1", 5000, "192.0.2.1", 80), 1);
  EXPECT_STREQ(agent_utils::qv_socket_filter_key(agent_utils::QV_ALLOWED_PEER_PORT), "AllowedPeerPort");
}

// The collector thread matches sockets while the main thread reloads the
// configuration: it must always see one whole set of lists.
TEST(SocketFilter, ReloadWhileMatching) {
  std::atomic<bool> stop{false};
  std::atomic<long> checked{0};
  load({});
  std::thread reader([&] {
    while (!stop.load()) {
      int r = qv_source_peer_info("10.0.0.1", 5000, "192.0.2.1", 443);
      int b = qv_source_peer_info("10.0.0.1", 5000, "127.0.0.1", 80);
      EXPECT_EQ(r, 1);
      EXPECT_EQ(b, 0);
      checked++;
    }
  });
  for (int i = 0; i < 200; i++)
    load(i % 2 ? std::map<std::string, std::string>{}
               : std::map<std::string, std::string>{{"AllowedPeerPort", "^443$"}});
  while (checked.load() < 100) std::this_thread::yield();
  stop = true;
  reader.join();
}

}  // namespace
