// The main loop's passes against the stand-in collector, on the fake clock:
// upload order, delivery after the collector was away, pruning, purging, a
// 505 reply, keeping, the requests that are retried and the file request,
// and the collector thread started again after it ended.
#include "qv_main_loop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "../support/full_disk.h"
#include "../support/gunzip.h"
#include "agent_utils.h"
#include "qv_collector_thread.h"
#include "qv_disk_gate.h"
#include "qv_harvest.h"
#include "qv_shm_utils.h"
#include "qv_time.h"
#include "qv_upload.h"
#include "upload_support.h"

using namespace qv_control;
using namespace upload_test;

namespace {

bool reload_for_tests() {
  agent_utils::qv_get_config_info(g_collection_path.config_file.c_str());
  qv_http_settings_from_config();
  return true;
}

// A data-item name holding the UTC time `ago_sec` seconds before the clock.
std::string stamp(int64_t ago_sec, int n) {
  time_t t = static_cast<time_t>(qv_time_since_win_epoch_100ns() / QV_100NS_PER_SEC - QV_WIN_EPOCH_DIFF_SEC) - ago_sec;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "tavrix-%Y-%m-%d-H%H-M%M-S%S", &tm);
  char us[16];
  snprintf(us, sizeof us, "-US%06d", n);
  return std::string(buf) + us;
}

class MainLoopTest : public CollectorTest {
 protected:
  void SetUp() override {
    CollectorTest::SetUp();
    // A fake clock that each sleep moves on: a pass costs no real second.
    struct timespec wall, mono = {1000000, 0};
    clock_gettime(CLOCK_REALTIME, &wall);
    qv_time_set_test_clock(wall, mono, QV_TEST_SLEEP_ADVANCE);
    st_.reload_config = reload_for_tests;
    st_.polled_config = &polled_;
    qv_loop_init(st_);
  }
  void TearDown() override {
    qv_time_clear_test_clock();
    qv_collector_backoff_reset();
    free(polled_);
    CollectorTest::TearDown();
  }

  std::string data_dir() const { return qv_config.get()->DataDir; }
  std::string keep_dir() const { return qv_config.get()->DataKeepDir; }

  // A snapshot directory (its main file holds `content`) or a plain file.
  void item(const std::string &name, const std::string &content = "") {
    std::string path = data_dir() + "/" + name;
    if (contains(name, ".sys.") || contains(name, ".bin")) {
      ASSERT_TRUE(tavrix_test::write_file(path, content.empty() ? name : content));
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      ASSERT_TRUE(tavrix_test::write_file(path + "/s_snap.jvl", content.empty() ? name : content));
    }
  }
  std::vector<std::string> items() const {
    return agent_utils::_list_dir_files(data_dir().c_str(), agent_utils::qv_upload_file_filter);
  }

  // The filename fields of the uploads since request number `first`.
  std::vector<std::string> uploaded_since(size_t first) const {
    std::vector<std::string> out;
    for (const auto &r : requests_since(first))
      if (contains(r.text("path"), "/SaveData.py/")) out.push_back(r.form("filename"));
    return out;
  }
  size_t count_since(size_t first, const std::string &path_part) const {
    size_t n = 0;
    for (const auto &r : requests_since(first))
      if (contains(r.text("path"), path_part)) n++;
    return n;
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) qv_loop_pass(st_);
  }

  qv_loop_state st_;
  char *polled_ = nullptr;
};

// ---- upload order --------------------------------------------------------

TEST(UploadOrder, OldestFirstOrNewestFirstWithTheDescriptionsAhead) {
  std::vector<std::string> listed = {"tavrix-0.sys.json",
                                     "tavrix-2026-01-01-H00-M00-S01",
                                     "tavrix-2026-01-01-H00-M00-S02-US000001.sys.json",
                                     "tavrix-2026-01-01-H00-M00-S03",
                                     "tavrix-2026-01-01-H00-M00-S04.bin",
                                     "tavrix-2026-01-01-H00-M00-S05-US000001.sys.json"};
  EXPECT_EQ(qv_upload_order(listed, false), listed);
  std::vector<std::string> newest = {"tavrix-0.sys.json",
                                     "tavrix-2026-01-01-H00-M00-S02-US000001.sys.json",
                                     "tavrix-2026-01-01-H00-M00-S05-US000001.sys.json",
                                     "tavrix-2026-01-01-H00-M00-S04.bin",
                                     "tavrix-2026-01-01-H00-M00-S03",
                                     "tavrix-2026-01-01-H00-M00-S01"};
  EXPECT_EQ(qv_upload_order(listed, true), newest);
  EXPECT_TRUE(qv_upload_order({}, true).empty());
}

TEST_F(MainLoopTest, UploadPassOrderThrottleAndBackOffs) {
  struct Case {
    const char *what;
    bool newest_first;
    std::vector<std::string> expected;
  } cases[] = {
      {"oldest first",
       false,
       {"tavrix-0.sys.json", "tavrix-2026-01-01-H00-M00-S01.jvl", "tavrix-2026-01-01-H00-M00-S02-US000001.sys.json",
        "tavrix-2026-01-01-H00-M00-S03.jvl", "tavrix-2026-01-01-H00-M00-S04.jvl"}},
      {"newest first",
       true,
       {"tavrix-0.sys.json", "tavrix-2026-01-01-H00-M00-S02-US000001.sys.json", "tavrix-2026-01-01-H00-M00-S04.jvl",
        "tavrix-2026-01-01-H00-M00-S03.jvl", "tavrix-2026-01-01-H00-M00-S01.jvl"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    load_config(*collector_,
                std::string("ThrottleTime 250\nUploadNewestFirst ") + (c.newest_first ? "true" : "false") + "\n");
    for (const char *n :
         {"tavrix-0.sys.json", "tavrix-2026-01-01-H00-M00-S01", "tavrix-2026-01-01-H00-M00-S02-US000001.sys.json",
          "tavrix-2026-01-01-H00-M00-S03", "tavrix-2026-01-01-H00-M00-S04"})
      item(n);
    // A log upload file while the log back-off lasts waits; the rest go.
    item("tavrix-2026-01-01-H00-M00-S00.bin");
    qv_config.upload_next_logs = qvi_time_monotonic_sec() + 600;
    size_t first = request_count();
    uint64_t t0 = qvi_time_monotonic_ms();
    qv_upload_pass_result r = qv_upload_pass();
    EXPECT_EQ(r.found, 6u);
    EXPECT_EQ(r.uploaded, 5u);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(uploaded_since(first), c.expected);
    // One pause before each upload but the first.
    uint64_t paused = qvi_time_monotonic_ms() - t0;
    EXPECT_GE(paused, 4 * 250u);
    EXPECT_LT(paused, 6 * 250u);
    EXPECT_EQ(items(), std::vector<std::string>{"tavrix-2026-01-01-H00-M00-S00.bin"});
    qv_config.upload_next_logs = 0;
    qv_upload_pass();
    EXPECT_TRUE(items().empty());
  }
}

TEST_F(MainLoopTest, ABackOffReplyEndsThePassAfterThatItemWithoutPruning) {
  load_config(*collector_, "DiskSpace 1\n");
  for (int i = 1; i <= 3; ++i) item("tavrix-2026-01-01-H00-M00-S0" + std::to_string(i), std::string(600000, 'b'));
  collector_->script(R"({"upload":[{"body":"{\"set_data_backoff\": 30}"}]})");
  size_t first = request_count();
  qv_loop_pass(st_);
  EXPECT_EQ(uploaded_since(first).size(), 1u);
  // Two items remain over the 1 MB limit, yet nothing was pruned.
  EXPECT_EQ(items().size(), 2u);
  EXPECT_EQ(qv_config.streamer_req_backoff.load(), 0);
  EXPECT_GT(qv_config.upload_next_data.load(), qvi_time_monotonic_sec() + 25);
}

// Once a pass finds the data directory empty, the next passes list it only
// for an announced item, or a minute on for one put there unannounced;
// either is uploaded then.
TEST_F(MainLoopTest, AnEmptyDataDirectoryIsListedAgainForAnAnnouncedItemOrAMinuteOn) {
  struct Step {
    const char *what;
    bool announced;
    int passes_without;  // passes after which it is still there
    int passes_until;    // passes by which it has gone up
  } steps[] = {
      {"announced", true, 0, 1},
      {"put there unannounced", false, 5, 60},
  };
  int n = 10;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    passes(1);
    ASSERT_TRUE(items().empty());
    std::string name = stamp(0, n++);
    item(name);
    if (step.announced) g_new_upload_files.fetch_add(1);
    size_t first = request_count();
    passes(step.passes_without);
    EXPECT_TRUE(uploaded_since(first).empty());
    for (int i = step.passes_without; i < step.passes_until && !items().empty(); ++i) passes(1);
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(uploaded_since(first).size(), 1u);
  }
}

// ---- data folders that cannot be used ---------------------------------

// A data folder that is a file is named with its path and the system's
// reason in the first pass and once a minute while it lasts, and once when
// it can be used again; the loop runs on throughout, and the items put in
// DataDir once it is a folder again go up.
TEST_F(MainLoopTest, AnUnusableDataFolderIsNamedAtStartAndOnceAMinute) {
  struct Case {
    const char *key;
    bool keep;  // DataKeepDir, with DataKeep 2
  } cases[] = {{"DataDir", false}, {"DataKeepDir", true}};
  int n = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string path = dir_ / (std::string(c.key) + "-is-a-file");
    ASSERT_TRUE(tavrix_test::write_file(path, "not a folder"));
    const std::string saved = c.keep ? keep_dir() : data_dir();
    auto point_at = [&](const std::string &to) {
      qv_config_modify([&](collect_config &cfg) {
        char *field = c.keep ? cfg.DataKeepDir : cfg.DataDir;
        snprintf(field, sizeof cfg.DataDir, "%s", to.c_str());
        cfg.DataKeep = c.keep ? 2 : 0;
      });
    };
    point_at(path);
    logs_.clear();
    st_.data_dirs_next = 0;  // as at the start
    const std::string unusable = std::string(c.key) + " " + path + " cannot be used: Not a directory";
    const std::string usable = std::string(c.key) + " " + path + " can be used again";
    auto count = [&](const std::string &line) {
      size_t k = 0;
      for (const auto &l : logs_) k += contains(l, line);
      return k;
    };
    const uint64_t start = qvi_time_monotonic_sec();
    auto passes_until = [&](uint64_t sec) {
      while (qvi_time_monotonic_sec() < start + sec) passes(1);
    };
    passes(1);
    EXPECT_EQ(count(unusable), 1u) << all_logs();
    passes_until(59);
    EXPECT_EQ(count(unusable), 1u) << "more than once in the first minute";
    passes_until(61);
    EXPECT_EQ(count(unusable), 2u) << "not again a minute on";
    EXPECT_EQ(count(usable), 0u);

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0775), 0);
    passes_until(122);
    EXPECT_EQ(count(unusable), 2u);
    EXPECT_EQ(count(usable), 1u) << all_logs();
    if (!c.keep) {
      item(stamp(0, n++));
      size_t first = request_count();
      for (int i = 0; i < 61 && !items().empty(); ++i) passes(1);
      EXPECT_EQ(uploaded_since(first).size(), 1u);
    }
    point_at(saved);
  }
}

// ---- the collector away --------------------------------------------------

TEST_F(MainLoopTest, CollectorDownForTenMinutesThenUpLosesNothing) {
  TempDir away;
  {
    StandinCollector gone(away / "gone");
    ASSERT_TRUE(gone.ok());
    load_config(gone);
  }
  std::map<std::string, std::string> made;  // name -> content
  for (int minute = 0; minute < 10; ++minute) {
    std::string name = stamp(0, minute);
    std::string content = "minute " + std::to_string(minute) + std::string(500 + minute * 13, 'm');
    item(name, content);
    made[name] = content;
    passes(60);
  }
  EXPECT_EQ(items().size(), 10u);
  // A failed upload holds the next one back 20 s: about 30 tries, not 600.
  EXPECT_TRUE(logged("delay 20, upload_next"));

  StandinCollector back(away / "back");
  ASSERT_TRUE(back.ok());
  trust({collector_, &back});
  load_config(back);
  for (int i = 0; i < 40 && !items().empty(); ++i) qv_loop_pass(st_);
  EXPECT_TRUE(items().empty());
  std::map<std::string, std::string> arrived;
  for (const auto &line : back.requests()) {
    Request r(line);
    if (!contains(r.text("path"), "save_data")) continue;
    std::string name = r.form("filename");
    for (const auto &f : r.files()) arrived[name.substr(0, name.size() - 4)] = f.sha256;
  }
  ASSERT_EQ(arrived.size(), made.size());
  for (const auto &m : made) EXPECT_EQ(arrived[m.first], sha256_hex(m.second)) << m.first;
}

// ---- pruning, purging, keeping ------------------------------------------

TEST_F(MainLoopTest, AFailedPassPrunesBySpaceThenByAgeOnASmallTmpfs) {
  load_config(*collector_, "DiskSpace 1\nDiskSpaceTime 2\n");
  std::string dir = data_dir();
  collector_->script(R"({"upload":{"status":503,"headers":{"Retry-After":"60"}}})");
  // Names hold their UTC time: three from five hours ago, two from now.
  std::vector<std::string> names = {stamp(5 * 3600, 1), stamp(5 * 3600, 2), stamp(5 * 3600, 3), stamp(0, 4),
                                    stamp(0, 5)};
  int rc = full_disk::with_small_tmpfs(dir, 32u << 20, [&] {
    for (const auto &n : names) item(n, std::string(400000, 'p'));
    qv_loop_pass(st_);
    // Space: 2 MB > 1 MB, so the two oldest went; age: the third old one.
    auto left = items();
    return left == std::vector<std::string>{names[3], names[4]} ? 0 : 1;
  });
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "no tmpfs mount allowed here (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(rc, 0);
}

TEST_F(MainLoopTest, PurgeUploadsRemovesEveryItemAndWritesANewDescription) {
  for (int i = 1; i <= 4; ++i) item("tavrix-2026-01-01-H00-M00-S0" + std::to_string(i));
  item("tavrix-2026-01-01-H00-M00-S05.bin");
  collector_->script(R"({"upload":[{"body":"{\"purge_uploads\": 1}"}]})");
  size_t first = request_count();
  qv_loop_pass(st_);
  // The purge ends the pass after the first item and removes the rest.
  EXPECT_EQ(uploaded_since(first).size(), 1u);
  EXPECT_EQ(g_collector_requests[10], 0);
  for (const auto &n : items()) EXPECT_TRUE(contains(n, ".sys.json")) << n;
}

TEST_F(MainLoopTest, DataKeepTwoKeepsTheNewestTwo) {
  load_config(*collector_, "DataKeep 2\n");
  mkdir(keep_dir().c_str(), 0775);
  ASSERT_TRUE(tavrix_test::write_file(keep_dir() + "/tavrix-2026-01-01-H00-M00-S01.sys.json", "k1"));
  ASSERT_TRUE(tavrix_test::write_file(keep_dir() + "/tavrix-2026-01-01-H00-M00-S02.sys.json", "k2"));
  item("tavrix-2026-01-01-H00-M00-S03");
  EXPECT_EQ(qv_upload_pass().uploaded, 1u);
  EXPECT_EQ(agent_utils::_list_dir_files(keep_dir().c_str(), agent_utils::_is_upfile),
            (std::vector<std::string>{"tavrix-2026-01-01-H00-M00-S02.sys.json", "tavrix-2026-01-01-H00-M00-S03"}));
  EXPECT_TRUE(items().empty());
}

// The pidfile's removal on a 505 reply is the upload's own test.
TEST_F(MainLoopTest, A505ReplyDuringThePassRemovesThePreloadAndExitsZero) {
  std::string entry = g_collection_path.base_dir + "/preload/$LIB/libtavrix.so";
  ASSERT_TRUE(tavrix_test::write_file(g_collection_path.system_preload_file, "/opt/other.so\n" + entry + "\n"));
  collector_->script(R"({"upload":{"status":505}})");
  item("tavrix-2026-01-01-H00-M00-S01");
  item("tavrix-2026-01-01-H00-M00-S02");
  EXPECT_EXIT(qv_loop_pass(st_), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(tavrix_test::read_file(g_collection_path.system_preload_file), "/opt/other.so\n");
  // Nothing was removed: the retired agent's items stay for inspection.
  EXPECT_EQ(items().size(), 2u);
}

// ---- requests ----------------------------------------------------------

TEST_F(MainLoopTest, FailedPolledConfigRequestRetriesWithTheBackOff) {
  collector_->script(R"({"polled_data_sync":{"status":500}})");
  g_collector_requests[4] = 1;
  size_t first = request_count();
  passes(100);
  // Tries at 0, 20, 60 s: the back-off doubles; not one a second.
  size_t tries = count_since(first, "polled_data/sync");
  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, 4u);
  EXPECT_EQ(g_collector_requests[4], 1);
  collector_->script("{}");
  passes(200);
  EXPECT_EQ(g_collector_requests[4], 0);
}

TEST_F(MainLoopTest, AliveEveryTwoMinutesAndTheClockUpdateHourly) {
  size_t first = request_count();
  passes(3700);
  size_t alive = count_since(first, "/alive/");
  EXPECT_GE(alive, 29u);
  EXPECT_LE(alive, 31u);
  EXPECT_EQ(count_since(first, "/time/update/"), 1u);
}

struct FileRequestCase {
  const char *what;
  std::string path;   // what the collector names
  std::string error;  // the error_msg expected; empty: the file is sent
};

TEST_F(MainLoopTest, FileRequestSendsOnlyARegularFileReachedWithoutLinks) {
  std::string real = dir_ / "wanted.txt";
  ASSERT_TRUE(tavrix_test::write_file(real, "the wanted file"));
  ASSERT_EQ(symlink(real.c_str(), (dir_ / "link.txt").c_str()), 0);
  mkdir((dir_ / "sub").c_str(), 0755);
  ASSERT_EQ(symlink((dir_ / "sub").c_str(), (dir_ / "linkdir").c_str()), 0);
  ASSERT_TRUE(tavrix_test::write_file(dir_ / "sub/inner.txt", "inner"));
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Sparse: one byte over the cap costs no disk.
  std::string big = dir_ / "big.bin";
  ASSERT_TRUE(tavrix_test::write_file(big, ""));
  ASSERT_EQ(truncate(big.c_str(), QV_REQUESTED_FILE_MAX + 1), 0);
  FileRequestCase cases[] = {
      {"regular file", real, ""},
      {"link as last component", dir_ / "link.txt", "Can't open " + (dir_ / "link.txt") + ": Too many levels"},
      {"link on the way", dir_ / "linkdir/inner.txt",
       "Can't open " + (dir_ / "linkdir/inner.txt") + ": Too many levels"},
      {"directory", dir_ / "sub", "Expected File. " + (dir_ / "sub") + " is a directory."},
      {"fifo", dir_ / "fifo", "Expected File. " + (dir_ / "fifo") + " is not a regular file."},
      {"missing", dir_ / "none", "Can't open " + (dir_ / "none") + ": No such file or directory"},
      {"over the size cap", big, "File too large. " + big + " holds " + std::to_string(QV_REQUESTED_FILE_MAX + 1)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    collector_->script(R"({"request_file_path":{"status":200,"body":")" + c.path + R"(\n"}})");
    g_collector_requests[6] = 1;
    size_t first = request_count();
    qv_collector_requests_run(st_);
    EXPECT_EQ(g_collector_requests[6], 0);
    auto reqs = requests_since(first);
    ASSERT_EQ(reqs.size(), 2u);
    const Request &sent = reqs[1];
    if (c.error.empty()) {
      EXPECT_EQ(sent.form("file_request"), "success");
      EXPECT_EQ(sent.form("filename"), "wanted.txt");
      ASSERT_EQ(sent.files().size(), 1u);
      EXPECT_EQ(sent.files()[0].sha256, sha256_hex("the wanted file"));
      // The part carries the file's own name, not its descriptor's.
      EXPECT_EQ(sent.files()[0].filename, "wanted.txt");
    } else {
      EXPECT_TRUE(contains(sent.form("error_msg"), c.error)) << sent.form("error_msg");
      EXPECT_TRUE(sent.files().empty());
    }
  }
  // Flags 6 and 7 together: two requests for a path.
  collector_->script(R"({"request_file_path":{"status":200,"body":")" + real + R"("}})");
  g_collector_requests[6] = g_collector_requests[7] = 1;
  size_t first = request_count();
  qv_collector_requests_run(st_);
  EXPECT_EQ(count_since(first, "request_file_path"), 2u);
  // Without certificate checks nobody may name a file to send.
  HttpSettings unchecked = HttpRequest::settings();
  unchecked.require_web_cert = false;
  HttpRequest::configure(unchecked);
  g_collector_requests[6] = 1;
  first = request_count();
  qv_collector_requests_run(st_);
  qv_http_settings_from_config();
  EXPECT_EQ(request_count(), first);
  EXPECT_EQ(g_collector_requests[6], 0);
  EXPECT_TRUE(logged("file request refused"));
}

// ---- the collector thread ----------------------------------------------

using tavrix_test::gunzip;

// The stored main files of the snapshot uploads a request line carries.
std::vector<std::string> snapshot_parts(const std::string &line) {
  std::vector<std::string> out;
  std::shared_ptr<JsonNode> root(qv_json_decode(line.data(), line.size()), qv_json_delete);
  const JsonNode *files = root ? qv_json_find_member(root.get(), "files") : nullptr;
  for (const JsonNode *f = files ? qv_json_first_child(files) : nullptr; f; f = f->next) {
    const JsonNode *name = qv_json_find_member(f, "name");
    const JsonNode *file = qv_json_find_member(f, "filename");
    const JsonNode *stored = qv_json_find_member(f, "stored");
    if (!name || !file || !stored || name->tag != QV_JSON_STRING || stored->tag != QV_JSON_STRING) continue;
    if (std::string(name->string_) == "datafile" && !contains(file->string_, ".sys.json"))
      out.push_back(stored->string_);
  }
  return out;
}

// The first snapshot a real collector thread over segment 'X' gets to the
// collector while the loop runs, unpacked; empty when none came.
std::string first_snapshot(qv_loop_state &st, tavrix_test::StandinCollector &collector) {
  ThreadExecutor exec(std::make_unique<DataCollectorThreadFactory>());
  st.collector = &exec;
  exec.start();
  std::string snapshot;
  // The collector serves the whole program: earlier cases' requests are not this one's.
  size_t first = collector.requests().size();
  tavrix_test::wait_until([&] {
    qv_loop_pass(st);
    auto lines = collector.requests();
    for (; first < lines.size() && snapshot.empty(); ++first)
      for (const auto &part : snapshot_parts(lines[first])) snapshot = gunzip(part);
    return !snapshot.empty();
  });
  exec.stop();
  st.collector = nullptr;
  return snapshot;
}

// The rows of one list of process `pid` in a snapshot, each row's fields
// ("o", name, open letters, data letters; "m", old name, new name); null
// when the process is not in it.
// The entry of process `pid` in a decoded snapshot, or null.
const JsonNode *process_entry(const JsonNode *root, int pid) {
  const JsonNode *procs = root ? qv_json_find_member(root, "ProcessSnapshots") : nullptr;
  const JsonNode *mine = nullptr;
  for (const JsonNode *p = procs ? qv_json_first_child(procs) : nullptr; p; p = p->next) {
    const JsonNode *id = qv_json_find_member(p, "PID");
    if (id && id->tag == QV_JSON_STRING && std::to_string(pid) == id->string_) mine = p;
  }
  return mine;
}

std::unique_ptr<std::vector<std::vector<std::string>>> process_rows(const std::string &snapshot, int pid,
                                                                    const char *list) {
  std::shared_ptr<JsonNode> root(qv_json_decode(snapshot.data(), snapshot.size()), qv_json_delete);
  const JsonNode *mine = process_entry(root.get(), pid);
  if (!mine) return nullptr;
  auto out = std::make_unique<std::vector<std::vector<std::string>>>();
  const JsonNode *l = qv_json_find_member(mine, list);
  for (const JsonNode *r = l ? qv_json_first_child(l) : nullptr; r; r = r->next) {
    std::vector<std::string> f;
    for (const JsonNode *c = qv_json_first_child(r); c; c = c->next)
      f.push_back(c->tag == QV_JSON_STRING ? c->string_ : "");
    out->push_back(std::move(f));
  }
  return out;
}

// The library of this build where it finds the configuration beside it
// (../etc/tavrix).
std::string preload_library(const tavrix_test::TempDir &suite) {
  return tavrix_test::install_libraries(suite / "lib", nullptr);
}

// The loop with the real collector thread over segment 'X': a process with
// the library preloaded writes a file the configured FileMonitor pattern
// matches and one it does not; the first snapshot that reaches the
// collector lists the first among the process's monitored files with its
// letters, the second among its plain file rows.
TEST_F(MainLoopTest, FileMonitorPatternGivesMonitorRowsInTheFirstSnapshot) {
  ASSERT_TRUE(qv_shm_init(1));
  std::string lib = preload_library(*suite_);
  qv_config_set_monitor_handler(qv_monitor_config);
  std::string watched = dir_ / "watched", other = dir_ / "other.txt";
  mkdir(watched.c_str(), 0755);
  load_config(*collector_, "FileMonitor ^" + watched + "/\nSLPAggregation None\nCollectPeriod 20\n");
  tavrix_test::BackgroundProcess writer(
      {"env", "LD_PRELOAD=" + lib, "sh", "-c",
       "echo monitored > " + watched + "/a.txt; echo plain > " + other + "; sleep 60; :"},
      dir_ / "writer.log");
  ASSERT_TRUE(tavrix_test::wait_until([&] { return tavrix_test::path_exists(other); }));

  std::string snapshot = first_snapshot(st_, *collector_);
  qv_config_set_monitor_handler(nullptr);
  ASSERT_FALSE(snapshot.empty()) << all_logs();
  auto monitored_rows = process_rows(snapshot, writer.pid(), "FileMonitor");
  auto plain_rows = process_rows(snapshot, writer.pid(), "File");
  ASSERT_TRUE(monitored_rows && plain_rows) << "process " << writer.pid() << " not in the first snapshot";
  // Each row: "o", name, open letters, data letters.
  auto rows = [](const std::vector<std::vector<std::string>> &l) {
    std::map<std::string, std::string> out;
    for (const auto &f : l)
      if (f.size() == 4) out[f[1]] = f[2] + " " + f[3];
    return out;
  };
  auto monitored = rows(*monitored_rows);
  auto plain = rows(*plain_rows);
  ASSERT_EQ(monitored.count(watched + "/a.txt"), 1u) << snapshot.substr(0, 4000);
  EXPECT_TRUE(contains(monitored[watched + "/a.txt"], "w")) << monitored[watched + "/a.txt"];
  EXPECT_EQ(monitored.count(other), 0u);
  EXPECT_EQ(plain.count(other), 1u);
}

// The same with a process that works by relative names, as servers and copy
// tools do: it changes into the watched directory, writes a file, renames
// it and deletes it by relative names, and does the same below a directory
// descriptor. The events below the descriptor are FileMonitor rows under
// their full paths; names relative to the working directory are recorded as
// given, so they match no full-path pattern and never show under another
// directory.
TEST_F(MainLoopTest, NamesRelativeToADescriptorGiveFileMonitorRowsUnderTheirFullPaths) {
  ASSERT_TRUE(qv_shm_init(1));
  std::string lib = preload_library(*suite_);
  qv_config_set_monitor_handler(qv_monitor_config);
  std::string watched = std::filesystem::canonical(dir_.path()).string() + "/watched", ready = dir_ / "ready";
  std::filesystem::create_directories(watched + "/sub");
  load_config(*collector_, "FileMonitor ^" + watched + "/\nSLPAggregation None\nCollectPeriod 20\n");
  const char *script =
      "import os, sys, time\n"
      "os.chdir(sys.argv[1])\n"
      "with open('aof.tmp', 'w') as f: f.write('x')\n"
      "os.rename('aof.tmp', 'appendonly.aof')\n"
      "d = os.open('sub', os.O_RDONLY | os.O_DIRECTORY)\n"
      "fd = os.open('at.txt', os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=d)\n"
      "os.write(fd, b'y')\n"
      "os.close(fd)\n"
      "os.rename('at.txt', 'at2.txt', src_dir_fd=d, dst_dir_fd=d)\n"
      "os.unlink('at2.txt', dir_fd=d)\n"
      "os.unlink('./sub/../appendonly.aof')\n"
      "open(sys.argv[2], 'w').close()\n"
      "time.sleep(60)\n";
  tavrix_test::BackgroundProcess worker({"env", "LD_PRELOAD=" + lib, "python3", "-c", script, watched, ready},
                                        dir_ / "worker.log");
  ASSERT_TRUE(tavrix_test::wait_until([&] { return tavrix_test::path_exists(ready); }))
      << tavrix_test::read_file(dir_ / "worker.log");

  std::string snapshot = first_snapshot(st_, *collector_);
  qv_config_set_monitor_handler(nullptr);
  ASSERT_FALSE(snapshot.empty()) << all_logs();
  auto rows = process_rows(snapshot, worker.pid(), "FileMonitor");
  ASSERT_TRUE(rows) << "process " << worker.pid() << " not in the first snapshot";
  std::set<std::string> got;
  for (const auto &f : *rows) {
    std::string line;
    for (const auto &field : f) line += (line.empty() ? "" : " ") + field;
    got.insert(line);
  }
  const std::string w = watched;
  const std::vector<std::string> want = {
      "m " + w + "/sub/at.txt " + w + "/sub/at2.txt",
      "o " + w + "/sub/at2.txt  cd",
  };
  for (const auto &line : want) EXPECT_EQ(got.count(line), 1u) << line << "\n" << snapshot.substr(0, 4000);
  bool wrote_at = false;
  for (const auto &f : *rows) {
    for (const auto &field : f) {
      if (field.empty() || field[0] != '/') continue;
      EXPECT_EQ(field.rfind(w + "/sub/", 0), 0u) << "a row under another directory: " << field;
    }
    if (f.size() != 4) continue;
    wrote_at |= f[1] == w + "/sub/at.txt" && contains(f[3], "w");
  }
  EXPECT_TRUE(wrote_at);
}

// The string member `key` of process `pid`'s entry in a snapshot, or "(none)".
std::string process_text(const std::string &snapshot, int pid, const char *key) {
  std::shared_ptr<JsonNode> root(qv_json_decode(snapshot.data(), snapshot.size()), qv_json_delete);
  const JsonNode *mine = process_entry(root.get(), pid);
  const JsonNode *v = mine ? qv_json_find_member(mine, key) : nullptr;
  return v && v->tag == QV_JSON_STRING ? v->string_ : "(none)";
}

// Processes the fork wrapper makes and one it never sees, under the whole
// pipeline: a forked worker that rewrites its title reports that title,
// not its parent's; a daemon(3) child (a fork inside the C library) has a
// row of its own with its own file and bytes.
TEST_F(MainLoopTest, ForkedWorkersAndDaemonChildrenReportThemselves) {
  ASSERT_TRUE(qv_shm_init(1));
  std::string lib = preload_library(*suite_);
  load_config(*collector_, "SLPAggregation None\nCollectPeriod 20\n");
  std::string d = std::filesystem::canonical(dir_.path()).string();
  const char *perl =
      "open(my $f, '>', \"$ARGV[0]/master.txt\") or die; print $f 'm'; close $f;\n"
      "my $pid = fork() // die;\n"
      "if ($pid == 0) {\n"
      "  $0 = 'tavrix worker: idle';\n"
      "  open(my $g, '>', \"$ARGV[0]/worker.txt\") or die; print $g 'wwww'; close $g;\n"
      "  open(my $r, '>', \"$ARGV[1].tmp\") or die; print $r \"$$\\n\"; close $r; rename(\"$ARGV[1].tmp\", $ARGV[1]);\n"
      "  sleep 60; exit 0;\n"
      "}\n"
      "sleep 60;\n";
  const char *python =
      "import ctypes, os, sys, time\n"
      "if ctypes.CDLL(None).daemon(1, 1) != 0: sys.exit(1)\n"
      "with open(sys.argv[1] + '/daemon.txt', 'w') as f: f.write('12345')\n"
      "with open(sys.argv[2] + '.tmp', 'w') as f: f.write(str(os.getpid()))\n"
      "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
      "time.sleep(60)\n";
  std::string worker_pid = d + "/worker.pid", daemon_pid = d + "/daemon.pid";
  tavrix_test::BackgroundProcess master({"env", "LD_PRELOAD=" + lib, "perl", "-e", perl, d, worker_pid},
                                        dir_ / "master.log");
  tavrix_test::BackgroundProcess starter({"env", "LD_PRELOAD=" + lib, "python3", "-c", python, d, daemon_pid},
                                         dir_ / "starter.log");
  ASSERT_TRUE(tavrix_test::wait_until([&] {
    return tavrix_test::path_exists(worker_pid) && tavrix_test::path_exists(daemon_pid);
  })) << tavrix_test::read_file(dir_ / "master.log")
      << tavrix_test::read_file(dir_ / "starter.log");
  int worker = std::stoi(tavrix_test::read_file(worker_pid)), daemon = std::stoi(tavrix_test::read_file(daemon_pid));
  struct Reap {
    int pid;
    ~Reap() { kill(pid, SIGKILL); }
  } reap_worker{worker}, reap_daemon{daemon};

  std::string snapshot = first_snapshot(st_, *collector_);
  ASSERT_FALSE(snapshot.empty()) << all_logs();
  EXPECT_EQ(process_text(snapshot, worker, "CommandLine"), "tavrix worker: idle");
  EXPECT_EQ(process_text(snapshot, master.pid(), "CommandLine").rfind("perl -e ", 0), 0u)
      << process_text(snapshot, master.pid(), "CommandLine");
  const struct {
    int pid;
    const char *file;
    uint64_t bytes;
  } cases[] = {{worker, "/worker.txt", 4}, {daemon, "/daemon.txt", 5}};
  for (const auto &c : cases) {
    auto rows = process_rows(snapshot, c.pid, "File");
    ASSERT_TRUE(rows) << "process " << c.pid << " not in the first snapshot\n" << snapshot.substr(0, 4000);
    bool wrote = false;
    for (const auto &f : *rows) wrote |= f.size() == 4 && f[1] == d + c.file && contains(f[3], "w");
    EXPECT_TRUE(wrote) << c.file;
    EXPECT_GE(std::stoull(process_text(snapshot, c.pid, "FileWrite")), c.bytes) << c.file;
  }
}

// A download served with sendfile, as a web server with its default
// configuration sends static files: the first snapshot gives the process
// every byte the kernel moved to the socket, and the client's read ones.
TEST_F(MainLoopTest, SendfileDownloadIsReportedByteForByte) {
  ASSERT_TRUE(qv_shm_init(1));
  std::string lib = preload_library(*suite_);
  load_config(*collector_, "SLPAggregation None\nCollectPeriod 20\n");
  const long size = 10 * 1048576 + 7;
  std::string data = dir_ / "page.bin", ready = dir_ / "ready";
  const char *script =
      "import os, socket, sys, threading, time\n"
      "size = int(sys.argv[2])\n"
      "with open(sys.argv[1], 'wb') as f: f.write(b'z' * size)\n"
      "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)\n"
      "c = socket.create_connection(l.getsockname()); s, _ = l.accept()\n"
      "got = [0]\n"
      "def reader():\n"
      "    while True:\n"
      "        b = c.recv(65536)\n"
      "        if not b: break\n"
      "        got[0] += len(b)\n"
      "t = threading.Thread(target=reader); t.start()\n"
      "fd = os.open(sys.argv[1], os.O_RDONLY); off = 0\n"
      "while off < size: off += os.sendfile(s.fileno(), fd, off, size - off)\n"
      "s.shutdown(socket.SHUT_WR); t.join()\n"
      "with open(sys.argv[3], 'w') as f: f.write(str(got[0]))\n"
      "time.sleep(60)\n";
  tavrix_test::BackgroundProcess server(
      {"env", "LD_PRELOAD=" + lib, "python3", "-c", script, data, std::to_string(size), ready}, dir_ / "server.log");
  tavrix_test::wait_until([&] { return !tavrix_test::read_file(ready).empty(); });
  ASSERT_EQ(tavrix_test::read_file(ready), std::to_string(size)) << tavrix_test::read_file(dir_ / "server.log");

  std::string snapshot = first_snapshot(st_, *collector_);
  ASSERT_FALSE(snapshot.empty()) << all_logs();
  std::shared_ptr<JsonNode> root(qv_json_decode(snapshot.data(), snapshot.size()), qv_json_delete);
  const JsonNode *mine = process_entry(root.get(), server.pid());
  ASSERT_TRUE(mine) << "process " << server.pid() << " not in the first snapshot";
  auto number = [&](const char *name) {
    const JsonNode *n = qv_json_find_member(mine, name);
    return n && n->tag == QV_JSON_STRING ? std::string(n->string_) : std::string("?");
  };
  EXPECT_EQ(number("SockWrite"), std::to_string(size));
  EXPECT_EQ(number("SockRead"), std::to_string(size));
}

class FailingThread : public Thread {
 public:
  void run_once() override { throw std::runtime_error("broken step"); }
};
class CountingFactory : public ThreadFactory {
 public:
  explicit CountingFactory(std::atomic<int> *made) : made_(made) {}
  std::unique_ptr<Thread> instantiate() override {
    ++*made_;
    return std::make_unique<FailingThread>();
  }

 private:
  std::atomic<int> *made_;
};

TEST_F(MainLoopTest, ACollectorThatEndedByItselfIsStartedAgainAndLogged) {
  // The worker logs too: lines are collected under a lock until it is gone.
  std::mutex mu;
  std::vector<std::string> lines;
  qv_log_set_test_sink([&](int, const std::string &text) {
    std::lock_guard<std::mutex> hold(mu);
    lines.push_back(text);
  });
  std::atomic<int> made{0};
  ThreadExecutor exec(std::make_unique<CountingFactory>(&made));
  st_.collector = &exec;
  exec.start();
  ASSERT_TRUE(tavrix_test::wait_until([&] { return exec.worker_failed(); }));
  int before = made;
  qv_loop_pass(st_);
  EXPECT_EQ(st_.collector_restarts, 1u);
  EXPECT_TRUE(tavrix_test::wait_until([&] { return made > before; }));
  exec.stop();
  st_.collector = nullptr;
  qv_log_set_test_sink([this](int, const std::string &text) { logs_.push_back(text); });
  bool restarted = false;
  for (const auto &line : lines)
    restarted = restarted || contains(line, "collector thread ended by itself; restarting it");
  EXPECT_TRUE(restarted);
}

}  // namespace
