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

// ---- Forward search ---------------------------------------------------------

// timegm, telling a real failure from the valid time -1.
bool cron_mktime(struct tm *cal, time_t *out) {
  errno = 0;
  time_t t = timegm(cal);
  if (t == static_cast<time_t>(-1) && errno != 0) return false;
  *out = t;
  return true;
}

bool normalise(struct tm *cal) {
  time_t t;
  return cron_mktime(cal, &t);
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

bool reset_field(struct tm *cal, Field f) { return set_field(cal, f, f == kDayOfMonth ? 1 : 0); }

bool reset_all(struct tm *cal, const std::vector<Field> &resets) {
  for (Field f : resets) {
    if (!reset_field(cal, f)) return false;
  }
  return true;
}

// First selected value at or after from in 0 .. max-1; -1 when none.
int next_set_bit(const uint8_t *bits, int max, int from) {
  for (int i = from < 0 ? 0 : from; i < max; ++i) {
    if (cron_get_bit(bits, i)) return i;
  }
  return -1;
}

// The forward step of one field: the first selected value at or after the
// current one, rolling over into the next higher field when none is left.
// Returns the new value or -1 on failure.
int cron_next_in_field(const uint8_t *bits, int max, struct tm *cal, Field field, Field next_field,
                       const std::vector<Field> &resets) {
  int value = *field_of(cal, field);
  int next = next_set_bit(bits, max, value);
  if (next == -1) {
    if (!add_to_field(cal, next_field, 1) || !reset_field(cal, field)) return -1;
    next = next_set_bit(bits, max, 0);
    if (next == -1) return -1;  // an empty bitmap: nothing ever fires
  }
  if (next != value) {
    if (!set_field(cal, field, next) || !reset_all(cal, resets)) return -1;
  }
  return next;
}

enum Step { kDone, kRestart, kFail };

// One pass of the search; kRestart when a field moved and the pass must
// begin again on the new calendar.
Step cron_next_search(const cron_expr *expr, struct tm *cal, int start_year) {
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
    int now = cron_next_in_field(l.bits, l.max, cal, l.field, l.next, resets);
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
  for (int steps = 0; steps < kMaxDaySteps && (!cron_get_bit(expr->days_of_month, cal->tm_mday) ||
                                               !cron_get_bit(expr->days_of_week, cal->tm_wday));
       ++steps) {
    if (!add_to_field(cal, kDayOfMonth, 1) || !reset_all(cal, resets)) return kFail;
  }
  if (cal->tm_mday != day_before) return kRestart;
  resets.push_back(kDayOfMonth);

  int month = cal->tm_mon;
  int next = next_set_bit(expr->months, 12, month);
  if (next == -1) {
    if (!add_to_field(cal, kYear, 1) || !reset_field(cal, kMonth)) return kFail;
    next = next_set_bit(expr->months, 12, 0);
    if (next == -1) return kFail;
  }
  if (next == month) return kDone;
  if (!set_field(cal, kMonth, next) || !reset_all(cal, resets)) return kFail;
  if (cal->tm_year - start_year > kHorizonYears) return kFail;
  return kRestart;
}

bool search(const cron_expr *expr, struct tm *cal, int start_year) {
  for (int i = 0; i < kMaxRestarts; ++i) {
    Step s = cron_next_search(expr, cal, start_year);
    if (s != kRestart) return s == kDone;
  }
  return false;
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

time_t cron_next(const cron_expr *expr, time_t date) {
  if (!expr) return -1;
  struct tm cal;
  if (!gmtime_r(&date, &cal)) return -1;
  time_t start;
  if (!cron_mktime(&cal, &start)) return -1;
  int start_year = cal.tm_year;
  if (!search(expr, &cal, start_year)) return -1;
  time_t found;
  if (!cron_mktime(&cal, &found)) return -1;
  if (found == start) {
    // date itself fires: the next one is wanted.
    if (!add_to_field(&cal, kSecond, 1) || !search(expr, &cal, start_year) || !cron_mktime(&cal, &found)) return -1;
  }
  return found;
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
