/*
 * Builds, performs and checks the agent's HTTP requests to the collector: configuration,
 * log-configuration and polled-data downloads, the upgrade package fetch and install, and the
 * clock, alive and init-file posts. Every request starts from identity_query, which url-encodes
 * the configuration record's CollectorKey with the collector ID, tenant and host name, and each
 * call makes its own HttpRequest whose client settings qv_http_settings_from_config must have set
 * beforehand. Configuration downloads land in a ".tmp" sibling that is synced, checked and renamed
 * over the target, so the old file stays until a complete reply replaces it. The upgrade is split
 * into _agent_update_download, which leaves a synced package at qv_update_package_path(), and
 * _agent_update_install, which runs dpkg and a service restart through the swappable g_runner.
 */
#include "qv_collector_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <curl/curl.h>

#include "agent_utils.h"
#include "http_request.h"
#include "qv_collection_path.h"
#include "qv_kv_config.h"
#include "qv_log.h"
#include "qv_os_names.h"
#include "qv_paths.h"
#include "qv_safe_files.h"
#include "qv_spawn.h"
#include "qv_upload.h"

// Indexed 1 to QV_COLLECTOR_REQUEST_COUNT, hence the extra slot: with a count of 10 the array
// holds 11 bytes and index 0 is never a flag.
uint8_t g_collector_requests[QV_COLLECTOR_REQUEST_COUNT + 1];
uint32_t g_upload_app_config_init = 0;

namespace qv_control {
namespace {

// Matches the kind number the header gives the agent configuration; it picks the download cap, the
// log label and the CollectorID check in _config_download.
constexpr int kAgentConfigKind = 2;
constexpr const char *kUpdateDir = "/var/lib/tavrix/update";
constexpr const char *kUpdateFile = "tavrix_update.pkg";
constexpr const char *kServiceName = "tavrixd";

// Turns the string vector into the null-terminated pointer array qv_spawn_wait expects; the
// pointers stay valid because argv outlives the call. Output is discarded and the exit status
// returned; a spawn failure gives -1 with errno taken from the spawn result, which is what
// _agent_update_install's -1 check and strerror rely on.
int run_for_real(const std::vector<std::string> &argv) {
  std::vector<const char *> args;
  for (const auto &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  agent_utils::qv_spawn_options opts;
  opts.output = agent_utils::qv_spawn_output::discard;
  agent_utils::qv_spawn_result result;
  if (!agent_utils::qv_spawn_wait(args.data(), opts, &result)) {
    errno = result.error;
    return -1;
  }
  return result.status;
}

// The runner _agent_update_install uses for both of its commands; qv_upgrade_set_runner swaps it,
// and null puts run_for_real back.
qv_upgrade_runner g_runner = run_for_real;

// Casting to unsigned char before tolower keeps bytes above 127 out of the negative range tolower
// does not accept.
std::string lower(const char *text) {
  std::string out = text;
  for (char &ch : out) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return out;
}

// qv_gethostname reports success as 0; the 260-byte buffers of the callers set its size.
bool read_hostname(char *buf, unsigned size) { return agent_utils::qv_gethostname(buf, size) == 0; }

// The identity query with this host's name; false, logged, when the name
// cannot be read.
bool host_identity_query(const char *collector_id, const char *tenant, std::string *query) {
  // On failure no query is built, so the callers return 0 without sending a request.
  char host[260];
  if (!read_hostname(host, sizeof host)) {
    qv_log(QV_LOG_ERR, 0, "Failed to determine hostname");
    return false;
  }
  *query = identity_query(qv_config.get()->CollectorKey, collector_id, tenant, host);
  return true;
}

// Forces what a download wrote to disk: a file about to replace another
// must not come back empty after a crash.
bool sync_file(const char *path) {
  // Opening through qv_open_regular means a path that is not a regular file fails here, so the
  // sync reports false rather than syncing something else.
  agent_utils::qv_fd fd(agent_utils::qv_open_regular(path, O_RDONLY, 0));
  return fd.valid() && fsync(fd.get()) == 0;
}

// A downloaded agent configuration is taken only when it reads as
// key=value lines and names this agent's CollectorID: anything else (an
// error page, a truncated file) would leave the agent without a collector.
bool agent_config_acceptable(const char *path) {
  struct stat st;
  // lstat rather than stat: a link at the tmp path is refused instead of followed, and a 200 with
  // an empty body fails here before any parsing.
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  qv_key_value_t *list = qv_cfg_prep(path, ' ', true);
  if (!list) return false;
  const char *id = qv_cfg_get(list, "CollectorID");
  bool ok = id && *id;
  // The parsed list is released on both outcomes; only the presence of a non-empty CollectorID is
  // kept.
  qv_cfg_cleanup(list);
  return ok;
}

// The package directory: made when missing, and trusted only while it is
// a real directory of ours that nobody else may enter.
bool update_dir_private(const std::string &dir) {
  // ENOENT means a parent is missing: the parents are made, the mode set, and the check runs
  // again, where mkdir now meets EEXIST and falls through to the ownership and mode test.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno == ENOENT && qv_mkpath(dir.c_str()) && chmod(dir.c_str(), 0700) == 0) return update_dir_private(dir);
    qv_log(QV_LOG_ERR, 0, "cannot create %s: %s", dir.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  // Any group or other bit refuses the directory: 0750 & 077 is 050, so it fails, while 0700
  // passes.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    qv_log(QV_LOG_ERR, 0, "%s is not a private directory of this user; no upgrade", dir.c_str());
    return false;
  }
  return true;
}

}  // namespace

void qv_http_settings_from_config() {
  qv_config_ptr c = qv_config.get();
  HttpSettings s;
  // A zero or negative NetworkTimeout falls back to 120, so a record with NetworkTimeout 0 gets a
  // 120 timeout.
  s.network_timeout = c->NetworkTimeout > 0 ? c->NetworkTimeout : 120;
  s.proxy_server = c->ProxyServer;
  s.proxy_port = c->ProxyPort;
  s.proxy_username = c->ProxyUsername;
  s.proxy_password = c->ProxyPassword;
  s.require_web_cert = c->RequireWebCert;
  s.hostname = c->hostname;
  HttpRequest::configure(s);
}

std::string identity_query(const char *key, const char *collector_id, const char *tenant, const char *host) {
  return "collector_key=" + qv_url_encode(key) + "&collector_id=" + qv_url_encode(collector_id) +
         "&tenant_id=" + qv_url_encode(tenant) + "&host_name=" + qv_url_encode(host);
}

std::string qv_url_encode(const char *text) {
  // Null and empty both give an empty value, so an absent field is sent as "name=" rather than
  // left out.
  if (!text || !*text) return std::string();
  // libcurl escapes every byte outside the unreserved set as %XX.
  char *escaped = curl_easy_escape(nullptr, text, 0);
  // A null result from curl_easy_escape is reported as an allocation failure and thrown, not
  // returned as an empty string.
  if (!escaped) throw std::bad_alloc();
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

const char *_time_unix_str() {
  // One static buffer: the returned pointer holds only until the next call, which is why
  // _collector_time_update appends it to the body at once.
  static char buf[32];
  snprintf(buf, sizeof buf, "%ld", static_cast<long>(time(nullptr)));
  return buf;
}

int _config_download(int kind, const char *url, const char *target) {
  // The temporary file sits beside the target, e.g. target x.conf downloads into x.conf.tmp, so
  // the final rename stays within one directory.
  std::string tmp = std::string(target) + ".tmp";
  // A leftover of an interrupted download (or a link, pipe or empty folder
  // someone put there) is removed, never written through.
  if (!agent_utils::qv_remove_planted(tmp.c_str())) {
    qv_log(QV_LOG_ERR, 0, "fopen failed for %s: %d", tmp.c_str(), errno);
    return 0;
  }
  HttpRequest request(url);
  request.set_output_file(
      tmp.c_str(), kind == kAgentConfigKind ? DownloadKind::kConfiguration : DownloadKind::kLogConfiguration, true);
  long status = request.perform();
  const char *what = kind == kAgentConfigKind ? "Agent Config" : "Log Config";
  int result = 0;
  // Only a 200 stores anything: the body is synced, checked for a CollectorID when this is the
  // agent configuration, renamed over the target, and the folder synced so the rename itself
  // survives a crash.
  if (status == 200) {
    if (!sync_file(tmp.c_str())) {
      qv_log(QV_LOG_ERR, 0, "fopen failed for %s: %d", tmp.c_str(), errno);
    } else if (kind == kAgentConfigKind && !agent_config_acceptable(tmp.c_str())) {
      qv_log(QV_LOG_ERR, 0, "(%s) reply is not a configuration with a CollectorID; %s kept", what, target);
    } else if (rename(tmp.c_str(), target) != 0) {
      qv_log(QV_LOG_ERR, 0, "rename failed from %s to %s", tmp.c_str(), target);
    } else {
      agent_utils::qv_sync_folder_of(target);
      result = 1;
    }
  } else if (status == 304) {
    result = 2;
  } else {
    qv_log(QV_LOG_ERR, 0, "(%s) Unexpected status returned from server : %ld (%s)", what, status, request.error_text());
  }
  // Every outcome except a stored file removes the temporary, including a 304 and a rejected
  // configuration.
  if (result != 1) unlink(tmp.c_str());
  return result;
}

int _agent_config_get(const char *front, const char *collector_id, const char *tenant) {
  std::string identity;
  if (!host_identity_query(collector_id, tenant, &identity)) return 0;
  // init is True only when the collector ID is the literal "0"; os carries the lower-cased OS name
  // while os_detail carries the same name url-encoded.
  std::string url = std::string("https://") + front + "/api/collector/config/?" + identity +
                    "&profile=0&init=" + (strcmp(collector_id, "0") == 0 ? "True" : "False") +
                    "&os=" + lower(QV_OS_NAME) + "&os_detail=" + qv_url_encode(QV_OS_NAME);
  int result = _config_download(kAgentConfigKind, url.c_str(), g_collection_path.config_file.c_str());
  if (result == 0) qv_log(QV_LOG_ERR, 0, "Failed to retrieve %s config from server", "agent");
  return result;
}

int _log_config_get(const char *front, const char *collector_id, const char *tenant) {
  std::string identity;
  if (!host_identity_query(collector_id, tenant, &identity)) return 0;
  std::string url = std::string("https://") + front + "/api/collector/logconfig/?" + identity;
  // 5 is the log-configuration kind, so the CollectorID check in _config_download is skipped for
  // this file.
  int result = _config_download(5, url.c_str(), g_collection_path.log_config_file.c_str());
  if (result == 0) qv_log(QV_LOG_ERR, 0, "Failed to retrieve %s config from server", "log");
  return result;
}

std::string qv_update_package_path() {
  return agent_utils::qv_path_join(agent_utils::qv_fixed_path(kUpdateDir), kUpdateFile);
}

void qv_upgrade_set_runner(qv_upgrade_runner runner) { g_runner = runner ? runner : run_for_real; }

long _agent_update_download(const char *front, const char *collector_id, const char *tenant) {
  // Only root fetches a package; every other user gets 0 without a request.
  if (geteuid() != 0) return 0;
  // A package that root installs is fetched only from a collector whose
  // certificate was checked.
  if (!HttpRequest::settings().require_web_cert) {
    qv_log(QV_LOG_ERR, 3600, "agent update refused: RequireWebCert is off");
    return 0;
  }
  char host[260];
  if (!read_hostname(host, sizeof host)) {
    qv_log(QV_LOG_WARN, 0, "gethostname failed");
    return 0;
  }
  struct utsname un;
  std::string type = QV_OS_PLATFORM_PREFIX;
  // When uname fails the type is the platform prefix alone, with no machine name appended.
  if (uname(&un) == 0) type += un.machine;
  std::string dir = agent_utils::qv_fixed_path(kUpdateDir);
  std::string package = qv_update_package_path();
  // The directory is checked before the old package is removed, so nothing is deleted in a
  // directory that is not private.
  if (!update_dir_private(dir)) return 0;
  if (!agent_utils::qv_remove_planted(package.c_str())) {
    qv_log(QV_LOG_ERR, 0, "fopen() failed : %d", errno);
    return 0;
  }
  qv_config_ptr c = qv_config.get();
  std::string url = std::string("https://") + front + "/api/collector/version/?" +
                    identity_query(c->CollectorKey, collector_id, tenant, host) + "&version=" + QV_COLLECTOR_VERSION +
                    "&type=" + qv_url_encode(type.c_str()) + "&packagename=" + QV_PACKAGE_NAME +
                    "&pkgtype=" + QV_OS_PACKAGE_TYPE;
  HttpRequest request(url.c_str());
  request.set_output_file(package.c_str(), DownloadKind::kUpgradePackage, true);
  long status = request.perform();
  // Any status other than 200 removes whatever was written; a 200 whose package cannot be synced
  // is also removed and turned into status 0, so the caller never installs an unsynced file.
  if (status != 200) {
    unlink(package.c_str());
  } else if (!sync_file(package.c_str())) {
    qv_log(QV_LOG_ERR, 0, "cannot sync %s: %s", package.c_str(), strerror(errno));
    unlink(package.c_str());
    status = 0;
  }
  return status;
}

void _agent_update_install() {
  std::string package = qv_update_package_path();
  struct stat st;
  // lstat and S_ISREG keep a link or other non-regular file at the package path from being handed
  // to dpkg.
  if (lstat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    qv_log(QV_LOG_ERR, 0, "Upgrade failed: no package at %s", package.c_str());
    return;
  }
  // The installer runs in a unit of its own, outside this service's
  // control group: a package script that restarts the service cannot kill
  // it half-way. The status is waited for, since the restart below ends
  // this process.
  int status = g_runner({"systemd-run", "--wait", "--collect", "--quiet", "--", "dpkg", "-i", package});
  // The package is removed whatever the installer returned; a file already gone (ENOENT) is not
  // reported.
  if (unlink(package.c_str()) != 0 && errno != ENOENT)
    qv_log(QV_LOG_ERR, 0, "cannot remove %s: %s", package.c_str(), strerror(errno));
  // A failed install is logged but the restart below still runs.
  if (status != 0) qv_log(QV_LOG_ERR, 0, "Upgrade failed, status %d", status);
  std::vector<std::string> restart = {"systemctl", "--no-block", "restart", kServiceName};
  if (g_runner(restart) == -1)
    qv_log(QV_LOG_INFO, 0, "could not execute cmd:%s, err:%s", "systemctl --no-block restart tavrixd", strerror(errno));
}

void _collector_time_update(const char *front, const char *collector_id, const char *tenant, const char *host) {
  qv_config_ptr c = qv_config.get();
  std::string url = std::string("https://") + front + "/api/collector/time/update/";
  // Sent as a URL-encoded POST body; the time is digits only, so it needs no encoding.
  std::string body = identity_query(c->CollectorKey, collector_id, tenant, host) + "&time=" + _time_unix_str();
  HttpRequest request(url.c_str());
  request.set_post_fields(body.c_str());
  request.perform();
}

void _collector_alive_post(const char *front, const char *collector_id, const char *tenant, const char *host) {
  qv_config_ptr c = qv_config.get();
  std::string url = std::string("https://") + front + "/api/collector/alive/";
  std::string body = identity_query(c->CollectorKey, collector_id, tenant, host);
  HttpRequest request(url.c_str());
  request.set_post_fields(body.c_str());
  request.perform();
}

void upload_app_config_init_file() {
  if (g_upload_app_config_init == 0) return;
  const std::string &path = g_collection_path.app_init_file;
  // The flag stays set on a failed upload, so the next call tries again; success clears it and
  // removes the file.
  if (_upload_data_item(path.c_str(), "init_file", "success", 0)) {
    g_upload_app_config_init = 0;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      qv_log(QV_LOG_ERR, 0, "cannot remove %s: %s", path.c_str(), strerror(errno));
  }
}

int _polled_config_fetch(const char *dir, const qv_config_ptr &config, char **text, const char *name) {
  const collect_config &c = *config;
  std::string url = std::string("https://") + c.URLfront + "/api/collector/polled_data/sync/";
  HttpRequest request(url.c_str());
  const char *const fields[][2] = {
      {"collector_key", c.CollectorKey}, {"collector_id", c.CollectorID}, {"tenant_id", c.Tenant},
      {"host_name", c.hostname},         {"nagios_config_pull", "True"},  {"submit", "send"},
  };
  for (const auto &f : fields)
    if (!request.append_string_for_upload(f[0], f[1])) return 0;
  // A header named with no value; in libcurl's convention this drops the Expect header it would
  // otherwise add to the upload.
  request.append_header("Expect:");

  std::string body;
  std::string path;
  if (text) {
    request.set_output_string(body);
  } else {
    char buf[260];
    int n = snprintf(buf, sizeof buf, "%s/%s", dir, name);
    // A negative or truncated snprintf result is refused, so dir/name must fit the 260-byte buffer
    // including the terminator.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
      qv_log(QV_LOG_INFO, 0, "polled data: fopen failed");
      return 0;
    }
    path = buf;
    request.set_output_file(path.c_str(), DownloadKind::kPolledConfiguration);
  }
  long status = request.perform();
  if (status == 200) {
    if (text) {
      // In text mode the size cap is checked on the collected body after the transfer; a larger
      // reply is refused and *text keeps its old value.
      if (body.size() > download_cap(DownloadKind::kPolledConfiguration)) {
        qv_log(QV_LOG_ERR, 3600, "polled data: configuration larger than %llu bytes refused",
               static_cast<unsigned long long>(download_cap(DownloadKind::kPolledConfiguration)));
        return 0;
      }
      char *copy = static_cast<char *>(malloc(body.size() + 1));
      if (!copy) {
        qv_log(QV_LOG_ERR, 0, "polled data: malloc failed");
        return 0;
      }
      // The copy includes the terminating NUL, and the old text is freed only after the new copy
      // exists, so a failed malloc leaves *text unchanged.
      memcpy(copy, body.c_str(), body.size() + 1);
      free(*text);
      *text = copy;
    }
    qv_log(QV_LOG_INFO, 0, "polled data : pull done");
    return 1;
  }
  if (status == 304) {
    qv_log(QV_LOG_INFO, 0, "polled data: NonExist, ConfigStatus::eSAME");
    return 2;
  }
  qv_log(QV_LOG_ERR, 3600, "polled data: Unexpected status returned from server : %ld (%s)", status,
         request.error_text());
  return 0;
}

int qv_get_polled_config(char **text, const qv_config_ptr &config) {
  // A null text pointer or configuration returns 0 without a request and without a log line.
  if (!text || !config) return 0;
  return _polled_config_fetch(nullptr, config, text, nullptr);
}

int qv_get_polled_config_to_file(const char *dir, const char *name, const qv_config_ptr &config) {
  // Unlike the text variant, missing arguments are logged before returning 0.
  if (!dir || !name || !config) {
    qv_log(QV_LOG_ERR, 0, "invalid file_name or path");
    return 0;
  }
  return _polled_config_fetch(dir, config, nullptr, name);
}

}  // namespace qv_control
