#include "http_request.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qv_fd.h"
#include "qv_lines.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_safe_files.h"

namespace {

// Replies kept in memory are small texts (configurations, reply objects,
// file names); anything larger than this is not a reply we trust.
constexpr size_t kMaxBodyInMemory = 64u << 20;
constexpr size_t kMaxHeaderText = 1u << 20;

const char *const kCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/certs/ca-certificates.crt",
    "/etc/opt/csw/ssl/certs/ca-certificates.crt",
    "/var/ssl/certs/cacert.pem",
};

// Process-wide state, touched only on the main thread (the DNS share has no
// lock callbacks for that reason).
bool g_setup_done = false;
char g_ca_bundle[260];
CURLSH *g_dns_share = nullptr;
HttpSettings g_settings;

// The easy handle of the last request, kept for the next one with what it
// holds: the open connection to the collector, the TLS sessions to resume
// and the CA store it loaded. It serves only while the CA bundle is the
// file it loaded (ca_id): a changed trust list starts afresh, never over a
// connection or session the old one verified.
CURL *g_idle_easy = nullptr;
std::string g_idle_ca_id;

// Written from signal handlers and other threads, read by the progress
// callback; a lock-free atomic is async-signal-safe.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

bool on_main_thread() { return gettid() == getpid(); }

void qv_http_atexit_cleanup() {
  if (g_idle_easy) curl_easy_cleanup(g_idle_easy);
  g_idle_easy = nullptr;
  if (g_dns_share) curl_share_cleanup(g_dns_share);
  g_dns_share = nullptr;
  curl_global_cleanup();
}

void process_setup() {
  for (const char *candidate : kCaBundles) {
    std::string path = agent_utils::qv_fixed_path(candidate);
    if (access(path.c_str(), F_OK) == 0) {
      snprintf(g_ca_bundle, sizeof g_ca_bundle, "%s", path.c_str());
      break;
    }
  }
  if (g_ca_bundle[0]) qv_log(QV_LOG_INFO, 0, "using ca cert file : %s", g_ca_bundle);
  else qv_log(QV_LOG_INFO, 0, "no ca cert file discovered");

  curl_global_init(CURL_GLOBAL_ALL);
  g_dns_share = curl_share_init();
  if (g_dns_share) {
    CURLSHcode rc = curl_share_setopt(g_dns_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc != CURLSHE_OK) qv_log(QV_LOG_ERR, 0, "curl_share_setopt(CURL_LOCK_DATA_DNS) failed : %d", rc);
  }
  atexit(qv_http_atexit_cleanup);
  g_setup_done = true;
}

// Who the CA bundle is now (device, inode, size, change and modification
// times); "" without a bundle or when it cannot be examined.
std::string ca_bundle_id() {
  struct stat st;
  if (!g_ca_bundle[0] || stat(g_ca_bundle, &st) != 0) return "";
  char id[160];
  snprintf(id, sizeof id, "%ju:%ju:%jd:%jd.%09ld:%jd.%09ld", (uintmax_t)st.st_dev, (uintmax_t)st.st_ino,
           (intmax_t)st.st_size, (intmax_t)st.st_mtim.tv_sec, st.st_mtim.tv_nsec, (intmax_t)st.st_ctim.tv_sec,
           st.st_ctim.tv_nsec);
  return id;
}

// The idle handle when it was made under this CA bundle, else a new one.
CURL *take_easy(const std::string &ca_id) {
  CURL *easy = g_idle_easy;
  g_idle_easy = nullptr;
  if (easy && ca_id == g_idle_ca_id && !ca_id.empty()) return easy;
  if (easy) curl_easy_cleanup(easy);
  return curl_easy_init();
}

// Aborts the transfer (CURLE_ABORTED_BY_CALLBACK) once a stop is requested;
// libcurl calls it at least once a second, also while waiting for data.
int progress_callback(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return g_stop.load(std::memory_order_relaxed) ? 1 : 0;
}

// Verbose transfer output goes to the log one line at a time, with the key
// and credentials masked, and never the bodies (form fields and POST bodies
// carry the key too).
int debug_callback(CURL *, curl_infotype type, char *data, size_t size, void *user) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string text(data, size);
  qv_for_each_line(text, [&](std::string_view view) {
    std::string line(view);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return true;
    if (strncasecmp(line.c_str(), "Authorization:", 14) == 0 ||
        strncasecmp(line.c_str(), "Proxy-Authorization:", 20) == 0)
      line = line.substr(0, line.find(':') + 1) + " <redacted>";
    qv_log(QV_LOG_DEBUG, 0, "[%s] %s", static_cast<const char *>(user), HttpRequest::redact(line.c_str()).c_str());
    return true;
  });
  return 0;
}

}  // namespace

void HttpRequest::configure(const HttpSettings &settings) { g_settings = settings; }
const HttpSettings &HttpRequest::settings() { return g_settings; }

void HttpRequest::request_stop() { g_stop.store(true, std::memory_order_relaxed); }
void HttpRequest::clear_stop() { g_stop.store(false, std::memory_order_relaxed); }
bool HttpRequest::stop_requested() { return g_stop.load(std::memory_order_relaxed); }

std::string HttpRequest::redact(const char *url) {
  static const char kKey[] = "collector_key=";
  std::string out = url ? url : "";
  for (size_t at = out.find(kKey); at != std::string::npos; at = out.find(kKey, at)) {
    at += sizeof kKey - 1;
    size_t end = out.find_first_of("&# \r\n", at);
    if (end == std::string::npos) end = out.size();
    out.replace(at, end - at, "<redacted>");
  }
  return out;
}

bool HttpRequest::setopt_failed(CURLcode rc, const char *name) {
  if (rc == CURLE_OK) return false;
  qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(%s) failed : %d", log_url_.c_str(), name, rc);
  curl_easy_cleanup(easy_);
  easy_ = nullptr;
  return true;
}

HttpRequest::HttpRequest(const char *url) : url_(url ? url : ""), log_url_(redact(url_.c_str())) {
  // The DNS share and the set-up have no locks: a request from any other
  // thread is a programming error, refused rather than risked.
  if (!on_main_thread()) {
    qv_log(QV_LOG_ERR, 0, "[%s] request refused: HTTP requests are made on the main thread only", log_url_.c_str());
    return;
  }
  if (!g_setup_done) process_setup();

  ca_id_ = ca_bundle_id();
  easy_ = take_easy(ca_id_);
  if (!easy_) {
    qv_log(QV_LOG_ERR, 0, "[%s] curl_easy_init() failed", log_url_.c_str());
    return;
  }
  const HttpSettings &s = g_settings;
  long verify = s.require_web_cert ? 1 : 0;
  std::string agent = "Linux Trelliq Svc : " + s.hostname;
  if (agent.size() > 259) agent.resize(259);

  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_SHARE, g_dns_share), "CURLOPT_SHARE")) return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_TIMEOUT, static_cast<long>(s.network_timeout)), "CURLOPT_TIMEOUT"))
    return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str()), "CURLOPT_URL")) return;
  if (!s.proxy_server.empty() && !s.proxy_port.empty()) {
    std::string proxy = s.proxy_server + ":" + s.proxy_port;
    if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str()), "CURLOPT_PROXY")) return;
    if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L), "CURLOPT_HTTPPROXYTUNNEL")) return;
  } else if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_PROXY, ""), "CURLOPT_PROXY")) {
    // Only the configured proxy is used: https_proxy and the like in the
    // daemon's environment would silently divert the collector traffic.
    return;
  }
  if (!s.proxy_username.empty() && !s.proxy_password.empty()) {
    std::string credentials = s.proxy_username + ":" + s.proxy_password;
    if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_PROXYUSERPWD, credentials.c_str()), "CURLOPT_PROXYUSERPWD"))
      return;
  }
  if (g_ca_bundle[0] && setopt_failed(curl_easy_setopt(easy_, CURLOPT_CAINFO, g_ca_bundle), "CURLOPT_CAINFO")) return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, verify), "CURLOPT_SSL_VERIFYPEER")) return;
  // 2 is the only value that checks the name; 1 means the same to libcurl today.
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, verify * 2), "CURLOPT_SSL_VERIFYHOST")) return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_), "CURLOPT_ERRORBUF")) return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this), "CURLOPT_HEADERDATA")) return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, _process_response_header_data),
                    "CURLOPT_HEADERFUNCTION"))
    return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this), "CURLOPT_WRITEDATA")) return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, _process_response_data), "CURLOPT_WRITEFUNCTION"))
    return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent.c_str()), "CURLOPT_USERAGENT")) return;

  // Every URL the daemon fetches is the collector's, and some bodies are
  // scripts that root runs: plain http or other schemes are never spoken.
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https"), "CURLOPT_PROTOCOLS_STR")) return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https"), "CURLOPT_REDIR_PROTOCOLS_STR"))
    return;
  // No SIGALRM around name resolution: the daemon owns its signals.
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL")) return;
  // Reply headers keep the case the collector sent (HTTP/2 lower-cases them).
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
                    "CURLOPT_HTTP_VERSION"))
    return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, progress_callback), "CURLOPT_XFERINFOFUNCTION"))
    return;
  if (setopt_failed(curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L), "CURLOPT_NOPROGRESS")) return;
}

HttpRequest::~HttpRequest() {
  if (easy_) {
    // Back to the defaults (connections, sessions and caches stay) before
    // the parts and headers it points to go.
    curl_easy_reset(easy_);
    if (g_idle_easy) curl_easy_cleanup(g_idle_easy);
    g_idle_easy = easy_;
    g_idle_ca_id = ca_id_;
  }
  curl_slist_free_all(headers_);
  curl_mime_free(form_);
}

bool HttpRequest::append_header(const char *line) {
  if (!easy_ || !line) return false;
  curl_slist *grown = curl_slist_append(headers_, line);
  if (!grown) {
    qv_log(QV_LOG_ERR, 0, "[%s] failed to append header", log_url_.c_str());
    return false;
  }
  headers_ = grown;
  return true;
}

bool HttpRequest::append_string_for_upload(const char *name, const char *value) {
  CURLcode rc = CURLE_BAD_FUNCTION_ARGUMENT;
  if (easy_ && name && value) {
    if (!form_) form_ = curl_mime_init(easy_);
    curl_mimepart *part = form_ ? curl_mime_addpart(form_) : nullptr;
    rc = part ? curl_mime_name(part, name) : CURLE_OUT_OF_MEMORY;
    if (rc == CURLE_OK) rc = curl_mime_data(part, value, CURL_ZERO_TERMINATED);
  }
  if (rc == CURLE_OK) return true;
  qv_log(QV_LOG_ERR, 0, "[%s] CURL_FORMADD() failed : %d", log_url_.c_str(), rc);
  return false;
}

bool HttpRequest::append_file_for_upload(const char *name, const char *path, const char *file_name) {
  CURLcode rc = CURLE_BAD_FUNCTION_ARGUMENT;
  struct stat st;
  if (easy_ && name && path) {
    // Checked before the part exists: a part cannot be taken back out of
    // the form, and the caller then tries another file.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || access(path, R_OK) != 0) {
      qv_log(QV_LOG_ERR, 0, "[%s] upload file %s is not a readable file", log_url_.c_str(), path);
      rc = CURLE_READ_ERROR;
    } else {
      if (!form_) form_ = curl_mime_init(easy_);
      curl_mimepart *part = form_ ? curl_mime_addpart(form_) : nullptr;
      rc = part ? curl_mime_name(part, name) : CURLE_OUT_OF_MEMORY;
      if (rc == CURLE_OK) rc = curl_mime_filedata(part, path);
      if (rc == CURLE_OK && file_name) rc = curl_mime_filename(part, file_name);
    }
  }
  if (rc == CURLE_OK) return true;
  qv_log(QV_LOG_ERR, 0, "[%s] CURL_FORMADD() failed : %d", log_url_.c_str(), rc);
  return false;
}

bool HttpRequest::set_unix_sock_path(const char *path) {
  if (!easy_) return false;
  CURLcode rc = curl_easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, path);
  if (rc == CURLE_OK) return true;
  if (rc == CURLE_UNKNOWN_OPTION)
    qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_UNIX_SOCKET_PATH) failed (Unsupported Option)",
           log_url_.c_str());
  else qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT CURLOPT_UNIX_SOCKET_PATH", log_url_.c_str());
  return false;
}

size_t HttpRequest::_process_response_data(char *data, size_t size, size_t count, void *self) {
  auto *req = static_cast<HttpRequest *>(self);
  size_t n = size * count;
  if (req->output_string_) {
    if (req->output_string_->size() + n > kMaxBodyInMemory) {
      req->sink_failed_ = true;
      return 0;
    }
    try {
      req->output_string_->append(data, n);
    } catch (const std::bad_alloc &) {
      req->sink_failed_ = true;
      return 0;
    }
  } else if (req->output_file_) {
    if (n > req->output_cap_ - req->output_bytes_) {
      req->over_cap_ = true;
      req->sink_failed_ = true;
      return 0;
    }
    req->output_bytes_ += n;
    if (fwrite(data, 1, n, req->output_file_) != n) {
      req->sink_failed_ = true;
      return 0;
    }
  }
  return n;
}

size_t HttpRequest::_process_response_header_data(char *data, size_t size, size_t count, void *self) {
  auto *req = static_cast<HttpRequest *>(self);
  size_t n = size * count;
  if (req->header_string_) {
    if (req->header_string_->size() + n > kMaxHeaderText) return 0;
    try {
      req->header_string_->append(data, n);
    } catch (const std::bad_alloc &) { return 0; }
  }
  return n;
}

bool HttpRequest::open_output_file() {
  output_bytes_ = 0;
  // Never through a link, and never blocking on a pipe at the name; a new
  // file (exclusive) must be a regular one.
  mode_t mode = download_mode(output_kind_);
  agent_utils::qv_fd fd(
      output_exclusive_
          ? agent_utils::qv_open_regular(output_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode)
          : open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  struct stat st;
  if (fd.valid() && (fstat(fd.get(), &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    fd.reset();
    errno = EINVAL;
  }
  // The file is new and ours: the mask may have taken bits the readers of
  // the file need.
  if (fd.valid() && (!output_exclusive_ || fchmod(fd.get(), mode) == 0)) output_file_ = fdopen(fd.get(), "w");
  if (!output_file_) {
    qv_log(QV_LOG_ERR, 0, "[%s] cannot open %s for the reply: %s", log_url_.c_str(), output_path_.c_str(),
           strerror(errno));
    return false;
  }
  fd.release();  // the stream owns it now
  return true;
}

bool HttpRequest::finish_output_file(bool keep) {
  struct stat st;
  bool regular = fstat(fileno(output_file_), &st) == 0 && S_ISREG(st.st_mode);
  bool written = fflush(output_file_) == 0 && !ferror(output_file_);
  written = fclose(output_file_) == 0 && written;
  output_file_ = nullptr;
  // Devices and pipes are not ours to remove.
  if ((!keep || !written) && regular && unlink(output_path_.c_str()) != 0 && errno != ENOENT)
    qv_log(QV_LOG_ERR, 0, "[%s] cannot remove the partial download %s: %s", log_url_.c_str(), output_path_.c_str(),
           strerror(errno));
  return written;
}

long HttpRequest::perform() {
  if (!easy_) return 0;
  if (!on_main_thread()) {
    qv_log(QV_LOG_ERR, 0, "[%s] request refused: HTTP requests are made on the main thread only", log_url_.c_str());
    return 0;
  }
  CURLcode rc;
  if (form_ && (rc = curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form_)) != CURLE_OK) {
    qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_HTTPPOST) failed : %d", log_url_.c_str(), rc);
    return 0;
  }
  if (headers_ && (rc = curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_)) != CURLE_OK) {
    qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_HTTPHEADER) failed : %d", log_url_.c_str(), rc);
    return 0;
  }
  if (!post_fields_.empty() && (rc = curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_fields_.c_str())) != CURLE_OK) {
    qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_POSTFIELDS) failed : %d", log_url_.c_str(), rc);
    return 0;
  }
  if (debug_) {
    rc = curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, debug_callback);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, log_url_.c_str());
    if (rc != CURLE_OK) {
      qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_SETOPT(CURLOPT_VERBOSE) failed : %d", log_url_.c_str(), rc);
      return 0;
    }
  }
  if (stop_requested()) {
    qv_log(QV_LOG_INFO, 0, "[%s] not sent: the daemon is stopping", log_url_.c_str());
    return 0;
  }

  error_[0] = '\0';
  sink_failed_ = false;
  over_cap_ = false;
  if (!output_string_ && !output_path_.empty()) {
    if (!open_output_file()) return 0;
    // Refused before any byte arrives when the reply announces its length.
    curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(output_cap_));
  }
  rc = curl_easy_perform(easy_);
  if (rc == CURLE_FILESIZE_EXCEEDED) over_cap_ = true;
  // A body that reached the file's buffer but not the file is not a body.
  if (output_file_ && !finish_output_file(rc == CURLE_OK) && rc == CURLE_OK) {
    sink_failed_ = true;
    rc = CURLE_WRITE_ERROR;
  }
  if (rc != CURLE_OK) {
    qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_PERFORM() failed : %d", log_url_.c_str(), rc);
    if (error_[0]) {
      size_t len = strlen(error_);
      qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_PERFORM error: %s%s", log_url_.c_str(), redact(error_).c_str(),
             error_[len - 1] == '\n' ? "" : "\n");
    }
    if (over_cap_)
      qv_log(QV_LOG_ERR, 0, "[%s] download stopped: a %s is limited to %" PRIu64 " bytes", log_url_.c_str(),
             download_kind_name(output_kind_), output_cap_);
    else if (sink_failed_) qv_log(QV_LOG_ERR, 0, "[%s] the response body could not be stored", log_url_.c_str());
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop_requested())
      qv_log(QV_LOG_INFO, 0, "[%s] transfer stopped: the daemon is stopping", log_url_.c_str());
  }

  long status = 0;
  CURLcode info = curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (info != CURLE_OK) {
    qv_log(QV_LOG_ERR, 0, "[%s] CURL_EASY_GETINFO(CURLINFO_RESPONSE_CODE) failed : %ld", log_url_.c_str(), status);
    return 0;
  }
  if (rc != CURLE_OK) {
    // The status line may have said 200 before the body broke off; callers
    // must never take a partial reply for a complete one.
    if (status != 0)
      qv_log(QV_LOG_ERR, 0, "[%s] reply with status %ld was incomplete, treated as no reply", log_url_.c_str(), status);
    return 0;
  }
  qv_log(QV_LOG_INFO, 0, "[%s] CURL_EASY_PERFORM succeeded (status = %ld)", log_url_.c_str(), status);
  return status;
}
