/*
 * Tests the log: the per-text throttle table, how levels map to console prefixes and syslog
 * priorities under the QV_AGENT_LOG_LEVEL threshold, validation of log_archive.conf, and the
 * archive's file names, rotation, tar packing, removal of old archives and recovery after a failed
 * tar. SetUp re-roots fixed paths into a temporary directory, resets the log and installs a fake
 * clock plus syslog and sink hooks that record what they receive. TearDown undoes these steps in
 * reverse. Each test writes a config and starts the log through init_with, calls qv_log, and then
 * inspects the sink, the syslog record or the archive directory. LogArchiveNames checks the name
 * filters directly on dirent entries it builds by hand.
 */
#include "qv_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "posix_match.h"
#include "qv_log_archive.h"
#include "qv_paths.h"
#include "test_support.h"

using tavrix_test::names_in;

namespace {

// The fake clock's current time. Tests move time forward by adding to it, and SetUp puts it back
// to 1000 so every test starts from the same time.
long g_now = 1000;
long fake_clock() { return g_now; }

// Captures what reaches syslog and the test sink; re-roots the fixed paths
// into a temporary directory holding etc/tavrix/log_archive.conf.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the variable makes the default threshold apply unless a test sets it.
    unsetenv("QV_AGENT_LOG_LEVEL");
    agent_utils::qv_paths_set_root(dir_.path().c_str());
    qv_log_reset_for_tests();
    g_now = 1000;
    qv_log_set_test_clock(fake_clock);
    qv_log_set_test_syslog([this](int prio, const std::string &text) { syslog_.emplace_back(prio, text); });
    qv_log_set_test_sink([this](int level, const std::string &text) { sink_.emplace_back(level, text); });
  }
  // Hooks are removed before the reset and the root is cleared last, the reverse of SetUp.
  void TearDown() override {
    qv_log_set_test_sink(nullptr);
    qv_log_set_test_syslog(nullptr);
    qv_log_set_test_clock(nullptr);
    qv_log_reset_for_tests();
    agent_utils::qv_paths_set_root(nullptr);
    unsetenv("QV_AGENT_LOG_LEVEL");
  }
  // Writes log_archive.conf and initialises the log; returns its stderr.
  std::string init_with(const std::string &conf, bool console = false) {
    std::string etc = dir_ / "etc/tavrix";
    // The mkdir results are ignored because init_with can run several times in one test, and from
    // the second call on the directories already exist.
    mkdir((dir_ / "etc").c_str(), 0755);
    mkdir(etc.c_str(), 0755);
    EXPECT_TRUE(tavrix_test::write_file(etc + "/log_archive.conf", conf));
    // Only the config validation messages are captured; an accepted config returns "".
    testing::internal::CaptureStderr();
    qv_init_logging(console);
    return testing::internal::GetCapturedStderr();
  }
  std::string archive_dir() const { return dir_ / "archive"; }
  std::string active_conf(const std::string &more) const {
    // Makes the archive active in a directory inside the temporary tree; the caller's extra
    // settings follow.
    return "Active yes\nDirectory " + archive_dir() + "\n" + more;
  }
  // Every archived line, in file-name order.
  std::string archived_text() const {
    std::string all;
    // names_in order is file-name order, and the names begin with their date, so the text comes
    // out in write order.
    for (const std::string &n : names_in(archive_dir())) all += tavrix_test::read_file(archive_dir() + "/" + n);
    return all;
  }

  tavrix_test::TempDir dir_;
  std::vector<std::pair<int, std::string>> syslog_;
  std::vector<std::pair<int, std::string>> sink_;
};

TEST_F(Log, ThrottleDropsRepeatsWithinTheInterval) {
  struct Step {
    long advance;
    bool written;
  } steps[] = {{0, true}, {0, false}, {3599, false}, {1, true}, {1, false}, {3599, true}};
  for (const Step &s : steps) {
    g_now += s.advance;
    size_t before = sink_.size();
    qv_log(QV_LOG_ERR, 3600, "disk %s full", "sda");
    EXPECT_EQ(sink_.size() - before, s.written ? 1u : 0u) << "at " << g_now;
  }
  // A throttle of 0 or less never throttles, and does not touch the table.
  for (int throttle : {0, -5}) {
    size_t before = sink_.size();
    qv_log(QV_LOG_ERR, throttle, "disk %s full", "sda");
    qv_log(QV_LOG_ERR, throttle, "disk %s full", "sda");
    EXPECT_EQ(sink_.size() - before, 2u);
  }
}

TEST_F(Log, TextsEqualInTheFirst1023CharactersAreOneText) {
  std::string head(1023, 'a');
  // The two texts differ only at character 1024. The sink receives just the first 1023 characters,
  // so both texts share one throttle entry and the second is dropped.
  qv_log(QV_LOG_ERR, 60, "%sX", head.c_str());
  qv_log(QV_LOG_ERR, 60, "%sY", head.c_str());
  ASSERT_EQ(sink_.size(), 1u);
  EXPECT_EQ(sink_[0].second, head);
}

TEST_F(Log, FullThrottleTableLetsNewTextsThrough) {
  // 100 distinct texts fill the table. "text 100" is then written all three times because a full
  // table does not record it. "text 5" is already recorded and is dropped, giving 100 + 3 = 103.
  for (int i = 0; i < 100; i++) qv_log(QV_LOG_ERR, 60, "text %d", i);
  for (int i = 0; i < 3; i++) qv_log(QV_LOG_ERR, 60, "text %d", 100);
  qv_log(QV_LOG_ERR, 60, "text %d", 5);  // still recorded: dropped
  EXPECT_EQ(sink_.size(), 103u);
}

TEST_F(Log, LevelsReachSyslogAndConsoleByThreshold) {
  struct Case {
    const char *env;  // QV_AGENT_LOG_LEVEL, null: unset
    int threshold;
  } envs[] = {{nullptr, 2}, {"1", 2}, {"2", 3}, {"3", 4}, {"4", 2}, {"debug", 2}};
  struct Level {
    int level;
    int priority;  // -1: never sent to syslog
    const char *prefix;
    int mapped;
  } levels[] = {
      {1, -1, "[ ERR] ", 1}, {2, LOG_ERR, "[ ERR] ", 2}, {3, LOG_WARNING, "[WARN] ", 3}, {4, LOG_INFO, "[INFO] ", 4},
      {5, -1, "[ DBG] ", 5}, {0, -1, "[ DBG] ", 5},      {9, -1, "[ DBG] ", 5},
  };
  for (const Case &e : envs) {
    if (e.env) setenv("QV_AGENT_LOG_LEVEL", e.env, 1);
    else unsetenv("QV_AGENT_LOG_LEVEL");
    // Resetting before each init makes the log read the environment variable again.
    qv_log_reset_for_tests();
    qv_init_logging(true);
    EXPECT_EQ(qv_log_level_get(), e.threshold) << (e.env ? e.env : "unset");
    for (const Level &l : levels) {
      syslog_.clear();
      sink_.clear();
      testing::internal::CaptureStdout();
      // With the console on, every level is printed whatever the threshold is; only syslog depends
      // on it.
      qv_log(l.level, 0, "msg %d", l.level);
      std::string out = testing::internal::GetCapturedStdout();
      std::string text = "msg " + std::to_string(l.level);
      EXPECT_EQ(out, l.prefix + text + "\n");
      ASSERT_EQ(sink_.size(), 1u);
      EXPECT_EQ(sink_[0].first, l.mapped);
      // A line goes to syslog only when its level has a priority and its mapped level is no higher
      // than the threshold; e.g. level 4 with env "2" (threshold 3) is not sent.
      bool sent = l.priority >= 0 && l.mapped <= e.threshold;
      ASSERT_EQ(syslog_.size(), sent ? 1u : 0u) << "level " << l.level << " env " << (e.env ? e.env : "unset");
      if (sent) {
        EXPECT_EQ(syslog_[0].first, l.priority);
        EXPECT_EQ(syslog_[0].second, text);
      }
    }
  }
}

TEST_F(Log, PercentSignsReachSyslogUnchanged) {
  // The percent signs arrive in the argument, and syslog must receive them unchanged, so the
  // formatted text is not used as a format a second time.
  qv_log(QV_LOG_ERR, 0, "%s", "100% of %s %d");
  qv_write_log("%s", "50% %n");
  ASSERT_EQ(syslog_.size(), 2u);
  EXPECT_EQ(syslog_[0].second, "100% of %s %d");
  // qv_write_log sends to syslog at LOG_INFO; on the console it prints with no level prefix (next
  // test).
  EXPECT_EQ(syslog_[1], std::make_pair(LOG_INFO, std::string("50% %n")));
}

TEST_F(Log, WriteLogAndPerror) {
  qv_init_logging(true);
  testing::internal::CaptureStdout();
  qv_write_log("Agent %s", "started");
  errno = ENOENT;
  // errno is set immediately before the call, and its text is appended after ": ".
  qv_perror("open");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Agent started\n[ ERR] open: No such file or directory\n");
  // Only the qv_write_log line reaches syslog; the sink shows that qv_perror used level 1.
  ASSERT_EQ(syslog_.size(), 1u);  // qv_perror uses the level that never reaches syslog
  EXPECT_EQ(sink_.back(), std::make_pair(1, std::string("open: No such file or directory")));
}

TEST_F(Log, ArchiveSettingsAreValidated) {
  // Prefix of messages that name the config file and the setting at fault.
  const std::string file = "LogCollection: " + dir_.path() + "/etc/tavrix/log_archive.conf: ";
  struct Case {
    const char *conf;
    std::string message;  // expected on stderr ("" none)
    int level_mask;
    long long file_size;
    int archive_size;
    int archive_keep;
  } cases[] = {
      {"", "", 15, 50LL << 20, 10, 5},
      {"FileSize 0\n", "LogCollection: Invalid FileSize, setting to default: 50 MiBs\n", 15, 50LL << 20, 10, 5},
      {"FileSize 2048\n", "LogCollection: Invalid FileSize, setting to default: 50 MiBs\n", 15, 50LL << 20, 10, 5},
      {"FileSize 2047\n", "", 15, 2047LL << 20, 10, 5},
      {"ArchiveKeep 50\n", "LogCollection: Invalid ArchiveKeep, setting to default: 5\n", 15, 50LL << 20, 10, 5},
      {"ArchiveKeep 0\n", "LogCollection: Invalid ArchiveKeep, setting to default: 5\n", 15, 50LL << 20, 10, 5},
      {"ArchiveKeep 49\n", "", 15, 50LL << 20, 10, 49},
      {"ArchiveSize -1\nFileSize 3\n", "LogCollection: Invalid ArchiveSize, setting to default: 10\n", 15, 3LL << 20,
       10, 5},
      {"Level Warn,Error\n", "", 3, 50LL << 20, 10, 5},
      {"Level Info Debug All\n", "", 15, 50LL << 20, 10, 5},
      {"Level Verbose\n", "LogCollection: Invalid Level, set to collect all logs.\n", 15, 50LL << 20, 10, 5},
      {"Level error\n", "LogCollection: Invalid Level, set to collect all logs.\n", 15, 50LL << 20, 10, 5},
      // Values not taken as written and unknown keys are named.
      // A number with trailing text reads as its leading number, one
      // without leading digits as 0; the range rule follows.
      {"FileSize 5abc\n", file + "FileSize '5abc' is not a whole number; read as 5\n", 15, 5LL << 20, 10, 5},
      {"ArchiveKeep 3 files\n", file + "ArchiveKeep '3 files' is not a whole number; read as 3\n", 15, 50LL << 20, 10,
       3},
      {"ArchiveSize many\n",
       file + "ArchiveSize 'many' is not a whole number; read as 0\n" +
           "LogCollection: Invalid ArchiveSize, setting to default: 10\n",
       15, 50LL << 20, 10, 5},
      {"Compress maybe\n", file + "Compress 'maybe' is not one of yes/no, true/false, 1/0; using false\n", 15,
       50LL << 20, 10, 5},
      {"Archivekeep 7\nArchiveKeeps 9\n", file + "unknown key ArchiveKeeps; ignored\n", 15, 50LL << 20, 10, 7},
  };
  for (const Case &c : cases) {
    // Resetting for each case keeps settings from the previous case from carrying over.
    qv_log_reset_for_tests();
    std::string err = init_with(active_conf(c.conf));
    EXPECT_EQ(err, c.message) << c.conf;
    qv_log_archive_settings_t s = qv_log_archive_settings();
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.level_mask, c.level_mask) << c.conf;
    EXPECT_EQ(s.file_size, c.file_size) << c.conf;
    EXPECT_EQ(s.archive_size, c.archive_size) << c.conf;
    EXPECT_EQ(s.archive_keep, c.archive_keep) << c.conf;
    // The directory is reported with a trailing slash added.
    EXPECT_EQ(s.directory, archive_dir() + "/");
  }
}

TEST_F(Log, ArchiveOffUnlessActiveAndDefaultDirectoryIsReRooted) {
  // With Active no, Compress is not applied and Directory is ignored, and the default directory is
  // re-rooted under the test root.
  init_with("Active no\nDirectory /nowhere\nCompress yes\n");
  qv_log_archive_settings_t s = qv_log_archive_settings();
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.compress);
  EXPECT_EQ(s.directory, dir_.path() + "/opt/tavrix/log_archive/");

  // Filter words are split on any run of spaces; the leading, doubled and trailing spaces yield no
  // empty words.
  init_with("Active yes\nCompress yes\nTimeStamp no\nFilter  disk  net \n");
  s = qv_log_archive_settings();
  EXPECT_TRUE(s.compress);
  EXPECT_FALSE(s.timestamp);
  EXPECT_EQ(s.filter, (std::vector<std::string>{"disk", "net"}));
  EXPECT_EQ(s.directory, dir_.path() + "/opt/tavrix/log_archive/");
  struct stat st;
  ASSERT_EQ(stat(s.directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The archive directory is created with the setgid bit set.
  EXPECT_TRUE(st.st_mode & S_ISGID);

  // A relative directory and one of over 300 characters are both rejected, and the re-rooted
  // default is used instead.
  EXPECT_EQ(init_with("Active yes\nDirectory relative/dir\n"),
            "LogCollection: Invalid Directory, setting to default: " + dir_.path() + "/opt/tavrix/log_archive/\n");
  std::string long_dir(300, 'd');
  EXPECT_EQ(init_with("Active yes\nDirectory /" + long_dir + "\n"),
            "LogCollection: Invalid Directory, setting to default: " + dir_.path() + "/opt/tavrix/log_archive/\n");
}

TEST_F(Log, ArchiveSelectsLinesByLevelAndFilter) {
  struct Case {
    const char *conf;
    std::vector<int> archived;  // levels whose line is archived
  } cases[] = {
      {"Level Warn Error\n", {1, 2, 3}},
      {"Level Verbose\n", {1, 2, 3, 4, 5}},
      {"Level Debug\n", {5}},
      {"Filter lvl3 lvl5\n", {3, 5}},
  };
  for (const Case &c : cases) {
    qv_log_reset_for_tests();
    // Removing the archive directory keeps lines from earlier cases out of archived_text.
    tavrix_test::run({"rm", "-rf", "--", archive_dir()});
    init_with(active_conf(c.conf));
    for (int level = 1; level <= 5; level++) qv_log(level, 0, "line lvl%d", level);
    std::string text = archived_text();
    for (int level = 1; level <= 5; level++) {
      bool want = std::find(c.archived.begin(), c.archived.end(), level) != c.archived.end();
      EXPECT_EQ(text.find("lvl" + std::to_string(level)) != std::string::npos, want) << c.conf << " level " << level;
    }
  }
}

TEST_F(Log, ArchivedLineFormat) {
  init_with(active_conf(""));
  qv_log(QV_LOG_ERR_NOSYSLOG, 0, "first");
  // Resetting and starting again opens a second file, so each archived file holds one of the two
  // lines.
  qv_log_reset_for_tests();
  init_with(active_conf("TimeStamp no\n"));
  qv_log(QV_LOG_WARN, 0, "second");
  std::vector<std::string> names = names_in(archive_dir());
  ASSERT_EQ(names.size(), 2u);
  const char *name_form = "D[0-9]{4}-[0-9]{2}-[0-9]{2}-H[0-9]{2}-M[0-9]{2}-S[0-9]{2}-N[0-9]{3}";
  for (const std::string &n : names) EXPECT_TRUE(tavrix_test::ere_match(n, name_form)) << n;
  EXPECT_NE(names[0], names[1]);  // files opened within one second get distinct names
  std::string first = tavrix_test::read_file(archive_dir() + "/" + names[0]);
  EXPECT_TRUE(
      tavrix_test::ere_match(first, "D[0-9]{4}-[0-9]{2}-[0-9]{2}-H[0-9]{2}-M[0-9]{2}-S[0-9]{2} \\[ ERR\\]  first\n"))
      << first;
  EXPECT_EQ(tavrix_test::read_file(archive_dir() + "/" + names[1]), "[WARN]  second\n");
}

// Fills archive files of 1 MiB with lines of about a kilobyte.
void fill_mib(int files) {
  std::string body(1000, 'x');
  // Each line is about 1016 bytes (prefix, 6 digits, a space, the body and a newline). 1100 of
  // them come to roughly 1.1 MB, which is more than one 1 MiB file, so `files` full files are
  // filled.
  for (int i = 0; i < files * 1100; i++) qv_log(QV_LOG_ERR, 0, "%06d %s", i, body.c_str());
}

TEST_F(Log, FullFilesArePackedAndForeignNamesLeftAlone) {
  std::string dir = archive_dir();
  // With FileSize 1 and ArchiveSize 2, two full files are packed together into one tar.
  init_with(active_conf("FileSize 1\nArchiveSize 2\nTimeStamp no\n"));
  // Names the archive must neither pack nor delete.
  std::string outside = dir_ / "outside";
  ASSERT_TRUE(tavrix_test::write_file(outside, "keep"));
  // A symlink and a directory carrying log-file names, plus regular files whose names almost
  // match, must all be skipped by the listing filters.
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/D2000-01-01-H00-M00-S00-N000").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/D2000-01-01-H00-M00-S00-N001").c_str(), 0755), 0);
  for (const char *foreign : {"notes.txt", "mytar", "startgz", "D2000-01-01-H00-M00-S00-N9", "D2000-01-01"}) {
    ASSERT_TRUE(tavrix_test::write_file(dir + "/" + foreign, "foreign"));
  }
  fill_mib(2);
  std::vector<std::string> names = names_in(dir);
  std::vector<std::string> archives;
  for (const std::string &n : names) {
    if (n.find(".tar") != std::string::npos) archives.push_back(n);
  }
  ASSERT_EQ(archives.size(), 1u) << testing::PrintToString(names) << (sink_.empty() ? "" : sink_.back().second);
  std::vector<std::string> m;
  std::string archive = archives[0];
  // An archive is named "<first file>--<last file>.tar"; m captures the two file names.
  ASSERT_TRUE(tavrix_test::ere_match(archive, "(D[-0-9HMSN]+)--(D[-0-9HMSN]+)\\.tar", &m));
  tavrix_test::RunResult listing = tavrix_test::run({"tar", "-tf", dir + "/" + archive});
  EXPECT_EQ(listing.status, 0);
  ASSERT_EQ(m.size(), 2u);
  // The tar holds exactly those two files, with the earlier name first.
  EXPECT_EQ(listing.out, m[0] + "\n" + m[1] + "\n");
  EXPECT_LT(m[0], m[1]);
  for (const char *kept : {"notes.txt", "mytar", "startgz", "D2000-01-01-H00-M00-S00-N9", "D2000-01-01",
                           "D2000-01-01-H00-M00-S00-N000", "D2000-01-01-H00-M00-S00-N001"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;
  }
  // The symlink's target must not have been followed or changed.
  EXPECT_EQ(tavrix_test::read_file(outside), "keep");
  // The packed files are gone; the next line opens a new file.
  qv_log(QV_LOG_ERR, 0, "after");
  int logfiles = 0;
  for (const std::string &n : names_in(dir)) logfiles += tavrix_test::ere_match(n, "D[-0-9HMS]+-N[0-9]{3}") ? 1 : 0;
  // After packing, the only names in log-file form are the link, the directory and the file opened
  // for "after".
  EXPECT_EQ(logfiles, 3);  // the link, the directory and the new file
}

TEST_F(Log, OldestArchivesByTimeAreRemoved) {
  std::string dir = archive_dir();
  // ArchiveKeep 2 with Compress yes: the new archive is a .tgz, and only two archives may remain.
  init_with(active_conf("FileSize 1\nArchiveSize 1\nArchiveKeep 2\nCompress yes\nTimeStamp no\n"));
  // Name order and age order disagree: the name that sorts last is oldest.
  struct Old {
    const char *name;
    time_t mtime;
  } olds[] = {
      {"D2000-01-01-H00-M00-S00-N000--D2000-01-01-H00-M00-S01-N000.tgz", 2000000000},
      {"D2001-01-01-H00-M00-S00-N000--D2001-01-01-H00-M00-S01-N000.tar", 1500000000},
      {"D2030-01-01-H00-M00-S00-N000--D2030-01-01-H00-M00-S01-N000-2.tgz", 1000000000},
  };
  for (const Old &o : olds) {
    std::string p = dir + "/" + o.name;
    ASSERT_TRUE(tavrix_test::write_file(p, "old"));
    struct timespec times[2] = {{o.mtime, 0}, {o.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // "backup.tar.old" does not have archive form and must survive the removal.
  ASSERT_TRUE(tavrix_test::write_file(dir + "/backup.tar.old", "foreign"));
  fill_mib(1);
  std::vector<std::string> names = names_in(dir);
  std::vector<std::string> archives;
  for (const std::string &n : names) {
    if (n.size() > 4 && (n.compare(n.size() - 4, 4, ".tgz") == 0 || n.compare(n.size() - 4, 4, ".tar") == 0))
      archives.push_back(n);
  }
  ASSERT_EQ(archives.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(archives[0], olds[0].name);
  EXPECT_TRUE(tavrix_test::ere_match(archives[1], "D20[0-9]{2}-[-0-9HMSN]+--D[-0-9HMSN]+\\.tgz")) << archives[1];
  EXPECT_NE(std::find(names.begin(), names.end(), "backup.tar.old"), names.end());
  EXPECT_EQ(tavrix_test::run({"tar", "-tzf", dir + "/" + archives[1]}).status, 0);
}

TEST_F(Log, FailedTarIsLoggedAndItsFilesPackedNextTime) {
  std::string dir = archive_dir();
  init_with(active_conf("FileSize 1\nArchiveSize 1\nTimeStamp no\n"));
  // /bin/false exits 1 whatever its arguments, so packing fails.
  qv_log_set_test_tar("/bin/false");
  fill_mib(1);
  qv_log_set_test_tar(nullptr);
  // The report is made once the archive lock is free (or this would hang),
  // and goes through the log like any error.
  std::vector<std::string> reports;
  for (const auto &[level, text] : sink_) {
    // Matches the report of the failed command as it was built: "tar -cf" with an archive path
    // under the directory.
    if (text.rfind("tar cmd: tar -cf " + dir + "/D", 0) == 0) {
      EXPECT_EQ(level, QV_LOG_ERR);
      reports.push_back(text);
    }
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(" -- D"), std::string::npos) << reports[0];
  // 256 is the raw wait status for an exit code of 1.
  EXPECT_NE(reports[0].find("failed: return code: 256"), std::string::npos) << reports[0];
  std::vector<std::string> left = names_in(dir);
  // Nothing was packed: the full file remains, along with the file that received the report line.
  ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);  // the full file and the report's file

  fill_mib(1);
  std::vector<std::string> names = names_in(dir);
  ASSERT_FALSE(names.empty());
  std::string archive;
  for (const std::string &n : names) {
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tar") == 0) archive = n;
  }
  ASSERT_FALSE(archive.empty()) << testing::PrintToString(names);
  tavrix_test::RunResult listing = tavrix_test::run({"tar", "-tf", dir + "/" + archive});
  // With tar working again, the two files left behind are packed together.
  EXPECT_EQ(listing.out, left[0] + "\n" + left[1] + "\n");
}

TEST(LogArchiveNames, ListingFilters) {
  struct Case {
    const char *name;
    unsigned char type;
    int logfile;
    int archive;
  } cases[] = {
      {"D2026-12-14-H09-M04-S12-N000", DT_REG, 1, 0},
      {"D2026-12-14-H09-M04-S12-N000", DT_UNKNOWN, 1, 0},
      {"D2026-12-14-H09-M04-S12-N000", DT_DIR, 0, 0},
      {"D2026-12-14-H09-M04-S12-N000", DT_LNK, 0, 0},
      {"D2026-12-14-H09-M04-S12-N00", DT_REG, 0, 0},
      {"D2026-12-14-H09-M04-S12-N0000", DT_REG, 0, 0},
      {"D03-H10-M00-S05", DT_REG, 0, 0},
      {"D2026-12-14-H09-M04-S12-N000--D2026-12-14-H09-M04-S13-N001.tar", DT_REG, 0, 1},
      {"D2026-12-14-H09-M04-S12-N000--D2026-12-14-H09-M04-S13-N001.tgz", DT_REG, 0, 1},
      {"D2026-12-14-H09-M04-S12-N000--D2026-12-14-H09-M04-S13-N001-12.tgz", DT_REG, 0, 1},
      {"D2026-12-14-H09-M04-S12-N000--D2026-12-14-H09-M04-S13-N001-.tgz", DT_REG, 0, 0},
      {"D2026-12-14-H09-M04-S12-N000--D2026-12-14-H09-M04-S13-N001.tar.gz", DT_REG, 0, 0},
      {"D2026-12-14-H09-M04-S12-N000--D2026-12-14-H09-M04-S13-N001.tgz", DT_DIR, 0, 0},
      {"mytar", DT_REG, 0, 0},
      {"backup.tar", DT_REG, 0, 0},
  };
  for (const Case &c : cases) {
    struct dirent e {};
    // snprintf bounds the copy by d_name's size and always terminates the string.
    snprintf(e.d_name, sizeof e.d_name, "%s", c.name);
    e.d_type = c.type;
    EXPECT_EQ(qv_log_archive_is_logfile(&e), c.logfile) << c.name << " " << int(c.type);
    EXPECT_EQ(qv_log_archive_is_archive(&e), c.archive) << c.name << " " << int(c.type);
  }
}

}  // namespace
