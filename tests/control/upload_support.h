// A fixture for the collector conversation: the stand-in collector on
// loopback (one per test suite), every fixed path re-rooted below a
// temporary directory whose CA bundle trusts the stand-in, a configuration
// loaded that points at it, log lines captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http_request.h"
#include "qv_collection_path.h"
#include "qv_collector_api.h"
#include "qv_config.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "sha256_hex.h"
#include "standin_collector.h"
#include "test_support.h"

namespace upload_test {

// The support names every collector test uses, with `using namespace
// upload_test`.
using tavrix_test::contains;
using tavrix_test::sha256_hex;
using tavrix_test::StandinCollector;
using tavrix_test::TempDir;

// One request line of the stand-in, decoded.
class Request {
 public:
  // Decodes the line once and shares the tree among copies, freed through qv_json_delete. When
  // decoding yields null, ok() is false and the accessors below give "", false or an empty list.
  explicit Request(const std::string &line)
      : root_(qv_json_decode(line.data(), line.size()), qv_json_delete), line_(line) {}
  bool ok() const { return root_ != nullptr; }
  // A missing key and a value that is not a JSON string both read as "", so text() cannot tell
  // them apart.
  std::string text(const char *key) const { return str(member(root_.get(), key)); }
  // Looks one level down, under the "query" object. A missing object stops at member's null check
  // and gives "". form() works the same way under "form".
  std::string query(const char *key) const { return str(member(member(root_.get(), "query"), key)); }
  std::string form(const char *key) const { return str(member(member(root_.get(), "form"), key)); }
  // Unlike form(), this separates a field that is present with an empty or non-string value from
  // one that is absent.
  bool has_form(const char *key) const { return member(member(root_.get(), "form"), key) != nullptr; }
  struct File {
    std::string name, filename, sha256;
  };
  // Walks the children of "files" in order through their next links. A missing or non-string name,
  // filename or sha256 in an entry becomes "".
  std::vector<File> files() const {
    std::vector<File> out;
    const JsonNode *files = member(root_.get(), "files");
    for (const JsonNode *n = files ? qv_json_first_child(files) : nullptr; n; n = n->next)
      out.push_back({str(member(n, "name")), str(member(n, "filename")), str(member(n, "sha256"))});
    return out;
  }
  const std::string &line() const { return line_; }

 private:
  // Lookup that tolerates null, so chains like member(member(root, "form"), key) stop at the first
  // absent level instead of dereferencing null.
  static const JsonNode *member(const JsonNode *node, const char *key) {
    return node ? qv_json_find_member(node, key) : nullptr;
  }
  static std::string str(const JsonNode *node) { return node && node->tag == QV_JSON_STRING ? node->string_ : ""; }
  std::shared_ptr<JsonNode> root_;
  std::string line_;
};

class CollectorTest : public ::testing::Test {
 protected:
  // One stand-in and one root for the whole program: the HTTP client picks
  // its CA bundle below the root once per process. Both go at exit.
  static void SetUpTestSuite() {
    if (suite_) return;
    suite_ = new tavrix_test::TempDir;
    collector_ = new tavrix_test::StandinCollector(*suite_ / "collector");
    std::filesystem::create_directories(*suite_ / "etc/ssl/certs");
    std::filesystem::create_directories(*suite_ / "etc/tavrix");
    trust({collector_});
    atexit([] {
      delete collector_;
      delete suite_;
    });
  }
  static void trust(const std::vector<const tavrix_test::StandinCollector *> &collectors) {
    std::string bundle;
    for (const auto *c : collectors) bundle += tavrix_test::read_file(c->ca_file());
    tavrix_test::write_file(*suite_ / "etc/ssl/certs/ca-certificates.crt", bundle);
  }

  void SetUp() override {
    ASSERT_TRUE(collector_->ok()) << tavrix_test::read_file(collector_->dir() + "/standin.out");
    agent_utils::qv_paths_set_root(suite_->path().c_str());
    // The copy is taken before any field is overwritten, so TearDown restores the paths as they
    // were.
    saved_paths_ = g_collection_path;
    g_collection_path.config_file = *suite_ / "etc/tavrix/tavrix.conf";
    g_collection_path.config_dir = *suite_ / "etc/tavrix";
    g_collection_path.proxy_config_file = *suite_ / "etc/tavrix/tavrix_proxy.conf";
    g_collection_path.log_config_file = *suite_ / "etc/tavrix/tavrix_log.conf";
    g_collection_path.app_init_file = *suite_ / "etc/tavrix/tavrix.init";
    g_collection_path.system_preload_file = *suite_ / "etc/ld.so.preload";
    g_collection_path.base_dir = dir_ / "base";
    // The configuration paths sit under the shared suite root, so a proxy file left by an earlier
    // test would otherwise be read.
    unlink(g_collection_path.proxy_config_file.c_str());
    qv_config_reset_for_tests();
    qv_log_set_test_syslog([](int, const std::string &) {});
    qv_log_set_test_sink([this](int, const std::string &text) { logs_.push_back(text); });
    collector_->script("{}");
    load_config(*collector_);
    // Zeroes the request counters, the upload_next fields and the backoff that an earlier test may
    // have left set.
    reset_requests();
    HttpRequest::clear_stop();
  }

  void TearDown() override {
    // Whatever a test did, the collector key never reached the log.
    std::string key = qv_config.get()->CollectorKey;
    for (const auto &line : logs_) EXPECT_FALSE(contains(line, key)) << line;
    qv_log_set_test_sink({});
    qv_log_set_test_syslog({});
    // Undoes SetUp in reverse: sinks first, then configuration, then paths and root.
    qv_config_reset_for_tests();
    g_collection_path = saved_paths_;
    agent_utils::qv_paths_set_root(nullptr);
  }

  // Loads a configuration that points at c, plus `extra` lines.
  void load_config(const tavrix_test::StandinCollector &c, const std::string &extra = "") {
    // extra comes last, so a test's lines follow the defaults. DataDir and DataKeepDir lie below
    // this test's dir_, so data never carries over between tests.
    std::string conf = "CollectorID 1001\nTenant tnt\nURLfront " + c.front() + "\nURL " +
                       c.url("/SaveData.py/save_data") + "\nDataDir " + (dir_ / "data") + "\nDataKeepDir " +
                       (dir_ / "keep") + "\nNetworkTimeout 20\nDataKeep 0\n" + extra;
    ASSERT_TRUE(tavrix_test::write_file(g_collection_path.config_file, conf));
    // The HTTP settings are derived from the record just loaded, so this call must come before
    // them.
    agent_utils::qv_get_config_info(g_collection_path.config_file.c_str(), 0);
    qv_control::qv_http_settings_from_config();
  }

  void reset_requests() {
    for (auto &f : g_collector_requests) f = 0;
    qv_config.upload_next = 0;
    qv_config.upload_next_data = 0;
    qv_config.upload_next_logs = 0;
    qv_config.streamer_req_backoff = 0;
  }

  // first is normally request_count() taken before the action. For example, 3 before and 5 after:
  // requests_since(3) decodes entries 3 and 4 only.
  std::vector<Request> requests_since(size_t first) const {
    std::vector<Request> out;
    auto lines = collector_->requests();
    for (size_t i = first; i < lines.size(); ++i) out.emplace_back(lines[i]);
    return out;
  }
  size_t request_count() const { return collector_->requests().size(); }

  bool logged(const std::string &part) const { return tavrix_test::any_line_has(logs_, part); }
  std::string all_logs() const { return tavrix_test::joined_lines(logs_); }

  // Raw pointers owned by the suite and freed only by the atexit handler.
  static tavrix_test::TempDir *suite_;
  static tavrix_test::StandinCollector *collector_;
  tavrix_test::TempDir dir_;
  std::vector<std::string> logs_;

 private:
  CollectionPath saved_paths_;
};

// Inline definitions let several test files include this header without duplicate symbols.
inline tavrix_test::TempDir *CollectorTest::suite_ = nullptr;
inline tavrix_test::StandinCollector *CollectorTest::collector_ = nullptr;

}  // namespace upload_test
