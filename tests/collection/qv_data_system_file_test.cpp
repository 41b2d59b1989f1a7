// New system description files in a real data directory.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qv_config.h"
#include "qv_data_system_file.h"
#include "qv_json_tree.h"
#include "test_support.h"

using tavrix_test::read_file;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

std::set<std::string> _entries(const std::string &dir) {
  std::vector<std::string> names = tavrix_test::names_in(dir);
  return {names.begin(), names.end()};
}

// Accepts names that start with "tavrix-" and end in ".sys.json", except the fixed
// "tavrix-0.sys.json", so it picks out the newly created item. The size check above 9 keeps
// compare from starting before the first character.
bool _is_description_name(const std::string &name) {
  return name.rfind("tavrix-", 0) == 0 && name.size() > 9 && name.compare(name.size() - 9, 9, ".sys.json") == 0 &&
         name != "tavrix-0.sys.json";
}

class SystemFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the data directory at this test's temporary directory. snprintf bounded by sizeof
    // cuts a long path short instead of overrunning DataDir. DiskSpaceTime 72 is the age limit
    // that the unforced test's old upload item is measured against.
    qv_config_modify([&](collect_config &c) {
      snprintf(c.DataDir, sizeof c.DataDir, "%s", tmp_.path().c_str());
      c.DiskSpaceTime = 72;
    });
  }
  // Every test counts all entries in this directory, so each one relies on it starting empty.
  TempDir tmp_;
};

}  // namespace

// A forced call does not consult the disk gate. It must leave exactly three entries: the hidden
// active copy, the fixed "tavrix-0" copy and one new item. All three hold the same valid JSON.
TEST_F(SystemFileTest, ForcedDescriptionLeavesActiveCopyExposedCopyAndNewItem) {
  qv_data_create_system_file(true);
  std::set<std::string> names = _entries(tmp_.path());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count(".tavrix-active.sys.json"));
  EXPECT_TRUE(names.count("tavrix-0.sys.json"));
  std::string item;
  for (const auto &n : names)
    if (_is_description_name(n)) item = n;
  ASSERT_FALSE(item.empty()) << ::testing::PrintToString(names);

  std::string text = read_file(tmp_ / item);
  EXPECT_EQ(qv_json_validate(text.c_str()), 1) << text.substr(0, 200);
  EXPECT_EQ(read_file(tmp_ / ".tavrix-active.sys.json"), text);
  EXPECT_EQ(read_file(tmp_ / "tavrix-0.sys.json"), text);
}

// The first call with pruning off leaves only the old item, so the count stays at 1. With pruning
// on, one description is added, giving two entries: the old item and the new description.
TEST_F(SystemFileTest, UnforcedDescriptionAsksTheDiskGate) {
  // An upload item older than DiskSpaceTime: the age gate refuses, unless
  // pruning old data is on (then the gate is not asked at all).
  std::string old_item = tmp_ / "tavrix-2000-01-01-H00-M00-S00-US000000";
  ASSERT_TRUE(write_file(old_item, "x"));
  qv_config_modify([](collect_config &c) { c.DiskSpacePruneOld = false; });
  qv_data_create_system_file(false);
  EXPECT_EQ(_entries(tmp_.path()).size(), 1u);

  qv_config_modify([](collect_config &c) { c.DiskSpacePruneOld = true; });
  qv_data_create_system_file(false);
  std::set<std::string> names = _entries(tmp_.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  for (const auto &n : names) {
    if (n != "tavrix-2000-01-01-H00-M00-S00-US000000") { EXPECT_TRUE(_is_description_name(n)) << n; }
  }
}
