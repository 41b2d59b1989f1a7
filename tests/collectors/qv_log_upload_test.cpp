// Log upload files of the JSON back end: their form, the event and size
// limits (a file never grows past MaxUploadSize, whatever its events hold),
// the disk gate with and without KeepLogFilesCurrent, and the dispatchers
// without a back end.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "log_fixture.h"

namespace {

using agent_utils::LogUploadFile;

// UploadFile adds nothing to LogFixture; it only gives these tests their own suite name.
class UploadFile : public LogFixture {};

TEST_F(UploadFile, EmptyFileIsTheRootWithNoMessages) {
  // The counter is read first so the test can check that this one publish adds exactly one to it.
  uint32_t before = g_new_upload_files.load();
  LogUploadFile *f = upload_file_create(7);
  ASSERT_NE(f, nullptr);
  // A new file starts out hidden, and its name ends in "-<log id>.bin"; the last 6 characters are
  // checked here as "-7.bin".
  ASSERT_EQ(hidden().size(), 1u);
  EXPECT_EQ(hidden()[0].substr(hidden()[0].size() - 6), "-7.bin");
  // Publishing moves the file from hidden to exposed and clears the caller's pointer, which is why
  // it takes the address of f.
  upload_file_publish(&f);
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(hidden().empty());
  ASSERT_EQ(exposed().size(), 1u);
  // With no section opened, the file holds only the version and an empty Messages array.
  EXPECT_EQ(tavrix_test::read_file(dir_ / exposed()[0]), "{\"Version\" : \"1.0\",\"Messages\" : []}");
  EXPECT_EQ(g_new_upload_files.load(), before + 1);
  struct stat st;
  ASSERT_EQ(stat((dir_ / exposed()[0]).c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. The expected
  // mode is 0660 without the masked bits, e.g. mask 022 gives 0640.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
}

TEST_F(UploadFile, SectionsAndEventsInOrder) {
  LogUploadFile *f = upload_file_create(-1);
  ASSERT_NE(f, nullptr);
  // Adding an event before upload_file_set_log returns 0 and logs a line. The two sections checked
  // below hold only the three later events.
  EXPECT_EQ(upload_file_add_event(f, "early", 5), 0);
  EXPECT_TRUE(logged("Set log before adding events"));
  ASSERT_EQ(upload_file_set_log(f, 7), 1);
  ASSERT_EQ(upload_file_set_name(f, "syslog"), 1);
  EXPECT_EQ(upload_file_add_event(f, "first", 5), 1);
  EXPECT_EQ(upload_file_add_event(f, "second \"quoted\"", 17), 1);
  // A second log id closes section 7 and opens a new one; later events and the name set next
  // belong to it.
  ASSERT_EQ(upload_file_set_log(f, 8), 1);  // closes section 7
  ASSERT_EQ(upload_file_set_name(f, "ring \\ name"), 1);
  EXPECT_EQ(upload_file_add_event(f, "third", 5), 1);
  // The event time read back is compared with this clock reading, allowing 5 seconds either way.
  time_t now = time(nullptr);
  upload_file_publish(&f);
  ASSERT_EQ(exposed().size(), 1u);
  EXPECT_NE(exposed()[0].find(".bin"), std::string::npos);
  // Log id -1 leaves the "-<id>" suffix out of the file name.
  EXPECT_EQ(exposed()[0].find("-1.bin"), std::string::npos) << "log id -1 has no id in its name";
  LogFile lf = read_exposed(exposed()[0]);
  ASSERT_TRUE(lf.valid);
  EXPECT_EQ(lf.version, "1.0");
  ASSERT_EQ(lf.sections.size(), 2u);
  EXPECT_EQ(lf.sections[0].log, "7");
  ASSERT_EQ(lf.sections[0].events.size(), 2u);
  EXPECT_EQ(lf.sections[0].events[0].text, "first");
  EXPECT_EQ(lf.sections[0].events[0].name, "syslog");
  EXPECT_EQ(lf.sections[0].events[1].text, "second \"quoted\"");
  long t = std::stol(lf.sections[0].events[0].time);
  EXPECT_LE(std::labs(t - static_cast<long>(now)), 5);
  EXPECT_EQ(lf.sections[1].log, "8");
  ASSERT_EQ(lf.sections[1].events.size(), 1u);
  EXPECT_EQ(lf.sections[1].events[0].name, "ring \\ name");
  EXPECT_FALSE(lf.sections[0].event_limit);
  EXPECT_FALSE(lf.size_limit);
}

TEST_F(UploadFile, EventLimitOfASection) {
  struct Case {
    int32_t limit;
    int fit;  // events added before out_of_space says full; -1: never
  };
  // Each case gives a limit and how many events fit: limit 2 takes 2 and limit 1 takes 1. Limit 0,
  // and -5 (which becomes a very large unsigned value), never report full, so the loop stops at
  // its own cap of 50.
  for (Case c : {Case{2, 2}, Case{1, 1}, Case{0, -1}, Case{-5, -1}}) {
    SCOPED_TRACE(c.limit);
    LogUploadFile *f = upload_file_create(3);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(upload_file_set_log(f, 3), 1);
    int added = 0;
    // upload_file_out_of_space takes the event limit and the next event's size, and is asked
    // before each add, as a collector would.
    while (added < 50 && !upload_file_out_of_space(f, static_cast<uint32_t>(c.limit), 1)) {
      ASSERT_EQ(upload_file_add_event(f, "x", 1), 1);
      added++;
    }
    upload_file_publish(&f);
    ASSERT_EQ(exposed().size(), 1u);
    LogFile lf = read_exposed(exposed()[0]);
    ASSERT_TRUE(lf.valid);
    ASSERT_EQ(lf.sections.size(), 1u);
    if (c.fit < 0) {
      EXPECT_EQ(added, 50);
      EXPECT_FALSE(lf.sections[0].event_limit);
    } else {
      EXPECT_EQ(added, c.fit);
      // Stopping on the event limit marks the section with event_limit in the published file.
      EXPECT_TRUE(lf.sections[0].event_limit);
    }
    EXPECT_FALSE(lf.size_limit);
    unlink((dir_ / exposed()[0]).c_str());
  }
}

TEST_F(UploadFile, SizeLimitWithFourHundredByteEvents) {
  configure([](collect_config &c) { c.MaxUploadSize = 1024; });
  LogUploadFile *f = upload_file_create(7);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(upload_file_set_log(f, 7), 1);
  ASSERT_EQ(upload_file_set_name(f, "syslog"), 1);
  std::string ev(400, 'e');
  EXPECT_EQ(upload_file_out_of_space(f, 0, ev.size()), 0);
  EXPECT_EQ(upload_file_add_event(f, ev.data(), ev.size()), 1);
  EXPECT_EQ(upload_file_out_of_space(f, 0, ev.size()), 0);
  EXPECT_EQ(upload_file_add_event(f, ev.data(), ev.size()), 1);
  // Two 400-byte events plus the root and section framing leave less than 400 bytes within 1024,
  // so a third is reported as not fitting.
  EXPECT_EQ(upload_file_out_of_space(f, 0, ev.size()), 1);
  upload_file_publish(&f);
  ASSERT_EQ(exposed().size(), 1u);
  std::string text = tavrix_test::read_file(dir_ / exposed()[0]);
  EXPECT_LE(text.size(), 1024u);
  LogFile lf = read_exposed(exposed()[0]);
  ASSERT_TRUE(lf.valid);
  EXPECT_TRUE(lf.size_limit);
  // A file that hit the size limit closes with a Status array; 37 is the length of that closing
  // text.
  EXPECT_EQ(text.substr(text.size() - 37), ",\"Status\" : [\"FileSizeLimitReached\"]}");
}

// Events whose escaped form is far longer than their bytes (control bytes
// become six characters, invalid UTF-8 three) or that hold a NUL: every file
// is valid JSON within MaxUploadSize, and each event arrives whole, once.
TEST_F(UploadFile, HostileEventsStayWithinTheSizeLimit) {
  struct Case {
    const char *name;
    std::string event;
    int32_t max_size;
  };
  std::string controls(300, '\x01');
  std::string invalid(300, '\xff');
  std::string nul = std::string("before") + '\0' + "after";
  // The event mixes valid two-byte UTF-8, quotes, a backslash, a tab, a newline, DEL, a lone 0xC3
  // lead byte and 100 bytes of 0x1f, so several escaping rules apply at once.
  std::string mixed = "caf\xc3\xa9 \"q\" \\ \t\n\x7f\xc3" + std::string(100, '\x1f');
  const Case cases[] = {
      {"control bytes", controls, 4096},
      {"invalid UTF-8", invalid, 4096},
      {"NUL inside", nul, 1024},
      {"mixed", mixed, 2048},
      {"control bytes, 1 KiB", std::string(100, '\x01'), 1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    configure([&](collect_config &cfg) { cfg.MaxUploadSize = c.max_size; });
    int offered = 0, published = 0, too_big = 0;
    LogUploadFile *f = nullptr;
    // offered counts only events that were added or refused. A full answer does not count, so the
    // same event is offered again to a fresh file after publishing.
    while (offered < 40) {
      if (!f) {
        f = upload_file_create(1);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(upload_file_set_log(f, 1), 1);
        // The name holds a control byte too, so section names go through escaping as well.
        ASSERT_EQ(upload_file_set_name(f, "n\x02me"), 1);
      }
      // upload_file_offer joins the space check and the add in one call with three answers: added,
      // full or too_big.
      upload_offer got = upload_file_offer(f, 0, c.event.data(), c.event.size());
      if (got == upload_offer::full) {
        upload_file_publish(&f);
        published++;
        continue;
      }
      if (got == upload_offer::too_big) {
        too_big++;
      } else {
        ASSERT_EQ(got, upload_offer::added);
      }
      offered++;
    }
    upload_file_publish(&f);
    published++;
    // In every case 40 events cannot fit one file, so at least two files must be published.
    EXPECT_GT(published, 1);
    // Each event fits an empty file once escaped, so none may be refused as too_big.
    EXPECT_EQ(too_big, 0);
    size_t events = 0;
    for (const auto &n : exposed()) {
      std::string text = tavrix_test::read_file(dir_ / n);
      // Escaping may grow an event severalfold, yet each file must stay within the cap and still
      // be valid JSON.
      EXPECT_LE(text.size(), static_cast<size_t>(c.max_size)) << n;
      EXPECT_TRUE(qv_json_validate(text.c_str())) << n;
      LogFile lf = parse(text);
      ASSERT_TRUE(lf.valid) << n;
      for (const auto &s : lf.sections)
        for (const auto &e : s.events) {
          events++;
          EXPECT_FALSE(e.text.empty());
          EXPECT_EQ(e.name, "n\x02me");
        }
      unlink((dir_ / n).c_str());
    }
    // The event total across all files must equal the 40 offered, so none was lost or written
    // twice.
    EXPECT_EQ(events, 40u);
  }
}

TEST_F(UploadFile, EventTooBigForAnEmptyFileIsRefusedAndTheFileGoesOn) {
  configure([](collect_config &c) { c.MaxUploadSize = 1024; });
  LogUploadFile *f = upload_file_create(2);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(upload_file_set_log(f, 2), 1);
  std::string big(1000, 'b');
  // Each 0x01 becomes six characters, so 500 bytes grow to 3000, past 1024 though the raw event is
  // smaller.
  std::string escaped_big(500, '\x01');  // 3000 bytes once escaped
  // Even an empty file cannot take this event within 1024 bytes, so the answer is too_big, not
  // full, and the file stays open for the next event.
  EXPECT_EQ(upload_file_offer(f, 0, big.data(), big.size()), upload_offer::too_big);
  EXPECT_EQ(upload_file_offer(f, 0, escaped_big.data(), escaped_big.size()), upload_offer::too_big);
  EXPECT_EQ(upload_file_offer(f, 0, "small", 5), upload_offer::added);
  upload_file_publish(&f);
  ASSERT_EQ(exposed().size(), 1u);
  LogFile lf = read_exposed(exposed()[0]);
  ASSERT_EQ(lf.sections.size(), 1u);
  ASSERT_EQ(lf.sections[0].events.size(), 1u);
  EXPECT_EQ(lf.sections[0].events[0].text, "small");
}

TEST_F(UploadFile, DestroyLeavesNothing) {
  uint32_t before = g_new_upload_files.load();
  LogUploadFile *f = upload_file_create(4);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(upload_file_set_log(f, 4), 1);
  ASSERT_EQ(upload_file_add_event(f, "gone", 4), 1);
  // Destroy removes the hidden file without publishing it, so the counter stays where it was.
  upload_file_destroy(&f);
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(hidden().empty());
  EXPECT_TRUE(exposed().empty());
  EXPECT_EQ(g_new_upload_files.load(), before);
  // Destroy and publish both accept a null file and do nothing.
  upload_file_destroy(&f);  // a null file: nothing
  upload_file_publish(&f);
}

// The data directory already uses more than DiskSpace allows.
TEST_F(UploadFile, DiskGateRefusing) {
  // 2 << 20 is 2 MiB of filler, which puts the directory past the DiskSpace limit set next.
  ASSERT_TRUE(tavrix_test::write_file(dir_ / "filler", std::string(2 << 20, 'f')));
  configure([](collect_config &c) {
    c.DiskSpace = 1;
    c.DiskSpacePruneOld = false;
  });
  // With pruning off there is no way to make room, so create refuses.
  EXPECT_EQ(upload_file_create(5), nullptr);
  // KeepLogFilesCurrent lets create and add succeed, but publish then discards the file: the
  // counter is unchanged, nothing is exposed or hidden, and the filler stays.
  configure([](collect_config &c) { c.KeepLogFilesCurrent = true; });
  uint32_t before = g_new_upload_files.load();
  LogUploadFile *f = upload_file_create(5);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(upload_file_set_log(f, 5), 1);
  EXPECT_EQ(upload_file_add_event(f, "discarded", 9), 1);
  upload_file_publish(&f);
  EXPECT_EQ(g_new_upload_files.load(), before);
  EXPECT_TRUE(exposed().empty());
  EXPECT_TRUE(hidden().empty());
  EXPECT_TRUE(tavrix_test::path_exists(dir_ / "filler"));
  struct stat st;
  // The discard must leave /dev/null a character device.
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A data directory that refuses new files (here: one the process may not
// write, as a user other than its owner) logs the failure once, however
// many files are tried.
TEST_F(UploadFile, RefusingDataDirectoryLogsOnce) {
  // Only root can switch the child to another user.
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // 0755 lets other users read and enter the directory but not create files in it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // The identity change happens in a forked child, so the parent keeps its user; the result comes
  // back as the exit status.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit 2 reports that the group or user could not be changed.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    // Every one of the 2000 attempts must fail; exit 3 if any file is made.
    for (int i = 0; i < 2000; ++i) {
      LogUploadFile *f = upload_file_create(5);
      if (f) _exit(3);
    }
    size_t lines = 0;
    // The child's own log capture must hold exactly one failure line, with the directory and the
    // errno text.
    for (const auto &l : logs_)
      if (l.find("Cannot create log upload file") != std::string::npos) ++lines;
    _exit(lines == 1 && logged("Cannot create log upload file in " + dir_.path() + ": Permission denied") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not logged exactly once; 2: no user change; 3: a file was made";
  // The failed attempts must leave no hidden file behind.
  EXPECT_TRUE(hidden().empty());
}

TEST_F(UploadFile, WithoutABackEndEveryFileIsFull) {
  // Formats 3 and 0 are logged as unexpected, while protobuf is accepted without a log line. None
  // gives a JSON back end here, so create returns null and the calls below act on a null file.
  for (int format : {3, 0, static_cast<int>(QV_LOG_OUTPUT_PROTOBUF)}) {
    SCOPED_TRACE(format);
    logs_.clear();
    setLogOutputFormat(format);
    EXPECT_EQ(qv_config.get()->log_output_format, format);
    EXPECT_EQ(logged("Unexpected log format requested"), format != QV_LOG_OUTPUT_PROTOBUF);
    EXPECT_EQ(upload_file_create(1), nullptr);
    EXPECT_EQ(upload_file_set_log(nullptr, 1), 0);
    EXPECT_EQ(upload_file_set_name(nullptr, "x"), 0);
    EXPECT_EQ(upload_file_add_event(nullptr, "x", 1), 0);
    // For the non-protobuf formats a null file always reads as full; protobuf's answer is not
    // checked.
    if (format != QV_LOG_OUTPUT_PROTOBUF) { EXPECT_EQ(upload_file_out_of_space(nullptr, 0, 1), 1); }
    LogUploadFile *f = nullptr;
    upload_file_publish(&f);
    upload_file_destroy(&f);
  }
  EXPECT_TRUE(exposed().empty());
}

}  // namespace
