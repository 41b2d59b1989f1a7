// A configuration fixture: every fixed path re-rooted below a temporary
// directory, the installation paths pointing there, log lines captured and
// kept away from the host's syslog.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent_setup.h"
#include "qv_collection_path.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_test_config.h"
#include "test_support.h"

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_utils::qv_paths_set_root(root_.path().c_str());
    std::filesystem::create_directories(root_ / "etc/tavrix");
    std::filesystem::create_directories(root_ / "base");
    saved_paths_ = g_collection_path;
    g_collection_path.config_file = conf_path();
    g_collection_path.proxy_config_file = root_ / "etc/tavrix/tavrix_proxy.conf";
    g_collection_path.container_id_file = root_ / "etc/tavrix/.tavrix_container.id";
    g_collection_path.base_dir = root_ / "base";
    tavrix_test::agent_defaults_set_up();
    qv_test_config_reset_for_tests();
    qv_log_set_test_sink([this](int level, const std::string &text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      logs_.push_back({level, text});
    });
  }

  void TearDown() override {
    qv_log_set_test_sink({});
    tavrix_test::agent_defaults_tear_down();
    qv_test_config_reset_for_tests();
    g_collection_path = saved_paths_;
    agent_utils::qv_paths_set_root(nullptr);
  }

  std::string conf_path() const { return root_ / "etc/tavrix/tavrix.conf"; }

  // Writes the configuration file and loads it.
  void load(const std::string &text) {
    ASSERT_TRUE(tavrix_test::write_file(conf_path(), text));
    agent_utils::qv_get_config_info(conf_path().c_str(), 0);
  }

  bool logged(const std::string &part, int level = 0) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    for (const auto &l : logs_)
      if (l.text.find(part) != std::string::npos && (level == 0 || l.level == level)) return true;
    return false;
  }

  std::vector<std::string> log_texts() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::vector<std::string> out;
    for (const auto &l : logs_) out.push_back(l.text);
    return out;
  }

  std::string all_logs() { return tavrix_test::joined_lines(log_texts()); }

  void clear_logs() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    logs_.clear();
  }

  // A case of expect_loads: texts loaded in turn into a fresh record, a
  // check of the record, and parts of lines the loads must have logged.
  struct LoadCase {
    const char *what;
    std::vector<std::string> loads;
    std::function<void(const collect_config &)> check;
    std::vector<const char *> logs;
  };

  void expect_loads(const std::vector<LoadCase> &cases) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      qv_config_reset_for_tests();
      clear_logs();
      for (const auto &text : c.loads) load(text);
      c.check(*qv_config.get());
      for (const char *l : c.logs) EXPECT_TRUE(logged(l)) << l << "\n" << all_logs();
    }
  }

  tavrix_test::TempDir root_;

 private:
  struct Line {
    int level;
    std::string text;
  };
  CollectionPath saved_paths_;
  std::mutex log_mutex_;
  std::vector<Line> logs_;
};
