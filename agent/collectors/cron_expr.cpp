#include "cron_expr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv_log.h"

namespace {

constexpr size_t kMaxExprLen = 255;
// The forward search gives up this many years after the start year.
constexpr int kHorizonYears = 4;
// Day steps per day search before it goes on from the day reached.
constexpr int kMaxDaySteps = 366;
// A guard far above what any expression needs (a failing search of the
// four-year horizon restarts a few dozen times).
constexpr int kMaxRestarts = 100000;

enum Field { kSecond, kMinute, kHour, kDayOfMonth, kMonth, kYear };

// Tokens of text between delimiters, white space dropped from each and
// empty tokens skipped. None for a null, empty or over-long text.
std::vector<std::string> cron_split_tokens(const char *text, char delim) {
  std::vector<std::string> out;
  if (!text || !*text || strlen(text) > kMaxExprLen) return out;
  std::string cur;
  for (const char *p = text;; ++p) {
    if (*p == delim || *p == '\0') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
      continue;
    }
    if (strchr(" \t\n\v\f\r", *p)) continue;
    cur += *p;
  }
  return out;
}

// A number with base detection (0x hexadecimal, leading 0 octal) that must
// use the whole text and fit 0..INT_MAX.
bool parse_uint(const std::string &text, int *out) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || end == text.c_str() || v > static_cast<unsigned long long>(INT_MAX)) {
    return false;
  }
  // strtoull takes a sign; a negative number is not a value of any field.
  if (text.find('-') != std::string::npos) return false;
  *out = static_cast<int>(v);
  return true;
}

// One item without a step into [first, last]; values min .. max-1.
const char *cron_range_parse(const std::string &item, int min, int max, int *first, int *last) {
  if (item == "*") {
    *first = min;
    *last = max - 1;
    return nullptr;
  }
  if (item.find('-') != std::string::npos) {
    std::vector<std::string> parts = cron_split_tokens(item.c_str(), '-');
    if (parts.size() != 2) return "Specified range requires two fields";
    if (!parse_uint(parts[0], first)) return "Unsigned integer parse error 2";
    if (!parse_uint(parts[1], last)) return "Unsigned integer parse error 3";
  } else {
    if (!parse_uint(item, first)) return "Unsigned integer parse error 1";
    *last = *first;
  }
  if (*first >= max || *last >= max) return "Specified range exceeds maximum";
  if (*first < min || *last < min) return "Specified range is less than minimum";
  if (*first > *last) return "Specified range start exceeds range end";
  return nullptr;
}

// One field into its bitmap; values min .. max-1.
const char *cron_field_parse(const std::string &field, uint8_t *bitmap, int min, int max) {
  std::vector<std::string> items = cron_split_tokens(field.c_str(), ',');
  if (items.empty()) return "Comma split error";
  for (const std::string &item : items) {
    int first = 0, last = 0, step = 1;
    if (item.find('/') != std::string::npos) {
      std::vector<std::string> parts = cron_split_tokens(item.c_str(), '/');
      if (parts.size() != 2) return "Incrementer must have two fields";
      if (const char *err = cron_range_parse(parts[0], min, max, &first, &last)) return err;
      if (parts[0].find('-') == std::string::npos) last = max - 1;
      if (!parse_uint(parts[1], &step)) return "Unsigned integer parse error 4";
      if (step == 0) return "Incrementer may not be zero";
    } else if (const char *err = cron_range_parse(item, min, max, &first, &last)) {
      return err;
    }
    for (long v = first; v <= last; v += step) cron_set_bit(bitmap, static_cast<int>(v));
  }
  return nullptr;
}

void cron_to_upper(std::string *s) {
  for (char &c : *s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// Replaces every occurrence of names[i] by the number first + i.
void cron_replace_names(std::string *s, const char *const *names, int count, int first) {
  for (int i = 0; i < count; ++i) {
    std::string num = std::to_string(first + i);
    size_t pos;
    while ((pos = s->find(names[i])) != std::string::npos) s->replace(pos, strlen(names[i]), num);
  }
}

// ---- Searches ---------------------------------------------------------------

// Which way a search walks: forward to the next fire time, backward to the
// previous one.
enum Dir { kForward = 1, kBackward = -1 };

// timegm, telling a real failure from the valid time -1.
bool to_seconds(struct tm *cal, time_t *out) {
  errno = 0;
  time_t t = timegm(cal);
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  *out = t;
  return true;
}

bool normalise(struct tm *cal) {
  time_t t;
  return to_seconds(cal, &t);
}

int *field_of(struct tm *cal, Field f) {
  switch (f) {
    case kSecond: return &cal->tm_sec;
    case kMinute: return &cal->tm_min;
    case kHour: return &cal->tm_hour;
    case kDayOfMonth: return &cal->tm_mday;
    case kMonth: return &cal->tm_mon;
    default: return &cal->tm_year;
  }
}

bool set_field(struct tm *cal, Field f, int value) {
  *field_of(cal, f) = value;
  return normalise(cal);
}

bool add_to_field(struct tm *cal, Field f, int n) {
  *field_of(cal, f) += n;
  return normalise(cal);
}

int days_in_month(const struct tm *cal) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = cal->tm_year + 1900;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return cal->tm_mon == 1 && leap ? 29 : kDays[cal->tm_mon];
}

// The largest value of a field: the last day of the calendar's month for the
// day of month.
bool cron_field_set_max(struct tm *cal, Field f) {
  switch (f) {
    case kSecond:
    case kMinute: return set_field(cal, f, 59);
    case kHour: return set_field(cal, f, 23);
    case kDayOfMonth: return set_field(cal, f, days_in_month(cal));
    default: return set_field(cal, f, 11);
  }
}

// A lower field after a higher one moved: its smallest value going forward,
// its largest going back.
bool reset_field(struct tm *cal, Field f, Dir dir) {
  if (dir == kBackward) return cron_field_set_max(cal, f);
  return set_field(cal, f, f == kDayOfMonth ? 1 : 0);
}

bool reset_all(struct tm *cal, const std::vector<Field> &resets, Dir dir) {
  for (Field f : resets) {
    if (!reset_field(cal, f, dir)) return false;
  }
  return true;
}

// The selected value nearest to `from` in 0 .. max-1 in the search's
// direction (from included); -1 when none.
int nearest_set_bit(const uint8_t *bits, int max, int from, Dir dir) {
  if (dir == kForward && from < 0) from = 0;
  if (dir == kBackward && from > max - 1) from = max - 1;
  for (int i = from; i >= 0 && i < max; i += dir) {
    if (cron_get_bit(bits, i)) return i;
  }
  return -1;
}

// The step of one field: the nearest selected value from the current one,
// rolling over into the next higher field when none is left. Returns the new
// value or -1 on failure.
int step_in_field(const uint8_t *bits, int max, struct tm *cal, Field field, Field next_field,
                  const std::vector<Field> &resets, Dir dir) {
  int value = *field_of(cal, field);
  int found = nearest_set_bit(bits, max, value, dir);
  if (found == -1) {
    if (!add_to_field(cal, next_field, dir) || !reset_field(cal, field, dir)) return -1;
    found = nearest_set_bit(bits, max, dir == kForward ? 0 : max - 1, dir);
    if (found == -1) return -1;  // an empty bitmap: nothing ever fires
  }
  if (found != value) {
    if (!set_field(cal, field, found) || !reset_all(cal, resets, dir)) return -1;
  }
  return found;
}

int cron_next_in_field(const uint8_t *bits, int max, struct tm *cal, Field field, Field next_field,
                       const std::vector<Field> &resets) {
  return step_in_field(bits, max, cal, field, next_field, resets, kForward);
}

int cron_prev_in_field(const uint8_t *bits, int max, struct tm *cal, Field field, Field next_field,
                       const std::vector<Field> &resets) {
  return step_in_field(bits, max, cal, field, next_field, resets, kBackward);
}

enum Step { kDone, kRestart, kFail };

// One pass of the search; kRestart when a field moved and the pass must
// begin again on the new calendar.
Step search_pass(const cron_expr *expr, struct tm *cal, int start_year, Dir dir) {
  auto in_field = dir == kForward ? cron_next_in_field : cron_prev_in_field;
  std::vector<Field> resets;
  struct Level {
    const uint8_t *bits;
    int max;
    Field field, next;
  } const levels[] = {
      {expr->seconds, 60, kSecond, kMinute},
      {expr->minutes, 60, kMinute, kHour},
      {expr->hours, 24, kHour, kDayOfMonth},
  };
  for (const Level &l : levels) {
    int before = *field_of(cal, l.field);
    int now = in_field(l.bits, l.max, cal, l.field, l.next, resets);
    if (now < 0) return kFail;
    if (now == before) {
      resets.push_back(l.field);
    } else if (l.field != kSecond) {
      return kRestart;
    }
  }

  // A day fires only when both its day of month and its day of week are
  // selected.
  int day_before = cal->tm_mday;
  int steps = 0;
  for (; steps < kMaxDaySteps && (!cron_get_bit(expr->days_of_month, cal->tm_mday) ||
                                  !cron_get_bit(expr->days_of_week, cal->tm_wday));
       ++steps) {
    if (!add_to_field(cal, kDayOfMonth, dir) || !reset_all(cal, resets, dir)) return kFail;
  }
  // Any step of the day starts a new pass, even one that lands on the same
  // day number in another month: the lower fields now stand at their first
  // (going back: last) values, which only a new pass brings back to selected
  // ones.
  if (cal->tm_mday != day_before || steps > 0) return kRestart;
  resets.push_back(kDayOfMonth);

  // Going back, the month changes from its first day: the 31st of a month
  // set to a shorter one would roll into the month after it, and the search
  // would come back to the month it left.
  if (dir == kBackward && !set_field(cal, kDayOfMonth, 1)) return kFail;
  int month = cal->tm_mon;
  int next = nearest_set_bit(expr->months, 12, month, dir);
  if (next == -1) {
    if (!add_to_field(cal, kYear, dir) || !reset_field(cal, kMonth, dir)) return kFail;
    next = nearest_set_bit(expr->months, 12, dir == kForward ? 0 : 11, dir);
    if (next == -1) return kFail;
  }
  if (next == month) {
    // The month was already selected: the first of the month undone.
    return dir == kBackward && !set_field(cal, kDayOfMonth, day_before) ? kFail : kDone;
  }
  if (!set_field(cal, kMonth, next) || !reset_all(cal, resets, dir)) return kFail;
  if ((cal->tm_year - start_year) * dir > kHorizonYears) return kFail;
  return kRestart;
}

Step cron_next_search(const cron_expr *expr, struct tm *cal, int start_year) {
  return search_pass(expr, cal, start_year, kForward);
}

Step cron_prev_search(const cron_expr *expr, struct tm *cal, int start_year) {
  return search_pass(expr, cal, start_year, kBackward);
}

bool search(const cron_expr *expr, struct tm *cal, int start_year, Dir dir) {
  for (int i = 0; i < kMaxRestarts; ++i) {
    Step s = dir == kForward ? cron_next_search(expr, cal, start_year) : cron_prev_search(expr, cal, start_year);
    if (s != kRestart) return s == kDone;
  }
  return false;
}

// The fire time nearest to date in the direction, never date itself.
time_t find(const cron_expr *expr, time_t date, Dir dir) {
  if (!expr) return -1;
  struct tm cal;
  if (!gmtime_r(&date, &cal)) return -1;
  time_t start;
  if (!to_seconds(&cal, &start)) return -1;
  int start_year = cal.tm_year;
  if (!search(expr, &cal, start_year, dir)) return -1;
  time_t found;
  if (!to_seconds(&cal, &found)) return -1;
  if (found == start) {
    // date itself fires: the one after (or before) it is wanted.
    if (!add_to_field(&cal, kSecond, dir) || !search(expr, &cal, start_year, dir) || !to_seconds(&cal, &found))
      return -1;
  }
  return found;
}

}  // namespace

void cron_set_bit(uint8_t *bitmap, int n) { bitmap[n / 8] = static_cast<uint8_t>(bitmap[n / 8] | (1u << (n % 8))); }
void cron_del_bit(uint8_t *bitmap, int n) { bitmap[n / 8] = static_cast<uint8_t>(bitmap[n / 8] & ~(1u << (n % 8))); }
bool cron_get_bit(const uint8_t *bitmap, int n) { return (bitmap[n / 8] >> (n % 8)) & 1u; }

void cron_parse_expr(const char *text, cron_expr *expr, const char **error) {
  const char *err = nullptr;
  if (!text || !expr) {
    err = "Invalid NULL expression";
  } else {
    std::vector<std::string> fields = cron_split_tokens(text, ' ');
    if (fields.size() != 6) err = "Invalid number of fields, expression must consist of 6 fields";
    if (!err) err = cron_field_parse(fields[0], expr->seconds, 0, 60);
    if (!err) err = cron_field_parse(fields[1], expr->minutes, 0, 60);
    if (!err) err = cron_field_parse(fields[2], expr->hours, 0, 24);
    if (!err) {
      static const char *const days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
      std::string dow = fields[5];
      cron_to_upper(&dow);
      cron_replace_names(&dow, days, 7, 0);
      if (dow == "?") dow = "*";
      err = cron_field_parse(dow, expr->days_of_week, 0, 8);
      if (!err && cron_get_bit(expr->days_of_week, 7)) {
        cron_set_bit(expr->days_of_week, 0);
        cron_del_bit(expr->days_of_week, 7);
      }
    }
    if (!err) {
      std::string dom = fields[3];
      if (dom == "?") dom = "*";
      err = cron_field_parse(dom, expr->days_of_month, 1, 32);
    }
    if (!err) {
      static const char *const months[] = {"FOO", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                           "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
      std::string mon = fields[4];
      cron_to_upper(&mon);
      cron_replace_names(&mon, months, 13, 0);
      // Parsed as 1-12 into a scratch map, stored as 0-11.
      uint8_t scratch[2] = {0, 0};
      err = cron_field_parse(mon, scratch, 1, 13);
      if (!err) {
        for (int m = 1; m <= 12; ++m) {
          if (cron_get_bit(scratch, m)) cron_set_bit(expr->months, m - 1);
        }
      }
    }
  }
  if (error) *error = err;
}

time_t cron_next(const cron_expr *expr, time_t date) { return find(expr, date, kForward); }

time_t cron_prev(const cron_expr *expr, time_t date) { return find(expr, date, kBackward); }

struct tm *cron_time(time_t time, struct tm *calendar) {
  return calendar ? gmtime_r(&time, calendar) : nullptr;
}

time_t cron_mktime(struct tm *calendar) {
  time_t t;
  return calendar && to_seconds(calendar, &t) ? t : -1;
}

char *qv_log_cron_interval_calc(int seconds, cron_expr **expr, bool from_zero) {
  if (seconds <= 0 || seconds > 60 || !expr) return nullptr;
  *expr = static_cast<cron_expr *>(calloc(1, sizeof(cron_expr)));
  if (!*expr) return nullptr;
  char step[16] = "";
  if (seconds < 60) snprintf(step, sizeof step, "/%d", seconds);
  char text[64];
  snprintf(text, sizeof text, "%d%s * * * * *", from_zero ? 0 : seconds - 1, step);
  const char *err = nullptr;
  cron_parse_expr(text, *expr, &err);
  if (err) {
    qv_log(QV_LOG_ERR, 0, "cron_error '%s'", err);
    return nullptr;
  }
  return strdup(text);
}
