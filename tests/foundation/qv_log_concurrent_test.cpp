// The log from many threads at once: the throttle table and the archive
// (with rotation and packing under way) stay consistent.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "posix_match.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "test_support.h"

namespace {

long fixed_clock() { return 500; }

TEST(LogConcurrent, ThrottleAndArchiveUnderConcurrentCallers) {
  tavrix_test::TempDir dir;
  std::string archive = dir / "archive";
  ASSERT_EQ(mkdir((dir / "etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "etc/tavrix").c_str(), 0755), 0);
  // FileSize 1 forces files to fill and be packed while the threads are still writing: 2800 lines
  // of about 1 KiB come to roughly 2.8 MB. ArchiveKeep 49 leaves no archive to be removed, so
  // every line can still be found. TimeStamp no makes each line start with its level prefix.
  ASSERT_TRUE(tavrix_test::write_file(dir / "etc/tavrix/log_archive.conf",
                                      "Active yes\nFileSize 1\nArchiveSize 1\nArchiveKeep 49\nTimeStamp no\n"
                                      "Directory " +
                                          archive + "\n"));
  agent_utils::qv_paths_set_root(dir.path().c_str());
  qv_log_reset_for_tests();
  qv_log_set_test_clock(fixed_clock);
  qv_log_set_test_syslog([](int, const std::string &) {});
  std::atomic<int> shared_seen{0};
  qv_log_set_test_sink([&](int, const std::string &text) {
    if (text == "shared text") shared_seen++;
  });
  // The hooks are installed before init, so every line from the threads reaches the counting sink
  // and the syslog stub that discards it.
  qv_init_logging(false);

  constexpr int kThreads = 4;
  constexpr int kLines = 700;
  std::string body(1000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        // A throttle of 0 never throttles, so all 4 x 700 distinct lines must be archived; each is
        // "t<thread> i<4-digit index> " followed by the 1000-character body.
        qv_log(QV_LOG_WARN, 0, "t%d i%04d %s", t, i, body.c_str());
        qv_log(QV_LOG_WARN, 60, "shared text");
      }
    });
  }
  for (std::thread &th : threads) th.join();
  // The log is read only after every thread has joined and the log is reset, so nothing is still
  // being written.
  qv_log_set_test_sink(nullptr);
  qv_log_set_test_syslog(nullptr);
  qv_log_set_test_clock(nullptr);
  qv_log_reset_for_tests();
  agent_utils::qv_paths_set_root(nullptr);

  EXPECT_EQ(shared_seen.load(), 1);

  // Unpack every archive next to the files still open and check each line.
  std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  int archives = 0;
  DIR *d = opendir(archive.c_str());
  ASSERT_NE(d, nullptr);
  std::string all;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names ending in ".tar" are unpacked into out. Every other entry is read as it stands, as a
    // log file that has not been packed yet.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tar") == 0) {
      archives++;
      EXPECT_EQ(tavrix_test::run({"tar", "-xf", archive + "/" + name, "-C", out}).status, 0) << name;
    } else {
      all += tavrix_test::read_file(archive + "/" + name);
    }
  }
  closedir(d);
  EXPECT_GE(archives, 2);
  d = opendir(out.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') all += tavrix_test::read_file(out + "/" + e->d_name);
  }
  closedir(d);

  // "[WARN]  t<thread> i<line> <body>" or the throttled shared text.
  const std::string whole = "[WARN]  shared text";
  const std::string tail = " " + body;
  std::set<std::string> seen;
  int shared = 0;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    // 16 is the length of "[WARN]  t0 i0000": 6 for the tag, 2 spaces, 2 for "t0", a space and 5
    // for "i0000". The rest of the line must be a space and the body.
    bool ok = line == whole || (line.size() == 16 + tail.size() && line.compare(16, std::string::npos, tail) == 0 &&
                                tavrix_test::ere_match(line.substr(0, 16), "\\[WARN\\]  t[0-9] i[0-9]{4}"));
    ASSERT_TRUE(ok) << line.substr(0, 80);
    if (line.find("shared") != std::string::npos) shared++;
    else EXPECT_TRUE(seen.insert(line.substr(8, 8)).second) << "line archived twice: " << line.substr(0, 24);
  }
  EXPECT_EQ(shared, 1);
  // 4 threads x 700 lines gives 2800 distinct identities, so no line was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
