// Reading followed files: the event limit of a pass, with and without
// KeepLogFilesCurrent, and a file too short to tell plain from compressed.
#include "qv_log_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_files_fixture.h"
#include "qv_log_file.h"
#include "test_support.h"

namespace {

// One case of the event-limit test: whether KeepLogFilesCurrent is on, and how many events the
// second pass should add.
struct LimitCase {
  bool keep_current;
  int second_pass_events;
};

TEST_F(LogFiles, EventLimitContinuesOrSkipsToTheEnd) {
  // With KeepLogFilesCurrent off, the second pass reads the 50 lines left of 150; with it on,
  // those lines are skipped, so the second pass adds none.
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
    // The source's limit of "100" caps the first pass at 100 of the 150 lines written.
    EXPECT_EQ(all_event_texts().size() - before, 100u);
    qv_log_file_monitor_pass();
    EXPECT_EQ(all_event_texts().size() - before, 100u + static_cast<size_t>(c.second_pass_events));
    qv_log_file_monitor_end();
    // Removes this case's upload files so the next case starts with none.
    for (const auto &n : exposed()) unlink((dir_ / n).c_str());
  }
}

TEST_F(LogFiles, ShortFileWaitsForThreeBytes) {
  std::string file = logs_dir_ + "/short.log";
  ASSERT_TRUE(tavrix_test::write_file(file, ""));
  load(config({{"6", "0", file}}));
  qv_log_file_monitor_begin();
  // Two bytes are fewer than the three needed to tell plain from compressed, so this pass yields
  // no event.
  append(file, "A\n");
  qv_log_file_monitor_pass();
  EXPECT_TRUE(all_event_texts().empty());
  append(file, "BC\n");
  qv_log_file_monitor_pass();
  qv_log_file_monitor_end();
  EXPECT_EQ(all_event_texts(), (std::vector<std::string>{"A", "BC"}));
}

}  // namespace
