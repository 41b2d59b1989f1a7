/*
 * Checks that qv_fixed_path puts the root set by qv_paths_set_root in front of absolute paths,
 * with or without a trailing slash on the root, and leaves relative paths unchanged, as well as
 * every path when the root is empty or null.
 */
#include "qv_paths.h"

#include <gtest/gtest.h>

using agent_utils::qv_fixed_path;
using agent_utils::qv_paths_set_root;

TEST(FixedPaths, ReRootedBelowTestRoot) {
  struct Case {
    const char *root;
    const char *path;
    const char *expect;
  } cases[] = {
      {"", "/etc/tavrix/tavrix.conf", "/etc/tavrix/tavrix.conf"},
      {"/tmp/t1", "/etc/tavrix/tavrix.conf", "/tmp/t1/etc/tavrix/tavrix.conf"},
      {"/tmp/t1/", "/var/run/tavrix", "/tmp/t1/var/run/tavrix"},
      {"/tmp/t1", "relative/name", "relative/name"},
  };
  for (const auto &c : cases) {
    qv_paths_set_root(c.root);
    EXPECT_EQ(qv_fixed_path(c.path), c.expect) << c.root << " " << c.path;
  }
  qv_paths_set_root(nullptr);
  EXPECT_EQ(qv_fixed_path("/etc/ld.so.preload"), "/etc/ld.so.preload");
}
