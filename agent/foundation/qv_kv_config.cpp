/*
 * Parses a key=value text file into a singly linked list of heap nodes and answers typed lookups
 * on it. qv_cfg_prep builds the list, every qv_read_config_* call goes through qv_cfg_get, and
 * qv_cfg_cleanup frees it. Each parsed line is pushed onto the head, so the first match a lookup
 * finds is the file's last line with that key.
 */
#include "qv_kv_config.h"

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv_log.h"

namespace {

constexpr size_t kLineBuffer = 4096;

bool _is_blank(char c) { return c == ' ' || c == '\t'; }

char *_skip_blanks(char *p) {
  while (_is_blank(*p)) p++;
  return p;
}

// Returns either a complete node or null after freeing what it got. A null value stays null and
// does not count as a failed copy.
qv_key_value_t *_new_node(const char *key, const char *value) {
  auto *node = static_cast<qv_key_value_t *>(calloc(1, sizeof(qv_key_value_t)));
  if (!node) return nullptr;
  node->key = strdup(key);
  node->value = value ? strdup(value) : nullptr;
  if (!node->key || (value && !node->value)) {
    free(node->key);
    free(node->value);
    free(node);
    return nullptr;
  }
  return node;
}

}  // namespace

char *qv_remove_right_blank(char *text) {
  if (!text) return nullptr;
  size_t len = strlen(text);
  while (len > 1 && _is_blank(text[len - 1])) text[--len] = '\0';
  return text;
}

qv_key_value_t *qv_cfg_prep(const char *path, char separator, bool strip_comments) {
  FILE *f = path ? fopen(path, "re") : nullptr;
  if (!f) {
    if (!path || !strstr(path, "tavrix_proxy")) qv_log(QV_LOG_ERR, 0, "qv_cfg_prep open (%s) error", path ? path : "");
    return nullptr;
  }
  qv_key_value_t *head = nullptr;
  char line[kLineBuffer];
  while (fgets(line, sizeof line, f)) {
    if (strip_comments) {
      // The '#' is cut before the newline, so a comment ends the line wherever it starts, even
      // inside a value.
      if (char *hash = strchr(line, '#')) *hash = '\0';
    }
    if (char *nl = strchr(line, '\n')) *nl = '\0';
    if (char *cr = strchr(line, '\r')) *cr = '\0';
    char *key = _skip_blanks(line);
    char *value = nullptr;
    // When the separator is '\0', strchr would find the terminator, so that case is excluded and
    // the whole line becomes a key with a null value. Only the first separator splits: "a=b=c"
    // with '=' gives key "a" and value "b=c".
    if (char *sep = strchr(key, separator); sep && separator != '\0') {
      *sep = '\0';
      value = qv_remove_right_blank(_skip_blanks(sep + 1));
    }
    qv_remove_right_blank(key);
    if (*key == '\0') continue;
    qv_key_value_t *node = _new_node(key, value);
    // A node that cannot be allocated drops only that line, and parsing goes on.
    if (!node) continue;
    node->next = head;
    head = node;
  }
  fclose(f);
  return head;
}

qv_key_value_t *qv_cfg_cleanup(qv_key_value_t *list) {
  while (list) {
    qv_key_value_t *next = list->next;
    free(list->key);
    free(list->value);
    free(list);
    list = next;
  }
  return nullptr;
}

const char *qv_cfg_get(const qv_key_value_t *list, const char *key) {
  if (!key) return nullptr;
  for (; list; list = list->next) {
    if (strcasecmp(list->key, key) == 0) return list->value;
  }
  return nullptr;
}

int qv_strtobool(const char *text) {
  if (!text) return 0;
  // These are prefix comparisons, so "yesterday", "truck" and "10" all read as 1, and "on" reads
  // as 0.
  return strncasecmp(text, "yes", 3) == 0 || strncasecmp(text, "true", 4) == 0 || strncmp(text, "1", 1) == 0;
}

bool qv_read_config_bool(const qv_key_value_t *list, const char *key, bool def) {
  const char *value = qv_cfg_get(list, key);
  return value ? qv_strtobool(value) != 0 : def;
}

int qv_read_config_int(const qv_key_value_t *list, const char *key, int def) {
  const char *value = qv_cfg_get(list, key);
  return value ? static_cast<int>(strtol(value, nullptr, 10)) : def;
}

int64_t qv_read_config_uint64(const qv_key_value_t *list, const char *key, int def) {
  const char *value = qv_cfg_get(list, key);
  if (!value) return def;
  // For example, "4294967297" is cut to 1 and "4294967295" becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(strtoull(value, nullptr, 10)));
}

void qv_read_config_str(const qv_key_value_t *list, const char *key, char *buf, size_t size, const char *def) {
  if (!buf || size == 0) return;
  const char *value = qv_cfg_get(list, key);
  if (!value) value = def ? def : "";
  snprintf(buf, size, "%s", value);
}

void qv_read_config_alloc_str(const qv_key_value_t *list, const char *key, char **text) {
  const char *value = qv_cfg_get(list, key);
  if (!value || !text) return;
  char *copy = strdup(value);
  // The copy is made before *text is freed, so a failed strdup leaves the old text in place.
  if (!copy) return;
  free(*text);
  *text = copy;
}

int qv_is_numeric(const char *text) {
  if (!text) return 0;
  for (; *text; text++) {
    if (*text < '0' || *text > '9') return 0;
  }
  return 1;
}

int qv_bool_word(const char *text) {
  if (!text) return -1;
  for (const char *word : {"yes", "true", "1"})
    if (strcasecmp(text, word) == 0) return 1;
  for (const char *word : {"no", "false", "0"})
    if (strcasecmp(text, word) == 0) return 0;
  return -1;
}

qv_decimal qv_parse_decimal(const char *text, int64_t *out) {
  int64_t dummy;
  if (!out) out = &dummy;
  *out = 0;
  if (!text) return qv_decimal::not_a_number;
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  bool range = errno == ERANGE;
  *out = static_cast<int64_t>(v);
  // strtoll skips leading white space, so this first-character check is what rejects " 5".
  const char *digits = text + (*text == '-' || *text == '+');
  // For example, "12x" stores 12 and "-" stores 0, and both are not a number.
  // "99999999999999999999" sets ERANGE, stores INT64_MAX and is out of range.
  if (*digits < '0' || *digits > '9' || *end != '\0') return qv_decimal::not_a_number;
  return range ? qv_decimal::out_of_range : qv_decimal::ok;
}
