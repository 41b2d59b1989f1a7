// The machine's interfaces as `ip` shows them, for comparing the readers'
// view of the live machine with an independent one.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "qv_json_tree.h"
#include "test_support.h"

// Interfaces that are up and have an IPv4 or IPv6 address, with those
// addresses, from `ip -j addr`.
inline std::map<std::string, std::set<std::string>> ip_up_addresses() {
  std::map<std::string, std::set<std::string>> out;
  tavrix_test::RunResult ip = tavrix_test::run({"ip", "-j", "addr"});
  EXPECT_EQ(ip.status, 0) << ip.err;
  JsonNode *links = qv_json_decode(ip.out.data(), ip.out.size());
  EXPECT_NE(links, nullptr) << ip.out;
  if (!links) return out;
  auto text = [](const JsonNode *n, const char *name) {
    const JsonNode *m = qv_json_find_member(n, name);
    return std::string(m && m->tag == QV_JSON_STRING ? m->string_ : "");
  };
  auto children = [](const JsonNode *n, const char *name) {
    const JsonNode *m = qv_json_find_member(n, name);
    return m && m->tag == QV_JSON_ARRAY ? m->children.head : nullptr;
  };
  for (const JsonNode *l = links->children.head; l; l = l->next) {
    bool up = false;
    for (const JsonNode *f = children(l, "flags"); f; f = f->next)
      up = up || (f->tag == QV_JSON_STRING && std::string(f->string_) == "UP");
    std::set<std::string> addrs;
    for (const JsonNode *a = children(l, "addr_info"); a; a = a->next) {
      std::string family = text(a, "family");
      if (family == "inet" || family == "inet6") addrs.insert(text(a, "local"));
    }
    if (up && !addrs.empty()) out[text(l, "ifname")] = addrs;
  }
  qv_json_delete(links);
  return out;
}
