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
// A search gives up on a fire time more than this many years from the
// start year (the search's direction).
constexpr int kHorizonYears = 4;
// A guard above what any search needs: each step moves at least to the
// next day, hour, minute or selected value, and a failing search of the
// horizon takes about one step per day (5 x 366) plus a few per month.
constexpr int kMaxSteps = 100000;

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

int days_in_month(const struct tm *cal) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = cal->tm_year + 1900;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return cal->tm_mon == 1 && leap ? 29 : kDays[cal->tm_mon];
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

// The time-of-day fields below `level` (0 seconds, 1 minutes, 2 hours) go
// to their first values going forward, their last going back.
void reset_below(struct tm *cal, int level, Dir dir) {
  int *fields[] = {&cal->tm_sec, &cal->tm_min, &cal->tm_hour};
  const int last[] = {59, 59, 23};
  for (int i = 0; i < level; ++i) *fields[i] = dir == kForward ? 0 : last[i];
}

// The day after (before) the calendar's day, at its first (last) second.
bool step_day(struct tm *cal, Dir dir) {
  cal->tm_mday += dir;
  reset_below(cal, 3, dir);
  return normalise(cal);
}

bool cron_field_set_max(struct tm *cal) {
  cal->tm_mday = days_in_month(cal);
  reset_below(cal, 3, kBackward);
  return normalise(cal);
}

// Moves the calendar to the nearest selected month in the direction (its
// first second forward, its last second back), crossing into the next
// (previous) year when none is left in this one; false when no month is
// selected or a conversion fails.
bool step_to_month(const cron_expr *expr, struct tm *cal, Dir dir) {
  int month = nearest_set_bit(expr->months, 12, cal->tm_mon + dir, dir);
  if (month == -1) {
    month = nearest_set_bit(expr->months, 12, dir == kForward ? 0 : 11, dir);
    if (month == -1) return false;
    cal->tm_year += dir;
  }
  cal->tm_mon = month;
  cal->tm_mday = 1;
  reset_below(cal, 3, kForward);
  if (!normalise(cal)) return false;
  return dir == kForward || cron_field_set_max(cal);
}

// One time-of-day field (0 seconds, 1 minutes, 2 hours): true when its
// value is selected. Otherwise the calendar moves to the nearest selected
// value in the direction with the lower fields reset, or, when none is left,
// to the next (previous) unit of the field above with this and the lower
// fields reset; false then, and the caller checks every field again.
bool time_field_fires(const uint8_t *bits, int max, struct tm *cal, int level, Dir dir, bool *ok) {
  int *fields[] = {&cal->tm_sec, &cal->tm_min, &cal->tm_hour};
  int value = *fields[level];
  if (cron_get_bit(bits, value)) return true;
  int found = nearest_set_bit(bits, max, value + dir, dir);
  if (found != -1) {
    *fields[level] = found;
    reset_below(cal, level, dir);
  } else if (level == 2) {
    *ok = step_day(cal, dir);
    return false;
  } else {
    *fields[level + 1] += dir;
    reset_below(cal, level + 1, dir);
  }
  *ok = normalise(cal);
  return false;
}

// The search proper: from the calendar's time (included) to the nearest
// time at which every field is selected, checking from the largest field
// down. Each failed check moves the calendar to the first (going back: the
// last) time the failed field could still fire, so no fire time is passed
// over: month, day, hour, minute and second are each tried in order.
// Gives up when the calendar passes kHorizonYears from the start year.
bool cron_next_search(const cron_expr *expr, struct tm *cal, int start_year, Dir dir) {
  for (int i = 0; i < kMaxSteps; ++i) {
    if ((cal->tm_year - start_year) * dir > kHorizonYears) return false;
    bool ok = true;
    if (!cron_get_bit(expr->months, cal->tm_mon)) {
      if (!step_to_month(expr, cal, dir)) return false;
      continue;
    }
    // A day fires only when both its day of month and its day of week are
    // selected.
    if (!cron_get_bit(expr->days_of_month, cal->tm_mday) || !cron_get_bit(expr->days_of_week, cal->tm_wday)) {
      if (!step_day(cal, dir)) return false;
      continue;
    }
    if (!time_field_fires(expr->hours, 24, cal, 2, dir, &ok) ||
        !time_field_fires(expr->minutes, 60, cal, 1, dir, &ok) ||
        !time_field_fires(expr->seconds, 60, cal, 0, dir, &ok)) {
      if (!ok) return false;
      continue;
    }
    return true;
  }
  return false;
}

// The fire time nearest to date in the direction, never date itself.
time_t find(const cron_expr *expr, time_t date, Dir dir) {
  if (!expr) return -1;
  struct tm cal;
  if (!gmtime_r(&date, &cal)) return -1;
  int start_year = cal.tm_year;
  cal.tm_sec += dir;
  if (!normalise(&cal) || !cron_next_search(expr, &cal, start_year, dir)) return -1;
  time_t found;
  return to_seconds(&cal, &found) ? found : -1;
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
