// The log-file monitor on real files: rotation by every common scheme,
// truncation, compressed rotated files, Debian's logrotate, hostile names,
// and the log-data threads' start, stop and reload.
#include "qv_log_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "full_disk.h"
#include "log_fixture.h"
#include "qv_data_cache.h"
#include "qv_dir_watch.h"
#include "qv_disk_gate.h"
#include "qv_log_positions.h"
#include "qv_log_reader.h"
#include "qv_log_threads.h"
#include "qv_paths.h"
#include "qv_safe_files.h"
#include "qv_test_config.h"
#include "test_support.h"

namespace {

std::string numbered(const std::string &tag, int n) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s line %06d", tag.c_str(), n);
  return buf;
}

void append(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
}

void append_lines(const std::string &path, const std::string &tag, int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += numbered(tag, i) + "\n";
  append(path, text);
}

void must_run(const std::vector<std::string> &argv) {
  tavrix_test::RunResult r = tavrix_test::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

class LogFiles : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    qv_watch_reset_for_tests();
    logs_dir_ = work_ / "logs";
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
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (qv_log_file_monitor_passes() < target && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

enum class Rotation { move_recreate, copytruncate, move_gzip, move_bzip2, dated_gzip, logrotate_compress };

struct RotationCase {
  const char *name;
  Rotation how;
  bool pattern;  // the source is logs/*.log instead of the file
};

class RotationTest : public LogFiles, public ::testing::WithParamInterface<RotationCase> {
 protected:
  void rotate(const std::string &file) {
    const std::string one = file + ".1", two = file + ".2";
    switch (GetParam().how) {
      case Rotation::move_recreate:
        rename(one.c_str(), two.c_str());
        ASSERT_EQ(rename(file.c_str(), one.c_str()), 0);
        ASSERT_TRUE(tavrix_test::write_file(file, ""));
        break;
      case Rotation::copytruncate:
        rename(one.c_str(), two.c_str());
        must_run({"cp", "-p", file, one});
        ASSERT_EQ(truncate(file.c_str(), 0), 0);
        break;
      case Rotation::move_gzip:
      case Rotation::move_bzip2: {
        const char *ext = GetParam().how == Rotation::move_gzip ? ".gz" : ".bz2";
        rename((one + ext).c_str(), (two + ext).c_str());
        ASSERT_EQ(rename(file.c_str(), one.c_str()), 0);
        ASSERT_TRUE(tavrix_test::write_file(file, ""));
        must_run({GetParam().how == Rotation::move_gzip ? "gzip" : "bzip2", one});
        break;
      }
      case Rotation::dated_gzip: {
        // The older dated file is an hour old, as it would be; its name is
        // the smaller one.
        std::string older = file + "-20261213", newer = file + "-20261214";
        if (tavrix_test::path_exists(older + ".gz")) {
          must_run({"touch", "-d", "1 hour ago", older + ".gz"});
          ASSERT_EQ(rename(file.c_str(), newer.c_str()), 0);
          ASSERT_TRUE(tavrix_test::write_file(file, ""));
          must_run({"gzip", newer});
        } else {
          ASSERT_EQ(rename(file.c_str(), older.c_str()), 0);
          ASSERT_TRUE(tavrix_test::write_file(file, ""));
          must_run({"gzip", older});
        }
        break;
      }
      case Rotation::logrotate_compress: {
        std::string conf = work_ / "logrotate.conf";
        ASSERT_TRUE(tavrix_test::write_file(conf, file + " {\n  rotate 5\n  compress\n  create\n  missingok\n}\n"));
        must_run({"logrotate", "-f", "-s", work_ / "logrotate.state", conf});
        break;
      }
    }
  }
};

TEST_P(RotationTest, EveryLineIsUploadedOnce) {
  const std::string file = logs_dir_ + "/app.log";
  append_lines(file, "old", 1, 5);  // before the start: not uploaded
  load(config({{"7", "0", GetParam().pattern ? logs_dir_ + "/*.log" : file}}));
  qv_log_file_monitor_begin();

  append_lines(file, "n", 1, 100);
  qv_log_file_monitor_pass();
  append_lines(file, "n", 101, 200);  // the tail the rotation takes away
  rotate(file);
  append_lines(file, "n", 201, 300);
  append(file, numbered("n", 301));  // waits for its newline
  qv_log_file_monitor_pass();
  append(file, "\n");
  append_lines(file, "n", 302, 400);
  rotate(file);
  append_lines(file, "n", 401, 500);
  qv_log_file_monitor_pass();
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();

  expect_once("n", 1, 500);
  EXPECT_TRUE(counts("old").empty());
  for (const auto &n : exposed())
    for (const auto &s : read_exposed(n).sections) {
      EXPECT_EQ(s.log, "7");
      for (const auto &e : s.events) EXPECT_EQ(e.name.rfind(file, 0), 0u) << e.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, RotationTest,
                         ::testing::Values(RotationCase{"MoveRecreate", Rotation::move_recreate, false},
                                           RotationCase{"MoveRecreatePattern", Rotation::move_recreate, true},
                                           RotationCase{"CopyTruncate", Rotation::copytruncate, false},
                                           RotationCase{"CopyTruncatePattern", Rotation::copytruncate, true},
                                           RotationCase{"Gzip", Rotation::move_gzip, false},
                                           RotationCase{"GzipPattern", Rotation::move_gzip, true},
                                           RotationCase{"Bzip2", Rotation::move_bzip2, false},
                                           RotationCase{"Bzip2Pattern", Rotation::move_bzip2, true},
                                           RotationCase{"DatedGzip", Rotation::dated_gzip, false},
                                           RotationCase{"DatedGzipPattern", Rotation::dated_gzip, true},
                                           RotationCase{"Logrotate", Rotation::logrotate_compress, false},
                                           RotationCase{"LogrotatePattern", Rotation::logrotate_compress, true}),
                         [](const ::testing::TestParamInfo<RotationCase> &info) {
                           return std::string(info.param.name);
                         });

TEST_F(LogFiles, DirectoryTakesNewFilesFromTheStartAndSkipsRotatedAndHidden) {
  append_lines(logs_dir_ + "/present.log", "present", 1, 3);
  for (const char *name : {".hidden", "app.log.1", "app.log-20261213", "app-20261213.log"})
    append_lines(logs_dir_ + "/" + name, "skipped", 1, 3);
  load(config({{"3", "0", logs_dir_}}));
  qv_log_file_monitor_begin();
  append_lines(logs_dir_ + "/present.log", "present", 4, 6);
  append_lines(logs_dir_ + "/new.log", "new", 1, 3);
  append_lines(logs_dir_ + "/app.log.1.GZ", "upper", 1, 2);  // case matters
  append_lines(logs_dir_ + "/.later", "skipped", 4, 6);
  qv_log_file_monitor_pass();
  // A vanished file is read no more; a file under its name later is new.
  ASSERT_EQ(unlink((logs_dir_ + "/new.log").c_str()), 0);
  qv_log_file_monitor_pass();
  append_lines(logs_dir_ + "/new.log", "new", 4, 5);
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  expect_once("present", 4, 6);
  expect_once("new", 1, 5);
  expect_once("upper", 1, 2);
  EXPECT_TRUE(counts("skipped").empty());
}

TEST_F(LogFiles, RemovalTakesOnlyTheFileOfThatWholePath) {
  for (const char *name : {"app.log", "app.log2", "xapp.log"})
    ASSERT_TRUE(tavrix_test::write_file(logs_dir_ + "/" + name, ""));
  load(config({{"8", "0", logs_dir_}}));
  qv_log_file_monitor_begin();
  ASSERT_EQ(unlink((logs_dir_ + "/app.log").c_str()), 0);
  qv_log_file_monitor_pass();
  append_lines(logs_dir_ + "/app.log2", "two", 1, 3);
  append_lines(logs_dir_ + "/xapp.log", "x", 1, 3);
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  expect_once("two", 1, 3);
  expect_once("x", 1, 3);
}

TEST_F(LogFiles, HostileNamesAreFollowedAndRunNothing) {
  load(config({{"4", "0", logs_dir_ + "/*.log"}}));
  qv_log_file_monitor_begin();
  const std::vector<std::string> names = {"a$(touch x).log", "b\nc.log", "q'`touch y`'.log"};
  int tag = 0;
  for (const auto &n : names) append_lines(logs_dir_ + "/" + n, "t" + std::to_string(tag++), 1, 10);
  qv_log_file_monitor_pass();
  tag = 0;
  for (const auto &n : names) {
    std::string path = logs_dir_ + "/" + n;
    append_lines(path, "t" + std::to_string(tag++), 11, 20);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    must_run({"gzip", "--", path + ".1"});
    ASSERT_TRUE(tavrix_test::write_file(path, ""));
  }
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  for (int i = 0; i < 3; ++i) expect_once("t" + std::to_string(i), 1, 20);
  for (const char *made : {"x", "y"}) {
    EXPECT_FALSE(tavrix_test::path_exists(logs_dir_ + "/" + made));
    EXPECT_FALSE(tavrix_test::path_exists(made));
  }
}

struct LimitCase {
  bool keep_current;
  int second_pass_events;
};

TEST_F(LogFiles, EventLimitContinuesOrSkipsToTheEnd) {
  for (const LimitCase c : {LimitCase{false, 50}, LimitCase{true, 0}}) {
    SCOPED_TRACE(c.keep_current);
    configure([&](collect_config &cfg) { cfg.KeepLogFilesCurrent = c.keep_current; });
    std::string file = logs_dir_ + (c.keep_current ? "/keep.log" : "/limit.log");
    ASSERT_TRUE(tavrix_test::write_file(file, ""));
    load(config({{"5", "100", file}}));
    qv_log_file_monitor_begin();
    append_lines(file, "l", 1, 150);
    size_t before = all_event_texts().size();
    EXPECT_TRUE(qv_log_file_monitor_pass());
    EXPECT_EQ(all_event_texts().size() - before, 100u);
    qv_log_file_monitor_pass();
    EXPECT_EQ(all_event_texts().size() - before, 100u + static_cast<size_t>(c.second_pass_events));
    qv_log_file_monitor_end();
    for (const auto &n : exposed()) unlink((dir_ / n).c_str());
  }
}

// With the cap of waiting log upload files reached the monitor reads
// nothing and its positions stay; once uploads bring the count below the
// cap every line is read, once. Reaching the cap is logged once.
TEST_F(LogFiles, TooManyWaitingUploadFilesPauseWithoutLoss) {
  std::string file = logs_dir_ + "/paused.log";
  ASSERT_TRUE(tavrix_test::write_file(file, ""));
  load(config({{"7", "0", file}}));
  qv_log_file_monitor_begin();
  std::vector<std::string> waiting = fill_waiting_uploads();
  ASSERT_FALSE(HasFailure());
  append_lines(file, "p", 1, 20);
  for (int pass = 0; pass < 3; ++pass) {
    qv_log_file_monitor_pass();
    agent_utils::qv_log_uploads_recount();
  }
  EXPECT_EQ(counts("p").size(), 0u);
  size_t pauses = 0;
  for (const auto &l : logs_) pauses += l.find("log sources pause") != std::string::npos;
  EXPECT_EQ(pauses, 1u) << all_logs();
  // One file uploaded: the count is below the cap again.
  unlink(waiting.back().c_str());
  agent_utils::qv_log_uploads_recount();
  append_lines(file, "p", 21, 30);
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  expect_once("p", 1, 30);
  EXPECT_TRUE(logged("log sources go on"));
}

TEST_F(LogFiles, ShortFileWaitsForThreeBytes) {
  std::string file = logs_dir_ + "/short.log";
  ASSERT_TRUE(tavrix_test::write_file(file, ""));
  load(config({{"6", "0", file}}));
  qv_log_file_monitor_begin();
  append(file, "A\n");
  qv_log_file_monitor_pass();
  EXPECT_TRUE(all_event_texts().empty());
  append(file, "BC\n");
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"A", "BC"}));
}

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
  while (written < kLines / 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

TEST_F(LogFiles, ReloadKeepsThePositionsOfUnchangedSources) {
  std::string a = logs_dir_ + "/a.log", b = logs_dir_ + "/b.log";
  ASSERT_TRUE(tavrix_test::write_file(a, ""));
  ASSERT_TRUE(tavrix_test::write_file(b, ""));
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", a}, {"2", "0", b}})));
  start_log_threads(conf.c_str());
  thread_pass();
  append_lines(a, "a", 1, 10);
  append_lines(b, "b", 1, 10);
  thread_pass();
  append_lines(a, "a", 11, 20);
  append_lines(b, "b", 11, 20);
  // The stop reads both files to their end.
  stop_log_threads();
  // Written while stopped: the unchanged source goes on where it stopped,
  // the changed one is new and begins at the end.
  append_lines(a, "a", 21, 30);
  append_lines(b, "b", 21, 30);
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", a}, {"2", "1000", b}})));
  start_log_threads(conf.c_str());
  thread_pass();
  append_lines(a, "a", 31, 40);
  append_lines(b, "b", 31, 40);
  reload_log_threads(conf.c_str());
  thread_pass();
  stop_log_threads();
  expect_once("a", 1, 40);
  std::map<int, int> got = counts("b");
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(got[i], i >= 21 && i <= 30 ? 0 : 1) << "b line " << i;
}

// Numbered lines written to a file source and to a directory's file across
// an orderly stop, a start as a new process, a kill -9 in the middle of
// passes and another start: each arrives exactly once.
TEST_F(LogFiles, StopRestartAndKillLoseAndRepeatNothing) {
  std::string file = logs_dir_ + "/a.log", dir = logs_dir_ + "/d", child = dir + "/x.log";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(tavrix_test::write_file(file, "before a\n"));
  ASSERT_TRUE(tavrix_test::write_file(child, "before x\n"));
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", file}, {"2", "0", dir}})));
  const std::string state = dir_ / ".logpositions";
  auto both = [&](int from, int to) {
    append_lines(file, "a", from, to);
    append_lines(child, "x", from, to);
  };
  qv_log_file_positions_forget();

  start_log_threads(conf.c_str());
  // The first start ever begins at the end and says so on disk at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!tavrix_test::path_exists(state) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(tavrix_test::path_exists(state));
  both(1, 100);
  stop_log_threads();  // reads both files to their end
  expect_once("a", 1, 100);
  expect_once("x", 1, 100);
  qv_log_file_positions_forget();
  both(101, 200);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    start_log_threads(conf.c_str());
    for (;;) qv_log_file_monitor_kick(), usleep(500);
  }
  for (int i = 201; i <= 400; i += 10) {
    both(i, i + 9);
    usleep(2000);
  }
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  both(401, 500);

  // The daemon's start removes what a killed one left half-written.
  qv_data_collect_cleanup(dir_.path());
  qv_log_file_positions_forget();
  start_log_threads(conf.c_str());
  thread_pass();
  both(501, 600);
  stop_log_threads();
  expect_once("a", 1, 600);
  expect_once("x", 1, 600);
  for (const auto &t : all_event_texts()) EXPECT_EQ(t.find("before"), std::string::npos) << t;
}

// A positions file that is not exactly what the monitor writes is not used
// at all: every file begins at its end, as on a first start.
TEST_F(LogFiles, DamagedPositionsFileStartsAtTheEnd) {
  std::string file = logs_dir_ + "/a.log";
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", file}})));
  const std::string header = "tavrix-log-positions 1\n";
  const std::string good_source = "S 2 1 0 " + std::to_string(file.size()) + ":" + file + " 1:. 0 1\n";
  const std::string good_position = "P 0 0 0 1 0 " + std::to_string(file.size()) + ":" + file + "\n";
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"garbage", "\x01\xff garbage"},
      {"another version", "tavrix-log-positions 2\n" + good_source + good_position},
      {"cut short", header + good_source + good_position.substr(0, 10)},
      {"length past the end", header + "S 2 1 0 99999:" + file},
      {"huge number", header + "S 2 1 0 99999999999999999999999:x"},
      {"id out of range", header + "S 2 4294967296 0 " + std::to_string(file.size()) + ":" + file + " 1:. 0 1\n"},
      {"too many children", header + "S 2 1 0 " + std::to_string(file.size()) + ":" + file + " 1:. 99999 1\n"},
      {"trailing text", header + good_source + good_position + "x"},
  };
  auto damaged = [&] {
    size_t n = 0;
    std::string logs = all_logs();
    for (size_t at = logs.find(".logpositions is damaged"); at != std::string::npos;
         at = logs.find(".logpositions is damaged", at + 1))
      ++n;
    return n;
  };
  for (const auto &[name, text] : cases) {
    size_t before = damaged();
    ASSERT_TRUE(tavrix_test::write_file(file, "before " + std::string(name) + "\n"));
    ASSERT_TRUE(tavrix_test::write_file(dir_ / ".logpositions", text));
    qv_log_file_positions_forget();
    start_log_threads(conf.c_str());
    thread_pass();
    stop_log_threads();
    EXPECT_TRUE(all_event_texts().empty()) << name;
    EXPECT_EQ(damaged(), before + 1) << name;
  }
  // The same record whole is used: the offset 0 it holds reads the file.
  ASSERT_TRUE(tavrix_test::write_file(dir_ / ".logpositions", header + good_source + good_position));
  qv_log_file_positions_forget();
  start_log_threads(conf.c_str());
  thread_pass();
  stop_log_threads();
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"before trailing text"}));
}

// A watched directory that a local user filled with thousands of files:
// every pass still reads another source, a pass that runs out of time
// before the crowd's new files are all read takes them up where it stopped
// in the next one, and a stop comes promptly whether it meets the start or
// a pass. How many files fit in one pass is the machine's business: each
// pass takes up some, none twice.
TEST_F(LogFiles, CrowdedDirectoryLeavesTimeForOthersAndStopsPromptly) {
  constexpr int kFiles = 4000;
  std::string crowd = logs_dir_ + "/crowd", other = logs_dir_ + "/other.log";
  ASSERT_EQ(mkdir(crowd.c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(tavrix_test::write_file(crowd + "/f" + std::to_string(i), "old\n"));
  ASSERT_TRUE(tavrix_test::write_file(other, ""));
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", crowd}, {"2", "0", other}})));
  using Clock = std::chrono::steady_clock;
  // A stop reads on for at most 3 s and then writes the positions; one that
  // waited for the listing or for the end of a pass could take half a minute
  // in a sanitizer build.
  const auto bound = std::chrono::seconds(10);

  for (int round = 0; round < 3; ++round) {
    start_log_threads(conf.c_str());
    auto t0 = Clock::now();
    stop_log_threads();
    EXPECT_LT(Clock::now() - t0, bound) << "stop during the start";
  }
  start_log_threads(conf.c_str());
  thread_pass();
  for (int i = 0; i < kFiles; ++i) append(crowd + "/n" + std::to_string(i), numbered("n", i) + "\n");
  // The files a pass did not reach come first in the next: each pass takes
  // up new ones until all are read, however few fit in its time.
  size_t taken = 0;
  int pass = 0;
  while (taken < static_cast<size_t>(kFiles)) {
    ++pass;
    append_lines(other, "o", pass, pass);
    thread_pass();
    EXPECT_EQ(counts("o")[pass], 1) << "the other source in pass " << pass;
    size_t now = counts("n").size();
    ASSERT_GT(now, taken) << "pass " << pass << " took up none of the " << kFiles - taken << " files left";
    taken = now;
  }
  expect_once("n", 0, kFiles - 1);
  append_lines(other, "o", pass + 1, pass + 1);
  qv_log_file_monitor_kick();
  auto t0 = Clock::now();
  stop_log_threads();
  EXPECT_LT(Clock::now() - t0, bound) << "stop during a pass";
  expect_once("o", 1, pass + 1);
  // A start cut short does not make the next one take the files it did not
  // list for new ones.
  for (const auto &t : all_event_texts()) ASSERT_NE(t, "old");
}

// The positions file takes each child at the length of its line: more
// children fit a bound than a fixed room for the longest name would let
// (this test's bound holds these 40 children, not 40 of the longest names).
// Children past it keep their positions in memory, across a new log
// configuration too, and the source is reported.
TEST_F(LogFiles, ChildPositionsFitAtTheirLengthAndExtraOnesAreReported) {
  constexpr int kFiles = 40;
  std::string dir = logs_dir_ + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  auto name = [](int i) { return "f" + std::to_string(10 + i); };
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(tavrix_test::write_file(dir + "/" + name(i), ""));
  auto line = [&](int n) {
    for (int i = 0; i < kFiles; ++i) append_lines(dir + "/" + name(i), name(i), n, n);
  };
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", dir}})));
  const std::string reported = "follows more files than the reading positions can hold";
  // Room for 40 lines of these names with the longest numbers, but not for
  // 40 lines of the longest names.
  const size_t bound = 1024 + kFiles * (80 + dir.size() + 4);
  ASSERT_LT(bound, kFiles * (80 + QV_LOG_SOURCE_SIZE));
  qv_log_file_positions_forget();
  qv_log_file_positions_bounds(bound, 0);

  start_log_threads(conf.c_str());
  thread_pass();
  line(1);
  thread_pass();
  stop_log_threads();
  line(2);  // while the daemon is down
  qv_log_file_positions_forget();
  start_log_threads(conf.c_str());
  thread_pass();
  EXPECT_FALSE(logged(reported)) << all_logs();

  // Ten children too many for the file: kept in this run.
  qv_log_file_positions_bounds(bound, 30);
  line(3);
  thread_pass();
  EXPECT_TRUE(logged(reported)) << all_logs();
  line(4);
  reload_log_threads(conf.c_str());
  thread_pass();
  stop_log_threads();
  for (int i = 0; i < kFiles; ++i) expect_once(name(i), 1, 4);
}

// A start removes the temporary files a killed run left beside the
// positions file, and only those: a link is neither followed nor removed,
// a folder not entered.
TEST_F(LogFiles, StartRemovesLeftoverTemporaries) {
  std::string file = logs_dir_ + "/a.log", outside = work_ / "outside", conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(file, ""));
  ASSERT_TRUE(tavrix_test::write_file(outside, "keep"));
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", file}})));
  const std::string temp = dir_ / ".logpositions.tavrix.";
  for (const char *left : {"Ab12Cd", "zZ09xy"}) ASSERT_TRUE(tavrix_test::write_file(temp + left, "P 1"));
  ASSERT_TRUE(tavrix_test::write_file(temp + "Ab12C", "not ours"));
  ASSERT_TRUE(tavrix_test::write_file(dir_ / ".logpositions.tavrixAb12Cd", "not ours"));
  ASSERT_EQ(symlink(outside.c_str(), (temp + "LnK123").c_str()), 0);
  ASSERT_EQ(mkdir((temp + "DiR123").c_str(), 0700), 0);
  ASSERT_TRUE(tavrix_test::write_file(temp + "DiR123/inside", "keep"));
  qv_log_file_positions_forget();
  start_log_threads(conf.c_str());
  stop_log_threads();
  for (const char *left : {"Ab12Cd", "zZ09xy"}) EXPECT_FALSE(tavrix_test::path_exists(temp + left)) << left;
  EXPECT_TRUE(tavrix_test::path_exists(temp + "Ab12C"));
  EXPECT_TRUE(tavrix_test::path_exists(dir_ / ".logpositions.tavrixAb12Cd"));
  struct stat st;
  EXPECT_EQ(lstat((temp + "LnK123").c_str(), &st), 0);
  EXPECT_EQ(tavrix_test::read_file(outside), "keep");
  EXPECT_EQ(tavrix_test::read_file(temp + "DiR123/inside"), "keep");
  EXPECT_TRUE(tavrix_test::path_exists(dir_ / ".logpositions"));
}

// The upload files exposed in data.
std::vector<std::string> exposed_in(const std::string &data) {
  std::vector<std::string> out;
  if (DIR *d = opendir(data.c_str())) {
    while (dirent *e = readdir(d))
      if (strncmp(e->d_name, "tavrix-", 7) == 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

// What an upload pass does to data: each exposed file leaves it, for to.
void take_uploads(const std::string &data, const std::string &to) {
  for (const auto &n : exposed_in(data)) {
    tavrix_test::write_file(to + "/" + n, tavrix_test::read_file(data + "/" + n));
    unlink((data + "/" + n).c_str());
  }
}

// Fills the file system of data to within left_free bytes; the filler's
// path.
std::string fill_tmpfs(const std::string &data, size_t left_free) {
  std::string filler = data + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  std::string chunk(64 * 1024, 'f');
  off_t size = 0;
  for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;) size += n;
  // One byte at a time for the last partial page.
  while (write(fd, "f", 1) == 1) ++size;
  if (left_free && size > static_cast<off_t>(left_free) && ftruncate(fd, size - static_cast<off_t>(left_free)) != 0)
    filler.clear();
  close(fd);
  return filler;
}

// A fault of the data folder while followed files receive numbered lines:
// the upload file of a pass cannot be written whole. Its lines are read
// again once the fault ends, each uploaded once, also the tail of a file
// rotated away during the fault and across a start from the positions
// written.
struct FaultCase {
  const char *name;
  size_t tmpfs_bytes;  // the data folder on a tmpfs of this size; 0: no mount
  size_t left_free;    // bytes the fault leaves free on the tmpfs
  rlim_t size_limit;   // else: files the monitor writes may grow to this many bytes
  int lines;           // per file and round: beyond the writer's 64 KiB buffer, a write fails, else the close
  bool gate;           // the disk gate on (DiskSpacePruneOld off)
  const char *cause;   // what the failed upload file's line names
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class DataFault : public LogFiles, public ::testing::WithParamInterface<FaultCase> {
 protected:
  static void limit_files(rlim_t bytes) {
    struct rlimit rl;
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &rl);
  }

  // Runs in the child: the monitor's steps and the appends; what an upload
  // pass would take is moved from data to the fixture's folder. 0 on
  // success.
  int scenario(const std::string &data) {
    const FaultCase &c = GetParam();
    configure([&](collect_config &cfg) {
      snprintf(cfg.DataDir, sizeof cfg.DataDir, "%s", data.c_str());
      cfg.DiskSpacePruneOld = !c.gate;
    });
    std::string a = logs_dir_ + "/a.log", dir = logs_dir_ + "/d", x = dir + "/x.log", y = dir + "/y.log";
    if (mkdir(dir.c_str(), 0755) != 0) return 10;
    for (const auto &f : {a, x, y})
      if (!tavrix_test::write_file(f, "")) return 11;
    std::string conf = config({{"1", "0", a}, {"2", "0", dir}});
    if (get_log_config_info_json(conf.data(), conf.size()) != 1) return 12;
    // The limit holds for the monitor's files only: the appends lift it.
    rlim_t limit = RLIM_INFINITY;
    auto lines = [&](const std::vector<std::string> &files, int round) {
      limit_files(RLIM_INFINITY);
      for (const auto &f : files) append_lines(f, base_of_tag(f), round * c.lines + 1, (round + 1) * c.lines);
      limit_files(limit);
    };
    auto upload = [&] { take_uploads(data, dir_.path()); };
    qv_log_file_positions_forget();
    qv_log_file_positions_restore();
    qv_log_file_monitor_begin();
    lines({a, x, y}, 0);
    qv_log_file_monitor_pass();
    upload();

    // The fault: two passes fail; y is rotated away between them.
    std::string filler;
    if (c.tmpfs_bytes) filler = fill_tmpfs(data, c.left_free);
    if (c.size_limit) limit_files(limit = c.size_limit);
    lines({a, x, y}, 1);
    qv_log_file_monitor_pass();
    if (rename(y.c_str(), (y + ".1").c_str()) != 0) return 13;
    lines({a, x}, 2);
    qv_log_file_monitor_pass();
    if (!tavrix_test::path_exists(x) || !exposed_in(data).empty()) return 14;

    // Space again: every line still in the followed files goes out.
    if (!filler.empty()) unlink(filler.c_str());
    limit_files(limit = RLIM_INFINITY);
    for (int i = 0; i < 10 && qv_log_file_monitor_pass(); ++i) upload();
    upload();
    lines({a, x}, 3);
    qv_log_file_monitor_end();
    upload();

    // A start from the positions written goes on after them.
    qv_log_sources_clear();
    lines({a, x}, 4);
    if (get_log_config_info_json(conf.data(), conf.size()) != 1) return 15;
    qv_log_file_positions_forget();
    qv_log_file_positions_restore();
    qv_log_file_monitor_begin();
    qv_log_file_monitor_pass();
    qv_log_file_monitor_end();
    upload();
    tavrix_test::write_file(work_ / "child.log", all_logs());
    return 0;
  }

  static std::string base_of_tag(const std::string &path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.substr(0, name.find('.'));
  }
};

TEST_P(DataFault, NoLineLostNoneTwice) {
  const FaultCase &c = GetParam();
  std::string data = work_ / "data";
  ASSERT_EQ(mkdir(data.c_str(), 0770), 0);
  // Either way in a child: its monitor, its limit and its mount go with it.
  auto run = [&] { return scenario(data); };
  int rc = c.tmpfs_bytes ? full_disk::with_small_tmpfs(data, c.tmpfs_bytes, run)
                         : full_disk::with_file_size_limit(RLIM_INFINITY, run);
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "this machine cannot mount a tmpfs in a private mount namespace";
  ASSERT_EQ(rc, 0) << "the scenario failed at step " << rc;
  const std::string logs = tavrix_test::read_file(work_ / "child.log");
  const int n = c.lines;
  expect_once("a", 1, 5 * n);
  expect_once("x", 1, 5 * n);
  expect_once("y", 1, 2 * n);
  if (c.gate) return;  // the gate refused the files: none was written
  EXPECT_TRUE(tavrix_test::contains(logs, std::string("is incomplete and not uploaded: ") + c.cause)) << logs;
  EXPECT_FALSE(tavrix_test::contains(logs, "out of space")) << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DataFault,
    ::testing::Values(FaultCase{"full_disk_fails_a_write", 4 << 20, 0, 0, 1500, false, "No space left on device"},
                      FaultCase{"nearly_full_disk_fails_the_close", 4 << 20, 8192, 0, 100, false,
                                "No space left on device"},
                      FaultCase{"file_size_limit_fails_a_write", 0, 0, 64 * 1024, 1500, false, "File too large"},
                      FaultCase{"file_size_limit_fails_the_close", 0, 0, 8192, 100, false, "File too large"},
                      FaultCase{"full_disk_closed_by_the_gate", 16 << 20, 0, 0, 500, true, ""}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// By hand, not in CI (a measurement, not a test): configure with
// -DCMAKE_CXX_FLAGS=-DTAVRIX_MEASURE_FULL_DISK and run
// qv_log_file_test --gtest_filter='*Measured'. 20 followed files receive
// 10 numbered lines a second each while the data folder, a 48 MiB tmpfs, is
// full for 90 s; the monitor runs on its own schedule (a pass a minute) and
// an upload pass takes what is exposed every second. Prints the lines lost
// and repeated.
#ifdef TAVRIX_MEASURE_FULL_DISK
TEST_F(LogFiles, FullDataFolderFor90SecondsMeasured) {
  constexpr int kFiles = 20;
  std::string data = work_ / "data";
  ASSERT_EQ(mkdir(data.c_str(), 0770), 0);
  std::vector<int> written(kFiles, 0);
  int rc = full_disk::with_small_tmpfs(data, 48 << 20, [&] {
    configure([&](collect_config &cfg) {
      snprintf(cfg.DataDir, sizeof cfg.DataDir, "%s", data.c_str());
      cfg.DiskSpacePruneOld = true;  // the gate lets every file be made
      cfg.MaxUploadSize = 20 << 20;  // the daemon's own
    });
    std::string conf = work_ / "log.conf";
    std::vector<std::vector<std::string>> sources;
    for (int i = 0; i < kFiles; ++i) {
      std::string f = logs_dir_ + "/m" + std::to_string(10 + i) + ".log";
      tavrix_test::write_file(f, "");
      sources.push_back({std::to_string(i + 1), "0", f});
    }
    tavrix_test::write_file(conf, config(sources));
    qv_log_file_positions_forget();
    start_log_threads(conf.c_str());
    tavrix_test::wait_until([&] { return tavrix_test::path_exists(data + "/.logpositions"); });
    std::atomic<bool> done{false};
    std::thread uploader([&] {
      while (!done) {
        take_uploads(data, dir_.path());
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    std::string filler;
    bool freed = false;
    for (auto next = t0; std::chrono::steady_clock::now() < at(210); next += std::chrono::milliseconds(100)) {
      std::this_thread::sleep_until(next);
      for (int i = 0; i < kFiles; ++i) {
        ++written[static_cast<size_t>(i)];
        append(sources[static_cast<size_t>(i)][2],
               numbered("m" + std::to_string(10 + i), written[static_cast<size_t>(i)]) + "\n");
      }
      if (filler.empty() && std::chrono::steady_clock::now() >= at(30)) filler = fill_tmpfs(data, 0);
      if (!freed && std::chrono::steady_clock::now() >= at(120)) {
        unlink(filler.c_str());
        freed = true;
      }
    }
    stop_log_threads();
    // What the stop's 3 s left unread waits in the files for the next start.
    qv_log_file_positions_forget();
    start_log_threads(conf.c_str());
    stop_log_threads();
    done = true;
    uploader.join();
    take_uploads(data, dir_.path());
    std::string summary;
    for (int w : written) summary += std::to_string(w) + " ";
    tavrix_test::write_file(work_ / "written", summary);
    return 0;
  });
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "this machine cannot mount a tmpfs in a private mount namespace";
  ASSERT_EQ(rc, 0);
  std::istringstream in(tavrix_test::read_file(work_ / "written"));
  long lost = 0, repeated = 0, total = 0;
  for (int i = 0; i < kFiles; ++i) {
    int w = 0;
    in >> w;
    total += w;
    std::map<int, int> c = counts("m" + std::to_string(10 + i));
    for (int n = 1; n <= w; ++n) {
      if (c[n] == 0) ++lost;
      if (c[n] > 1) repeated += c[n] - 1;
    }
  }
  std::cout << "lines written " << total << ", lost " << lost << ", repeated " << repeated << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(repeated, 0);
}
#endif  // TAVRIX_MEASURE_FULL_DISK

constexpr uid_t kNobody = 65534;

struct LinkCase {
  const char *name;
  uid_t link_owner, folder_owner, target_owner;
  bool followed;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class LinkRule : public LogFiles, public ::testing::WithParamInterface<LinkCase> {};

// A followed file that is a link is read only when the link and its folder
// belong to root or to the owner of the file it names.
TEST_P(LinkRule, LinkFollowedOnlyForTheOwnersOfItsTarget) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
  const LinkCase &c = GetParam();
  std::string folder = logs_dir_ + "/folder", target = logs_dir_ + "/target.log", link = folder + "/app.log";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(tavrix_test::write_file(target, "old\n", 0600));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
  ASSERT_EQ(chown(target.c_str(), c.target_owner, c.target_owner), 0);
  ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
  expect_followed(link, target, c.followed);
}

INSTANTIATE_TEST_SUITE_P(Owners, LinkRule,
                         ::testing::Values(LinkCase{"RootLinkToAUsersFile", 0, 0, kNobody, true},
                                           LinkCase{"RootLinkToRootsFile", 0, 0, 0, true},
                                           LinkCase{"UsersLinkToOwnFile", kNobody, kNobody, kNobody, true},
                                           LinkCase{"UsersLinkToRootsFile", kNobody, kNobody, 0, false},
                                           LinkCase{"RootLinkInAUsersFolder", 0, kNobody, 0, false},
                                           LinkCase{"UsersLinkInRootsFolder", kNobody, 0, 0, false}),
                         [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

// Builders of the trees below: a folder, a file and a link of the given
// owner (group: the same id unless told).
void folder_of(const std::string &path, mode_t mode, uid_t owner, gid_t group) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, group), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}
void file_as(const std::string &path, uid_t owner, gid_t group, mode_t mode) {
  ASSERT_TRUE(tavrix_test::write_file(path, "old\n", 0600));
  ASSERT_EQ(chown(path.c_str(), owner, group), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}
void file_of(const std::string &path, uid_t owner) { file_as(path, owner, owner, 0600); }
void link_of(const std::string &target, const std::string &path, uid_t owner) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
}
void acl_with_user(const std::string &path, uint32_t user, unsigned user_perm, unsigned mask) {
  std::string why;
  ASSERT_TRUE(tavrix_test::set_acl_with_user(path, user, user_perm, mask, &why)) << why;
}

// A tree below base: sets the followed path and the file its lines go to.
using TreeBuilder = void (*)(const std::string &base, std::string *source, std::string *target);

struct PathCase {
  const char *name;
  TreeBuilder build;
  bool followed;
  // Entries of the private password and group databases, before root's and
  // nobody's (a look-up takes the first entry of an id).
  const char *passwd = "";
  const char *group = "";
  // setpriv options of a process kept running meanwhile (none when empty).
  std::vector<std::string> holder = {};
  bool group_lookup_fails = false;  // an entry of group 4122 too long to read
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class PathRule : public LogFiles, public ::testing::WithParamInterface<PathCase> {
 protected:
  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    LogFiles::TearDown();
    // Back to the mount namespace the case started in, so the next case
    // of this process makes its accounts afresh.
    if (host_ns_ >= 0) {
      EXPECT_EQ(setns(host_ns_, CLONE_NEWNS), 0) << strerror(errno);
      close(host_ns_);
    }
  }
  // Gives this thread private password and group databases.
  void use_accounts(const std::string &passwd, const std::string &group) {
    host_ns_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(host_ns_, 0);
    std::string why;
    if (!tavrix_test::use_private_accounts(accounts_, passwd, group, &why)) GTEST_SKIP() << why;
  }
  // Starts sleep under setpriv with options, and waits until it runs with
  // the credentials they give.
  void start_holder(const std::vector<std::string> &options) {
    std::vector<std::string> argv = {"setpriv"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"sleep", "600"});
    holder_ = fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char *> v;
      for (auto &a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execvp(v[0], v.data());
      _exit(127);
    }
    std::string status = "/proc/" + std::to_string(holder_) + "/status";
    ASSERT_TRUE(tavrix_test::wait_until([&] {
      return tavrix_test::contains(tavrix_test::read_file(status), "Name:\tsleep");
    })) << "the holder did not start";
  }
  pid_t holder_ = -1;
  int host_ns_ = -1;
  tavrix_test::TempDir accounts_;
};

// Accounts ids of the table. Groups get numbers no process of the host
// holds; the two holder cases use groups of their own, as cases may run at
// the same time.
constexpr uid_t kUser = 1501, kService = 990, kSyslog = 104, kWwwData = 33, kPostgres = 105;
constexpr gid_t kAdm = 4104, kSyslogGroup = 4110, kUtmp = 4143, kPostgresGroup = 4115, kHeld = 4120,
                kHeldCapable = 4125, kWeb = 4121, kBroken = 4122, kTeam = 4123, kEmpty = 4124;

// A followed file is read only when nobody but root and its owner could have
// placed it at its path, or everyone else who could may read it anyway;
// what is refused is logged once and nothing of it is uploaded. The table
// runs with private password and group databases.
TEST_P(PathRule, FileReadOnlyWhereOnlyRootAndItsOwnerCouldPlaceIt) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
  const PathCase &c = GetParam();
  std::string passwd =
      std::string(c.passwd) + "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
  std::string group = std::string(c.group) + "root:x:0:\nnogroup:x:65534:\n";
  if (c.group_lookup_fails) group += "broken:x:4122:" + std::string(5 << 20, 'b') + "\n";
  use_accounts(passwd, group);
  if (IsSkipped() || HasFatalFailure()) return;
  std::string source, target;
  c.build(logs_dir_, &source, &target);
  if (HasFatalFailure()) return;
  if (!c.holder.empty()) start_holder(c.holder);
  if (HasFatalFailure()) return;
  agent_utils::qv_trusted_forget();
  expect_followed(source, target, c.followed);
}

constexpr gid_t kNogroup = 65534;  // nobody's primary group

INSTANTIATE_TEST_SUITE_P(
    Trees, PathRule,
    ::testing::Values(
        // Root's link to a file in a folder of nobody, which nobody swapped
        // for a link to root's file.
        PathCase{"LinkChainThroughAUsersLink",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/rootdir", 0755, 0, 0);
                   folder_of(b + "/app", 0755, kNobody, kNobody);
                   file_of(*t = b + "/secret", 0);
                   link_of(*t, b + "/app/current.log", kNobody);
                   link_of(b + "/app/current.log", *s = b + "/rootdir/app.log", 0);
                 },
                 false},
        PathCase{"LinkChainToTheUsersOwnFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/rootdir", 0755, 0, 0);
                   folder_of(b + "/app", 0755, kNobody, kNobody);
                   file_of(*t = b + "/app/current.log", kNobody);
                   link_of("../app/current.log", *s = b + "/rootdir/app.log", 0);
                 },
                 true},
        // nobody's folder whose subfolder became a link to root's folder.
        PathCase{"ParentSwappedForALink",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/rootonly", 0700, 0, 0);
                   file_of(*t = b + "/rootonly/app.log", 0);
                   folder_of(b + "/app2", 0755, kNobody, kNobody);
                   link_of(b + "/rootonly", b + "/app2/sub", kNobody);
                   *s = b + "/app2/sub/app.log";
                 },
                 false},
        PathCase{"RootsFileInAUsersFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/app2", 0755, kNobody, kNobody);
                   folder_of(b + "/app2/sub", 0755, 0, 0);
                   file_of(*t = *s = b + "/app2/sub/app.log", 0);
                 },
                 false},
        PathCase{"StickyFolderRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   file_of(*t = *s = b + "/tmp/app.log", 0);
                 },
                 true},
        PathCase{"StickyFolderUsersOwnFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   file_of(*t = *s = b + "/tmp/app.log", kNobody);
                 },
                 true},
        PathCase{"StickyFolderUsersLinkToRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   file_of(*t = b + "/secret", 0);
                   link_of(*t, *s = b + "/tmp/app.log", kNobody);
                 },
                 false},
        // A user's hard link to root's file (where fs.protected_hardlinks
        // is 0) is an entry of root's in the sticky folder.
        PathCase{"StickyFolderHardLinkToRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   file_of(*t = b + "/secret", 0);
                   ASSERT_EQ(link(t->c_str(), (*s = b + "/tmp/app.log").c_str()), 0);
                 },
                 false},
        PathCase{"StickyFolderUsersFolderWithRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/tmp", 01777, 0, 0);
                   folder_of(b + "/tmp/sub", 0755, kNobody, kNobody);
                   file_of(*t = *s = b + "/tmp/sub/app.log", 0);
                 },
                 false},
        PathCase{"FolderEveryUserWrites",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/open", 0777, 0, 0);
                   file_of(*t = *s = b + "/open/app.log", 0);
                 },
                 false},
        // Whoever could place it may read it anyway.
        PathCase{"FolderEveryUserWritesWithAFileEveryUserReads",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/open", 0777, 0, 0);
                   file_as(*t = *s = b + "/open/app.log", 0, 0, 0644);
                 },
                 true},
        PathCase{"FolderOfAGroupNobodyIsIn",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kEmpty);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 true, "", "empty:x:4124:\n"},
        PathCase{"FolderOfAGroupAUserIsIn",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kNogroup);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false},
        PathCase{"FolderOfRootsGroupThatListsAUser",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, 0);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "alice:x:1501:1501::/home/alice:/bin/sh\n", "root:x:0:alice\nalice:x:1501:\n"},
        PathCase{"AclLetsAUserWriteRootsFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0755, 0, 0);
                   acl_with_user(b + "/log", kUser, 7, 7);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "alice:x:1501:1501::/home/alice:/bin/sh\n", "alice:x:1501:\n"},
        PathCase{"AclMaskTakesTheUsersWritingAway",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0755, 0, 0);
                   acl_with_user(b + "/log", kUser, 7, 5);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 true, "alice:x:1501:1501::/home/alice:/bin/sh\n", "alice:x:1501:\n"},
        // A group that lists nobody, given to a running process (as
        // systemd's SupplementaryGroups= or setpriv --groups do).
        PathCase{"GroupHeldOnlyByARunningProcess",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kHeld);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "", "held:x:4120:\n", {"--reuid=1501", "--regid=1501", "--groups=4120"}},
        PathCase{"GroupHeldOnlyByAProcessWithRootsCapability",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kHeldCapable);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 true, "", "held2:x:4125:\n",
                 {"--reuid=1501", "--regid=1501", "--groups=4125", "--inh-caps=+dac_override",
                  "--ambient-caps=+dac_override"}},
        PathCase{"ServiceAccountInTheFoldersGroup",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kWeb);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "websvc:x:990:990::/var/www:/usr/sbin/nologin\n", "websvc:x:990:\nweb:x:4121:websvc\n"},
        PathCase{"GroupLookUpFails",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/log", 0775, 0, kBroken);
                   file_of(*t = *s = b + "/log/app.log", 0);
                 },
                 false, "", "", {}, true},
        PathCase{"ServiceAccountsOwnFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/svc", 0755, kService, kService);
                   file_as(*t = *s = b + "/svc/app.log", kService, kService, 0640);
                 },
                 true, "websvc:x:990:990::/var/www:/usr/sbin/nologin\n", "websvc:x:990:\n"},
        // A user's own folder writable by a group that holds only the user.
        PathCase{"FolderOfAGroupThatHoldsOnlyTheOwner",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/home", 0750, kUser, kTeam);
                   folder_of(b + "/home/logs", 0775, kUser, kTeam);
                   file_of(*t = *s = b + "/home/logs/app.log", kUser);
                 },
                 true, "alice:x:1501:1501::/home/alice:/bin/sh\n", "alice:x:1501:\nteam:x:4123:alice\n"},
        // Debian 12: rsyslog runs as root.
        PathCase{"DebianVarLog",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0755, 0, 0);
                   file_as(*t = *s = b + "/var/log/syslog", 0, kAdm, 0640);
                 },
                 true, "", "adm:x:4104:\n"},
        // Ubuntu: rsyslog drops to user syslog, which writes /var/log.
        PathCase{"UbuntuVarLogSyslogsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0775, 0, kSyslogGroup);
                   file_as(*t = *s = b + "/var/log/syslog", kSyslog, kAdm, 0640);
                 },
                 true, "syslog:x:104:4110::/nonexistent:/usr/sbin/nologin\n", "syslog:x:4110:\nadm:x:4104:syslog\n"},
        PathCase{"UbuntuVarLogRootsFileSyslogReads",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0775, 0, kSyslogGroup);
                   file_as(*t = *s = b + "/var/log/kern.log", 0, kAdm, 0640);
                 },
                 true, "syslog:x:104:4110::/nonexistent:/usr/sbin/nologin\n", "syslog:x:4110:\nadm:x:4104:syslog\n"},
        PathCase{"UbuntuVarLogRootsFileSyslogCannotRead",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0775, 0, kSyslogGroup);
                   file_as(*t = *s = b + "/var/log/kern.log", 0, kAdm, 0640);
                 },
                 false, "syslog:x:104:4110::/nonexistent:/usr/sbin/nologin\n", "syslog:x:4110:\nadm:x:4104:\n"},
        PathCase{"UbuntuVarLogBtmp",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0775, 0, kSyslogGroup);
                   file_as(*t = *s = b + "/var/log/btmp", 0, kUtmp, 0660);
                 },
                 false, "syslog:x:104:4110::/nonexistent:/usr/sbin/nologin\n",
                 "syslog:x:4110:\nadm:x:4104:syslog\nutmp:x:4143:\n"},
        PathCase{"NginxFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0755, 0, 0);
                   folder_of(b + "/var/log/nginx", 0755, 0, kAdm);
                   file_as(*t = *s = b + "/var/log/nginx/access.log", kWwwData, kAdm, 0640);
                 },
                 true, "www-data:x:33:4133::/var/www:/usr/sbin/nologin\n", "www-data:x:4133:\nadm:x:4104:\n"},
        PathCase{"PostgresqlFolder",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/var", 0755, 0, 0);
                   folder_of(b + "/var/log", 0755, 0, 0);
                   folder_of(b + "/var/log/postgresql", 01775, 0, kPostgresGroup);
                   file_as(*t = *s = b + "/var/log/postgresql/postgresql-15-main.log", kPostgres, kAdm, 0640);
                 },
                 true, "postgres:x:105:4115::/var/lib/postgresql:/bin/bash\n", "postgres:x:4115:\nadm:x:4104:\n"},
        // Container log folders: root's links to root's links to root's files.
        PathCase{"RootsLinksToRootsFile",
                 [](const std::string &b, std::string *s, std::string *t) {
                   folder_of(b + "/pods", 0755, 0, 0);
                   folder_of(b + "/containers", 0755, 0, 0);
                   file_of(*t = b + "/pods/0.log", 0);
                   link_of(*t, b + "/pods/current", 0);
                   link_of("../pods/current", *s = b + "/containers/app.log", 0);
                 },
                 true}),
    [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.name); });

// Links that never end in a file are given up after a bounded number, with
// nothing read and no refusal (nobody broke the rule).
TEST_F(LogFiles, LinkLoopEndsTheLookup) {
  std::string a = logs_dir_ + "/a.log", b = logs_dir_ + "/b.log";
  ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
  load(config({{"8", "0", a}}));
  qv_log_file_monitor_begin();
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  EXPECT_TRUE(all_event_texts().empty());
  EXPECT_EQ(refusals(), 0u);
}

// The positions file lies in a folder group tavrix writes: a kept child of
// a source whose folder cannot be listed is taken only when it is a file of
// that folder whose name the source follows.
TEST_F(LogFiles, KeptChildrenOutsideTheSourceAreNotTaken) {
  std::string gone = logs_dir_ + "/gone", source = gone + "/*.log", secret = work_ / "secret";
  ASSERT_TRUE(tavrix_test::write_file(secret, "SECRET\n", 0600));
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"9", "0", source}})));
  auto text = [](const std::string &t) { return std::to_string(t.size()) + ":" + t; };
  const std::vector<std::pair<std::string, bool>> children = {
      {gone + "/a.log", true},       {secret, false},
      {gone + "/b.txt", false},      {gone + "/.hidden.log", false},
      {gone + "/x/../c.log", false}, {logs_dir_ + "/d.log", false},
      {gone + "/e.log.1", false},
  };
  std::string positions = "tavrix-log-positions 1\nS 2 9 0 " + text(source) + " 1:. " +
                          std::to_string(children.size()) + " 1\nP 0 0 0 1 0 " + text(source) + "\n";
  for (const auto &[path, taken] : children) positions += "P 0 0 0 1 0 " + text(path) + "\n";
  ASSERT_TRUE(tavrix_test::write_file(dir_ / ".logpositions", positions));
  qv_log_file_positions_forget();
  start_log_threads(conf.c_str());
  thread_pass();
  stop_log_threads();
  EXPECT_TRUE(all_event_texts().empty());
  std::string kept = tavrix_test::read_file(dir_ / ".logpositions");
  for (const auto &[path, taken] : children)
    EXPECT_EQ(kept.find(" " + text(path) + "\n") != std::string::npos, taken) << path << "\n" << kept;
}

// A positions file past its bounds (bytes, sources, child positions) is not
// used, logged: every file begins at its end.
TEST_F(LogFiles, OversizedPositionsFileIsRefused) {
  std::string file = logs_dir_ + "/a.log";
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", file}})));
  auto text = [](const std::string &t) { return std::to_string(t.size()) + ":" + t; };
  const std::string header = "tavrix-log-positions 1\n";
  const std::string own = "S 2 1 0 " + text(file) + " 1:. 0 1\nP 0 0 0 1 0 " + text(file) + "\n";
  auto sources = [&](int n, int children) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      std::string name = "/x/" + std::to_string(i);
      out += "S 2 " + std::to_string(100 + i) + " 0 " + text(name) + " 1:. " + std::to_string(children) +
             " 0\nP 0 0 0 1 0 " + text(name) + "\n";
      for (int c = 0; c < children; ++c) out += "P 0 0 0 1 0 " + text(name + "/" + std::to_string(c)) + "\n";
    }
    return out;
  };
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"bytes", header + own + std::string((40u << 20) + 1, 'x')},
      {"sources", header + own + sources(256, 0)},
      {"child positions", header + own + sources(11, 10000)},
  };
  auto refused = [&] {
    const std::string what = ".logpositions holds more than 41943040 bytes, 256 sources or 100000 child positions";
    std::string logs = all_logs();
    size_t n = 0;
    for (size_t at = logs.find(what); at != std::string::npos; at = logs.find(what, at + 1)) ++n;
    return n;
  };
  for (const auto &[name, positions] : cases) {
    size_t before = refused();
    ASSERT_TRUE(tavrix_test::write_file(file, "before " + std::string(name) + "\n"));
    ASSERT_TRUE(tavrix_test::write_file(dir_ / ".logpositions", positions));
    qv_log_file_positions_forget();
    start_log_threads(conf.c_str());
    thread_pass();
    stop_log_threads();
    EXPECT_TRUE(all_event_texts().empty()) << name;
    EXPECT_EQ(refused(), before + 1) << name;
  }
  // Within the bounds the same kind of file is used.
  ASSERT_TRUE(tavrix_test::write_file(dir_ / ".logpositions", header + own + sources(255, 0)));
  qv_log_file_positions_forget();
  start_log_threads(conf.c_str());
  thread_pass();
  stop_log_threads();
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"before child positions"}));
}

enum class Planted { fifo, link, folder };

// A pipe, a link or a folder planted at the names the monitor uses in the
// data folder (which group tavrix writes) costs at most a logged line: the
// monitor neither hangs nor writes through the link, stops promptly and
// loses no line. At .logpositions the planted object is removed (a folder
// with something in it moved aside, untouched) and the positions are saved
// in a file of the monitor's own.
TEST_F(LogFiles, ThingsPlantedAtFixedNamesNeitherHangNorRedirect) {
  std::string file = logs_dir_ + "/a.log", outside = work_ / "outside";
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", file}})));
  ASSERT_TRUE(tavrix_test::write_file(file, ""));
  int line = 0;
  for (const char *name : {".logpositions", ".logpositions.tmp"}) {
    for (Planted kind : {Planted::fifo, Planted::link, Planted::folder}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(kind)));
      std::string at = dir_ / name;
      ASSERT_TRUE(tavrix_test::write_file(outside, "untouched\n"));
      unlink((dir_ / ".logpositions").c_str());
      if (kind == Planted::fifo) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }
      if (kind == Planted::link) { ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0); }
      if (kind == Planted::folder) {
        ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
        ASSERT_TRUE(tavrix_test::write_file(at + "/kept", "kept\n"));
      }
      logs_.clear();
      qv_log_file_positions_forget();
      start_log_threads(conf.c_str());
      thread_pass();
      append_lines(file, "p", line + 1, line + 3);
      thread_pass();
      append_lines(file, "p", line + 4, line + 5);
      qv_log_file_monitor_kick();
      auto t0 = std::chrono::steady_clock::now();
      stop_log_threads();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
      line += 5;
      EXPECT_EQ(tavrix_test::read_file(outside), "untouched\n");
      struct stat st;
      if (name == std::string(".logpositions")) {
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_NE(tavrix_test::read_file(at).find(file), std::string::npos);
        const char *line = kind == Planted::fifo   ? " was a pipe: removed"
                           : kind == Planted::link ? " was a link: removed"
                                                   : " was a folder: moved aside to ";
        EXPECT_TRUE(logged(at + line)) << all_logs();
        if (kind == Planted::folder) {
          std::string aside;
          for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().filename().string().rfind(".logpositions.planted.", 0) == 0) aside = e.path().string();
          ASSERT_FALSE(aside.empty());
          EXPECT_EQ(tavrix_test::read_file(aside + "/kept"), "kept\n");
          std::filesystem::remove_all(aside);
        }
      }
      if (lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) std::filesystem::remove_all(at);
      else unlink(at.c_str());
    }
  }
  expect_once("p", 1, line);
}

// Named pipes in a watched directory, directly and behind a link, and one
// in place of a followed file, are never opened: opening a pipe or device
// can block, wake a writer or act on the device.
TEST_F(LogFiles, PipesAreNeverOpened) {
  std::string dir = logs_dir_ + "/d", fifo = dir + "/pipe.log", file = logs_dir_ + "/f.log";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(symlink(fifo.c_str(), (dir + "/link.log").c_str()), 0);
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
  // A writer's open returns once anything opens its pipe for reading.
  std::atomic<int> opened{0};
  std::vector<std::thread> writers;
  for (const std::string &p : {fifo, file})
    writers.emplace_back([&opened, p] {
      int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        ++opened;
        close(fd);
      }
    });
  load(config({{"5", "0", dir}, {"6", "0", file}}));
  qv_log_file_monitor_begin();
  ASSERT_EQ(mkfifo((dir + "/later.log").c_str(), 0644), 0);
  qv_log_file_monitor_pass();
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(opened.load(), 0);
  int expected = 0;
  for (const std::string &p : {fifo, file}) {
    int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ++expected;
    for (int i = 0; i < 500 && opened.load() < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(fd);
  }
  for (auto &w : writers) w.join();
  EXPECT_TRUE(all_event_texts().empty());
}

// An unprivileged user swaps its own followed log for a link to a file only
// root may read, first in the file's place, then as its rotated sibling.
TEST_F(LogFiles, LinkSwappedInByAUserRevealsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  auto as_user = [&](const std::vector<std::string> &argv) {
    std::vector<std::string> full = as_nobody;
    full.insert(full.end(), argv.begin(), argv.end());
    must_run(full);
  };
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(logs_dir_.c_str(), 0755), 0);
  std::string secret = work_ / "secret", mine = logs_dir_ + "/mine", log = mine + "/app.log";
  ASSERT_TRUE(tavrix_test::write_file(secret, "SECRET\n", 0600));
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
  as_user({"sh", "-c", "echo first > \"$1\"", "sh", log});
  load(config({{"4", "0", log}}));
  qv_log_file_monitor_begin();
  as_user({"sh", "-c", "echo mine >> \"$1\"", "sh", log});
  qv_log_file_monitor_pass();
  as_user({"ln", "-sfn", secret, log});
  qv_log_file_monitor_pass();
  qv_log_file_monitor_pass();
  // Moved away with a link to the secret as its rotated file.
  as_user({"rm", "-f", log});
  as_user({"ln", "-s", secret, log + ".1"});
  as_user({"touch", log});
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"mine"}));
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

}  // namespace

namespace {

using tavrix_test::free_udp_port;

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
