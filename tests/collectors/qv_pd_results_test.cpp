// Result groups of polled data: what the collector thread gets, when, and
// what is dropped because it could never complete.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_log.h"
#include "qv_pd_groups.h"
#include "qv_pd_results.h"
#include "qv_time.h"

namespace {

class PdResults : public ::testing::Test {
 protected:
  void SetUp() override {
    qv_time_set_test_clock({1700000000, 0}, {1000, 0});
    qv_log_set_test_sink([this](int level, const std::string &text) {
      std::lock_guard<std::mutex> lock(log_lock_);
      lines_.push_back(std::to_string(level) + " " + text);
    });
    pd_groups_replace({{7, {2, 60}}, {9, {2, 900}}});
  }
  void TearDown() override {
    pd_results_cleanup();
    pd_groups_replace({});
    qv_log_set_test_sink(nullptr);
    qv_time_clear_test_clock();
  }
  // Every result gets the same timestamp, 1700000000 s and 42 µs, so a test can check that the
  // time passes through unchanged. The result has pid 0, no VM name and is not JMX.
  static void add(const char *name, uint64_t group, const char *out = "v", int32_t ec = 0) {
    struct timeval tv {
      1700000000, 42
    };
    ASSERT_TRUE(pd_results_process(name, group, out, ec, &tv, 0, nullptr, false));
  }
  // Names of the chain pd_results_get returns, in order; frees it.
  static std::vector<std::string> take() {
    std::vector<std::string> names;
    // pd_results_get detaches everything that is ready as one chain, which then belongs to the
    // caller, so a second call right away finds nothing new.
    pd_results_t *list = pd_results_get();
    for (pd_results_t *r = list; r; r = r->next) names.push_back(r->name);
    pd_results_free(list);
    return names;
  }
  // Returns a copy taken under the lock, because the sink may be called from producer threads
  // while the test reads.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(log_lock_);
    return lines_;
  }
  std::mutex log_lock_;
  std::vector<std::string> lines_;
};

using Names = std::vector<std::string>;

// Group 0 is never held back. Each get returns what arrived since the last one, newest first.
// Repeated names are kept: adding a, a, b comes back as b, a, a.
TEST_F(PdResults, GroupZeroPassesOnAtTheNextCollection) {
  EXPECT_EQ(take(), Names{});
  add("a", 0);
  add("a", 0);
  add("b", 0);
  EXPECT_EQ(take(), (Names{"b", "a", "a"}));
  EXPECT_EQ(take(), Names{});
  add("c", 0);
  EXPECT_EQ(take(), Names{"c"});
}

TEST_F(PdResults, AGroupPassesOnOnlyWhenEachCommandReported) {
  add("first", 7, "1", 3);
  EXPECT_EQ(take(), Names{});
  // A second result of the same command opens a later round.
  add("first", 7, "2");
  EXPECT_EQ(take(), Names{});
  add("second", 7, "3");
  pd_results_t *list = pd_results_get();
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->next, nullptr);
  EXPECT_STREQ(list->name, "second");
  EXPECT_STREQ(list->next->name, "first");
  EXPECT_STREQ(list->next->output, "1");
  EXPECT_EQ(list->next->error_code, 3);
  EXPECT_EQ(list->next->group_id, 7u);
  EXPECT_EQ(list->next->time.tv_usec, 42);
  pd_results_free(list);
  // The later round completes with the next result of the second command.
  add("second", 7, "4");
  EXPECT_EQ(take(), (Names{"second", "first"}));
}

// The expiry checked is the longest interval of the group times two, raised to at least 600 s.
// Group 7 gives 2 × 60 = 120, which becomes 600. Group 9 gives 2 × 900 = 1800. Group 12345 is
// unknown and gets 600.
TEST_F(PdResults, IncompleteGroupsExpireWithAWarning) {
  struct Case {
    uint64_t group;
    uint64_t expiry_s;  // twice the longest interval, at least 600 s
  } cases[] = {{7, 600}, {9, 1800}, {12345, 600}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.group);
    // Clears what the previous case left pending, so each case starts with one lonely result.
    pd_results_cleanup();
    lines_.clear();
    add("lonely", c.group);
    // The clock advances in nanoseconds. This stops one second short of the expiry, so the group
    // is still held.
    qv_time_advance_test_clock((c.expiry_s - 1) * 1000000000ull);
    EXPECT_EQ(take(), Names{});
    add("lonely", 0);  // other groups are unaffected
    EXPECT_EQ(take(), Names{"lonely"});
    // Reaching the expiry exactly is enough to drop the group. Nothing is handed on and a level 3
    // warning is logged.
    qv_time_advance_test_clock(1000000000ull);
    EXPECT_EQ(take(), Names{});
    auto l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "3 polled data: group " + std::to_string(c.group) + " incomplete after " +
                            std::to_string(c.expiry_s) + " s (1 of " + (c.group == 12345 ? "0" : "2") +
                            " results), dropped");
    // An unknown group id is reported at level 2 when the result is first added. Its expected
    // count therefore shows as 0.
    if (c.group == 12345) { EXPECT_EQ(l.front(), "2 error: groupid 12345, not found"); }
    // The group works again afterwards.
    if (c.group == 9) {
      add("lonely", 9);
      add("other", 9);
      EXPECT_EQ(take(), (Names{"other", "lonely"}));
    }
  }
}

// A null name, output or time is refused with false. A negative error code is kept as it is.
TEST_F(PdResults, RefusedArguments) {
  struct timeval tv {};
  EXPECT_FALSE(pd_results_process(nullptr, 0, "x", 0, &tv, 0, nullptr, false));
  EXPECT_FALSE(pd_results_process("n", 0, nullptr, 0, &tv, 0, nullptr, false));
  EXPECT_FALSE(pd_results_process("n", 0, "x", 0, nullptr, 0, nullptr, false));
  // The ninth argument marks the output as truncated. The pid, VM name and JMX flag pass through
  // to the result.
  EXPECT_TRUE(pd_results_process("jmx", 0, "x", -5, &tv, 4242, "vm1", true, true));
  pd_results_t *list = pd_results_get();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->vm_name, "vm1");
  EXPECT_EQ(list->pid, 4242u);
  EXPECT_TRUE(list->jmx);
  EXPECT_TRUE(list->output_truncated);
  EXPECT_EQ(list->error_code, -5);
  EXPECT_EQ(pd_results_free(list), nullptr);
}

// Cleanup drops both the group 0 result and the half-filled round of group 7. The later "second"
// then only opens a new round and stays held.
TEST_F(PdResults, CleanupDropsEverything) {
  add("a", 0);
  add("first", 7);
  pd_results_cleanup();
  add("second", 7);
  EXPECT_EQ(take(), Names{});
}

// Producers on several threads and the collector taking at the same time:
// every result arrives exactly once.
TEST_F(PdResults, ConcurrentProducersAndCollector) {
  // Uses the real clock for the threaded run. Nothing in it comes near an expiry.
  qv_time_clear_test_clock();
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, &done] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        struct timeval tv {};
        // Group 7 gets pairs from threads 0 and 1 under one name each round.
        pd_results_process(name.c_str(), 0, "x", 0, &tv, 0, nullptr, false);
        // Threads 0 and 1 each send kEach results under one name. Rounds of group 7 complete in
        // pairs, and an unmatched name just opens a later round, so all 2 × kEach results come out
        // in the end.
        if (t < 2) pd_results_process(t == 0 ? "first" : "second", 7, "x", 0, &tv, 0, nullptr, false);
      }
      done++;
    });
  }
  std::set<std::string> seen;
  size_t group7 = 0;
  auto collect = [&] {
    pd_results_t *list = pd_results_get();
    for (pd_results_t *r = list; r; r = r->next) {
      if (r->group_id == 7) {
        group7++;
      } else {
        // The insert fails for a name seen before, so any duplicate delivery fails the test.
        EXPECT_TRUE(seen.insert(r->name).second) << r->name;
      }
    }
    pd_results_free(list);
  };
  while (done.load() < kThreads) collect();
  for (auto &p : producers) p.join();
  // One last collect after the join picks up what arrived after the loop's final get.
  collect();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(group7, static_cast<size_t>(2 * kEach));
}

}  // namespace
