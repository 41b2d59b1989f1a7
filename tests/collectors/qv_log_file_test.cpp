// The log-file monitor on real files: rotation by every common scheme,
// truncation, compressed rotated files, Debian's logrotate, new and removed
// files of a folder, hostile names, the cap of waiting upload files, a
// crowded folder, and faults of the data folder.
#include "qv_log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "full_disk.h"
#include "log_files_fixture.h"
#include "qv_disk_gate.h"
#include "qv_log_positions.h"
#include "qv_log_threads.h"
#include "test_support.h"

namespace {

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

// Files of a watched folder whose names are as long as the file system
// allows (254 and 255 bytes) are followed, also across a restart through
// the positions file. A file source whose path is longer than a source may
// be is skipped with a line saying so, never cut to another path.
TEST_F(LogFiles, LongestNamesAreFollowedAcrossARestart) {
  const std::string n254 = std::string(250, 'n') + ".log", n255 = std::string(251, 'm') + ".log";
  ASSERT_EQ(n254.size(), 254u);
  ASSERT_EQ(n255.size(), 255u);
  const std::string f254 = logs_dir_ + "/" + n254, f255 = logs_dir_ + "/" + n255;
  ASSERT_TRUE(tavrix_test::write_file(f254, "before\n"));
  ASSERT_TRUE(tavrix_test::write_file(f255, "before\n"));
  std::string conf = work_ / "log.conf";
  ASSERT_TRUE(tavrix_test::write_file(conf, config({{"1", "0", logs_dir_}, {"2", "0", f254}})));
  auto both = [&](int from, int to) {
    append_lines(f254, "n254", from, to);
    append_lines(f255, "n255", from, to);
  };
  qv_log_file_positions_forget();
  start_log_threads(conf.c_str());
  ASSERT_TRUE(tavrix_test::wait_until([&] { return tavrix_test::path_exists(dir_ / ".logpositions"); }, 30));
  both(1, 5);
  thread_pass();
  stop_log_threads();
  qv_log_file_positions_forget();
  both(6, 10);  // while the daemon is down
  start_log_threads(conf.c_str());
  thread_pass();
  stop_log_threads();
  expect_once("n254", 1, 10);
  expect_once("n255", 1, 10);
  EXPECT_TRUE(logged("\" is longer than 259 characters: source skipped")) << all_logs();
  for (const auto &t : all_event_texts()) EXPECT_EQ(t.find("before"), std::string::npos) << t;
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

// A pass whose upload file fills stops reading where it is, in the
// sources' order; each file it could not finish says how many bytes wait,
// and the next passes take them up, every line once.
TEST_F(LogFiles, PassWithoutRoomNamesTheBytesWaiting) {
  const std::string first = logs_dir_ + "/first.log", second = logs_dir_ + "/second.log";
  ASSERT_TRUE(tavrix_test::write_file(first, ""));
  ASSERT_TRUE(tavrix_test::write_file(second, ""));
  configure([](collect_config &c) { c.MaxUploadSize = 4000; });
  load(config({{"1", "0", first}, {"2", "0", second}}));
  qv_log_file_monitor_begin();
  append_lines(first, "a", 1, 60);
  append_lines(second, "b", 1, 10);
  qv_log_file_monitor_pass();
  const size_t a_taken = counts("a").size();
  ASSERT_GT(a_taken, 0u);
  ASSERT_LT(a_taken, 60u) << "the upload file should have filled in the first file";
  EXPECT_TRUE(counts("b").empty());
  // Each line is numbered(tag, n) and a newline.
  const size_t line = numbered("a", 1).size() + 1;
  EXPECT_TRUE(logged("[" + first + "] Read " + std::to_string(a_taken * line) + " bytes (" + std::to_string(a_taken) +
                     " lines), then no room left in this pass's upload file: " + std::to_string((60 - a_taken) * line) +
                     " bytes wait for the next pass"))
      << all_logs();
  EXPECT_TRUE(logged("[" + second + "] No room left in this pass's upload file: " + std::to_string(10 * line) +
                     " bytes wait for the next pass"))
      << all_logs();
  EXPECT_FALSE(logged("[" + second + "] Read 0 bytes")) << all_logs();
  for (int pass = 0; pass < 3 && counts("b").size() < 10; ++pass) qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  expect_once("a", 1, 60);
  expect_once("b", 1, 10);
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

}  // namespace
