// A fixture for the tests of the log-file monitor and its parts: a folder
// of followed logs in a temporary directory, log configurations of FILE
// sources, counts of the numbered lines uploaded, and passes of the running
// monitor thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "qv_dir_watch.h"
#include "qv_log_file.h"
#include "qv_log_positions.h"
#include "qv_log_threads.h"
#include "test_support.h"

inline std::string numbered(const std::string &tag, int n) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s line %06d", tag.c_str(), n);
  return buf;
}

inline void append(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

inline void append_lines(const std::string &path, const std::string &tag, int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += numbered(tag, i) + "\n";
  append(path, text);
}

inline void must_run(const std::vector<std::string> &argv) {
  tavrix_test::RunResult r = tavrix_test::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

class LogFiles : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    qv_watch_reset_for_tests();
    logs_dir_ = work_ / "logs";
    // Open to every user, as /var/log is: a user who could place a
    // followed file is judged on the folders on its way too.
    ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(logs_dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    stop_log_threads();
    qv_log_file_positions_bounds(0, 0);
    qv_watch_reset_for_tests();
    LogFixture::TearDown();
  }

  std::string config(const std::vector<std::vector<std::string>> &sources) {
    std::string text = "[";
    for (const auto &s : sources) {
      if (text.size() > 1) text += ",";
      text += "{\"type\":\"FILE\",\"id\":\"" + s[0] + "\",\"limit\":\"" + s[1] + "\",\"source\":\"" + s[2] + "\"}";
    }
    return text + "]";
  }
  void load(const std::string &json) { ASSERT_EQ(get_log_config_info_json(json.data(), json.size()), 1); }

  // How often each line carrying tag was uploaded.
  std::map<int, int> counts(const std::string &tag) const {
    std::map<int, int> out;
    for (const auto &t : all_event_texts()) {
      int n;
      char got[64];
      if (sscanf(t.c_str(), "%63s line %d", got, &n) == 2 && tag == got) ++out[n];
    }
    return out;
  }
  // Lines from..to of tag each uploaded exactly once, and no other.
  void expect_once(const std::string &tag, int from, int to) const {
    std::map<int, int> c = counts(tag);
    int wrong = 0;
    for (int i = from; i <= to; ++i)
      if (c[i] != 1 && wrong++ < 5) ADD_FAILURE() << tag << " line " << i << " uploaded " << c[i] << " times";
    for (const auto &[n, k] : c)
      if ((n < from || n > to) && wrong++ < 10) ADD_FAILURE() << tag << " line " << n << " should not be there";
  }

  void wait_passes(uint64_t target) {
    tavrix_test::wait_until([&] { return qv_log_file_monitor_passes() >= target; }, 120);
    ASSERT_GE(qv_log_file_monitor_passes(), target);
  }
  // One pass of the running monitor thread, finished.
  void thread_pass() {
    uint64_t before = qv_log_file_monitor_passes();
    qv_log_file_monitor_kick();
    wait_passes(before + 1);
  }

  // Followed files refused under the path rule, as logged.
  size_t refusals() {
    const std::string text = "could place a folder or link: not followed", logs = all_logs();
    size_t n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }

  // Follows source for two passes while lines go into target: both are
  // uploaded when followed, else none, with one refusal logged.
  void expect_followed(const std::string &source, const std::string &target, bool followed) {
    load(config({{"3", "0", source}}));
    qv_log_file_monitor_begin();
    append(target, "secret one\n");
    qv_log_file_monitor_pass();
    append(target, "secret two\n");
    qv_log_file_monitor_pass();
    qv_log_file_monitor_end();
    std::vector<std::string> want;
    if (followed) want = {"secret one", "secret two"};
    EXPECT_EQ(all_event_texts(), want);
    EXPECT_EQ(refusals(), followed ? 0u : 1u) << all_logs();
  }

  tavrix_test::TempDir work_;
  std::string logs_dir_;
};
