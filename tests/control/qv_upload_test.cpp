// Uploads of data items against the stand-in collector: what each kind of
// item sends, what every reply does, delivery while the collector is away,
// and keeping uploaded items.
#include "qv_upload.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "../support/full_disk.h"
#include "agent_utils.h"
#include "qv_disk_gate.h"
#include "qv_time.h"
#include "test_support.h"
#include "upload_support.h"

using namespace qv_control;
using namespace upload_test;

namespace {

// Adds to CollectorTest the helpers these tests share: making items in the data directory, running
// one upload pass over them, and checking a deadline against clock reads taken around a call.
class UploadTest : public CollectorTest {
 protected:
  // Reads DataDir from the current configuration on every call, so after a load_config it names
  // the new data directory.
  std::string data_dir() const { return qv_config.get()->DataDir; }

  // An item in the data directory: a file, or a directory of files.
  std::string make_item(const std::string &name, const std::map<std::string, std::string> &files = {}) {
    // With no files the item is one plain file; make_item("tavrix-a.bin") writes "content of
    // tavrix-a.bin". Otherwise it is a directory holding each named file. mkdir's result is not
    // checked, so an existing directory is reused.
    std::string path = data_dir() + "/" + name;
    if (files.empty()) {
      EXPECT_TRUE(tavrix_test::write_file(path, "content of " + name));
    } else {
      mkdir(path.c_str(), 0755);
      for (const auto &f : files) EXPECT_TRUE(tavrix_test::write_file(path + "/" + f.first, f.second));
    }
    return path;
  }

  // One upload pass as the main loop runs it: oldest first, an item is
  // removed only after the upload reported it done, a failure ends the pass.
  size_t upload_pass() {
    // Names come in the order _list_dir_files returns them, filtered by qv_upload_file_filter. The
    // count passed on is the number of items still to go: with 10 names the first call gets 10 and
    // the last gets 1.
    auto names = agent_utils::_list_dir_files(data_dir().c_str(), agent_utils::qv_upload_file_filter);
    size_t done = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string path = data_dir() + "/" + names[i];
      // A false return stops the pass and leaves this item and every later one in place for the
      // next pass.
      if (!_upload_data_item(path.c_str(), "hostname", qv_config.get()->hostname,
                             static_cast<uint32_t>(names.size() - i)))
        break;
      // Removal happens only after a true return, which is what lets an item outlive a failed or
      // interrupted upload.
      EXPECT_TRUE(qv_unlink(path.c_str()));
      ++done;
    }
    return done;
  }

  // The deadline lies seconds ahead of a clock read around the call.
  static void expect_delay(uint64_t deadline, uint64_t before, uint64_t after, uint64_t seconds) {
    // The deadline must fall between before+seconds and after+seconds, so a clock tick during the
    // call is allowed. With t0=100, t1=101 and 20 s, any deadline from 120 to 121 passes.
    EXPECT_GE(deadline, before + seconds);
    EXPECT_LE(deadline, after + seconds);
  }
};

// Each case uploads one item with remaining count 3 and checks the request path, the file parts in
// order, the filename field and the fields every upload carries.
TEST_F(UploadTest, EachItemKindSendsItsPartsAndTheCommonFields) {
  // For directory items the filename is derived from the item's name plus a suffix chosen by its
  // main file: "_sum.jvl" for a summary, ".jvl" for a snapshot alone, ".json.gz" for
  // datafile.json, even when it is uncompressed. A summary wins over a snapshot, and a plain
  // optional part wins over its .gz twin.
  struct Case {
    const char *what;
    std::string name;  // below the data directory, or the init file when empty
    std::map<std::string, std::string> files;
    const char *path;                // request path
    std::vector<std::string> parts;  // file parts in order, as name=file name
    const char *filename;            // the filename field
  } cases[] = {
      {"system description",
       "tavrix-2026-01-02-H03-M04-S05.sys.json",
       {},
       "/SaveData.py/save_data",
       {"datafile=tavrix-2026-01-02-H03-M04-S05.sys.json"},
       "tavrix-2026-01-02-H03-M04-S05.sys.json"},
      {"log upload file",
       "tavrix-2026-01-02-H03-M04-S05.bin",
       {},
       "/SaveData.py/logfile/",
       {"logdata=tavrix-2026-01-02-H03-M04-S05.bin"},
       "tavrix-2026-01-02-H03-M04-S05.bin"},
      {"diagnostics bundle",
       "tavrix-diag.diag.tar",
       {},
       "/SaveData.py/save_data",
       {"diagdata=tavrix-diag.diag.tar"},
       "tavrix-diag.diag.tar"},
      {"init file", "", {}, "/api/collector/init/", {"file_contents=tavrix.init"}, "tavrix.init"},
      {"summary and every optional part",
       "tavrix-s1",
       {{"s_sum.jvl", "sum"},
        {"s_snap.jvl", "snap"},
        {"procsums", "p"},
        {"processes.gz", "pz"},
        {"polled_data", "pd"},
        {"jmx_data.gz", "j"},
        {"statsd", "s"},
        {"jmx_bean_list", "b"},
        {"container_id", "c"}},
       "/SaveData.py/save_data",
       {"datafile=s_sum.jvl", "procsums=procsums", "processes=processes.gz", "polled_data=polled_data",
        "jmx_data=jmx_data.gz", "statsd=statsd", "jmx_bean_list=jmx_bean_list", "container_id=container_id"},
       "tavrix-s1_sum.jvl"},
      {"compressed snapshot only",
       "tavrix-s2",
       {{"s_snap.jvl.gz", "z"}},
       "/SaveData.py/save_data",
       {"datafile=s_snap.jvl.gz"},
       "tavrix-s2.jvl"},
      {"compressed summary before a plain snapshot",
       "tavrix-s3",
       {{"s_sum.jvl.gz", "z"}, {"s_snap.jvl", "s"}},
       "/SaveData.py/save_data",
       {"datafile=s_sum.jvl.gz"},
       "tavrix-s3_sum.jvl"},
      {"plain datafile.json",
       "tavrix-s4",
       {{"datafile.json", "{}"}, {"procsums.gz", "p"}},
       "/SaveData.py/save_data",
       {"datafile=datafile.json", "procsums=procsums.gz"},
       "tavrix-s4.json.gz"},
      {"plain optional part wins over its .gz",
       "tavrix-s5",
       {{"datafile.json.gz", "d"}, {"statsd", "s"}, {"statsd.gz", "sz"}},
       "/SaveData.py/save_data",
       {"datafile=datafile.json.gz", "statsd=statsd"},
       "tavrix-s5.json.gz"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path;
    // An empty name selects the init file at g_collection_path.app_init_file instead of an item in
    // the data directory.
    if (c.name.empty()) {
      path = g_collection_path.app_init_file;
      ASSERT_TRUE(tavrix_test::write_file(path, "init"));
    } else {
      path = make_item(c.name, c.files);
    }
    // The request count before the call lets requests_since return only this upload's requests,
    // whatever earlier cases sent.
    size_t before = request_count();
    EXPECT_TRUE(_upload_data_item(path.c_str(), "hostname", "h1", 3));
    auto reqs = requests_since(before);
    ASSERT_EQ(reqs.size(), 1u);
    const Request &r = reqs[0];
    EXPECT_EQ(r.text("path"), c.path);
    std::vector<std::string> parts;
    for (const auto &f : r.files()) parts.push_back(f.name + "=" + f.filename);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(r.form("filename"), c.filename);
    // The common fields.
    EXPECT_EQ(r.form("os"), "Linux");
    EXPECT_EQ(r.form("Tenant"), "tnt");
    EXPECT_EQ(r.form("tenant_id"), "tnt");
    EXPECT_EQ(r.form("collector_key"), qv_config.get()->CollectorKey);
    EXPECT_EQ(r.form("collector_id"), "1001");
    EXPECT_EQ(r.form("version"), "182");
    EXPECT_EQ(r.form("host_name"), qv_config.get()->hostname);
    // collector_time must be within a minute of the wall clock, which allows for a slow run.
    EXPECT_NEAR(std::stol(r.form("collector_time")), time(nullptr), 60);
    // pending is g_new_upload_files plus the remaining count passed in, here 3.
    EXPECT_EQ(r.form("pending"), std::to_string(g_new_upload_files.load() + 3));
    EXPECT_EQ(r.form("hostname"), "h1");
    EXPECT_EQ(r.form("submit"), "send");
    // The recorded request line must carry no "Expect" header.
    EXPECT_FALSE(contains(r.line(), "\"Expect\"")) << r.line();
  }
}

// A snapshot directory with no main file, whether empty or holding only optional parts, counts as
// done without any request, so the main loop would remove it.
TEST_F(UploadTest, SnapshotDirectoryWithoutMainFileIsDoneWithoutARequest) {
  for (auto files : std::vector<std::map<std::string, std::string>>{{}, {{"procsums", "p"}, {"statsd", "s"}}}) {
    std::string path = data_dir() + "/tavrix-empty";
    // Removes the previous round's directory so that each round starts from only its own files.
    qv_unlink(path.c_str());
    mkdir(path.c_str(), 0755);
    for (const auto &f : files) tavrix_test::write_file(path + "/" + f.first, f.second);
    size_t before = request_count();
    EXPECT_TRUE(_upload_data_item(path.c_str(), "hostname", "h", 1));
    EXPECT_EQ(request_count(), before);
    EXPECT_TRUE(logged("no main upload file in " + path));
  }
}

TEST_F(UploadTest, RemainingCountZeroSendsPendingOne) {
  std::string path = make_item("tavrix-x.sys.json");
  size_t before = request_count();
  // A remaining count of 0 is still sent as pending "1". The key and value arguments appear as a
  // form field of their own.
  EXPECT_TRUE(_upload_data_item(path.c_str(), "file_request", "success", 0));
  auto reqs = requests_since(before);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].form("pending"), "1");
  EXPECT_EQ(reqs[0].form("file_request"), "success");
}

TEST_F(UploadTest, LogUploadUrlNeedsASlash) {
  // The log upload's request is built from URL. With no '/' in it nothing is sent and the call
  // returns false, so the item stays.
  qv_config_modify([](collect_config &c) { snprintf(c.URL, sizeof c.URL, "%s", "no-slash-here"); });
  std::string path = make_item("tavrix-a.bin");
  size_t before = request_count();
  EXPECT_FALSE(_upload_data_item(path.c_str(), "hostname", "h", 1));
  EXPECT_TRUE(logged("Malformed URL: can't send log data"));
  EXPECT_EQ(request_count(), before);
}

// Every status of the reply table with its headers and body.
TEST_F(UploadTest, ReplyTable) {
  // One row per reply: whether the upload counts as done, the expected upload_next delay, a log
  // line that must appear, and whether an alive request must follow.
  struct Case {
    const char *what;
    std::string rule;  // the stand-in's reply for the upload
    bool done;
    int64_t next;  // upload_next: -1 unchanged (0), else seconds ahead
    const char *log;
    bool alive;
  } cases[] = {
      {"200", R"({"status":200})", true, -1, nullptr, false},
      {"409", R"({"status":409})", true, -1, nullptr, false},
      {"413", R"({"status":413})", true, -1, "Data upload too large, deleting file", false},
      {"503 Retry-After", R"({"status":503,"headers":{"Retry-After":"30"}})", false, 30, "delay 30, upload_next",
       false},
      {"503 retry-after without blank", R"({"status":503,"headers":{"retry-after":"45"}})", false, 45, nullptr, false},
      {"503 Retry-After capped", R"({"status":503,"headers":{"Retry-After":"99999999999"}})", false, 86400, nullptr,
       false},
      {"503 Retry-After 0", R"({"status":503,"headers":{"Retry-After":"0"}})", false, -1, nullptr, false},
      {"500", R"({"status":500})", false, 20, "delay 20, upload_next", true},
      {"520", R"({"status":520})", false, 20, "delay 20, upload_next", true},
      {"404", R"({"status":404})", false, 20, "Unexpected response from server : 404", false},
      {"no reply", R"({"drop":true})", false, 20, "Unexpected response from server : 0", false},
      {"cut-off body", R"({"status":200,"body":"{\"send_diagnostic\":1}","truncate":3})", false, 20, nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Requests, back-off and logs are reset per case; otherwise a previous case's back-off would
    // double this case's delay.
    reset_requests();
    qv_collector_backoff_reset();
    logs_.clear();
    collector_->script(R"({"upload":)" + c.rule + "}");
    std::string path = make_item("tavrix-r.sys.json");
    size_t before = request_count();
    uint64_t t0 = qvi_time_monotonic_sec();
    EXPECT_EQ(_upload_data_item(path.c_str(), "hostname", "h", 1), c.done) << all_logs();
    uint64_t t1 = qvi_time_monotonic_sec();
    // next -1 means upload_next must stay 0. Retry-After 0 is one such case, and so are 200, 409
    // and 413.
    if (c.next < 0) EXPECT_EQ(qv_config.upload_next.load(), 0u);
    else expect_delay(qv_config.upload_next, t0, t1, static_cast<uint64_t>(c.next));
    if (c.log) { EXPECT_TRUE(logged(c.log)) << all_logs(); }
    // A 409 counts as done without being logged as unexpected.
    if (std::string(c.what) == "409") { EXPECT_FALSE(logged("Unexpected")) << all_logs(); }
    bool alive = false;
    // Only 500 and 520 are followed by an alive request, and it must carry the collector ID,
    // tenant and host name.
    for (const auto &r : requests_since(before)) {
      if (r.text("path") != "/api/collector/alive/") continue;
      alive = true;
      EXPECT_EQ(r.form("collector_id"), "1001");
      EXPECT_EQ(r.form("tenant_id"), "tnt");
      EXPECT_EQ(r.form("host_name"), qv_config.get()->hostname);
    }
    EXPECT_EQ(alive, c.alive);
    // Whatever the reply, the item stays on disk; only the caller removes it.
    EXPECT_TRUE(tavrix_test::path_exists(path)) << "the upload itself never removes the item";
    // None of these replies raises a request flag, since their bodies hold no flag keys.
    for (int f = 1; f <= QV_COLLECTOR_REQUEST_COUNT; ++f) EXPECT_EQ(g_collector_requests[f], 0) << f;
  }
}

// A 503 without Retry-After doubles the delay from 20 s up to a cap of 600 s: 20, 40, 80, 160,
// 320, 600, 600. One success starts the series again at 20.
TEST_F(UploadTest, BusyWithoutRetryAfterBacksOffDoublingUntilASuccess) {
  qv_collector_backoff_reset();
  std::string path = make_item("tavrix-b.sys.json");
  collector_->script(R"({"upload":{"status":503}})");
  for (uint64_t expected : {20, 40, 80, 160, 320, 600, 600}) {
    SCOPED_TRACE(expected);
    uint64_t t0 = qvi_time_monotonic_sec();
    EXPECT_FALSE(_upload_data_item(path.c_str(), "hostname", "h", 1));
    expect_delay(qv_config.upload_next, t0, qvi_time_monotonic_sec(), expected);
  }
  // An empty script lets the upload succeed, and that success is what resets the back-off.
  collector_->script("{}");
  EXPECT_TRUE(_upload_data_item(path.c_str(), "hostname", "h", 1));
  collector_->script(R"({"upload":{"status":503}})");
  uint64_t t0 = qvi_time_monotonic_sec();
  EXPECT_FALSE(_upload_data_item(path.c_str(), "hostname", "h", 1));
  expect_delay(qv_config.upload_next, t0, qvi_time_monotonic_sec(), 20);
}

TEST_F(UploadTest, ReplyBodies) {
  // data_keep is the DataKeep expected after the reply. -1 in a delay means the deadline stays 0,
  // and backoff is the expected streamer_req_backoff.
  struct Case {
    const char *what;
    const char *status;
    std::string body;
    std::vector<int> flags;
    int32_t data_keep;   // expected DataKeep (the configuration holds 0)
    int64_t data_delay;  // upload_next_data seconds ahead, -1 unchanged
    int64_t log_delay;   // upload_next_logs
    bool backoff;        // streamer_req_backoff
  } cases[] = {
      {"flag and a zero back-off", "200", R"({"send_system_file":"x","set_data_backoff":0})", {1}, 0, -1, -1, false},
      {"every flag key",
       "200",
       R"({"send_system_file":1,"get_agent_update":1,"get_agent_config":1,"get_log_config":null,"get_pd_config":1,)"
       R"("send_diagnostic":1,"purge_uploads":false})",
       {1, 2, 3, 4, 5, 9, 10},
       0,
       -1,
       -1,
       false},
      {"nested keys are not requests", "200", R"({"x":{"send_system_file":1}})", {}, 0, -1, -1, false},
      {"plain 7", "200", "7", {7}, 0, -1, -1, false},
      {"plain 6 with a 503", "503", "6", {6}, 0, -1, -1, false},
      {"plain 0", "200", "0", {}, 0, -1, -1, false},
      {"plain 11", "200", "11", {}, 0, -1, -1, false},
      {"plain -3", "200", "-3", {}, 0, -1, -1, false},
      {"broken JSON", "200", R"({"send_system_file":1)", {}, 0, -1, -1, false},
      {"data keep 2.9", "200", R"({"set_data_keep":2.9})", {}, 2, -1, -1, false},
      {"data keep too large", "200", R"({"set_data_keep":5000})", {}, 0, -1, -1, false},
      {"data keep negative", "200", R"({"set_data_keep":-4})", {}, 0, -1, -1, false},
      {"data keep as text", "200", R"({"set_data_keep":"7"})", {}, 0, -1, -1, false},
      {"data back-off", "200", R"({"set_data_backoff":100})", {}, 0, 100, -1, true},
      {"log back-off capped", "200", R"({"set_log_backoff":1e12})", {}, 0, -1, 86400, true},
      {"both back-offs on a 500", "500", R"({"set_log_backoff":5,"set_data_backoff":7})", {}, 0, 7, 5, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset_requests();
    // DataKeep is reset to 0 for every case so that a kept value cannot carry over into the next
    // row.
    qv_config_modify([](collect_config &cfg) { cfg.DataKeep = 0; });
    std::string json_body;
    // The body is embedded in a JSON string, so quotes and backslashes get a backslash: {"a":1}
    // becomes {\"a\":1}.
    for (char ch : c.body) {
      if (ch == '"' || ch == '\\') json_body += '\\';
      json_body += ch;
    }
    collector_->script(std::string(R"({"upload":{"status":)") + c.status + R"(,"body":")" + json_body + "\"}}");
    std::string path = make_item("tavrix-body.sys.json");
    uint64_t t0 = qvi_time_monotonic_sec();
    // The return value is ignored; only the side effects on flags, DataKeep and deadlines are
    // checked.
    _upload_data_item(path.c_str(), "hostname", "h", 1);
    uint64_t t1 = qvi_time_monotonic_sec();
    // Flag keys raise their flag whatever the value ("x", null, false), while nested keys raise
    // nothing. A bare number raises that flag; 0, 11 and -3 raise none. A 503 body is read as
    // well.
    std::vector<int> raised;
    for (int f = 1; f <= QV_COLLECTOR_REQUEST_COUNT; ++f)
      if (g_collector_requests[f]) raised.push_back(f);
    EXPECT_EQ(raised, c.flags);
    // set_data_keep truncates 2.9 to 2. Values of 5000, -4 and the text "7" leave DataKeep at 0.
    EXPECT_EQ(qv_config.get()->DataKeep, c.data_keep);
    if (c.data_delay < 0) EXPECT_EQ(qv_config.upload_next_data.load(), 0u);
    else expect_delay(qv_config.upload_next_data, t0, t1, static_cast<uint64_t>(c.data_delay));
    if (c.log_delay < 0) EXPECT_EQ(qv_config.upload_next_logs.load(), 0u);
    else expect_delay(qv_config.upload_next_logs, t0, t1, static_cast<uint64_t>(c.log_delay));
    // A non-zero back-off sets its deadline and streamer_req_backoff to 1, with 1e12 capped at
    // 86400 s. A zero back-off changes neither.
    EXPECT_EQ(qv_config.streamer_req_backoff.load(), c.backoff ? 1 : 0);
  }
  // The accepted data keep value is logged once, after the loop, under its truncated value.
  EXPECT_TRUE(logged("request received: datakeep 2 files"));
}

// A 505 reply removes only this agent's preload line, keeping other entries, deletes the pidfile
// and exits with status 0.
TEST_F(UploadTest, Reply505RemovesThePreloadLineAndThePidfileAndExitsAtOnce) {
  std::string entry = g_collection_path.base_dir + "/preload/$LIB/libtavrix.so";
  ASSERT_TRUE(tavrix_test::write_file(g_collection_path.system_preload_file, "/opt/other.so\n" + entry + "\n"));
  TempDir run;
  qv_config_modify(
      [&](collect_config &c) { snprintf(c.arguments.piddir, sizeof c.arguments.piddir, "%s", run.path().c_str()); });
  ASSERT_TRUE(tavrix_test::write_file(run / "tavrixd.pid", "12345\n"));
  collector_->script(R"({"upload":{"status":505}})");
  std::string path = make_item("tavrix-505.sys.json");
  // EXPECT_EXIT runs the call in a death-test child, so the checks below see what that child left
  // on disk. The item itself survives.
  EXPECT_EXIT(_upload_data_item(path.c_str(), "hostname", "h", 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(tavrix_test::read_file(g_collection_path.system_preload_file), "/opt/other.so\n");
  EXPECT_FALSE(tavrix_test::path_exists(run / "tavrixd.pid"));
  EXPECT_TRUE(tavrix_test::path_exists(path));
}

// At least once: with the collector away nothing is lost, and once it is
// back every item arrives, byte for byte.
TEST_F(UploadTest, ItemsExposedWhileTheCollectorIsDownAllArriveLater) {
  // Ten snapshot items are made while the configured collector's port is closed. None may be lost,
  // and each must later arrive byte for byte.
  TempDir away;
  std::map<std::string, std::string> sent;  // sha256 -> name
  {
    // A collector that is started and stopped: its port is closed now.
    StandinCollector gone(away / "gone");
    ASSERT_TRUE(gone.ok());
    // The configuration is loaded while the collector runs; leaving the scope stops it, so the
    // configured address refuses connections.
    load_config(gone);
  }
  for (int i = 0; i < 10; ++i) {
    char name[64];
    snprintf(name, sizeof name, "tavrix-2026-01-01-H00-M00-S%02d", i);
    // Contents differ in text and length (1000 + i*37 letters), so each sha256 names exactly one
    // item.
    std::string content = "snapshot " + std::to_string(i) + std::string(1000 + i * 37, 'a' + i);
    make_item(name, {{"s_snap.jvl.gz", content}});
    sent[sha256_hex(content)] = name;
  }
  // The first failed upload ends the pass, so nothing is removed; the 20 s delay is checked with a
  // second of slack.
  EXPECT_EQ(upload_pass(), 0u);
  EXPECT_GE(qv_config.upload_next.load(), qvi_time_monotonic_sec() + 19);
  EXPECT_EQ(agent_utils::_list_dir_files(data_dir().c_str(), agent_utils::qv_upload_file_filter).size(), 10u);

  StandinCollector back(away / "back");
  ASSERT_TRUE(back.ok());
  trust({collector_, &back});
  load_config(back);
  // Against the live collector one pass uploads and removes all ten.
  EXPECT_EQ(upload_pass(), 10u);
  EXPECT_TRUE(agent_utils::_list_dir_files(data_dir().c_str(), agent_utils::qv_upload_file_filter).empty());
  std::map<std::string, std::string> arrived;
  for (const auto &line : back.requests()) {
    Request r(line);
    for (const auto &f : r.files()) arrived[f.sha256] = r.form("filename");
  }
  ASSERT_EQ(arrived.size(), sent.size());
  // Each directory holding only a snapshot arrives under its name plus ".jvl".
  for (const auto &s : sent) EXPECT_EQ(arrived[s.first], s.second + ".jvl");
}

TEST_F(UploadTest, AKillDuringTheUploadLosesNothing) {
  std::string content(200000, 'k');
  std::string path = make_item("tavrix-kill", {{"s_sum.jvl", content}});
  // The collector holds its reply for 30 s, so the child is surely killed while it waits for the
  // reply.
  collector_->script(R"({"upload":{"delay":30}})");
  size_t before = request_count();
  pid_t child = fork();
  // The child reports the upload's result as its exit status, but it is meant to die by SIGKILL
  // first.
  if (child == 0) _exit(_upload_data_item(path.c_str(), "hostname", "h", 1) ? 0 : 1);
  ASSERT_GT(child, 0);
  // The stand-in logs the request (whole body received) before it waits.
  tavrix_test::wait_until([&] { return request_count() != before; }, 30);
  EXPECT_GT(request_count(), before);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The killed upload left the item unchanged, and a later upload of it succeeds.
  EXPECT_EQ(tavrix_test::read_file(path + "/s_sum.jvl"), content);
  collector_->script("{}");
  EXPECT_TRUE(_upload_data_item(path.c_str(), "hostname", "h", 1));
}

class DataKeepTest : public UploadTest {
 protected:
  // Reads DataKeepDir from the current configuration on every call.
  std::string keep_dir() const { return qv_config.get()->DataKeepDir; }
};

TEST_F(DataKeepTest, MovesFilesAndDirectoriesIntoTheKeepDirectory) {
  // Keeping is turned on with DataKeep 3 before any move.
  load_config(*collector_, "DataKeep 3\n");
  ASSERT_EQ(qv_config.get()->DataKeep, 3);
  std::string file = make_item("tavrix-k.sys.json");
  std::string dir = make_item("tavrix-kd", {{"s_sum.jvl", "sum"}, {"procsums", "p"}});
  // Items are named relative to the data directory; the last argument is true for directories.
  EXPECT_TRUE(_datakeep_move("tavrix-k.sys.json", keep_dir().c_str(), false));
  EXPECT_TRUE(_datakeep_move("tavrix-kd", keep_dir().c_str(), true));
  EXPECT_FALSE(tavrix_test::path_exists(file));
  EXPECT_FALSE(tavrix_test::path_exists(dir));
  EXPECT_EQ(tavrix_test::read_file(keep_dir() + "/tavrix-k.sys.json"), "content of tavrix-k.sys.json");
  EXPECT_EQ(tavrix_test::read_file(keep_dir() + "/tavrix-kd/procsums"), "p");
  EXPECT_TRUE(logged("Moving to: " + keep_dir() + "/tavrix-kd"));
  // Names that are not plain entries of the data directory move nothing.
  for (const char *bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(_datakeep_move(bad, keep_dir().c_str(), false));
  // A name missing from the data directory fails and logs the failed rename.
  EXPECT_FALSE(_datakeep_move("tavrix-missing", keep_dir().c_str(), false));
  EXPECT_TRUE(logged("rename failed from "));
}

TEST_F(DataKeepTest, AKeepDirectoryReplacedByALinkMovesNothing) {
  load_config(*collector_, "DataKeep 3\n");
  std::string elsewhere = dir_ / "elsewhere";
  mkdir(elsewhere.c_str(), 0755);
  qv_unlink(keep_dir().c_str());
  // The keep directory is swapped for a link to another directory; the move must refuse rather
  // than write through the link.
  ASSERT_EQ(symlink(elsewhere.c_str(), keep_dir().c_str()), 0);
  std::string file = make_item("tavrix-l.sys.json");
  EXPECT_FALSE(_datakeep_move("tavrix-l.sys.json", keep_dir().c_str(), false));
  EXPECT_TRUE(tavrix_test::path_exists(file));
  EXPECT_FALSE(tavrix_test::path_exists(elsewhere + "/tavrix-l.sys.json"));
}

// The keep directory on a file system of its own: items are copied, then
// removed from the data directory; a directory with a subdirectory cannot be
// kept (one level is copied) and stays where it was.
TEST_F(DataKeepTest, KeepDirectoryOnAnotherFileSystem) {
  load_config(*collector_, "DataKeep 3\n");
  std::string keep = keep_dir();
  make_item("tavrix-x1.sys.json");
  make_item("tavrix-x2", {{"s_snap.jvl", "snap"}, {"processes", "pr"}});
  std::string nested = make_item("tavrix-x3", {{"s_snap.jvl", "snap"}});
  mkdir((nested + "/sub").c_str(), 0755);
  // The keep directory gets a 4 MiB tmpfs. Each failed check inside sets its own bit, so rc names
  // the failures; rc 6 means bits 2 and 4 failed.
  int rc = full_disk::with_small_tmpfs(keep, 4u << 20, [&] {
    int bad = 0;
    if (!_datakeep_move("tavrix-x1.sys.json", keep.c_str(), false)) bad |= 1;
    if (!_datakeep_move("tavrix-x2", keep.c_str(), true)) bad |= 2;
    if (tavrix_test::read_file(keep + "/tavrix-x2/processes") != "pr") bad |= 4;
    if (tavrix_test::read_file(keep + "/tavrix-x1.sys.json") != "content of tavrix-x1.sys.json") bad |= 8;
    // tavrix-x3 holds a subdirectory and only one level is copied, so its move must fail and leave
    // no copy behind.
    if (_datakeep_move("tavrix-x3", keep.c_str(), true)) bad |= 16;
    if (tavrix_test::path_exists(keep + "/tavrix-x3")) bad |= 32;
    // The tmpfs is full: a copy that does not fit is not kept.
    std::string big = data_dir() + "/tavrix-big.sys.json";
    // The 6 MiB item is larger than the 4 MiB tmpfs, so its copy cannot fit; it must stay in the
    // data directory, and no partial copy may remain.
    tavrix_test::write_file(big, std::string(6u << 20, 'b'));
    if (_datakeep_move("tavrix-big.sys.json", keep.c_str(), false)) bad |= 64;
    if (!tavrix_test::path_exists(big) || tavrix_test::path_exists(keep + "/tavrix-big.sys.json")) bad |= 128;
    return bad;
  });
  // kSkipped means the small tmpfs could not be set up, so the test is skipped rather than failed.
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "no private mount namespace for a small tmpfs";
  EXPECT_EQ(rc, 0);
  // After the tmpfs is gone, the kept items have left the data directory, while the nested
  // directory is still there.
  EXPECT_FALSE(tavrix_test::path_exists(data_dir() + "/tavrix-x1.sys.json"));
  EXPECT_FALSE(tavrix_test::path_exists(data_dir() + "/tavrix-x2"));
  EXPECT_TRUE(tavrix_test::path_exists(nested + "/sub"));
}

}  // namespace
