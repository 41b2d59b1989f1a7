// Six-field cron expressions with a seconds field, evaluated in UTC:
// "second minute hour day-of-month month day-of-week", each field a comma
// list of *, n, a-b, optionally followed by /step; names SUN-SAT and JAN-DEC;
// ? for * in the two day fields. Used by the polled-data schedules and the
// publishing times of the log monitors. All functions are reentrant.
//
// A command without a further fire time carries an explicit "never" next run
// rather than an overflowed sum.
#pragma once

#include <cstdint>
#include <ctime>

// One bitmap per field; bit n set = value n selected (bit n lies in byte
// n / 8 at position n % 8). Must be all zero before cron_parse_expr.
struct cron_expr {
  uint8_t seconds[8];        // 0-59
  uint8_t minutes[8];        // 0-59
  uint8_t hours[3];          // 0-23
  uint8_t days_of_week[1];   // 0-6, 0 = Sunday
  uint8_t days_of_month[4];  // 1-31
  uint8_t months[2];         // 0-11, 0 = January
};

// Parses text into the zero-filled *expr. *error (when error is not null)
// gets null on success or a static message naming the first fault; on
// failure expr holds undefined bits and is to be discarded.
void cron_parse_expr(const char *text, cron_expr *expr, const char **error);

// The next fire time after date (seconds since 1970, UTC): the earliest
// time later than date whose second, minute, hour, day of month, day of
// week and month are all selected. -1 when expr is null, date cannot be
// converted, or no such time lies in the start year or the four years
// after it.
time_t cron_next(const cron_expr *expr, time_t date);

// The mirror of cron_next: the latest fire time earlier than date, or -1
// as for cron_next (the horizon being the start year and the four years
// before it). Nothing in the agent schedules by it.
time_t cron_prev(const cron_expr *expr, time_t date);

// UTC calendar fields of time into *calendar; returns calendar, or null
// when calendar is null or time cannot be converted.
struct tm *cron_time(time_t time, struct tm *calendar);
// Seconds since 1970 of the UTC calendar fields, which are normalised in
// place (day 32 becomes the first of the next month, and so on); -1 when
// calendar is null or cannot be converted. 1969-12-31 23:59:59 also gives
// -1: the searches tell the two apart themselves.
time_t cron_mktime(struct tm *calendar);

// Bit helpers of the bitmaps.
void cron_set_bit(uint8_t *bitmap, int n);
void cron_del_bit(uint8_t *bitmap, int n);
bool cron_get_bit(const uint8_t *bitmap, int n);

// For a publishing interval of `seconds` (1 to 60): allocates a zero-filled
// cron_expr into *expr (calloc; the caller frees it, also on failure),
// builds "%d%s * * * * *" (first second, then "/<seconds>" or nothing for
// 60) and parses it. 60 s gives "0 * * * * *" with from_zero and
// "59 * * * * *" without. Returns the text (malloc; the caller frees it), or
// null when seconds is 0 or above 60 (a seconds field cannot express it),
// expr is null, or parsing failed (logged "cron_error '%s'").
char *qv_log_cron_interval_calc(int seconds, cron_expr **expr, bool from_zero);
