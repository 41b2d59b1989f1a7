/*
 * Uploads one data item to the collector as a multipart form request and acts on the reply.
 * _upload_data_item picks the URL and file part from the item's path (the app init file, a .bin
 * log, a .sys.json, a .diag.tar, or a snapshot directory), then _upload_request_send adds the
 * common fields, performs the request and maps the status to done or not done. The reply body goes
 * through _upload_reply_body, which raises entries of g_collector_requests, changes DataKeep or
 * pushes the data and log deadlines back. Failures and busy replies move the qv_config.upload_next
 * deadline, with g_busy_delay as the escalating wait. _datakeep_move then places an uploaded item
 * in the keep directory.
 */
#include "qv_upload.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "agent_utils.h"
#include "qv_collection_path.h"
#include "qv_collector_api.h"
#include "qv_config.h"
#include "qv_data_cache.h"
#include "qv_disk_gate.h"
#include "qv_json_tree.h"
#include "qv_lines.h"
#include "qv_log.h"
#include "qv_os_names.h"
#include "qv_paths.h"
#include "qv_preload.h"
#include "qv_startup.h"
#include "qv_time.h"

namespace qv_control {
namespace {

// Seconds the uploads wait after any status other than 200, 409, 413 or 503, including 0 when no
// reply arrived.
constexpr uint32_t kFailureDelay = 20;
constexpr uint32_t kBusyDelayFirst = 20;
constexpr uint32_t kBusyDelayMax = 600;

// The next busy wait to hand out, shared with the main loop's other collector requests; only
// qv_collector_backoff_reset lowers it.
uint32_t g_busy_delay = kBusyDelayFirst;

// Returns a pointer into path, not a copy: "a/b/c" gives "c", and a path without '/' is returned
// whole.
const char *last_component(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Any stat failure, a permission error included, counts as absent; links are followed.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// "%s/%s" within 260 bytes, as every item path is made; "" when it does
// not fit (a cut path would name another file).
std::string item_path(const char *dir, const char *name) {
  char buf[260];
  int n = snprintf(buf, sizeof buf, "%s/%s", dir, name);
  // Also "" when snprintf fails; a result of 259 characters still fits with its terminator.
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? buf : "";
}

// The plain file, else its ".gz" form, else "".
std::string plain_or_gz(const char *dir, const char *name) {
  std::string plain = item_path(dir, name);
  if (plain.empty()) return "";
  if (exists(plain)) return plain;
  std::string gz = plain + ".gz";
  // The ".gz" form is held to the same 260-byte limit as item_path.
  if (gz.size() < 260 && exists(gz)) return gz;
  return "";
}

// The log-file upload URL: URL cut after its last "/" plus "logfile/".
bool log_upload_url(const char *url, std::string *out) {
  if (strlen(url) >= 260) {
    qv_log(QV_LOG_ERR, 0, "URL is too long: can't send log data");
    return false;
  }
  const char *slash = strrchr(url, '/');
  if (!slash) {
    qv_log(QV_LOG_ERR, 0, "Malformed URL: can't send log data");
    return false;
  }
  std::string base(url, static_cast<size_t>(slash - url) + 1);
  char buf[260];
  int n = snprintf(buf, sizeof buf, "%s%s", base.c_str(), "logfile/");
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    qv_log(QV_LOG_ERR, 0, "URL is too long: can't send log data");
    return false;
  }
  *out = buf;
  return true;
}

// A single file and its filename field.
bool add_file_item(HttpRequest &request, const char *part, const char *path) {
  // The filename field follows only a file part that was accepted; a failed append still returns
  // true.
  if (request.append_file_for_upload(part, path)) request.append_string_for_upload("filename", last_component(path));
  return true;
}

// The main file and the optional parts of a snapshot directory. False when
// the directory has no main file that could be added.
bool add_snapshot_parts(HttpRequest &request, const char *dir) {
  // kMain is in order of preference. The filename sent is the directory's last component plus a
  // suffix: for directory "123", "s_sum.jvl.gz" gives "123_sum.jvl", and a plain "datafile.json"
  // still gives "123.json.gz".
  static const char *const kMain[] = {"s_sum.jvl",     "s_sum.jvl.gz",  "s_snap.jvl",
                                      "s_snap.jvl.gz", "datafile.json", "datafile.json.gz"};
  static const char *const kOptional[] = {"procsums", "processes",     "polled_data", "jmx_data",
                                          "statsd",   "jmx_bean_list", "container_id"};
  std::string dir_name = last_component(dir);
  bool added = false;
  for (const char *candidate : kMain) {
    std::string path = item_path(dir, candidate);
    if (path.empty() || !exists(path)) continue;
    std::string filename = dir_name;
    if (path.find("s_sum.jvl") != std::string::npos) filename += "_sum.jvl";
    else if (path.find("s_snap.jvl") != std::string::npos) filename += ".jvl";
    else filename += ".json.gz";
    if (!request.append_file_for_upload("datafile", path.c_str())) continue;
    if (!request.append_string_for_upload("filename", filename.c_str())) continue;
    added = true;
    break;
  }
  if (!added) return false;
  // Each optional file goes under its own name as the form field; absent ones are skipped.
  for (const char *name : kOptional) {
    std::string path = plain_or_gz(dir, name);
    if (!path.empty()) request.append_file_for_upload(name, path.c_str());
  }
  return true;
}

// Retry-After: <seconds>, the name matched regardless of case. False when
// the header is absent or holds no number (an HTTP date, for instance).
bool retry_after(const std::string &headers, uint64_t *seconds) {
  static const char kName[] = "retry-after:";
  bool found = false;
  qv_for_each_line(headers, [&](std::string_view view) {
    std::string line(view);
    // The callback returns true for lines of other names and false at the first Retry-After line,
    // whether or not that line holds a number.
    if (strncasecmp(line.c_str(), kName, sizeof kName - 1) != 0) return true;
    const char *p = line.c_str() + sizeof kName - 1;
    while (*p == ' ' || *p == '\t') p++;
    if (*p >= '0' && *p <= '9') {
      errno = 0;
      unsigned long long v = strtoull(p, nullptr, 10);
      *seconds = errno == ERANGE ? UINT64_MAX : v;
      found = true;
    }
    return false;
  });
  return found;
}

// set_data_backoff / set_log_backoff: a positive number delays its deadline
// and ends the current upload pass; 0 or no number does nothing.
void apply_backoff(const JsonNode *member, std::atomic<uint64_t> &deadline, const char *name) {
  if (!member || member->tag != QV_JSON_NUMBER) return;
  double v = member->number_;
  // The negated test also rejects NaN and values below one second, such as 0.5. A value of 90.7
  // waits 90 s, and anything at or above the cap waits the cap.
  if (!(v >= 1)) return;
  uint64_t seconds = v >= static_cast<double>(QV_UPLOAD_DELAY_MAX) ? QV_UPLOAD_DELAY_MAX : static_cast<uint64_t>(v);
  _upload_delay(deadline, name, seconds);
  qv_config.streamer_req_backoff.store(1);
}

void reply_object(const JsonNode *root) {
  static const struct {
    const char *key;
    int flag;
  } kFlags[] = {{"send_system_file", 1}, {"get_agent_update", 3}, {"get_agent_config", 2}, {"get_log_config", 5},
                {"get_pd_config", 4},    {"send_diagnostic", 9},  {"purge_uploads", 10}};
  if (root->tag != QV_JSON_OBJECT) return;
  for (const auto &f : kFlags)
    if (qv_json_find_member(root, f.key)) g_collector_requests[f.flag] = 1;
  const JsonNode *keep = qv_json_find_member(root, "set_data_keep");
  if (keep && keep->tag == QV_JSON_NUMBER) set_data_keep(keep->number_);
  apply_backoff(qv_json_find_member(root, "set_data_backoff"), qv_config.upload_next_data, "upload_next_data");
  apply_backoff(qv_json_find_member(root, "set_log_backoff"), qv_config.upload_next_logs, "upload_next_logs");
}

}  // namespace

void _upload_delay(std::atomic<uint64_t> &deadline, const char *name, uint64_t seconds) {
  // A deadline of 0 means no wait is pending.
  if (seconds == 0) {
    deadline.store(0);
    return;
  }
  if (seconds > QV_UPLOAD_DELAY_MAX) seconds = QV_UPLOAD_DELAY_MAX;
  // Monotonic seconds, so a change of the wall clock does not move the deadline.
  uint64_t next = qvi_time_monotonic_sec() + seconds;
  deadline.store(next);
  qv_log(QV_LOG_INFO, 0, "delay %u, %s %llu", static_cast<unsigned>(seconds), name,
         static_cast<unsigned long long>(next));
}

uint32_t qv_collector_backoff_next() {
  uint32_t delay = g_busy_delay;
  // The successive waits are 20, 40, 80, 160, 320, then 600 from there on: 320 is at least half of
  // 600, so 600 is stored.
  g_busy_delay = delay >= kBusyDelayMax / 2 ? kBusyDelayMax : delay * 2;
  return delay;
}

void qv_collector_backoff_reset() { g_busy_delay = kBusyDelayFirst; }

void set_data_keep(double number) {
  // The bounds of -1 and QV_DATA_KEEP_MAX + 1 let fractions such as -0.5 or 3.9 pass and truncate
  // to 0 and 3; NaN fails both tests.
  if (!(number > -1) || !(number < static_cast<double>(QV_DATA_KEEP_MAX) + 1)) {
    qv_log(QV_LOG_WARN, 0, "request received: datakeep %g files is outside 0 to %d; ignored", number,
           static_cast<int>(QV_DATA_KEEP_MAX));
    return;
  }
  int32_t keep = static_cast<int32_t>(std::trunc(number));
  if (keep < 0) keep = 0;
  qv_config_modify([keep](collect_config &c) { c.DataKeep = keep; });
  qv_log(QV_LOG_INFO, 0, "request received: datakeep %d files", keep);
}

void _upload_reply_body(const std::string &body) {
  if (body.empty()) return;
  // An embedded NUL would cut c_str() short of the body, so such a body is not decoded as JSON.
  if (body.find('{') != std::string::npos && memchr(body.data(), '\0', body.size()) == nullptr &&
      qv_json_validate(body.c_str())) {
    JsonNode *root = qv_json_decode(body.data(), body.size());
    if (!root) {
      qv_log(QV_LOG_INFO, 0, "json decode of response data failed '%.512s'", body.c_str());
      return;
    }
    reply_object(root);
    qv_json_delete(root);
    return;
  }
  // A body such as "7" raises flag 7; non-numeric text gives 0 from atoi and is ignored.
  int n = atoi(body.c_str());
  if (n >= 1 && n <= QV_COLLECTOR_REQUEST_COUNT) g_collector_requests[n] = 1;
}

bool _upload_request_send(HttpRequest &request, const char *path, const char *field, const char *value,
                          uint32_t remaining) {
  qv_config_ptr c = qv_config.get();
  char pending[16];
  // With nothing left the count is 1, this item; otherwise 3 new files and 5 remaining send "8".
  // Sixteen bytes hold any 32-bit value.
  uint32_t waiting = remaining == 0 ? 1 : g_new_upload_files.load(std::memory_order_relaxed) + remaining;
  snprintf(pending, sizeof pending, "%u", waiting);
  const char *const fields[][2] = {
      {"os", QV_OS_NAME},
      {"Tenant", c->Tenant},
      {"tenant_id", c->Tenant},
      {"collector_key", c->CollectorKey},
      {"collector_id", c->CollectorID},
      {"version", QV_COLLECTOR_VERSION},
      {"host_name", c->hostname},
      {"collector_time", _time_unix_str()},
      {"pending", pending},
      {field, value},
      {"submit", "send"},
  };
  // A pair whose name or value is null is left out, so a caller may pass a null field and value.
  for (const auto &f : fields)
    if (f[0] && f[1]) request.append_string_for_upload(f[0], f[1]);
  request.append_header("Expect:");
  std::string body, headers;
  request.set_output_string(body);
  request.set_response_header_string(headers);
  long status = request.perform();

  bool done = false;
  switch (status) {
    case 200:
      done = true;
      // The item's path is handed to the system-file cache for any .sys.json except
      // tavrix-0.sys.json.
      if (strstr(path, ".sys.json") && !strstr(path, "tavrix-0.sys.json")) qv_sysfile_cache_activate(path);
      break;
    // 409 and 413 also count as done, so the caller removes an item that would never be accepted.
    case 409: done = true; break;
    case 413:
      qv_log(QV_LOG_ERR, 0, "Data upload too large, deleting file");
      done = true;
      break;
    // A busy reply holds back every upload, not only this item, and keeps the item for a later
    // attempt.
    case 503: {
      uint64_t seconds = 0;
      if (!retry_after(headers, &seconds)) seconds = qv_collector_backoff_next();
      _upload_delay(qv_config.upload_next, "upload_next", seconds);
      break;
    }
    case 500:
    // After the alive post, the 20-second delay below applies too.
    case 520: _collector_alive_post(c->URLfront, c->CollectorID, c->Tenant, c->hostname); break;
    case 505:
      qv_log(QV_LOG_ERR, 0, "505 received from the streamer: shutting down.");
      _unpreload_intercept_library();
      _pidfile_delete(qv_daemon_piddir());
      // At once, without the orderly stop: the collector has retired this
      // agent, and other threads must not run on through exit handlers.
      _exit(0);
    default: qv_log(QV_LOG_ERR, 0, "Unexpected response from server : %ld", status); break;
  }
  // Only a done item resets the busy back-off; repeated 503 replies keep doubling it.
  if (done) qv_collector_backoff_reset();
  // A reply that broke off carries no requests, only what was cut out of one.
  if (status != 0) _upload_reply_body(body);
  if (status != 200 && status != 409 && status != 413 && status != 503)
    _upload_delay(qv_config.upload_next, "upload_next", kFailureDelay);
  return done;
}

bool _upload_data_item(const char *path, const char *field, const char *value, uint32_t remaining) {
  if (!path) return false;
  qv_config_ptr c = qv_config.get();
  std::string url;
  bool snapshot = false;
  const char *part = nullptr;
  // The app init file is recognised by exact path equality.
  if (!g_collection_path.app_init_file.empty() && g_collection_path.app_init_file == path) {
    url = std::string("https://") + c->URLfront + "/api/collector/init/";
    part = "file_contents";
  } else if (strstr(path, ".bin")) {
    if (!log_upload_url(c->URL, &url)) return false;
    part = "logdata";
  } else if (strstr(path, ".sys.json")) {
    url = c->URL;
    part = "datafile";
  } else if (strstr(path, ".diag.tar")) {
    url = c->URL;
    part = "diagdata";
  } else {
    url = c->URL;
    snapshot = true;
  }
  HttpRequest request(url.c_str());
  if (snapshot) {
    if (!add_snapshot_parts(request, path)) {
      qv_log(QV_LOG_ERR, 0, "no main upload file in %s", path);
      // Counted as done, so an unusable snapshot directory is not retried without end.
      return true;
    }
  } else {
    add_file_item(request, part, path);
  }
  return _upload_request_send(request, path, field, value, remaining);
}

bool _datakeep_move(const char *name, const char *keep_dir, bool is_dir) {
  qv_config_ptr c = qv_config.get();
  // A single component other than "." or ".." keeps both the source and the target inside their
  // directories.
  if (!name || !keep_dir || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  char source[4096], target[4096];
  // A path that would be cut is refused; target serves only for the log lines.
  if (snprintf(source, sizeof source, "%s/%s", c->DataDir, name) >= static_cast<int>(sizeof source) ||
      snprintf(target, sizeof target, "%s/%s", keep_dir, name) >= static_cast<int>(sizeof target))
    return false;
  qv_log(QV_LOG_INFO, 0, "Moving to: %s", target);

  // The keep directory as it is now, never through a link put in its place.
  agent_utils::qv_fd dir_fd(open(keep_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "cannot open keep directory %s: %s", keep_dir, strerror(errno));
    return false;
  }
  // The same directory by path, for the copy and the data cache.
  std::string held_target = agent_utils::qv_path_join("/proc/self/fd/" + std::to_string(dir_fd.get()), name);

  bool moved = false;
  // If DataDir is relative, the source is resolved against the current directory; the target is
  // resolved against the opened keep directory.
  int rc = renameat(AT_FDCWD, source, dir_fd.get(), name);
  if (rc == 0) {
    moved = true;
  } else {
    int err = errno;
    qv_log(QV_LOG_INFO, 0, "rename failed, %d, %d", rc, err);
    // EXDEV means the two directories lie on different file systems; any other error is logged and
    // not retried.
    if (err != EXDEV) {
      qv_log(QV_LOG_ERR, 0, "rename failed from %s to %s", source, target);
    } else {
      bool copied = is_dir ? qv_copy_dir(source, held_target.c_str()) : qv_copy_file(source, held_target.c_str());
      if (!copied) {
        qv_log(QV_LOG_ERR, 0, "copy failed from %s to %s", source, target);
        // A part-copied directory is no kept item.
        qv_unlink(held_target.c_str());
      } else {
        // A source that cannot be removed is logged, but the item still counts as moved, since the
        // copy succeeded.
        if (!qv_unlink(source)) qv_log(QV_LOG_ERR, 0, "qv_unlink issue");
        moved = true;
      }
    }
  }
  // The cache is told of the target whether or not the move succeeded.
  qv_datafile_cache_datakeep(held_target.c_str());
  return moved;
}

}  // namespace qv_control
