// The reading positions of the log-file monitor across a reload, a stop, a
// start as a new process and a kill, and the positions file: damaged,
// oversized, with kept children outside their source, with the temporaries
// of a killed run beside it, and with things planted at its names.
#include "qv_log_positions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_files_fixture.h"
#include "qv_data_cache.h"
#include "qv_log_file.h"
#include "qv_log_threads.h"
#include "test_support.h"

namespace {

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
  ASSERT_TRUE(tavrix_test::wait_until([&] { return tavrix_test::path_exists(state); }, 30));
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
      {"bytes", header + own + std::string((64u << 20) + 1, 'x')},
      {"sources", header + own + sources(256, 0)},
      {"child positions", header + own + sources(11, 10000)},
  };
  auto refused = [&] {
    const std::string what = ".logpositions holds more than 67108864 bytes, 256 sources or 100000 child positions";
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

}  // namespace
