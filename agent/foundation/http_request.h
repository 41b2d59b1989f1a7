// The daemon's only HTTP client. One object carries one request over one
// libcurl easy handle, which goes on to the next request with its open
// connection and TLS sessions while the CA bundle stays the same file:
// construct it with the full URL, give it a place for
// the body (a caller's string or a file of a download kind, or none to
// discard it),
// optionally a place for the reply headers, then form parts, a raw POST body
// or extra header lines, and call perform() once.
//
// Every request is made on the daemon's main thread, one at a time: the
// process-wide DNS cache is shared without locks. Only https URLs are
// accepted. The collector key in a URL never reaches the log.
//
// A request off the main thread is refused and logged. libcurl never uses
// signals (CURLOPT_NOSIGNAL): the daemon owns its signal handling. A stop
// request aborts a transfer in flight within a second (progress callback), and
// no request starts once the daemon is stopping. A transfer that did not finish
// (time-out, broken connection, short body, a sink that could not write or
// flush, a stop) reports status 0 even after a 200 status line. A multipart
// file part that is not a readable regular file is refused when it is added: a
// part cannot be taken out again, and the upload would lose every other part.
#pragma once

#include <cstdio>
#include <string>

#include <curl/curl.h>

#include "http_download_caps.h"

// What the request takes from the agent configuration. The configuration
// loader fills it (HttpRequest::configure) at start-up and on every reload;
// each request reads it when it is constructed.
struct HttpSettings {
  int network_timeout = 120;  // seconds for the whole transfer
  std::string proxy_server;   // proxy used only when server and port are both set
  std::string proxy_port;
  std::string proxy_username;  // credentials sent only when both are set
  std::string proxy_password;
  bool require_web_cert = true;  // check the server's certificate and host name
  std::string hostname;          // goes into the User-Agent
};

class HttpRequest {
 public:
  explicit HttpRequest(const char *url);
  ~HttpRequest();
  HttpRequest(const HttpRequest &) = delete;
  HttpRequest &operator=(const HttpRequest &) = delete;

  // The settings every later request is built with. Main thread only.
  static void configure(const HttpSettings &settings);
  static const HttpSettings &settings();

  // Asks every transfer in flight, and every later one, to stop within a
  // second. Safe to call from a signal handler or any thread.
  static void request_stop();
  // Lets requests run again (tests; the daemon never takes a stop back).
  static void clear_stop();
  static bool stop_requested();

  // The URL as it may be logged: the collector key's value is masked.
  static std::string redact(const char *url);

  // Body sinks; the string takes precedence over the file. perform()
  // creates (with the kind's download_mode) or truncates the file at `path`
  // and writes at most the kind's cap to it; a body beyond the cap fails the
  // transfer. A transfer that does not complete removes the regular file it
  // wrote, so no partial download is ever left for a caller to take.
  // With `exclusive` the file must not exist yet (O_EXCL|O_NOFOLLOW): for
  // files that later replace something the daemon trusts. Such a file gets
  // exactly the kind's mode, whatever the creation mask.
  void set_output_file(const char *path, DownloadKind kind, bool exclusive = false) {
    output_path_ = path ? path : "";
    output_cap_ = download_cap(kind);
    output_kind_ = kind;
    output_exclusive_ = exclusive;
  }
  void set_output_string(std::string &out) { output_string_ = &out; }
  // Every reply header line (status line included, with its line end).
  void set_response_header_string(std::string &out) { header_string_ = &out; }
  // Raw body, sent as application/x-www-form-urlencoded when non-empty.
  void set_post_fields(const char *fields) { post_fields_ = fields ? fields : ""; }
  void set_debug(bool debug) { debug_ = debug; }

  // Adds one request header line ("Expect:" removes that header).
  // False when the object has no handle or the list cannot grow.
  bool append_header(const char *line);
  // Multipart text field; both texts are copied. False (logged) on failure.
  bool append_string_for_upload(const char *name, const char *value);
  // Multipart file part read when the request is performed, named after the
  // path's last component, or `file_name` when that is set. False (logged)
  // when the file cannot be read now.
  bool append_file_for_upload(const char *name, const char *path, const char *file_name = nullptr);
  bool set_unix_sock_path(const char *path);

  // Runs the transfer. Returns the HTTP status of a complete reply; 0 when
  // there is no handle, an option is refused, no reply arrived, or the
  // transfer did not finish (time-out, broken connection, short body, a body
  // sink that failed, a stop request), whatever status line had arrived.
  long perform();

  // libcurl's message after a failed transfer ("" otherwise).
  const char *error_text() const { return error_; }

  // libcurl callbacks; user data is the object.
  static size_t _process_response_data(char *data, size_t size, size_t count, void *self);
  static size_t _process_response_header_data(char *data, size_t size, size_t count, void *self);

 private:
  bool setopt_failed(CURLcode rc, const char *name);
  bool open_output_file();
  // Closes the download file; removes it unless the transfer succeeded.
  bool finish_output_file(bool keep);

  std::string url_;
  std::string log_url_;  // redacted, for log lines
  std::string output_path_;
  uint64_t output_cap_ = 0;
  DownloadKind output_kind_ = DownloadKind::kConfiguration;
  bool output_exclusive_ = false;
  FILE *output_file_ = nullptr;  // open during perform() only
  uint64_t output_bytes_ = 0;
  bool over_cap_ = false;
  std::string *output_string_ = nullptr;
  std::string *header_string_ = nullptr;
  std::string post_fields_;
  CURL *easy_ = nullptr;
  std::string ca_id_;  // the CA bundle easy_ is used under
  curl_mime *form_ = nullptr;
  curl_slist *headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  bool debug_ = false;
  bool sink_failed_ = false;
};
