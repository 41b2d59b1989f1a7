// An expression that never fires gives up quickly: the polled-data workers
// compute next fire times between commands.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "cron_expr.h"

TEST(CronTiming, NeverFiringExpressionAnswersWithin10ms) {
  cron_expr e{};
  const char *err = nullptr;
  cron_parse_expr("0 0 0 31 FEB *", &e, &err);
  ASSERT_EQ(err, nullptr);
  auto best = std::chrono::nanoseconds::max();
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cron_next(&e, 1709640000), -1);
    best = std::min(best, std::chrono::steady_clock::now() - t0);
  }
  EXPECT_LT(best, std::chrono::milliseconds(10));
}
