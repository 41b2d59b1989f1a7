// Every collector request other than the upload of data items: the
// configuration, log-configuration and polled-data downloads, the version
// check and upgrade, the clock update, the alive message and the init-file
// upload. Each request is built, performed and destroyed inside one call, on
// the main thread.
//
// Every request carries the record's CollectorKey, CollectorID, Tenant and a
// host name. Values from outside (the configuration, the host name) are
// percent-encoded wherever they go into a URL or a URL-encoded body, and the
// key never reaches a log line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv_config.h"

// Request flags the collector's replies raise (one byte each, indexes 1 to
// 10; index 0 unused) and the main loop clears when it has acted on them.
// Main thread only.
constexpr int QV_COLLECTOR_REQUEST_COUNT = 10;
extern uint8_t g_collector_requests[QV_COLLECTOR_REQUEST_COUNT + 1];

// Non-zero while the init file waits for its upload. Main thread only.
extern uint32_t g_upload_app_config_init;

// The collector's version number and the package the agent ships as.
constexpr const char *QV_COLLECTOR_VERSION = "182";
constexpr const char *QV_PACKAGE_NAME = "tavrixd";

namespace qv_control {

// Hands NetworkTimeout, the proxy settings, RequireWebCert and the host name
// of the current configuration record to the HTTP client. Called after
// every configuration load.
void qv_http_settings_from_config();

// text with every byte outside the unreserved set (letters, digits, "-._~")
// written as %XX; "" for a null text.
std::string qv_url_encode(const char *text);

// The identity fields every collector request carries, encoded:
// collector_key, collector_id, tenant_id and host_name.
std::string identity_query(const char *key, const char *collector_id, const char *tenant, const char *host);

// The agent configuration and the log configuration: 1 a new file stored,
// 2 not modified, 0 failure (the old file stays).
int _agent_config_get(const char *front, const char *collector_id, const char *tenant);
int _log_config_get(const char *front, const char *collector_id, const char *tenant);

// Downloads url into target: kind 2 is the agent configuration (replaced only
// by a complete, non-empty reply that reads as key=value lines holding a
// CollectorID), kind 5 the log configuration. The body goes to target.tmp
// (created exclusively, not through a link), is synced and renamed onto
// target. Results as above.
int _config_download(int kind, const char *url, const char *target);

// The version check; a new package (status 200) is left in
// qv_update_package_path(). Returns the status; 0 when no request was made
// (not root, certificate checks off, no host name, no private directory).
long _agent_update_download(const char *front, const char *collector_id, const char *tenant);

// Installs the downloaded package and restarts the service. The package is
// removed before the restart, which ends this process.
void _agent_update_install();

// Where a downloaded package waits for its installation: a file in a
// directory only root can enter.
std::string qv_update_package_path();

// Runs one command of the upgrade by argument vector; returns its wait
// status, -1 when it could not be run. Null restores the real runner.
// Tests put a recording fake here: they never install or restart anything.
using qv_upgrade_runner = int (*)(const std::vector<std::string> &argv);
void qv_upgrade_set_runner(qv_upgrade_runner runner);

// The clock update and the alive message; their replies are not examined.
void _collector_time_update(const char *front, const char *collector_id, const char *tenant, const char *host);
void _collector_alive_post(const char *front, const char *collector_id, const char *tenant, const char *host);

// Uploads the init file when g_upload_app_config_init is set; a success
// clears it and deletes the file.
void upload_app_config_init_file();

// The polled-data configuration into a heap text (*text replaced after a
// 200, untouched otherwise; the caller frees it) or into dir/name. 1 new,
// 2 not modified, 0 failure.
int qv_get_polled_config(char **text, const qv_config_ptr &config);
int qv_get_polled_config_to_file(const char *dir, const char *name, const qv_config_ptr &config);
int _polled_config_fetch(const char *dir, const qv_config_ptr &config, char **text, const char *name);

// The current time in seconds since 1970 as text, in one process-wide
// buffer that the next call overwrites.
const char *_time_unix_str();

}  // namespace qv_control
