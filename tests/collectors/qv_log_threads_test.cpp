// The log-data threads: a stop in the middle of a burst of lines and the
// start after it, the test configuration's log file, a missing or empty
// configuration file, a thread per source and the cap on threads.
#include "qv_log_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "log_files_fixture.h"
#include "qv_log_config.h"
#include "qv_log_file.h"
#include "qv_paths.h"
#include "qv_test_config.h"
#include "test_support.h"

namespace {

using tavrix_test::free_udp_port;

TEST_F(LogFiles, StopDuringABurstLosesNothingAndStartGoesOn) {
  configure([](collect_config &cfg) { cfg.StreamLogs = true; });
  std::string file = logs_dir_ + "/burst.log";
  ASSERT_TRUE(tavrix_test::write_file(file, ""));
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"9", "0", file}}), 0444));
  start_log_threads(conf.c_str());
  ASSERT_EQ(qv_log_threads_running(), 1u);
  thread_pass();  // the monitor has placed itself at the end

  constexpr int kLines = 200000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 1; i <= kLines; i += 1000) {
      append_lines(file, "b", i, i + 999);
      written = i + 999;
      qv_log_file_monitor_kick();
    }
  });
  tavrix_test::wait_until([&] { return written >= kLines / 4; });
  stop_log_threads();  // in the middle of the burst
  EXPECT_EQ(qv_log_threads_running(), 0u);
  EXPECT_TRUE(hidden().empty()) << "an upload file was left unpublished";
  writer.join();
  start_log_threads(conf.c_str());
  // Each pass takes what fits one upload file.
  for (int i = 0; i < 100 && all_event_texts().size() < kLines; ++i) thread_pass();
  stop_log_threads();
  expect_once("b", 1, kLines);
}

TEST_F(LogFiles, TestConfigurationNamesTheReadOnlyFile) {
  std::string file = logs_dir_ + "/t.log";
  ASSERT_TRUE(tavrix_test::write_file(file, ""));
  std::string conf = work_ / "test-log.json";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"11", "0", file}}), 0444));
  ASSERT_EQ(mkdir((work_ / "etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work_ / "etc/tavrix").c_str(), 0755), 0);
  ASSERT_TRUE(tavrix_test::write_file(work_ / "etc/tavrix/tavrix_test.conf",
                                      "{\"config\":[{\"log_config\":\"" + conf + "\"}]}"));
  agent_utils::qv_paths_set_root(work_.path().c_str());
  qv_test_config_init();
  start_log_threads((work_ / "missing.conf").c_str());
  qv_test_config_reset_for_tests();
  agent_utils::qv_paths_set_root(nullptr);
  EXPECT_TRUE(logged("LogData : Using test log configuration : " + conf));
  ASSERT_EQ(qv_log_source_count(), 1u);
  EXPECT_EQ(qv_log_source(0)->id, 11);
  EXPECT_EQ(qv_log_threads_running(), 1u);
}

TEST_F(LogFiles, ConfigurationFileProblemsDisableCollection) {
  std::string missing = work_ / "none.conf", empty = work_ / "empty.conf";
  ASSERT_TRUE(tavrix_test::write_file(empty, ""));
  start_log_threads(missing.c_str());
  EXPECT_TRUE(logged("No log data config file: log data collection is disabled"));
  start_log_threads(empty.c_str());
  EXPECT_TRUE(logged("Empty log data config file: log data collection is disabled"));
  EXPECT_EQ(qv_log_threads_running(), 0u);
  EXPECT_TRUE(logged("LogData : No log configuration defined"));
}

TEST_F(LogFiles, ThreadsPerSourceAndTestSources) {
  // Detail readers end at once: no ring is read here.
  configure([](collect_config &c) {
    c.EventPollingInterval = 0;
    c.TestMode = true;
    c.LogURL = true;
    c.LogSQL = true;
  });
  start_log_threads((work_ / "none.conf").c_str());
  ASSERT_EQ(qv_log_source_count(), 2u);
  EXPECT_EQ(qv_log_source(0)->type, QV_LOG_SOURCE_URL_DETAILS);
  EXPECT_EQ(qv_log_source(1)->type, QV_LOG_SOURCE_SQL_DETAILS);
  EXPECT_EQ(qv_log_source(1)->limit, 90000);
  EXPECT_STREQ(qv_log_source(1)->source, "AgentTestSource");
  stop_log_threads();

  configure([](collect_config &c) { c.TestMode = false; });
  std::string conf = work_ / "log.conf";
  std::string file = logs_dir_ + "/a.log";
  ASSERT_TRUE(tavrix_test::write_file(file, ""));
  ASSERT_TRUE(tavrix_test::write_file(conf, "[{\"type\":\"FILE\",\"id\":\"1\",\"limit\":\"0\",\"source\":\"" + file +
                                                "\"},{\"type\":\"SYSLOG\",\"id\":\"2\",\"limit\":\"0\",\"source\":\"" +
                                                std::to_string(free_udp_port()) + "\"}]"));
  start_log_threads(conf.c_str());
  EXPECT_EQ(qv_log_threads_running(), 2u);
  EXPECT_TRUE(logged("LogData : file monitor thread created"));
  EXPECT_TRUE(logged("LogData : syslog monitor thread created"));
  auto t0 = std::chrono::steady_clock::now();
  stop_log_threads();  // both wake at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(qv_log_threads_running(), 0u);
}

// More syslog and detail sources than threads may be started: the first
// ones get a thread, the rest none, with one line. Detail readers here end
// at once (no polling), so no port or ring is needed.
TEST_F(LogFiles, ThreadsBeyondTheCapAreNotStarted) {
  configure([](collect_config &c) { c.EventPollingInterval = 0; });
  std::string text = "[";
  for (size_t i = 0; i < QV_LOG_THREADS_MAX + 8; ++i) {
    if (i) text += ",";
    text += "{\"type\":\"VXEVENT\",\"id\":\"" + std::to_string(i) + "\",\"limit\":\"0\",\"source\":\"e\"}";
  }
  std::string conf = work_ / "many.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, text + "]"));
  start_log_threads(conf.c_str());
  EXPECT_EQ(qv_log_threads_running(), QV_LOG_THREADS_MAX);
  EXPECT_TRUE(logged("only the first 32 are started")) << all_logs();
  stop_log_threads();
  EXPECT_EQ(qv_log_threads_running(), 0u);
}

}  // namespace
