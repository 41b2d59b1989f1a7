// Summary records fed with samples directly: processor-time units, counters
// that go back, connections summed over samples and the bound on the
// connection map.
#include "qv_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "agent_setup.h"
#include "qv_config.h"
#include "qv_json_tree.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "test_support.h"

namespace {

// Each test starts and ends with the agent's default configuration and log, and `row` turns one
// report call into a parsed JSON row. Trees parsed by `row` live in `roots_` until the fixture is
// destroyed, so every node it returns stays valid for the whole test.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override { tavrix_test::agent_defaults_set_up(); }
  void TearDown() override { tavrix_test::agent_defaults_tear_down(); }
  // The row `report` writes, parsed; null when it writes none.
  template <typename Report>
  JsonNode *row(Report report) {
    std::string path = tmp_ / "row";
    jsonOutFile *w = qv_openJsonOutfile(path.c_str());
    // The quote setting is turned off here; `num` reads an element only when it is tagged as a
    // JSON number and returns -1 otherwise.
    qv_jsonOutfileUseQuotes(w, 0);
    // The report is wrapped in an array so that the row it writes is element 0 of the decoded
    // tree, whatever the report writes around it.
    qv_jsonArrayOpen(w);
    report(w);
    qv_jsonArrayClose(w);
    EXPECT_EQ(qv_closeJsonOutfile(w), 0);
    text_ = tavrix_test::read_file(path);
    JsonNode *all = qv_json_decode(text_.c_str(), text_.size());
    EXPECT_NE(all, nullptr) << text_;
    // With no element the tree is freed at once and null is returned; otherwise the whole tree is
    // kept so the returned child is not left dangling.
    JsonNode *first = qv_json_find_element(all, 0);
    if (!first) {
      qv_json_delete(all);
      return nullptr;
    }
    roots_.push_back(all);
    return first;
  }
  // Frees every tree `row` kept; no node returned by `row` may be used after this.
  ~SummaryTest() override {
    for (JsonNode *r : roots_) qv_json_delete(r);
  }
  // A missing or non-numeric element gives -1, so a wrong field fails the expectation instead of
  // dereferencing null.
  static double num(JsonNode *row, int i) {
    JsonNode *n = qv_json_find_element(row, i);
    return n && n->tag == QV_JSON_NUMBER ? n->number_ : -1;
  }
  tavrix_test::TempDir tmp_;
  std::string text_;
  std::vector<JsonNode *> roots_;
};

// Only processor time and bytes read vary between samples; the name and command line hold a quote
// and a backslash so the row checks escaping.
ProcessSnapshot sample(uint64_t cpu_us, uint64_t file_read) {
  ProcessSnapshot s;
  s.PID = 42;
  s.Name = "na\"me";
  s.CommandLine = "cmd \\ \"x\"";
  s.UserTime = cpu_us;
  s.FileRead = file_read;
  s.CreateTime = 130000000000000000ULL;
  return s;
}

// Three samples at 10000, 20000 and 30000: count 3; processor time 3000000 - 1000000 = 2000000 µs;
// wall time 30000 - 10000 = 20000, read as 20 s. Bytes read fall from 500 to 100, which must give
// 0 rather than a wrapped unsigned difference.
TEST_F(SummaryTest, ProcessRowUsesMicrosecondsAndNeverUnderflows) {
  ProcessSummary ps;
  ps.init_ps(sample(1000000, 500), 10000);
  ps.update_ps(sample(1500000, 900), 20000);
  ps.update_ps(sample(3000000, 100), 30000);  // a counter that went back
  ps.calculate_avg_vals();
  JsonNode *r = row([&](jsonOutFile *w) { ps.report(w); });
  ASSERT_NE(r, nullptr) << text_;
  EXPECT_EQ(num(r, 1), 3);
  EXPECT_STREQ(qv_json_find_element(r, 4)->string_, "na\"me");
  EXPECT_STREQ(qv_json_find_element(r, 5)->string_, "cmd \\ \"x\"");
  EXPECT_EQ(num(r, 11), 2000000);  // 2 s of processor time, in microseconds
  // 2 s of processor time over 20 s of wall time: 10 % of one processor.
  EXPECT_DOUBLE_EQ(num(r, 12), 10.0);
  EXPECT_EQ(num(r, 16), 0) << "a last value below the first gives 0";
}

// One init and 4319 updates, 20000 apart, must give a count of 4320 both in the field and in
// element 1 of the row.
TEST_F(SummaryTest, CountsGoBeyond255Samples) {
  ProcessSummary ps;
  ps.init_ps(sample(0, 0), 0);
  for (int i = 1; i < 4320; i++) ps.update_ps(sample((uint64_t)i, 0), (uint64_t)i * 20000);
  EXPECT_EQ(ps.count, 4320u);
  JsonNode *r = row([&](jsonOutFile *w) { ps.report(w); });
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(num(r, 1), 4320);
}

TEST_F(SummaryTest, ConnectionSamplesSumAndTheMapIsBounded) {
  // Each connection is keyed by its SD and accept time (1000 + SD), as the lookup of {1, 1001}
  // below shows; received is always twice sent and each sample carries one response.
  auto conn = [](uint64_t sd, uint64_t sent, uint8_t open) {
    TransactionSnapshot t;
    t.SD = sd;
    t.accept_time = 1000 + sd;
    t.TransSent = sent;
    t.TransRead = 2 * sent;
    t.NumResponses = 1;
    t.TotalResponseTime = 10;
    t.open = open;
    t.PeerIP = "10.0.0.1";
    return t;
  };
  // A budget of 3 new connections: init takes SD 1 and 2 (3 → 1), the update merges SD 1 and takes
  // SD 3 (1 → 0); SD 4 and 5 then go to the overflow, whose sent is 100 + 200 = 300.
  uint32_t budget = 3;
  ProcessSummary ps;
  ProcessSnapshot s = sample(0, 0);
  s.transactions = {conn(1, 5, 1), conn(2, 7, 1)};
  ps.init_ps(s, 0, &budget);
  s.transactions = {conn(1, 11, 0), conn(3, 1, 1), conn(4, 100, 1), conn(5, 200, 0)};
  ps.update_ps(s, 5000, &budget);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(ps.connections.size(), 3u);
  ASSERT_TRUE(ps.has_overflow);
  EXPECT_EQ(ps.overflow_merged, 2u);
  EXPECT_EQ(ps.overflow.sent, 300u);
  // SD 1 summed over both samples: sent 5 + 11 = 16, received 32, two responses, and open taken
  // from the later sample, 0.
  const TransactionSummary &one = ps.connections.at({1, 1001});
  EXPECT_EQ(one.sent, 16u);
  EXPECT_EQ(one.received, 32u);
  EXPECT_EQ(one.responses, 2u);
  EXPECT_EQ(one.open, 0);
  // Closed: SD 1 and SD 5, the two samples with open 0; responses: one from each of the six
  // connection samples.
  EXPECT_EQ(ps.closed_connections, 2u);
  EXPECT_EQ(ps.responses, 6u);

  JsonNode *r = row([&](jsonOutFile *w) { ps.report(w); });
  ASSERT_NE(r, nullptr) << text_;
  // Element 30 of the row is the connection list; the overflow is written as one extra entry after
  // the kept connections.
  JsonNode *conns = qv_json_find_element(r, 30);
  int n = 0;
  for (JsonNode *c = qv_json_first_child(conns); c; c = c->next) n++;
  EXPECT_EQ(n, 4) << "three connections and the overflow row";
}

// Processor1 and the disk "/" appear only in the first snapshot, so the row shows how items with
// one sample are treated.
TEST_F(SummaryTest, SystemItemsMissingLaterWriteNoRow) {
  SystemSnapshot a;
  a.KernelTime = 100;
  a.UserTime = 100;
  a.IdleTime = 800;
  a.processors = {{"Processor0", 80, 10, 10}, {"Processor1", 80, 10, 10}};
  a.disks = {{"/", 100, 0, 0}};
  SystemSnapshot b = a;
  b.KernelTime = 150;
  b.UserTime = 150;
  b.IdleTime = 1700;
  b.processors = {{"Processor0", 160, 30, 10}};
  b.disks = {};
  SystemSummary sum;
  sum.init(a, 0);
  sum.update(b);
  sum.calc(b, 20000);
  // Busy time grows by (150 - 100) + (150 - 100) = 100 and idle by 1700 - 800 = 900, so 100 of
  // 1000 ticks: 10 %.
  EXPECT_DOUBLE_EQ(sum.cpu_usage, 10.0);
  // Value-initialised, so every field of the output options is zero.
  jvl_output_t jvl{};
  JsonNode *r = row([&](jsonOutFile *w) { sum.report(w, jvl); });
  ASSERT_NE(r, nullptr) << text_;
  EXPECT_EQ(num(r, 18), 2);
  int procs = 0, disks = 0;
  for (JsonNode *c = qv_json_first_child(qv_json_find_element(r, 21)); c; c = c->next) procs++;
  for (JsonNode *c = qv_json_first_child(qv_json_find_element(r, 19)); c; c = c->next) disks++;
  EXPECT_EQ(procs, 1) << "Processor1 has one sample and no row";
  EXPECT_EQ(disks, 1) << "a file system is written with its one sample";
}

}  // namespace
