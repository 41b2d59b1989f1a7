// Cron expressions: next and previous fire times (against an enumeration of
// the fields), the parser's errors and bitmaps, and the publishing-interval
// helper.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "cron_expr.h"

namespace {

time_t utc(const char *text) {
  struct tm tm {};
  const char *end = strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_TRUE(end && *end == '\0') << text;
  return timegm(&tm);
}

std::string show(time_t t) {
  if (t == -1) return "-1";
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

cron_expr parse_ok(const char *text) {
  cron_expr e;
  memset(&e, 0, sizeof e);
  const char *err = "not set";
  cron_parse_expr(text, &e, &err);
  EXPECT_EQ(err, nullptr) << text << ": " << (err ? err : "");
  return e;
}

// An expression, the time a search starts from and what it finds ("-1" for
// nothing).
struct SearchCase {
  const char *expr, *from, *found;
};

// Runs each case through `search`; every answer lies on the search's side of
// its argument (side 1 later, -1 earlier).
template <size_t N>
void check_search(const SearchCase (&cases)[N], time_t (*search)(const cron_expr *, time_t), int side) {
  for (const SearchCase &c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " from " + c.from);
    cron_expr e = parse_ok(c.expr);
    time_t from = utc(c.from);
    time_t got = search(&e, from);
    EXPECT_EQ(show(got), c.found);
    if (got != -1) { EXPECT_GT((got - from) * side, 0); }
  }
  EXPECT_EQ(search(nullptr, 0), -1);
}

TEST(Cron, NextFireTimes) {
  const SearchCase cases[] = {
      {"0 * * * * *", "2024-03-05 12:00:00", "2024-03-05 12:01:00"},
      {"0 * * * * *", "2024-03-05 12:00:30", "2024-03-05 12:01:00"},
      {"59 * * * * *", "2024-03-05 12:00:59", "2024-03-05 12:01:59"},
      {"*/15 * * * * *", "2024-03-05 12:00:16", "2024-03-05 12:00:30"},
      {"5/20 * * * * *", "2024-03-05 12:00:46", "2024-03-05 12:01:05"},
      {"10-20/5 * * * * *", "2024-03-05 12:00:15", "2024-03-05 12:00:20"},
      {"010 * * * * *", "2024-03-05 12:00:00", "2024-03-05 12:00:08"},
      {"0x0A * * * * *", "2024-03-05 12:00:00", "2024-03-05 12:00:10"},
      // The second starts again from its first value when the minute moves.
      {"10,30 5 * * * *", "2024-03-05 12:00:20", "2024-03-05 12:05:10"},
      // The argument itself fires: the next one.
      {"0 0 12 * * *", "2024-03-05 12:00:00", "2024-03-06 12:00:00"},
      {"0 0 0 ? * ?", "2024-03-05 12:00:00", "2024-03-06 00:00:00"},
      {"0 0 0 * * *", "2024-03-05 12:00:00", "2024-03-06 00:00:00"},
      // Both day fields must match.
      {"0 0 0 1 * MON", "2024-03-05 12:00:00", "2024-04-01 00:00:00"},
      {"0 0 0 13 * FRI", "2024-03-05 12:00:00", "2024-09-13 00:00:00"},
      // Days stepped into the same day number of a later month: the time of
      // day is found again there, not left at midnight.
      {"0 30 9 1 * MON", "2024-03-01 09:29:59", "2024-04-01 09:30:00"},
      {"0 15 6 13 * FRI", "2024-03-05 12:00:00", "2024-09-13 06:15:00"},
      {"0 0 0 * * 7", "2024-03-05 12:00:00", "2024-03-10 00:00:00"},
      {"0 0 0 * * sun", "2024-03-05 12:00:00", "2024-03-10 00:00:00"},
      {"0 30 9-17 * * MON-FRI", "2024-03-08 17:30:00", "2024-03-11 09:30:00"},
      {"0 0 0 1 JAN *", "2024-03-05 12:00:00", "2025-01-01 00:00:00"},
      {"0 0 0 1 1 *", "2024-12-31 23:59:59", "2025-01-01 00:00:00"},
      {"0 */5 * * * *", "2024-03-05 12:03:00", "2024-03-05 12:05:00"},
      // A leap day four years ahead is still within the horizon.
      {"0 0 0 29 2 *", "2024-03-05 12:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 29 FEB MON", "2024-03-05 12:00:00", "-1"},
      {"0 0 0 30 2 *", "2024-03-05 12:00:00", "-1"},
      {"0 0 0 31 FEB *", "2024-03-05 12:00:00", "-1"},
  };
  check_search(cases, cron_next, 1);
}

TEST(Cron, AnswerIsAlwaysLaterThanItsArgument) {
  const char *exprs[] = {"* * * * * *", "0 0 0 * * *", "*/7 */11 */5 * * *", "59 59 23 31 12 *", "0 0 0 1 * MON"};
  for (const char *x : exprs) {
    cron_expr e = parse_ok(x);
    // Walk forward from each answer: every answer is later than the one
    // before, and the walk never stalls.
    time_t t = utc("2023-12-31 23:59:58");
    for (int i = 0; i < 50; ++i) {
      time_t next = cron_next(&e, t);
      ASSERT_GT(next, t) << x << " at " << show(t);
      t = next;
    }
  }
}

// The mirror search: the last fire time strictly before its argument.
TEST(Cron, PreviousFireTimes) {
  const SearchCase cases[] = {
      {"0 * * * * *", "2024-03-05 12:00:30", "2024-03-05 12:00:00"},
      // The argument itself fires: the one before.
      {"0 * * * * *", "2024-03-05 12:01:00", "2024-03-05 12:00:00"},
      {"59 * * * * *", "2024-03-05 12:00:59", "2024-03-05 11:59:59"},
      {"*/15 * * * * *", "2024-03-05 12:00:16", "2024-03-05 12:00:15"},
      {"5/20 * * * * *", "2024-03-05 12:00:04", "2024-03-05 11:59:45"},
      // The second starts again from its last value when the minute moves
      // back.
      {"10,30 5 * * * *", "2024-03-05 12:06:20", "2024-03-05 12:05:30"},
      {"0 30 9-17 * * MON-FRI", "2024-03-11 09:30:00", "2024-03-08 17:30:00"},
      {"0 0 0 1 * MON", "2024-03-05 12:00:00", "2024-01-01 00:00:00"},
      // Back from a 1st to an earlier 1st: the hour and minute, left at their
      // largest values by the day steps, are searched again.
      {"0 30 9 1 * MON", "2024-03-01 12:00:00", "2024-01-01 09:30:00"},
      // Moving back into a shorter month lands on its last day, not in the
      // month after it.
      {"0 0 0 * FEB *", "2024-03-31 12:00:00", "2024-02-29 00:00:00"},
      {"0 0 0 25 DEC *", "2024-03-05 12:00:00", "2023-12-25 00:00:00"},
      {"0 0 0 1 JAN *", "2024-01-01 00:00:00", "2023-01-01 00:00:00"},
      {"0 0 0 31 * *", "2024-05-01 00:00:00", "2024-03-31 00:00:00"},
      // A leap day four years back is still within the horizon.
      {"0 0 0 29 2 *", "2024-02-28 12:00:00", "2020-02-29 00:00:00"},
      {"0 0 0 29 FEB MON", "2024-03-05 12:00:00", "-1"},
      {"0 0 0 31 FEB *", "2024-03-05 12:00:00", "-1"},
  };
  check_search(cases, cron_prev, -1);
}

// Walking back from answer to answer never stalls, and every answer is a
// time the forward search finds from the second before it.
TEST(Cron, PreviousAnswersAreFireTimesOfTheForwardSearch) {
  const char *exprs[] = {"* * * * * *",      "0 0 0 * * *",   "*/7 */11 */5 * * *",
                         "59 59 23 31 12 *", "0 0 0 1 * MON", "0 0 0 29 2 *"};
  for (const char *x : exprs) {
    cron_expr e = parse_ok(x);
    time_t t = utc("2024-03-01 00:00:01");
    for (int i = 0; i < 20; ++i) {
      time_t prev = cron_prev(&e, t);
      ASSERT_LT(prev, t) << x << " at " << show(t);
      ASSERT_NE(prev, -1) << x << " at " << show(t);
      EXPECT_EQ(show(cron_next(&e, prev - 1)), show(prev)) << x;
      t = prev;
    }
  }
}

// ---- The searches against an enumeration of the fields -------------------

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_days(int year, int month) {  // month 0-11
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leap_year(year) ? 29 : kDays[month];
}

// The fire time nearest to `from` on the side `side` (1 later, -1 earlier),
// found by walking day by day through the start year and the four years on
// that side of it and, on each day whose month and both day fields are
// selected, through its selected hours, minutes and seconds in order.
time_t enumerate(const cron_expr &e, time_t from, int side) {
  struct tm cal;
  gmtime_r(&from, &cal);
  int year = cal.tm_year + 1900, month = cal.tm_mon, day = cal.tm_mday, wday = cal.tm_wday;
  time_t midnight = from - (cal.tm_hour * 3600 + cal.tm_min * 60 + cal.tm_sec);
  const int last_year = year + 4 * side;
  while (side > 0 ? year <= last_year : year >= last_year) {
    if (cron_get_bit(e.months, month) && cron_get_bit(e.days_of_month, day) && cron_get_bit(e.days_of_week, wday)) {
      for (int hi = 0; hi < 24; ++hi) {
        int h = side > 0 ? hi : 23 - hi;
        if (!cron_get_bit(e.hours, h)) continue;
        for (int mi = 0; mi < 60; ++mi) {
          int m = side > 0 ? mi : 59 - mi;
          if (!cron_get_bit(e.minutes, m)) continue;
          for (int si = 0; si < 60; ++si) {
            int s = side > 0 ? si : 59 - si;
            time_t t = midnight + h * 3600 + m * 60 + s;
            if (cron_get_bit(e.seconds, s) && (t - from) * side > 0) return t;
          }
        }
      }
    }
    // The next (previous) day.
    midnight += 86400 * side;
    wday = (wday + 7 + side) % 7;
    day += side;
    if (day > month_days(year, month)) {
      day = 1;
      if (++month == 12) month = 0, ++year;
    } else if (day == 0) {
      if (--month < 0) month = 11, --year;
      day = month_days(year, month);
    }
  }
  return -1;
}

// A random field of an expression: one to three items, each *, n, a-b, an
// optional /step on either, names and ? where the field takes them.
std::string random_field(std::mt19937 &rng, int min, int max, const char *const *names, bool question) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto value = [&](int v) { return names && pick(0, 2) == 0 ? std::string(names[v - min]) : std::to_string(v); };
  if (question && pick(0, 5) == 0) return "?";
  std::string field;
  for (int n = pick(1, 3); n > 0; --n) {
    std::string item;
    int kind = pick(0, 3);
    if (kind == 0) {
      item = "*";
    } else if (kind == 1) {
      item = value(pick(min, max - 1));
    } else {
      int a = pick(min, max - 1), b = pick(a, max - 1);
      item = value(a) + "-" + value(b);
    }
    if (pick(0, 1) == 0) item += "/" + std::to_string(pick(1, max - min));
    field += (field.empty() ? "" : ",") + item;
  }
  return field;
}

std::string random_expression(std::mt19937 &rng) {
  static const char *const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static const char *const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  return random_field(rng, 0, 60, nullptr, false) + " " + random_field(rng, 0, 60, nullptr, false) + " " +
         random_field(rng, 0, 24, nullptr, false) + " " + random_field(rng, 1, 32, nullptr, true) + " " +
         random_field(rng, 1, 13, kMonths, false) + " " + random_field(rng, 0, 7, kDays, true);
}

// Both searches give exactly the enumerated fire time: random expressions
// from a fixed seed at random dates, and two that the field-by-field search
// once passed over (a month reached after the day had moved; a second left
// standing when the hour moved).
TEST(Cron, SearchesMatchAnEnumerationOfTheFields) {
  const SearchCase cases[] = {
      {"* 4 * ? JUN 3-3", "2014-12-27 21:45:59", "2015-06-03 00:04:00"},
      {"28/28,30/22,*/27 * 1-2/1 * * *", "2014-06-08 07:22:47", "2014-06-09 01:00:00"},
  };
  check_search(cases, cron_next, 1);
  for (const SearchCase &c : cases) {
    cron_expr e = parse_ok(c.expr);
    EXPECT_EQ(show(enumerate(e, utc(c.from), 1)), c.found) << c.expr;
  }

  std::mt19937 rng(58);
  const time_t first = utc("2000-01-01 00:00:00"), last = utc("2035-12-31 23:59:59");
  int mismatches = 0;
  for (int i = 0; i < 3000 && mismatches < 10; ++i) {
    std::string text = random_expression(rng);
    cron_expr e{};
    const char *err = nullptr;
    cron_parse_expr(text.c_str(), &e, &err);
    ASSERT_EQ(err, nullptr) << text;
    time_t from = std::uniform_int_distribution<time_t>(first, last)(rng);
    for (int side : {1, -1}) {
      time_t want = enumerate(e, from, side);
      time_t got = side > 0 ? cron_next(&e, from) : cron_prev(&e, from);
      if (got != want) {
        ++mismatches;
        ADD_FAILURE() << (side > 0 ? "next" : "previous") << " of \"" << text << "\" from " << show(from) << ": "
                      << show(got) << ", enumerated " << show(want);
      }
    }
  }
}

TEST(Cron, CalendarConversions) {
  struct Case {
    int year, mon, mday, hour, min, sec;  // as written: month 1-12
    const char *normalised;
    int wday;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, "1970-01-01 00:00:00", 4},      {2024, 3, 5, 12, 0, 0, "2024-03-05 12:00:00", 2},
      {2024, 1, 32, 0, 0, 0, "2024-02-01 00:00:00", 4},     {2023, 2, 29, 0, 0, 0, "2023-03-01 00:00:00", 3},
      {2024, 2, 29, 0, 0, 0, "2024-02-29 00:00:00", 4},     {2024, 3, 0, 0, 0, 0, "2024-02-29 00:00:00", 4},
      {2024, 12, 31, 23, 59, 60, "2025-01-01 00:00:00", 3}, {2024, 13, 1, 0, 0, 0, "2025-01-01 00:00:00", 3},
      {2024, 3, 5, 25, -1, 0, "2024-03-06 00:59:00", 3},    {1969, 12, 31, 23, 59, 58, "1969-12-31 23:59:58", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.normalised);
    struct tm cal {};
    cal.tm_year = c.year - 1900;
    cal.tm_mon = c.mon - 1;
    cal.tm_mday = c.mday;
    cal.tm_hour = c.hour;
    cal.tm_min = c.min;
    cal.tm_sec = c.sec;
    time_t t = cron_mktime(&cal);
    EXPECT_EQ(show(t), c.normalised);
    EXPECT_EQ(t, utc(c.normalised));
    // The fields themselves are normalised, day of week included.
    EXPECT_EQ(cal.tm_mday, std::stoi(std::string(c.normalised).substr(8, 2)));
    EXPECT_EQ(cal.tm_wday, c.wday);

    struct tm back {};
    ASSERT_EQ(cron_time(t, &back), &back);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &back);
    EXPECT_STREQ(buf, c.normalised);
    EXPECT_EQ(back.tm_wday, c.wday);
    EXPECT_EQ(cron_mktime(&back), t);
  }
  struct tm cal {};
  EXPECT_EQ(cron_time(0, nullptr), nullptr);
  EXPECT_EQ(cron_mktime(nullptr), -1);
  // A year beyond what the calendar's fields hold.
  EXPECT_EQ(cron_time(INT64_MAX, &cal), nullptr);
  cal = {};
  cal.tm_year = INT_MAX;
  cal.tm_mon = 12;
  cal.tm_mday = 1;
  EXPECT_EQ(cron_mktime(&cal), -1);
}

TEST(Cron, ParseErrors) {
  struct Case {
    const char *expr, *error;
  } cases[] = {
      {"0 0 24 * * *", "Specified range exceeds maximum"},
      {"60 * * * * *", "Specified range exceeds maximum"},
      {"0 0 0 * 13 *", "Specified range exceeds maximum"},
      {"0 0 0 * * 8", "Specified range exceeds maximum"},
      {"0 0 0 0 * *", "Specified range is less than minimum"},
      {"0 0 0 * FOO *", "Specified range is less than minimum"},
      {"0 0 5-3 * * *", "Specified range start exceeds range end"},
      {"*/0 * * * * *", "Incrementer may not be zero"},
      {"1/2/3 * * * * *", "Incrementer must have two fields"},
      {"*/x * * * * *", "Unsigned integer parse error 4"},
      {"08 * * * * *", "Unsigned integer parse error 1"},
      {"2147483648 * * * * *", "Unsigned integer parse error 1"},
      {"x * * * * *", "Unsigned integer parse error 1"},
      {"0 0 0 * * MONDAY", "Unsigned integer parse error 1"},
      {"a-5 * * * * *", "Unsigned integer parse error 2"},
      {"1-b * * * * *", "Unsigned integer parse error 3"},
      {"5- * * * * *", "Specified range requires two fields"},
      {"1-2-3 * * * * *", "Specified range requires two fields"},
      {",, * * * * *", "Comma split error"},
      {"0 0 0 * *", "Invalid number of fields, expression must consist of 6 fields"},
      {"0 0 0 * * * *", "Invalid number of fields, expression must consist of 6 fields"},
      {"", "Invalid number of fields, expression must consist of 6 fields"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    cron_expr e{};
    const char *err = nullptr;
    cron_parse_expr(c.expr, &e, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, c.error);
  }
  cron_expr e{};
  const char *err = nullptr;
  cron_parse_expr(nullptr, &e, &err);
  EXPECT_STREQ(err, "Invalid NULL expression");
  std::string long_text = "0 0 0 * * " + std::string(250, '*');
  cron_parse_expr(long_text.c_str(), &e, &err);
  EXPECT_STREQ(err, "Invalid number of fields, expression must consist of 6 fields");
  cron_parse_expr("0 0 0 * * *", &e, nullptr);  // a null error pointer is allowed
}

TEST(Cron, Bitmaps) {
  auto bits = [](const uint8_t *map, int max) {
    std::string s;
    for (int i = 0; i < max; ++i) {
      if (cron_get_bit(map, i)) s += (s.empty() ? "" : ",") + std::to_string(i);
    }
    return s;
  };
  EXPECT_EQ(bits(parse_ok("*/15 * * * * *").seconds, 64), "0,15,30,45");
  EXPECT_EQ(bits(parse_ok("5/20 * * * * *").seconds, 64), "5,25,45");
  EXPECT_EQ(bits(parse_ok("10-20/5 * * * * *").seconds, 64), "10,15,20");
  EXPECT_EQ(bits(parse_ok("010,0x0A * * * * *").seconds, 64), "8,10");
  for (const char *sunday : {"0 0 0 * * 7", "0 0 0 * * SUN", "0 0 0 * * sun", "0 0 0 * * 0"}) {
    EXPECT_EQ(bits(parse_ok(sunday).days_of_week, 8), "0") << sunday;
  }
  EXPECT_EQ(bits(parse_ok("0 0 0 * 1 *").months, 16), "0");
  EXPECT_EQ(bits(parse_ok("0 0 0 * 12 *").months, 16), "11");
  EXPECT_EQ(bits(parse_ok("0 0 0 * jan,Dec *").months, 16), "0,11");
  EXPECT_EQ(bits(parse_ok("0 0 0 ? * ?").days_of_month, 32), bits(parse_ok("0 0 0 * * *").days_of_month, 32));
  EXPECT_EQ(bits(parse_ok("0 0 0 1,31 * *").days_of_month, 32), "1,31");
  uint8_t map[2] = {0, 0};
  cron_set_bit(map, 9);
  EXPECT_EQ(map[1], 2);
  cron_del_bit(map, 9);
  EXPECT_EQ(map[1], 0);
}

TEST(Cron, IntervalExpressions) {
  struct Case {
    int seconds;
    bool from_zero;
    const char *text;  // null: refused
  } cases[] = {
      {60, true, "0 * * * * *"},    {60, false, "59 * * * * *"},
      {15, true, "0/15 * * * * *"}, {15, false, "14/15 * * * * *"},
      {0, true, nullptr},           {61, true, nullptr},
      {-5, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seconds);
    cron_expr *e = nullptr;
    char *text = qv_log_cron_interval_calc(c.seconds, &e, c.from_zero);
    if (!c.text) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
      ASSERT_NE(e, nullptr);
      time_t t = utc("2024-03-05 12:00:00");
      EXPECT_EQ(cron_next(e, t), t + (c.seconds == 60 ? (c.from_zero ? 60 : 59) : (c.from_zero ? 15 : 14)));
    }
    free(text);
    free(e);
  }
  EXPECT_EQ(qv_log_cron_interval_calc(60, nullptr, true), nullptr);
}

}  // namespace
