// Reader of the daemon's key=value text files (tavrix.conf, the proxy file,
// log_archive.conf): one parse into a list, then typed lookups with defaults.
// Keys match without regard to case; the last occurrence in the file wins.
#pragma once

#include <cstddef>
#include <cstdint>

// One parsed line. The list runs from the file's last line to its first.
struct qv_key_value_t {
  qv_key_value_t *next;
  char *key;    // heap copy, never empty
  char *value;  // heap copy, or null when the line has no separator
};
typedef qv_key_value_t qv_key_value_t;

// Parses path into a new list owned by the caller (free with
// qv_cfg_cleanup). `separator` ends the key; with strip_comments a '#' ends
// the line. Lines longer than 4095 characters are read in pieces. Returns
// null for an empty file or when the file cannot be opened (logged, except
// for the proxy file, whose absence is normal).
qv_key_value_t *qv_cfg_prep(const char *path, char separator, bool strip_comments);

// Frees every node and its texts; returns null.
qv_key_value_t *qv_cfg_cleanup(qv_key_value_t *list);

// Value of the file's last line with that key, or null (absent, or no value).
// The text belongs to the list.
const char *qv_cfg_get(const qv_key_value_t *list, const char *key);

// Typed lookups: the default when qv_cfg_get gives null, else the value
// converted. A value that is not a number converts as strtol/strtoull do
// (leading digits, 0 without any), never to the default.
bool qv_read_config_bool(const qv_key_value_t *list, const char *key, bool def);
int qv_read_config_int(const qv_key_value_t *list, const char *key, int def);
// strtoull of the value cut to its low 32 bits, read as signed, widened.
int64_t qv_read_config_uint64(const qv_key_value_t *list, const char *key, int def);

// Copies the value (or `def` when there is none) into buf: at most size - 1
// characters, always terminated. Nothing is written when size is 0.
void qv_read_config_str(const qv_key_value_t *list, const char *key, char *buf, size_t size, const char *def);

// When the key has a value, frees *text and stores a heap copy of the value
// (malloc; the caller frees). Otherwise *text is left as it was.
void qv_read_config_alloc_str(const qv_key_value_t *list, const char *key, char **text);

// 1 when text begins, without regard to case, with "yes", "true" or "1".
int qv_strtobool(const char *text);

// Removes trailing blanks and tabs in place (the first character always
// stays); returns text, null for null.
char *qv_remove_right_blank(char *text);

// 1 when every character is a decimal digit (also for "").
int qv_is_numeric(const char *text);

// 1 or 0 when text is, without regard to case, exactly one of the boolean
// words "yes", "true", "1" or "no", "false", "0"; -1 for any other text
// (which qv_strtobool still reads by its prefix). Null gives -1.
int qv_bool_word(const char *text);

// How a whole text reads as a decimal number.
enum class qv_decimal { ok, not_a_number, out_of_range };

// Reads text as one decimal integer: an optional sign and digits, nothing
// before or after. `*out` gets the number when ok, the saturated value when
// out_of_range (beyond int64). When the text is not a number, `*out` gets
// what the typed lookups read from it: its leading number as strtoll reads
// it (saturated), 0 when no digits lead.
qv_decimal qv_parse_decimal(const char *text, int64_t *out);
