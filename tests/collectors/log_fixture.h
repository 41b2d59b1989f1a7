// A fixture for the log-data code: the configuration's data directory in a
// temporary directory, the JSON back end selected, log lines captured, and
// readers of the upload files the code leaves there.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "agent_setup.h"
#include "qv_config.h"
#include "qv_disk_gate.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_log_config.h"
#include "qv_log_upload.h"
#include "test_support.h"

// One event of an upload file: text, source name, time.
struct LogEvent {
  std::string text, name, time;
};

// One log section of an upload file.
struct LogSection {
  std::string log;
  std::vector<LogEvent> events;
  bool event_limit = false;
};

struct LogFile {
  bool valid = false;
  std::string version;
  std::vector<LogSection> sections;
  bool size_limit = false;
};

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrix_test::agent_defaults_set_up();
    qv_log_set_test_sink([this](int, const std::string &text) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      logs_.push_back(text);
    });
    configure([this](collect_config &c) { snprintf(c.DataDir, sizeof c.DataDir, "%s", dir_.path().c_str()); });
    setLogOutputFormat(QV_LOG_OUTPUT_JSON);
    qv_log_set_thread_stop(false);
    agent_utils::qv_log_uploads_recount();
  }
  void TearDown() override {
    qv_log_set_thread_stop(false);
    qv_log_sources_clear();
    qv_log_set_test_sink({});
    tavrix_test::agent_defaults_tear_down();
  }

  void configure(const std::function<void(collect_config &)> &change) { qv_config_modify(change); }

  bool logged(const std::string &part) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return tavrix_test::any_line_has(logs_, part);
  }
  std::string all_logs() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return tavrix_test::joined_lines(logs_);
  }

  // Names in the data directory: exposed ("tavrix-...") or hidden.
  std::vector<std::string> names(bool hidden) const {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.path().c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(hidden ? ".tavrix-" : "tavrix-", 0) == 0) out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> exposed() const { return names(false); }
  std::vector<std::string> hidden() const { return names(true); }

  static std::string str(const JsonNode *n) {
    return n && n->tag == QV_JSON_STRING && n->string_ ? n->string_ : std::string("<not a string>");
  }

  // The file's content in its parts; valid is false unless the text is
  // JSON of the upload-file form.
  static LogFile parse(const std::string &text) {
    LogFile f;
    JsonNode *root = qv_json_decode(text.data(), text.size());
    if (!root || root->tag != QV_JSON_OBJECT) {
      qv_json_delete(root);
      return f;
    }
    f.version = str(qv_json_find_member(root, "Version"));
    const JsonNode *messages = qv_json_find_member(root, "Messages");
    f.valid = messages && messages->tag == QV_JSON_ARRAY;
    for (const JsonNode *s = qv_json_first_child(messages); s; s = s->next) {
      LogSection sec;
      sec.log = str(qv_json_find_member(s, "Log"));
      const JsonNode *events = qv_json_find_member(s, "Events");
      if (!events || events->tag != QV_JSON_ARRAY) f.valid = false;
      for (const JsonNode *e = qv_json_first_child(events); e; e = e->next) {
        LogEvent ev{str(qv_json_find_element(e, 0)), str(qv_json_find_element(e, 1)), str(qv_json_find_element(e, 2))};
        if (qv_json_find_element(e, 3)) f.valid = false;
        sec.events.push_back(ev);
      }
      const JsonNode *st = qv_json_find_member(s, "Status");
      sec.event_limit = st && str(qv_json_find_element(st, 0)) == "EventLimitReached";
      f.sections.push_back(sec);
    }
    const JsonNode *st = qv_json_find_member(root, "Status");
    f.size_limit = st && str(qv_json_find_element(st, 0)) == "FileSizeLimitReached";
    qv_json_delete(root);
    return f;
  }

  LogFile read_exposed(const std::string &name) const { return parse(tavrix_test::read_file(dir_ / name)); }

  // As many empty log upload files in the data directory as make the log
  // sources pause, counted again at once; their paths.
  std::vector<std::string> fill_waiting_uploads() {
    std::vector<std::string> waiting;
    for (size_t i = 0; i < agent_utils::QV_LOG_UPLOADS_WAITING_MAX; ++i) {
      waiting.push_back(dir_ / ("tavrix-2026-01-01-H00-M00-S00-US" + std::to_string(100000 + i) + "-3.bin"));
      EXPECT_TRUE(tavrix_test::write_file(waiting.back(), "")) << waiting.back();
    }
    agent_utils::qv_log_uploads_recount();
    return waiting;
  }

  // Every event text of every exposed file, in file order.
  std::vector<std::string> all_event_texts() const {
    std::vector<std::string> out;
    for (const auto &n : exposed())
      for (const auto &s : read_exposed(n).sections)
        for (const auto &e : s.events) out.push_back(e.text);
    return out;
  }

  tavrix_test::TempDir dir_;
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
};
