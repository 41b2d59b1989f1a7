// Directory watching: real directories changed between polls.
#include "qv_dir_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log_fixture.h"
#include "test_support.h"

namespace {

// One call of the watch callback as recorded; equality compares path, event and id, so whole
// vectors of events compare in order.
struct Event {
  std::string path;
  int event;
  int id;
  bool operator==(const Event &o) const { return path == o.path && event == o.event && id == o.id; }
};

// Shared by record and poll because the callback is a plain function that gets no context; poll
// clears it first, so each result holds one poll's events only.
std::vector<Event> g_events;

void record(const char *path, int event, int id) { g_events.push_back({path, event, id}); }

// The default deadline of 0 is what every finished scan here uses; a deadline of 1 gives a scan
// that is cut short, as in ScanCutByItsDeadlineIsTakenUpByTheNextPoll.
std::vector<Event> poll(uint64_t deadline_ms = 0) {
  g_events.clear();
  qv_poll_dirs(record, deadline_ms);
  return g_events;
}

// Watch state is reset before and after each test so that ids and scans of one test do not reach
// the next.
class DirWatch : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    qv_watch_reset_for_tests();
  }
  void TearDown() override {
    qv_watch_reset_for_tests();
    LogFixture::TearDown();
  }
  // Appends a FILE log source whose source text is the pattern handed to qv_add_watch; the sources
  // are cleared by LogFixture::TearDown through qv_log_sources_clear.
  log_data *source(const std::string &text) {
    log_data *s = qv_log_source_append();
    snprintf(s->source, sizeof s->source, "%s", text.c_str());
    s->type = QV_LOG_SOURCE_FILE;
    return s;
  }
  tavrix_test::TempDir watched_;
};

TEST_F(DirWatch, RemoveBeforeAnyWatchFailsUnknownIdChangesNothing) {
  // With no watch yet, removing id 1 gives -1; after a poll, an id that was never handed out gives
  // 0 and the poll results stay empty.
  EXPECT_EQ(qv_rm_watch(1), -1);
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(qv_rm_watch(987654), 0);
}

TEST_F(DirWatch, CreatedAndDeletedAreReportedOnceEvenWithinOneSecond) {
  std::string dir = watched_.path();
  ASSERT_TRUE(tavrix_test::write_file(dir + "/first.log", "x\n"));
  log_data *s = source(dir + "/*.log");
  // Adding the watch takes the first scan, so first.log, already present, is not reported as
  // created.
  int id = qv_add_watch(dir.c_str(), s);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(poll().empty());
  // The same second as the scan: nanosecond times show the change.
  ASSERT_TRUE(tavrix_test::write_file(dir + "/new.log", "x\n"));
  ASSERT_TRUE(tavrix_test::write_file(dir + "/other.txt", "x\n"));
  // Only new.log matches *.log; other.txt, created in the same poll, is left out.
  EXPECT_EQ(poll(), (std::vector<Event>{{dir + "/new.log", QV_WATCH_CREATED, id}}));
  // A second poll with no change is empty: each change is reported once.
  EXPECT_TRUE(poll().empty());
  // Growth does not touch the directory.
  ASSERT_TRUE(tavrix_test::write_file(dir + "/new.log", "xxxxxxxx\n"));
  EXPECT_TRUE(poll().empty());
  // The only entry the first scan saw is followed too.
  ASSERT_EQ(unlink((dir + "/first.log").c_str()), 0);
  EXPECT_EQ(poll(), (std::vector<Event>{{dir + "/first.log", QV_WATCH_DELETED, id}}));
  EXPECT_TRUE(poll().empty());
  ASSERT_TRUE(tavrix_test::write_file(dir + "/first.log", "x\n"));
  EXPECT_EQ(poll(), (std::vector<Event>{{dir + "/first.log", QV_WATCH_CREATED, id}}));
  // Once the watch is removed, the deletion of first.log gives no event.
  ASSERT_EQ(qv_rm_watch(id), 0);
  ASSERT_EQ(unlink((dir + "/first.log").c_str()), 0);
  EXPECT_TRUE(poll().empty());
}

// A scan its deadline cuts short reports nothing it has not looked at
// whole, and the next poll takes up the rest; a link whose file went
// stays until its own name goes.
TEST_F(DirWatch, ScanCutByItsDeadlineIsTakenUpByTheNextPoll) {
  std::string dir = watched_.path();
  log_data *s = source(dir + "/*.log");
  int id = qv_add_watch(dir.c_str(), s);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(tavrix_test::write_file(dir + "/a.log", "x\n"));
  ASSERT_TRUE(tavrix_test::write_file(dir + "/b.log", "x\n"));
  ASSERT_EQ(symlink((dir + "/b.log").c_str(), (dir + "/link.log").c_str()), 0);
  // Cut by its 1 ms deadline, this poll reports none of the three entries; the next poll reports
  // all of them, the link as an entry of its own.
  EXPECT_TRUE(poll(1).empty());
  std::vector<Event> got = poll();
  // Sorted by path because the order of the directory scan is not fixed.
  std::sort(got.begin(), got.end(), [](const Event &x, const Event &y) { return x.path < y.path; });
  EXPECT_EQ(got, (std::vector<Event>{{dir + "/a.log", QV_WATCH_CREATED, id},
                                     {dir + "/b.log", QV_WATCH_CREATED, id},
                                     {dir + "/link.log", QV_WATCH_CREATED, id}}));
  EXPECT_TRUE(poll().empty());
  ASSERT_EQ(unlink((dir + "/b.log").c_str()), 0);
  // Deleting b.log reports b.log alone: link.log, now pointing at nothing, stays until its own
  // name is removed.
  EXPECT_EQ(poll(), (std::vector<Event>{{dir + "/b.log", QV_WATCH_DELETED, id}}));
  ASSERT_EQ(unlink((dir + "/link.log").c_str()), 0);
  EXPECT_EQ(poll(), (std::vector<Event>{{dir + "/link.log", QV_WATCH_DELETED, id}}));
}

TEST_F(DirWatch, DuplicateWatchesReportTheirDeletionOnce) {
  std::string file = watched_ / "app.log";
  ASSERT_TRUE(tavrix_test::write_file(file, "x\n"));
  log_data *s = source(file);
  int a = qv_add_watch(file.c_str(), s);
  int b = qv_add_watch(file.c_str(), s);
  ASSERT_GT(a, 0);
  // Two watches on one path get consecutive ids, and the deletion is reported once for each, with
  // that watch's id.
  EXPECT_EQ(b, a + 1);
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(poll(), (std::vector<Event>{{file, QV_WATCH_DELETED, a}, {file, QV_WATCH_DELETED, b}}));
  EXPECT_TRUE(poll().empty());
  // A path that does not match its pattern still takes an id.
  ASSERT_TRUE(tavrix_test::write_file(watched_ / "x.txt", "x\n"));
  log_data *p = source(watched_ / "*.log");
  // The next id goes to x.txt although it does not match *.log; a path that does not exist gives
  // -1 and no id.
  EXPECT_EQ(qv_add_watch((watched_ / "x.txt").c_str(), p), b + 1);
  EXPECT_EQ(qv_add_watch((watched_ / "missing").c_str(), p), -1);
}

TEST_F(DirWatch, LinkLoopsEndAndSubdirectoriesFollowThePattern) {
  std::string dir = watched_.path();
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("..", (dir + "/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("./", (dir + "/sub/self").c_str()), 0);
  ASSERT_EQ(symlink(dir.c_str(), (dir + "/loop").c_str()), 0);
  // The source text is the directory itself, so files in its subdirectories match; the links up,
  // self and loop must not make the scan run forever.
  log_data *s = source(dir);
  int id = qv_add_watch(dir.c_str(), s);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(tavrix_test::write_file(dir + "/sub/deep.log", "x\n"));
  std::vector<Event> got = poll();
  EXPECT_EQ(got, (std::vector<Event>{{dir + "/sub/deep.log", QV_WATCH_CREATED, id}}));
  // A root that goes away is reported with its own path.
  tavrix_test::run({"rm", "-rf", dir + "/sub"});
  got = poll();
  ASSERT_FALSE(got.empty());
  // Only the first event is checked: it is the removed subdirectory, reported under its own path.
  EXPECT_EQ(got[0], (Event{dir + "/sub", QV_WATCH_DELETED, id}));
}

}  // namespace
