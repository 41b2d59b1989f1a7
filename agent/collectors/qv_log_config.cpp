/*
 * Reads the JSON log configuration into a global list of log sources, each a calloc'd log_data
 * that owns its children, its child index and its compiled filter. get_log_config_info_json
 * empties the list, validates and decodes the text, then appends one source for each object child
 * of the root, up to QV_LOG_SOURCES_MAX. Sources can also be appended empty, read by index and
 * cleared. A stop flag paired with an eventfd tells log-data threads to stop, either by polling
 * the flag or by waiting on the descriptor.
 */
#include "qv_log_config.h"

#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_log_upload.h"
#include "qv_regex_guard.h"
#include "qv_time.h"

namespace {

struct source_deleter {
  void operator()(log_data *d) const;
};
using source_ptr = std::unique_ptr<log_data, source_deleter>;

// Walks the next chain, so freeing one source also frees every source linked after it; the regex
// is freed only when filter_present says it was compiled.
void source_deleter::operator()(log_data *d) const {
  while (d) {
    for (log_child *c = d->children; c;) {
      log_child *next = c->next;
      free(c);
      c = next;
    }
    delete d->child_index;
    if (d->filter_present) regfree(&d->compiled);
    log_data *next = d->next;
    free(d);
    d = next;
  }
}

// Owns every configured source: clearing the vector or destroying it frees them through
// source_deleter.
std::vector<source_ptr> g_sources;

std::atomic<bool> g_stop{false};
std::once_flag g_stop_fd_once;
int g_stop_fd = -1;

int make_stop_fd() {
  // The eventfd is made once, by whichever caller comes first; if eventfd fails it stays -1 and
  // callers then skip the descriptor.
  std::call_once(g_stop_fd_once, [] { g_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  return g_stop_fd;
}

struct type_name {
  const char *name;
  int32_t type;
};

// The VX and QV spellings map to the same type; type_of compares names without regard to case.
constexpr type_name kTypeNames[] = {
    {"EVENTLOG", QV_LOG_SOURCE_EVENTLOG},
    {"SYSLOG", QV_LOG_SOURCE_SYSLOG},
    {"FILE", QV_LOG_SOURCE_FILE},
    {"VXEVENT", QV_LOG_SOURCE_EVENT_DETAILS},
    {"QVEVENT", QV_LOG_SOURCE_EVENT_DETAILS},
    {"VXSQL", QV_LOG_SOURCE_SQL_DETAILS},
    {"QVSQL", QV_LOG_SOURCE_SQL_DETAILS},
    {"VXURL", QV_LOG_SOURCE_URL_DETAILS},
    {"QVURL", QV_LOG_SOURCE_URL_DETAILS},
};

int32_t type_of(const char *name) {
  for (const auto &t : kTypeNames)
    if (strcasecmp(name, t.name) == 0) return t.type;
  // An unknown name falls back to EVENTLOG: "file" gives FILE, but "files" gives EVENTLOG.
  return QV_LOG_SOURCE_EVENTLOG;
}

// A decimal text as a 32-bit number (leading blanks and a sign allowed,
// whatever follows the digits ignored, beyond the range clamped; no
// digits: 0).
int32_t decimal_of(const char *text) {
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// An id: a decimal text read as by decimal_of; false when its number lies
// outside the 32-bit range.
bool id_of(const char *text, int32_t *id) {
  long long v = strtoll(text, nullptr, 10);  // beyond long long: its bounds
  // "3000000000" is refused here, whereas decimal_of would clamp it to INT32_MAX.
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *id = static_cast<int32_t>(v);
  return true;
}

const char *string_member(const JsonNode *obj, const char *key) {
  const JsonNode *n = qv_json_find_member(obj, key);
  // Null when the key is absent, its value is not a string, or the string pointer is null.
  return n && n->tag == QV_JSON_STRING && n->string_ ? n->string_ : nullptr;
}

// One source from its object; null when it is skipped.
source_ptr source_of(const JsonNode *obj) {
  const char *type = string_member(obj, "type");
  const char *limit = string_member(obj, "limit");
  const char *id = string_member(obj, "id");
  const char *source = string_member(obj, "source");
  // A source lacking any of the four strings is skipped; d frees itself on every early return
  // below.
  if (!type || !limit || !id || !source) return nullptr;
  source_ptr d(static_cast<log_data *>(calloc(1, sizeof(log_data))));
  if (!d) {
    qv_log(QV_LOG_ERR, 0, "Error allocating memory for log config");
    return nullptr;
  }
  // A cut path would follow another file than was configured. A folder's
  // files may be longer (QV_LOG_CHILD_PATH_SIZE).
  if (strlen(source) >= sizeof d->source) {
    // Only the first 64 characters of the path reach the log.
    qv_log(QV_LOG_ERR, 0, "log source \"%.*s...\" is longer than %zu characters: source skipped", 64, source,
           sizeof d->source - 1);
    return nullptr;
  }
  snprintf(d->source, sizeof d->source, "%s", source);
  if (source[0] == '\0') qv_log(QV_LOG_WARN, 0, "WARNING: no log source file supplied");
  const char *filter = string_member(obj, "filter");
  // An empty filter or "." means no filter: filter_present stays 0, so filter_allows_contents
  // passes every text.
  if (filter && filter[0] != '\0' && strcmp(filter, ".") != 0) {
    // A cut expression would filter by something else than was configured.
    if (strlen(filter) >= sizeof d->filter) {
      qv_log(QV_LOG_ERR, 0, "log filter of source \"%s\" is longer than %zu characters: source skipped", d->source,
             sizeof d->filter - 1);
      return nullptr;
    }
    strcpy(d->filter, filter);
    // filter_present is set only after compiling succeeds, so the deleter of a source whose filter
    // failed never calls regfree on it.
    if (!parse_filter(&d->compiled, d->filter)) return nullptr;
    d->filter_present = 1;
  } else {
    strcpy(d->filter, ".");
  }
  // Another source's id would mix the two sources' uploads: an id a 32-bit
  // number cannot hold is refused, not brought into the range.
  if (!id_of(id, &d->id)) {
    qv_log(QV_LOG_ERR, 0, "log id \"%s\" of source \"%s\" is outside the 32-bit range: source skipped", id, d->source);
    return nullptr;
  }
  d->type = type_of(type);
  // Unlike the id, an out-of-range limit is clamped rather than refused.
  d->limit = decimal_of(limit);
  return d;
}

}  // namespace

size_t qv_log_source_count() { return g_sources.size(); }

log_data *qv_log_source(size_t index) { return index < g_sources.size() ? g_sources[index].get() : nullptr; }

void qv_log_sources_clear() { g_sources.clear(); }

log_data *qv_log_source_append() {
  source_ptr d(static_cast<log_data *>(calloc(1, sizeof(log_data))));
  if (!d) return nullptr;
  strcpy(d->filter, ".");
  g_sources.push_back(std::move(d));
  return g_sources.back().get();
}

void qv_log_source_free(log_data *entry) { source_deleter()(entry); }

int get_log_config_info_json(const char *text, size_t length) {
  // Cleared first, so on any failure below the list stays empty and no source is collected.
  qv_log_sources_clear();
  // The text must be one JSON value; an embedded NUL makes it invalid.
  if (!text || memchr(text, '\0', length) || !qv_json_validate(std::string(text, length).c_str())) {
    qv_log(QV_LOG_ERR, 0, "Json log config file can not be validated: log data collection is disabled");
    return 0;
  }
  JsonNode *root = qv_json_decode(text, length);
  if (!root) {
    qv_log(QV_LOG_ERR, 0, "Json log config file can not be decoded: log data collection is disabled");
    return 0;
  }
  setLogOutputFormat(QV_LOG_OUTPUT_JSON);
  for (JsonNode *child = qv_json_first_child(root); child; child = child->next) {
    if (child->tag != QV_JSON_OBJECT) continue;
    // Checked before parsing, so the error is logged whenever another object follows a full list,
    // even one that would have been skipped.
    if (g_sources.size() == QV_LOG_SOURCES_MAX) {
      qv_log(QV_LOG_ERR, 0, "log configuration holds more than %zu sources: the rest are skipped", QV_LOG_SOURCES_MAX);
      break;
    }
    source_ptr d = source_of(child);
    if (d) g_sources.push_back(std::move(d));
  }
  qv_json_delete(root);
  return 1;
}

int get_log_config_info_protobuf(const char *, size_t) { return 0; }

int parse_filter(regex_t *regex, const char *pattern) {
  if (!regex || !pattern) return 0;
  char message[1024];
  // REG_NOSUB keeps only match or no match; with REG_NEWLINE, ^ and $ also match at line ends and
  // "." does not match a newline.
  int rc = qv_regcomp_guarded(regex, pattern, REG_EXTENDED | REG_NOSUB | REG_NEWLINE, message, sizeof message);
  if (rc == 0) return 1;
  qv_log(QV_LOG_ERR, 0, "invalid regular expression \"%s\": %s", pattern, message);
  return 0;
}

bool filter_allows_contents(const log_data *source, const char *text) {
  if (!source) return false;
  if (!source->filter_present) return true;
  // A null text is matched as the empty string.
  return regexec(&source->compiled, text ? text : "", 0, nullptr, 0) == 0;
}

bool qv_log_should_thread_stop() { return g_stop.load(std::memory_order_acquire); }

void qv_log_set_thread_stop(bool stop) {
  int fd = make_stop_fd();
  g_stop.store(stop, std::memory_order_release);
  // Writing 1 wakes threads waiting on the descriptor; EAGAIN means the counter is already full,
  // so they are already woken.
  if (stop) {
    if (fd >= 0) {
      uint64_t one = 1;
      if (write(fd, &one, sizeof one) < 0 && errno != EAGAIN)
        qv_log(QV_LOG_ERR, 0, "Cannot signal the log-data threads to stop: %s", strerror(errno));
    }
    qv_sleep_wake_all();
  } else if (fd >= 0) {
    uint64_t count;
    // The non-blocking reads drain the counter until it is empty, so the descriptor stays quiet
    // until the next stop.
    while (read(fd, &count, sizeof count) > 0) {}
  }
}

int qv_log_stop_event_fd() { return make_stop_fd(); }

const std::atomic<bool> *qv_log_stop_flag() { return &g_stop; }
