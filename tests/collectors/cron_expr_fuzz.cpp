// libFuzzer entry for cron expressions: they come from the collector's
// polled-data configuration. Input: 8 bytes of a date, then the text.
// Besides crashes it checks that no bit outside a field's values is ever
// set and that a next fire time is always later than its argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cron_expr.h"

namespace {

[[noreturn]] void violated() { abort(); }

void expect_clear(const uint8_t *map, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (cron_get_bit(map, i)) violated();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int64_t raw = 1709640000;  // 2024-03-05 12:00:00
  if (size >= 8) {
    memcpy(&raw, data, 8);
    data += 8;
    size -= 8;
    // Dates within a few thousand years either side of 1970: beyond them
    // the calendar conversions fail, which is a plain -1.
    raw %= 100000000000LL;
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  cron_expr e;
  memset(&e, 0, sizeof e);
  const char *err = nullptr;
  cron_parse_expr(text.c_str(), &e, &err);
  if (!err) {
    expect_clear(e.seconds, 60, 64);
    expect_clear(e.minutes, 60, 64);
    expect_clear(e.days_of_week, 7, 8);
    expect_clear(e.days_of_month, 0, 1);
    expect_clear(e.months, 12, 16);
    time_t date = static_cast<time_t>(raw);
    time_t next = cron_next(&e, date);
    if (next != -1 && next <= date) violated();
  } else if (strlen(err) == 0) {
    violated();
  }
  return 0;
}
