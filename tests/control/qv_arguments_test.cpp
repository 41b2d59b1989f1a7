/*
 * Tests the daemon's command-line handling in two ways. The first runs the built daemon binary
 * with each command line and compares its exit status, standard output and standard error with a
 * table of cases. The second calls read_arguments directly and checks every field of the record it
 * fills. The binary runs are given TAVRIX_TEST_ROOT pointing at a root that does not exist. The
 * direct calls are re-rooted with qv_paths_set_root into a fresh temporary directory in SetUp, and
 * that is undone in TearDown, so the installation check only finds what a test builds there
 * itself.
 */
#include "qv_arguments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv_json_tree.h"
#include "qv_paths.h"
#include "qv_version_line.h"
#include "test_support.h"

namespace {

// Expected exactly from qv_version_string and as the first output line of -V and --version, so
// both tests change together if the version words change.
const char kVersionLine[] = "Quelvar Agent Version 0.182.0 Build 98a03621 (Package: tavrixd )";

// Splits on single spaces and skips zero-length pieces through the end > pos check, so "-v  -v"
// gives two words and a trailing space adds nothing.
std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// Joins n copies with single spaces and adds no leading or trailing space, so repeat("-v", 3) is
// "-v -v -v"; passed through split_words it gives 3 separate argv words.
std::string repeat(const std::string &word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

// Command lines after which the daemon ends during parsing (or right after,
// since nothing beyond parsing is built yet).
struct ExitCase {
  std::vector<std::string> args;  // after argv[0]
  int status;
  // Selects which standard-output check the loop applies: empty output, the version block,
  // help_msg, or two JSON descriptions.
  enum { kNoOut, kVersion, kUsage, kDescriptionTwice } out;
  const char *err;       // exact standard error; null: check err_tail
  const char *err_tail;  // standard error ends with this
};

// Each case starts a separate daemon process, so a case that exits early cannot affect the next
// one.
TEST(DaemonCommandLine, ExitsWithStatusAndMessage) {
  // 260 characters, one more than the 259 named in the length messages, used for both the separate
  // and the attached argument forms.
  const std::string long_dir(260, 'd');
  // clang-format off
  const ExitCase cases[] = {
      {{"-V"}, 0, ExitCase::kVersion, "", nullptr},
      {{"--version"}, 0, ExitCase::kVersion, "", nullptr},
      // -V and -h act only after the whole line passed the one-shot check.
      {{"-p", "-V"}, 1, ExitCase::kNoOut, "Invalid set of options. 'p' can not appear with 'V'.\n", nullptr},
      {{"-h", "-t"}, 1, ExitCase::kNoOut, "Invalid set of options. 'h' can not appear with 't'.\n", nullptr},
      {{"-D", "-V"}, 0, ExitCase::kVersion, "", nullptr},
      // -f and -u end the process like -e: they exclude the other actions.
      {{"-u", "-t"}, 1, ExitCase::kNoOut, "Invalid set of options. 'u' can not appear with 't'.\n", nullptr},
      {{"-u", "--del-lib"}, 1, ExitCase::kNoOut, "Invalid set of options. 'u' can not appear with 'u'.\n", nullptr},
      {{"-h"}, 1, ExitCase::kUsage, "", nullptr},
      {{"--help"}, 1, ExitCase::kUsage, "", nullptr},
      {{"-p", "-t"}, 1, ExitCase::kNoOut, "Invalid set of options. 'p' can not appear with 't'.\n", nullptr},
      {{"-p", "-p"}, 1, ExitCase::kNoOut, "Invalid set of options. 'p' can not appear with 'p'.\n", nullptr},
      {{"--all", "--diag"}, 1, ExitCase::kNoOut, "Invalid set of options. 'a' can not appear with 'b'.\n", nullptr},
      {{"-D", "-cbox", "-l", "-e", "5"}, 1, ExitCase::kNoOut,
       "Invalid set of options. 'c' can not appear with 'e'.\n", nullptr},
      {{"--xml_dump", "system", "-f", "9", "-t"}, 1, ExitCase::kNoOut,
       "Invalid set of options. 'x' can not appear with 'f'.\n", nullptr},
      {{"-x", "foo"}, 1, ExitCase::kNoOut,
       "foo is an invalid argument value for -x.  Expected 'system' or 'process'.\n", nullptr},
      {{"-g", "x"}, 1, ExitCase::kNoOut, "g is only a valid argument on 64-bit linux.\n", nullptr},
      {{"-i", "42"}, 1, ExitCase::kNoOut, "i is not a valid argument on Linux: a process carries the library from its start.\n", nullptr},
      {{"--install"}, 1, ExitCase::kNoOut, "i is not a valid argument on Linux: a process carries the library from its start.\n", nullptr},
      // Unknown options and missing arguments: the option parser's own line,
      // then the program and its first argument.
      {{"-z"}, 1, ExitCase::kNoOut, nullptr, " -z\n"},
      {{"-D", "--bogus"}, 1, ExitCase::kNoOut, nullptr, " -D\n"},
      {{"-x"}, 1, ExitCase::kNoOut, nullptr, " -x\n"},
      {{"--xml_dump"}, 1, ExitCase::kNoOut, nullptr, " --xml_dump\n"},
      {{"--library_off"}, 1, ExitCase::kNoOut, nullptr, " --library_off\n"},
      {{"--library_on"}, 1, ExitCase::kNoOut, nullptr, " --library_on\n"},
      {{"--datadir"}, 1, ExitCase::kNoOut, nullptr, " --datadir\n"},
      {{"--pid=3"}, 1, ExitCase::kNoOut, nullptr, " --pid=3\n"},
      // Process ids that would reach no single process.
      {{"-e", "0"}, 1, ExitCase::kNoOut, "0 is not a valid process id for -e.\n", nullptr},
      {{"-f", "-7"}, 1, ExitCase::kNoOut, "-7 is not a valid process id for -f.\n", nullptr},
      {{"--library_off", "12ab"}, 1, ExitCase::kNoOut, "12ab is not a valid process id for -e.\n", nullptr},
      {{"-e", "99999999999"}, 1, ExitCase::kNoOut, "99999999999 is not a valid process id for -e.\n", nullptr},
      // Over-long texts and too many options are refused, not cut.
      {{"--datadir", long_dir}, 1, ExitCase::kNoOut, "The argument of --datadir is longer than 259 characters.\n",
       nullptr},
      {{"--piddir=" + long_dir}, 1, ExitCase::kNoOut,
       "The argument of --piddir is longer than 259 characters.\n", nullptr},
      {{"-c", long_dir}, 1, ExitCase::kNoOut, "The argument of -c is longer than 259 characters.\n", nullptr},
      {{"-b" + long_dir}, 1, ExitCase::kNoOut, "The argument of -b is longer than 259 characters.\n", nullptr},
      {split_words(repeat("-v", 30)), 1, ExitCase::kNoOut, "Too many options: at most 29 may be given.\n",
       nullptr},
      // A missing argument never takes the next option; empty and relative
      // directories, a -d level that is no number and a word that is no
      // option are named.
      {{"-D", "--datadir", "--libdir=/x"}, 1, ExitCase::kNoOut,
       "--datadir is missing its argument: --libdir=/x is an option.\n", nullptr},
      {{"-x", "-D"}, 1, ExitCase::kNoOut, "-x is missing its argument: -D is an option.\n", nullptr},
      {{"-c", "--quiet"}, 1, ExitCase::kNoOut, "-c is missing its argument: --quiet is an option.\n", nullptr},
      {{"--datadir="}, 1, ExitCase::kNoOut, "The argument of --datadir is empty.\n", nullptr},
      {{"--logdir", "var/log"}, 1, ExitCase::kNoOut,
       "The argument of --logdir must be an absolute directory: var/log\n", nullptr},
      {{"-dabc"}, 1, ExitCase::kNoOut, "abc is not a debug level for -d: a decimal number is expected.\n", nullptr},
      {{"-d-1"}, 1, ExitCase::kNoOut, "-1 is not a debug level for -d: a decimal number is expected.\n", nullptr},
      {{"-d", "7", "-p"}, 1, ExitCase::kNoOut,
       "7 is not an option: every word must be an option or its argument.\n", nullptr},
      {{"foo", "bar", "--libdir=/l"}, 1, ExitCase::kNoOut,
       "foo is not an option: every word must be an option or its argument.\n", nullptr},
      {{"-D", "--", "stop"}, 1, ExitCase::kNoOut,
       "stop is not an option: every word must be an option or its argument.\n", nullptr},
      // -d writes the system description and goes on to the next letter;
      // the missing configuration file is named on standard error.
      {{"-d3", "-x", "system"}, 0, ExitCase::kDescriptionTwice,
       "tavrixd: Unable to read configuration file : /nonexistent-tavrix-root/etc/tavrix/tavrix.conf\n", nullptr},
  };
  // clang-format on

  for (const auto &c : cases) {
    // argv[0] is the built binary's path, which varies by build, so the option parser's own
    // messages are only matched by their tail.
    std::vector<std::string> argv{tavrix_test::tavrixd_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    // Each argument is cut to 40 characters so the 260-character directories do not flood the
    // failure trace.
    for (const auto &a : c.args) shown += a.substr(0, 40) + " ";
    SCOPED_TRACE("tavrixd " + shown);

    // The nonexistent root makes the configuration read fail, which is why the -d case expects
    // that path on standard error.
    tavrix_test::RunResult r = tavrix_test::run(argv, {"TAVRIX_TEST_ROOT=/nonexistent-tavrix-root"});
    EXPECT_EQ(r.status, c.status);
    switch (c.out) {
      case ExitCase::kNoOut: EXPECT_EQ(r.out, ""); break;
      // Usage output must equal help_msg byte for byte even though the status is 1.
      case ExitCase::kUsage: EXPECT_EQ(r.out, help_msg); break;
      case ExitCase::kDescriptionTwice: {
        // Once for -d (its "Debug level" line is not on the console), once
        // for -x: two JSON objects, each followed by a newline.
        size_t split = r.out.find("}\n{");
        // An ASSERT here returns from the whole test, so the remaining cases are skipped once the
        // output holds no "}\n{" boundary.
        ASSERT_NE(split, std::string::npos) << r.out;
        // For "{A}\n{B}\n", split points at the first '}'; substr(0, split + 1) keeps that brace,
        // and substr(split + 2) starts at the second '{'.
        for (const std::string &part : {r.out.substr(0, split + 1), r.out.substr(split + 2)}) {
          JsonNode *d = qv_json_decode(part.data(), part.size());
          EXPECT_NE(d, nullptr) << part;
          // A description counts only if it decodes and has an OS member; the ternary avoids
          // searching a null tree.
          EXPECT_NE(d ? qv_json_find_member(d, "OS") : nullptr, nullptr) << part;
          qv_json_delete(d);
        }
        break;
      }
      case ExitCase::kVersion: {
        // The version line, one notice line, an empty line.
        std::string head = std::string(kVersionLine) + "\n";
        // The prefix comparison requires the version line to start the output exactly, followed by
        // its newline.
        ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        std::string notice = r.out.substr(head.size());
        ASSERT_GE(notice.size(), 3u) << r.out;
        // For a notice "abc\n\n" of size 5, the first newline is at 3 = 5 - 2, so the notice is
        // one text line followed by an empty line.
        EXPECT_EQ(notice.find('\n'), notice.size() - 2) << r.out;
        EXPECT_EQ(notice.substr(notice.size() - 2), "\n\n");
        break;
      }
    }
    if (c.err) {
      EXPECT_EQ(r.err, c.err);
    } else {
      // Checks the length first so substr never gets a start offset past the end when standard
      // error is shorter than the tail.
      ASSERT_GE(r.err.size(), std::strlen(c.err_tail)) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(c.err_tail)), c.err_tail);
    }
  }
}

// EXPECT_EQ on two const char pointers compares addresses, so repeated calls must return the same
// buffer, not just equal text.
TEST(VersionLine, FilledFromTheVersionWords) {
  EXPECT_STREQ(agent_utils::qv_version_string(), kVersionLine);
  EXPECT_EQ(agent_utils::qv_version_string(), agent_utils::qv_version_string());
}

// Direct calls for the command lines after which parsing returns. Fixed
// paths are re-rooted into an empty directory, so the installation check
// sees no /opt/tavrix.
class ReadArguments : public ::testing::Test {
 protected:
  // Every fixed path the parser checks is looked up under this test's empty temporary directory.
  void SetUp() override { agent_utils::qv_paths_set_root(tmp_.path().c_str()); }
  // Passing nullptr undoes SetUp so later tests do not inherit this fixture's root.
  void TearDown() override { agent_utils::qv_paths_set_root(nullptr); }

  // Builds a null-terminated argv the way main receives it, with "tavrixd" as argv[0]; the char
  // pointers point into words, which lives until parse returns.
  arguments parse(const std::vector<std::string> &args) {
    std::vector<std::string> words{"tavrixd"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    arguments a;
    // A nonzero byte pattern makes any field the parser forgets to set show up as garbage instead
    // of passing by chance as zero.
    std::memset(&a, 0xA5, sizeof a);  // parsing must clear whatever was there
    // The return value must equal argc: with {"-d7", "-D"} it is 3, the program name plus two
    // words.
    EXPECT_EQ(read_arguments(static_cast<int>(words.size()), argv.data(), &a), static_cast<int>(words.size()));
    return a;
  }

  // Root for the re-rooted path checks; InstalledDaemonMovesLibdirAndPrefix builds opt/tavrix
  // inside it.
  tavrix_test::TempDir tmp_;
};

// opts holds one letter per option seen, in order, and long options take letters such as '1' to
// '4' for the directory options; opt_count must equal its length.
struct FieldCase {
  std::vector<std::string> args;
  const char *opts;
  int32_t pid, dump_system, dump_process, dump_shmem, debug, preload;
  const char *container, *diag_dir, *datadir, *logdir, *libdir, *piddir;
};

TEST_F(ReadArguments, FillsTheRecord) {
  // "/" plus 258 characters is 259, exactly the limit, so it is kept unchanged, while 260 is
  // refused in the exit test.
  const std::string max_dir = "/" + std::string(258, 'm');
  // Directory values the record holds when no directory option is given and no installation is
  // found.
  const char *D = "/opt/tavrix/data", *L = "/var/log", *B = "/usr/share/tavrix", *P = "/var/run/tavrix";
  // clang-format off
  const FieldCase cases[] = {
      {{}, "", 0, 0, 0, 0, 0, 1, "", "", D, L, B, P},
      {{"-x", "SHMEM"}, "x", 0, 0, 0, 1, 0, 1, "", "", D, L, B, P},
      {{"--xml_dump", "system"}, "x", 0, 1, 0, 0, 0, 1, "", "", D, L, B, P},
      {{"--xml_dump=Process"}, "x", 0, 0, 1, 0, 0, 1, "", "", D, L, B, P},
      {{"--datadir", "/srv/data"}, "1", 0, 0, 0, 0, 0, 1, "", "", "/srv/data", L, B, P},
      {{"--logdir=/l", "--libdir", "/lib", "--piddir=/p"}, "234", 0, 0, 0, 0, 0, 1, "", "", D, "/l", "/lib", "/p"},
      {{"--datadir", max_dir}, "1", 0, 0, 0, 0, 0, 1, "", "", max_dir.c_str(), L, B, P},
      {{"-d"}, "d", 0, 0, 0, 0, 1, 1, "", "", D, L, B, P},
      {{"--debug"}, "d", 0, 0, 0, 0, 1, 1, "", "", D, L, B, P},
      {{"-d7", "-D"}, "dD", 0, 0, 0, 0, 7, 1, "", "", D, L, B, P},
      {{"-b"}, "b", 0, 0, 0, 0, 0, 1, "", "./qv-diag", D, L, B, P},
      {{"-b/tmp/bundle"}, "b", 0, 0, 0, 0, 0, 1, "", "/tmp/bundle", D, L, B, P},
      {{"--diag=/q", "-q"}, "bq", 0, 0, 0, 0, 0, 1, "", "/q", D, L, B, P},
      // A separate word after -b is its directory unless it is an option.
      {{"-b", "/tmp/bundle", "-q"}, "bq", 0, 0, 0, 0, 0, 1, "", "/tmp/bundle", D, L, B, P},
      {{"--diag", "rel/dir"}, "b", 0, 0, 0, 0, 0, 1, "", "rel/dir", D, L, B, P},
      {{"-b", "-q"}, "bq", 0, 0, 0, 0, 0, 1, "", "./qv-diag", D, L, B, P},
      {{"--container", "web-1"}, "c", 0, 0, 0, 0, 0, 1, "web-1", "", D, L, B, P},
      {{"-e", "123"}, "e", 123, 0, 0, 0, 0, 1, "", "", D, L, B, P},
      {{"--library_on", "77", "-l"}, "fl", 77, 0, 0, 0, 0, 0, "", "", D, L, B, P},
      {{"-D", "-n", "-q", "-v", "-u", "--nodaemon", "--noinject", "--quiet", "--verbose", "--no-lib"},
       "DnqvuDnqvl", 0, 0, 0, 0, 0, 0, "", "", D, L, B, P},
      {{"--pid", "-D"}, "pD", 0, 0, 0, 0, 0, 1, "", "", D, L, B, P},
      {{"--all"}, "a", 0, 0, 0, 0, 0, 1, "", "", D, L, B, P},
      {{"--test"}, "t", 0, 0, 0, 0, 0, 1, "", "", D, L, B, P},
      {{"-d0"}, "d", 0, 0, 0, 0, 0, 1, "", "", D, L, B, P},
      // An argument attached with '=' may begin with '-'.
      {{"--container=-web"}, "c", 0, 0, 0, 0, 0, 1, "-web", "", D, L, B, P},
      {split_words(repeat("-v", 29)), "vvvvvvvvvvvvvvvvvvvvvvvvvvvvv", 0, 0, 0, 0, 0, 1, "", "", D, L, B, P},
  };
  // clang-format on
  for (const auto &c : cases) {
    // Shows only the first argument and the expected letters, enough to tell cases apart.
    SCOPED_TRACE(std::string("tavrixd ") + (c.args.empty() ? "" : c.args[0]) + " ... (" + c.opts + ")");
    arguments a = parse(c.args);
    EXPECT_STREQ(a.opts, c.opts);
    EXPECT_EQ(a.opt_count, static_cast<int32_t>(std::strlen(c.opts)));
    EXPECT_EQ(a.pid, c.pid);
    EXPECT_EQ(a.dump_system, c.dump_system);
    EXPECT_EQ(a.dump_process, c.dump_process);
    EXPECT_EQ(a.dump_shmem, c.dump_shmem);
    EXPECT_EQ(a.debug, c.debug);
    // preload is 1 by default and 0 only in the cases that pass -l or --no-lib.
    EXPECT_EQ(a.preload, c.preload);
    EXPECT_STREQ(a.container, c.container);
    EXPECT_STREQ(a.diag_dir, c.diag_dir);
    EXPECT_STREQ(a.datadir, c.datadir);
    EXPECT_STREQ(a.logdir, c.logdir);
    EXPECT_STREQ(a.libdir, c.libdir);
    EXPECT_STREQ(a.piddir, c.piddir);
    // prefix stays empty in every case because the re-rooted directory holds no opt/tavrix.
    EXPECT_STREQ(a.prefix, "");
  }
}

TEST_F(ReadArguments, InstalledDaemonMovesLibdirAndPrefix) {
  // mkdir creates no parents, so each level is made in order before the executable file goes in.
  ASSERT_EQ(mkdir((tmp_ / "opt").c_str(), 0755), 0);
  for (const char *d : {"opt/tavrix", "opt/tavrix/usr", "opt/tavrix/usr/bin"})
    ASSERT_EQ(mkdir((tmp_ / d).c_str(), 0755), 0);
  // A zero-byte file with mode 0755 at usr/bin/tavrixd is all the installation check needs to
  // treat the daemon as installed.
  ASSERT_TRUE(tavrix_test::write_file(tmp_ / "opt/tavrix/usr/bin/tavrixd", "", 0755));

  arguments a = parse({"-D"});
  // The texts stay the real paths; only the check was re-rooted.
  EXPECT_STREQ(a.libdir, "/opt/tavrix/usr/share/tavrix");
  EXPECT_STREQ(a.prefix, "/opt/tavrix");
  // datadir keeps its default even for an installed daemon.
  EXPECT_STREQ(a.datadir, "/opt/tavrix/data");

  // An explicit --libdir wins over the installed location, but the prefix is still set from the
  // installation.
  a = parse({"--libdir=/elsewhere"});
  EXPECT_STREQ(a.libdir, "/elsewhere");
  EXPECT_STREQ(a.prefix, "/opt/tavrix");
}

}  // namespace
