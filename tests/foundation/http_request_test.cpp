// The HTTP client against the stand-in collector (and a real proxy) on
// loopback.
#include "http_request.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <thread>

#include "qv_log.h"
#include "qv_paths.h"
#include "sha256_hex.h"
#include "standin_collector.h"
#include "test_support.h"

using tavrix_test::BackgroundProcess;
using tavrix_test::StandinCollector;
using tavrix_test::TempDir;

namespace {

using tavrix_test::contains;
using tavrix_test::sha256_hex;

// The text value of `"key":"..."` in one request line (paths hold no quotes).
std::string json_text(const std::string &line, const std::string &key) {
  // Builds the tag `"key":"` so the search lands just past the opening quote of a text value; a
  // key whose value is a bare number is not found by this tag.
  std::string tag = "\"" + key + "\":\"";
  size_t at = line.find(tag);
  // An absent key yields an empty string rather than an error, so the caller gets a path or value
  // that is simply empty.
  if (at == std::string::npos) return "";
  at += tag.size();
  // The value runs to the next quote. With no closing quote, find returns npos, and npos - at
  // makes substr take the rest of the line.
  return line.substr(at, line.find('"', at) - at);
}

// The steady clock is used so that wall-clock adjustments cannot stretch or shrink the elapsed
// times the timing assertions compare.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// tinyproxy on a free loopback port, optionally with Basic authentication.
class Tinyproxy {
 public:
  // Each instance has its own directory, port, config and log, so an open proxy and an
  // authenticating one can run side by side.
  Tinyproxy(const std::string &dir, const std::string &user, const std::string &password) : dir_(dir) {
    mkdir(dir_.c_str(), 0755);
    port_ = tavrix_test::free_loopback_port();
    // The proxy listens and accepts clients on loopback only. LogLevel Connect is set so CONNECT
    // lines reach proxy.log, where connects_to counts them.
    std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + dir_ +
                       "/proxy.log\"\nLogLevel Connect\nPidFile \"" + dir_ + "/proxy.pid\"\nMaxClients 20\n" +
                       "Allow 127.0.0.1\n";
    // An empty user name leaves the proxy open. Otherwise every client must send these Basic
    // credentials.
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    tavrix_test::write_file(dir_ + "/proxy.conf", conf);
    // With -d, tinyproxy stays in the foreground, so BackgroundProcess holds the process itself
    // and its output goes to proxy.out.
    proc_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ + "/proxy.conf"},
                                                dir_ + "/proxy.out");
    // ok() stays false when the port does not accept connections within the wait_for_port limit.
    // Callers must assert on ok() before using the proxy.
    ok_ = tavrix_test::wait_for_port("127.0.0.1", port_, 10);
  }
  bool ok() const { return ok_; }
  // The port is a string because HttpSettings.proxy_port takes it directly, and an empty port is
  // the no-proxy case below.
  std::string port() const { return std::to_string(port_); }
  // CONNECT requests for 127.0.0.1:target_port that reached the proxy so far.
  size_t connects_to(int target_port) const {
    // The whole log is reread on each call, so the count covers the proxy's whole life; callers
    // compare before and after.
    std::string log = tavrix_test::read_file(dir_ + "/proxy.log");
    std::string needle = "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP";
    size_t n = 0;
    // Resuming the search at at + 1 counts each occurrence exactly once.
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string dir_;
  int port_ = 0;
  bool ok_ = false;
  // Owns the tinyproxy process, so destroying the Tinyproxy also destroys the BackgroundProcess.
  std::unique_ptr<BackgroundProcess> proc_;
};

// One temporary tree, one collector and the re-rooted paths are shared by every test. Per-test
// state (settings, stop flag, script, trust, log capture) is reset in SetUp.
class HttpRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Suite-wide objects are raw static pointers. They outlive single tests and are freed only in
    // TearDownTestSuite.
    dir_ = new TempDir;
    collector_ = new StandinCollector(*dir_ / "collector");
    // The client looks for its CA bundle below the re-rooted tree, once per
    // process; the tests change what that one file trusts.
    agent_utils::qv_paths_set_root(dir_->path().c_str());
    // Creates the directory chain where trust() writes the bundle the client reads.
    for (const char *d : {"etc", "etc/ssl", "etc/ssl/certs"}) mkdir((*dir_ / d).c_str(), 0755);
    // A self-signed CA unrelated to either collector. Trusting only this one makes the collectors'
    // certificates fail verification.
    tavrix_test::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                      *dir_ / "other.key", "-out", *dir_ / "other.crt", "-subj", "/CN=unrelated CA"});
  }
  static void TearDownTestSuite() {
    // second_ is created lazily by one test and may still be null; deleting a null pointer does
    // nothing.
    delete second_;
    delete collector_;
    // The root is cleared before the temporary tree is deleted, so no path lookup can point into a
    // removed directory.
    agent_utils::qv_paths_set_root(nullptr);
    delete dir_;
    // The pointers are reset so a repeated run of the suite in the same process starts again from
    // nothing.
    second_ = nullptr;
    collector_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    // Every test stops here, showing the collector's own output, if the collector did not start.
    ASSERT_TRUE(collector_->ok()) << tavrix_test::read_file(collector_->dir() + "/standin.out");
    HttpSettings settings;
    // A 20-second time-out is the baseline. Tests that change settings start from
    // HttpRequest::settings(), so the other fields stay as they are.
    settings.network_timeout = 20;
    settings.hostname = "testhost";
    HttpRequest::configure(settings);
    // Clears a stop left by StopRequestAbortsTransferInFlight; a stop left set would refuse every
    // later request.
    HttpRequest::clear_stop();
    // An empty script returns the collector to its default replies after tests that scripted
    // delays, truncation or custom bodies.
    collector_->script("{}");
    // Restores trust in the collector's own CA after tests that rewrote the bundle.
    trust({collector_->ca_file()});
    // The lambda captures this, so TearDown must remove the sink before the fixture is destroyed.
    qv_log_set_test_sink([this](int, const std::string &text) { logs_.push_back(text); });
  }
  void TearDown() override {
    // The sink is cleared first so that no later log line reaches a destroyed fixture.
    qv_log_set_test_sink({});
    HttpRequest::clear_stop();
  }

  // Joins the PEM files into the one bundle path the client reads. An empty list writes an empty
  // bundle.
  static void trust(const std::vector<std::string> &ca_files) {
    std::string bundle;
    for (const auto &f : ca_files) bundle += tavrix_test::read_file(f);
    tavrix_test::write_file(*dir_ / "etc/ssl/certs/ca-certificates.crt", bundle);
  }
  // Read-modify-write keeps the other settings, such as the time-out and proxy, as they are.
  static void set_verify(bool on) {
    HttpSettings s = HttpRequest::settings();
    s.require_web_cert = on;
    HttpRequest::configure(s);
  }
  bool logged(const std::string &part) const { return tavrix_test::any_line_has(logs_, part); }
  std::string all_logs() const { return tavrix_test::joined_lines(logs_); }
  // The collector's most recent request line, or an empty string when it has recorded none.
  std::string last_request() const {
    auto lines = collector_->requests();
    return lines.empty() ? "" : lines.back();
  }
  // Returns perform()'s result, which is the HTTP status or 0 on any failure, as every case table
  // below expects.
  long post(const std::string &url, const char *fields = "a=b") {
    HttpRequest req(url.c_str());
    req.set_post_fields(fields);
    return req.perform();
  }

  static TempDir *dir_;
  static StandinCollector *collector_;
  static StandinCollector *second_;  // on 127.0.0.2, a name its certificate does not hold
  std::vector<std::string> logs_;
};

TempDir *HttpRequestTest::dir_ = nullptr;
StandinCollector *HttpRequestTest::collector_ = nullptr;
StandinCollector *HttpRequestTest::second_ = nullptr;

TEST_F(HttpRequestTest, CertificateChecksFollowRequireWebCert) {
  // Started on first use and kept for the rest of the suite.
  if (!second_) second_ = new StandinCollector(*dir_ / "second", "127.0.0.2");
  ASSERT_TRUE(second_->ok());
  struct Case {
    const char *what;
    bool trust_standin;
    bool verify;
    bool name_mismatch;
    long status;
    const char *log;
  } cases[] = {
      {"CA trusted, checks on", true, true, false, 200, nullptr},
      {"CA not trusted, checks on", false, true, false, 0, "CURL_EASY_PERFORM error: SSL certificate problem"},
      {"CA not trusted, checks off", false, false, false, 200, nullptr},
      {"host name not in certificate, checks on", true, true, true, 0,
       "CURL_EASY_PERFORM error: SSL: no alternative certificate subject name matches"},
      {"host name not in certificate, checks off", true, false, true, 200, nullptr},
  };
  // Each case sets both trust and verification itself, so no case depends on the one before it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    // The trusted bundle holds second_'s CA too, so the name-mismatch case fails only on the host
    // name, not on the chain.
    if (c.trust_standin) trust({collector_->ca_file(), second_->ca_file()});
    else trust({*dir_ / "other.crt"});
    set_verify(c.verify);
    const StandinCollector &target = c.name_mismatch ? *second_ : *collector_;
    // A failure returns 0, not an HTTP status; the logged curl message tells the cause apart.
    EXPECT_EQ(post(target.url("/api/collector/alive/")), c.status) << all_logs();
    if (c.log) { EXPECT_TRUE(logged(c.log)) << all_logs(); }
  }
}

// The number value of `"key":N` in one request line; -1 when absent.
long json_number(const std::string &line, const std::string &key) {
  // The tag has no quote, so the value is a bare number. atol reads it and stops at the comma or
  // brace after it.
  std::string tag = "\"" + key + "\":";
  size_t at = line.find(tag);
  // A value that is not a number makes atol return 0, which the caller's ASSERT_GT rejects.
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + tag.size());
}

// Requests one after another share one connection while the CA bundle is
// the same file; a rewritten bundle (even with the same certificates)
// starts a new connection without resuming a session the old one verified.
TEST_F(HttpRequestTest, ConnectionKeptWhileTheCaBundleStays) {
  // The steps depend on each other: each compares its client port with the one from the step
  // before.
  struct Step {
    const char *what;
    bool rewrite_bundle;
    bool same_connection;
  } steps[] = {
      {"first request", true, false},    {"second request", false, true},    {"third request", false, true},
      {"bundle rewritten", true, false}, {"after the rewrite", false, true},
  };
  // Starts at -1 so the first step's port always differs from it.
  long last_port = -1;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    // The first step rewrites the bundle too, so the run starts on a fresh connection whatever an
    // earlier test left open.
    if (step.rewrite_bundle) {
      // A new file in place, as a package update leaves it.
      std::string bundle = *dir_ / "etc/ssl/certs/ca-certificates.crt";
      ASSERT_TRUE(tavrix_test::write_file(bundle + ".new", tavrix_test::read_file(collector_->ca_file())));
      // rename puts a new file in place at the same path, with the same certificate inside. Only
      // the replacement of the file can cause the new connection.
      ASSERT_EQ(rename((bundle + ".new").c_str(), bundle.c_str()), 0);
    }
    ASSERT_EQ(post(collector_->url("/api/collector/alive/")), 200) << all_logs();
    std::string line = last_request();
    // The collector reports the client's source port. The same port means the TCP connection was
    // reused.
    long port = json_number(line, "client_port");
    ASSERT_GT(port, 0) << line;
    if (step.same_connection) {
      EXPECT_EQ(port, last_port);
    } else {
      EXPECT_NE(port, last_port);
      // A new connection must also do a full handshake rather than resume a session verified
      // against the old bundle.
      EXPECT_TRUE(contains(line, "\"tls_resumed\":false")) << line;
    }
    last_port = port;
  }
}

TEST_F(HttpRequestTest, SlowOrAbsentPeerFailsInTime) {
  // A port that was free when picked, so the connection is expected to be refused at once.
  std::string closed = "https://127.0.0.1:" + std::to_string(tavrix_test::free_loopback_port()) + "/";
  struct Case {
    const char *what;
    std::string url;
    const char *script;
    int timeout;
    double min_s, max_s;
    const char *log;
  } cases[] = {
      {"2 s time-out against a 10 s delay", collector_->url("/api/collector/alive/"), R"({"alive": {"delay": 10}})", 2,
       1.5, 4.0, "CURL_EASY_PERFORM() failed : 28"},
      {"closed port", closed, "{}", 20, 0.0, 1.0, "CURL_EASY_PERFORM() failed : 7"},
  };
  // The 2-second time-out against a 10-second delay must end between 1.5 and 4 seconds. The
  // refused connect must end within 1 second despite its 20-second limit.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    collector_->script(c.script);
    HttpSettings s = HttpRequest::settings();
    s.network_timeout = c.timeout;
    HttpRequest::configure(s);
    auto start = std::chrono::steady_clock::now();
    // Both cases return 0. The curl code in the log tells them apart: 28 is a time-out, 7 is a
    // failed connect.
    EXPECT_EQ(post(c.url), 0);
    double took = seconds_since(start);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
    EXPECT_TRUE(logged(c.log)) << all_logs();
  }
}

TEST_F(HttpRequestTest, IncompleteReplyIsFailureWhateverTheStatus) {
  // kFullDisk writes to /dev/full, where every write fails because no space is left.
  enum Sink { kString, kFullDisk };
  // A body large enough to reach real writes, unlike the small body, which fails only when
  // flushed.
  std::string big(20000, 'x');
  struct Case {
    const char *what;
    std::string script;
    Sink sink;
    long status;
    const char *log;
  } cases[] = {
      {"complete reply", "{}", kString, 200, "CURL_EASY_PERFORM succeeded (status = 200)"},
      {"body cut short after a 200 status line", R"({"config": {"truncate": 5}})", kString, 0,
       "reply with status 200 was incomplete"},
      {"connection dropped before any reply", R"({"config": {"drop": true}})", kString, 0,
       "CURL_EASY_PERFORM() failed : 52"},
      {"small body that cannot be flushed", "{}", kFullDisk, 0, "the response body could not be stored"},
      {"large body that cannot be written", R"({"config": {"body": ")" + big + R"("}})", kFullDisk, 0,
       "the response body could not be stored"},
  };
  // A fresh request and a cleared logs_ for each case, so only that case's log lines are checked.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    collector_->script(c.script);
    std::string body;
    // With collector_id=7 in the query, the default config reply holds "CollectorID 7", which the
    // complete case checks.
    HttpRequest req(collector_->url("/api/collector/config/?collector_id=7").c_str());
    if (c.sink == kString) req.set_output_string(body);
    else req.set_output_file("/dev/full", DownloadKind::kConfiguration);
    // A truncated body still carries a 200 status line, yet perform() must return 0. Code 52 is
    // curl's error for an empty reply.
    EXPECT_EQ(req.perform(), c.status) << all_logs();
    EXPECT_TRUE(logged(c.log)) << all_logs();
    if (c.status == 200) { EXPECT_TRUE(contains(body, "CollectorID 7\n")) << body; }
  }
  // A device that failed the write is not a partial download to remove.
  struct stat st;
  // After the failed download the device must still be a character device: the failed-download
  // cleanup did not remove or replace it.
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(HttpRequestTest, BodyAndHeaderSinks) {
  // The collector answers the upload endpoint with a 503, a Retry-After header and a small JSON
  // body.
  collector_->script(R"({"upload": {"status": 503, "headers": {"Retry-After": "30"}, "body": "{\"x\": 1}"}})");
  std::string body, headers;
  TempDir files;
  std::string file = files / "reply";
  {
    // The block scope destroys the request before the checks, so anything it held is released
    // first.
    HttpRequest req(collector_->url("/SaveData.py/save_data").c_str());
    req.set_output_file(file.c_str(), DownloadKind::kConfiguration);
    // With both sinks set, the string takes the body and the file is never created.
    req.set_output_string(body);  // the string wins over the file
    req.set_response_header_string(headers);
    // At least one form part, so the request goes out as a multipart upload.
    ASSERT_TRUE(req.append_string_for_upload("submit", "send"));
    // An HTTP error status is returned as it is, not as 0; only transport failures give 0.
    EXPECT_EQ(req.perform(), 503);
  }
  EXPECT_EQ(body, "{\"x\": 1}");
  // The file sink was never opened, so not even an empty file is left behind.
  EXPECT_FALSE(tavrix_test::path_exists(file));
  // HTTP/1.1 is pinned: header names keep the collector's spelling.
  EXPECT_EQ(headers.rfind("HTTP/1.1 503", 0), 0u) << headers;
  EXPECT_TRUE(contains(headers, "\r\nRetry-After: 30\r\n")) << headers;

  // Without any sink the body is dropped and the request still succeeds.
  collector_->script(R"({"alive": {"body": "ignored"}})");
  // With no output sink, perform() still consumes the reply and returns 200.
  EXPECT_EQ(post(collector_->url("/api/collector/alive/")), 200);
}

// A download is kept up to its kind's cap; one byte more, or a body that
// never ends, fails the request and leaves no file behind.
TEST_F(HttpRequestTest, DownloadsStopAtTheirKindsCap) {
  // One directory per test; every case reuses the same download path inside it.
  TempDir files;
  struct Case {
    const char *what;
    DownloadKind kind;
    // 1u << 20 is 1048576 bytes (1 MiB) and 4u << 20 is 4 MiB, so the polled case's 3 MiB body is
    // over the others' cap but under its own.
    uint64_t cap;
    const char *script;  // endless, or null for a body of `size` bytes
    uint64_t size;
    bool kept;
  } cases[] = {
      {"configuration at its cap", DownloadKind::kConfiguration, 1u << 20, nullptr, 1u << 20, true},
      {"configuration a byte over", DownloadKind::kConfiguration, 1u << 20, nullptr, (1u << 20) + 1, false},
      {"endless configuration", DownloadKind::kConfiguration, 1u << 20, R"({"config": {"endless": true}})", 0, false},
      {"endless log configuration", DownloadKind::kLogConfiguration, 1u << 20, R"({"config": {"endless": true}})", 0,
       false},
      {"endless script", DownloadKind::kScript, 1u << 20, R"({"config": {"endless": true}})", 0, false},
      {"polled-data configuration above the others' cap", DownloadKind::kPolledConfiguration, 4u << 20, nullptr,
       3u << 20, true},
      {"endless polled-data configuration", DownloadKind::kPolledConfiguration, 4u << 20,
       R"({"config": {"endless": true}})", 0, false},
  };
  // The upgrade package cap of 512 MiB is checked by value only; no such download is made.
  EXPECT_EQ(download_cap(DownloadKind::kUpgradePackage), 512ull << 20);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(download_cap(c.kind), c.cap);
    logs_.clear();
    // Without a script the body is exactly `size` bytes of 'c', for example 1048577 bytes in the
    // byte-over case.
    collector_->script(c.script ? std::string(c.script)
                                : R"({"config": {"body": ")" + std::string(c.size, 'c') + R"("}})");
    std::string path = files / "download";
    // An older file sits at the path, so a failed download is shown to remove the file rather than
    // leave old or partial content.
    ASSERT_TRUE(tavrix_test::write_file(path, "an older file"));
    HttpRequest req(collector_->url("/api/collector/config/").c_str());
    req.set_output_file(path.c_str(), c.kind);
    auto start = std::chrono::steady_clock::now();
    // A download is kept only when its size is at most the cap: 1048576 bytes at a 1048576 cap
    // passes, and 1048577 fails.
    EXPECT_EQ(req.perform(), c.kept ? 200 : 0) << all_logs();
    // Cut off at the cap, not by the twenty-second time-out.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 15.0);
    if (c.kept) {
      EXPECT_EQ(tavrix_test::read_file(path).size(), c.size);
    } else {
      EXPECT_FALSE(tavrix_test::path_exists(path));
      // The log names the cap in bytes, for example "is limited to 1048576 bytes" for the
      // configuration kinds.
      EXPECT_TRUE(logged(std::string("is limited to ") + std::to_string(c.cap) + " bytes")) << all_logs();
    }
  }
}

TEST_F(HttpRequestTest, MultipartFormArrivesIntact) {
  TempDir files;
  std::string snap;
  // 70000 bytes that go through every byte value, since 7 and 256 share no factor, so zero bytes
  // and high bytes must survive the upload.
  for (int i = 0; i < 70000; ++i) snap += static_cast<char>((i * 7) % 256);
  // Appends bytes that look like a part boundary and hold an embedded NUL. The explicit length of
  // 20 keeps the NUL and "tail", which a plain C-string constructor would cut off.
  snap += std::string("\r\n--boundary\r\n\0tail", 20);
  std::string snap_path = files / "s_snap.jvl";
  std::string sums_path = files / "procsums";
  ASSERT_TRUE(tavrix_test::write_file(snap_path, snap));
  ASSERT_TRUE(tavrix_test::write_file(sums_path, "pid,cpu\n1,0.5\n"));

  HttpRequest req(collector_->url("/SaveData.py/save_data").c_str());
  // A file part carries the file's base name as its filename, as the collector line checks below.
  ASSERT_TRUE(req.append_file_for_upload("datafile", snap_path.c_str()));
  ASSERT_TRUE(req.append_string_for_upload("filename", "tavrix-2026-12-14-H09-M00-S00.jvl"));
  ASSERT_TRUE(req.append_file_for_upload("procsums", sums_path.c_str()));
  const char *const fields[][2] = {{"os", "Solaris"}, {"pending", "1"}, {"submit", "send"}};
  for (const auto &f : fields) ASSERT_TRUE(req.append_string_for_upload(f[0], f[1]));
  // An "Expect:" header with no value tells curl to drop its own Expect header, so the collector
  // line must show none.
  ASSERT_TRUE(req.append_header("Expect:"));
  std::string reply;
  req.set_output_string(reply);
  ASSERT_EQ(req.perform(), 200) << all_logs();

  std::string line = last_request();
  EXPECT_TRUE(contains(line, "\"endpoint\":\"upload\""));
  // The collector lists form fields sorted by name, not in the order they were added.
  EXPECT_TRUE(contains(line,
                       "\"form\":{\"filename\":\"tavrix-2026-12-14-H09-M00-S00.jvl\",\"os\":\"Solaris\","
                       "\"pending\":\"1\",\"submit\":\"send\"}"))
      << line;
  // Each file part is checked by name, filename, SHA-256 and size; the snapshot is 70000 + 20 =
  // 70020 bytes.
  EXPECT_TRUE(contains(line, "{\"filename\":\"s_snap.jvl\",\"name\":\"datafile\",\"sha256\":\"" + sha256_hex(snap) +
                                 "\",\"size\":" + std::to_string(snap.size()) + ","))
      << line;
  EXPECT_TRUE(contains(line, "{\"filename\":\"procsums\",\"name\":\"procsums\",\"sha256\":\"" +
                                 sha256_hex("pid,cpu\n1,0.5\n") + "\",\"size\":14,"))
      << line;
  EXPECT_FALSE(contains(line, "Expect")) << line;

  // The raw bytes: parts in the order they were added, each as the collector
  // has always parsed them.
  std::string raw = tavrix_test::read_file(json_text(line, "body"));
  size_t previous = 0;
  for (std::string part :
       {std::string("Content-Disposition: form-data; name=\"datafile\"; filename=\"s_snap.jvl\"\r\n"),
        std::string("Content-Disposition: form-data; name=\"filename\"\r\n\r\n"
                    "tavrix-2026-12-14-H09-M00-S00.jvl\r\n"),
        std::string("Content-Disposition: form-data; name=\"procsums\"; filename=\"procsums\"\r\n"),
        std::string("Content-Disposition: form-data; name=\"os\"\r\n\r\nSolaris\r\n"),
        std::string("Content-Disposition: form-data; name=\"submit\"\r\n\r\nsend\r\n")}) {
    // Each listed part must come after the one before it, so the parts keep the order they were
    // appended in.
    size_t at = raw.find(part);
    ASSERT_NE(at, std::string::npos) << part;
    // previous starts at 0, so the first part must also sit past offset 0, after the leading
    // boundary.
    EXPECT_GT(at, previous) << part;
    previous = at;
  }
  // The search starts at "datafile", so the first "stored" after it belongs to that part; the
  // stored copy must equal the original bytes.
  EXPECT_EQ(tavrix_test::read_file(json_text(line.substr(line.find("\"datafile\"")), "stored")), snap);
}

TEST_F(HttpRequestTest, UnreadableUploadFileIsRefusedBeforeSending) {
  TempDir files;
  HttpRequest req(collector_->url("/SaveData.py/save_data").c_str());
  // Both a missing path and a directory must be refused.
  for (std::string path : {files / "missing", files.path()}) {
    SCOPED_TRACE(path);
    logs_.clear();
    // The same request is reused after each refusal, so a refused part must not spoil it.
    EXPECT_FALSE(req.append_file_for_upload("datafile", path.c_str()));
    EXPECT_TRUE(logged("CURL_FORMADD() failed : 26")) << all_logs();
  }
  ASSERT_TRUE(req.append_string_for_upload("submit", "send"));
  // The request still goes out with only the string part, and the collector records no files.
  EXPECT_EQ(req.perform(), 200);
  EXPECT_TRUE(contains(last_request(), "\"files\":[]"));
}

TEST_F(HttpRequestTest, QueryAndPostFieldsReachTheCollector) {
  std::string body;
  {
    HttpRequest req(collector_
                        ->url("/api/collector/config/?collector_key=K&collector_id=0&tenant_id=1.2.3&"
                              "host_name=h1&profile=0&init=True&os=linux&os_detail=Solaris")
                        .c_str());
    req.set_output_string(body);
    ASSERT_EQ(req.perform(), 200);
  }
  EXPECT_TRUE(contains(body, "CollectorID 10")) << body;  // assigned, never "0"
  EXPECT_TRUE(contains(body, "\nURLfront " + collector_->front() + "\n")) << body;
  std::string line = last_request();
  EXPECT_TRUE(contains(line, "\"method\":\"GET\"")) << line;
  EXPECT_TRUE(contains(line, "\"init\":\"True\"")) << line;
  // The User-Agent ends with HttpSettings.hostname, set to "testhost" in SetUp.
  EXPECT_TRUE(contains(line, "\"User-Agent\":\"Linux Trelliq Svc : testhost\"")) << line;

  ASSERT_EQ(
      post(collector_->url("/api/collector/alive/"), "collector_key=K&collector_id=1001&tenant_id=1.2.3&host_name=h1"),
      200);
  line = last_request();
  EXPECT_TRUE(contains(line,
                       "\"endpoint\":\"alive\",\"files\":[],\"form\":{\"collector_id\":\"1001\","
                       "\"collector_key\":\"K\",\"host_name\":\"h1\",\"tenant_id\":\"1.2.3\"}"))
      << line;
  // set_post_fields sends a URL-encoded form, unlike the multipart uploads.
  EXPECT_TRUE(contains(line, "\"Content-Type\":\"application/x-www-form-urlencoded\"")) << line;
}

TEST_F(HttpRequestTest, CollectorKeyNeverReachesTheLog) {
  const std::string key = "Zq7$secretKey42";
  // A closed port makes the transfer fail after the URL is set, so the error logging path is
  // checked for leaks too.
  std::string closed = "https://127.0.0.1:" + std::to_string(tavrix_test::free_loopback_port());
  struct Case {
    const char *what;
    std::string url;
    bool debug;
    long status;
  } cases[] = {
      {"verbose transfer", collector_->url("/api/collector/alive/?collector_key=" + key + "&x=1"), true, 200},
      {"failed transfer", closed + "/api/collector/alive/?collector_key=" + key, false, 0},
      {"refused scheme", "http://127.0.0.1:1/?a=1&collector_key=" + key + "#frag", false, 0},
  };
  // Covers a verbose success, a connect failure and a refused scheme. Each must show the key only
  // as <redacted>, in the URL and in the post fields.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    HttpRequest req(c.url.c_str());
    // Verbose mode logs the request line itself, which holds the query string.
    req.set_debug(c.debug);
    std::string fields = "collector_key=" + key + "&collector_id=0";
    req.set_post_fields(fields.c_str());
    EXPECT_EQ(req.perform(), c.status);
    EXPECT_TRUE(logged("collector_key=<redacted>")) << all_logs();
    EXPECT_FALSE(logged(key)) << all_logs();
    if (c.debug) {
      // Redaction replaces only the key's value; other query parts such as &x=1 stay readable.
      EXPECT_TRUE(logged("POST /api/collector/alive/?collector_key=<redacted>&x=1 HTTP/1.1")) << all_logs();
    }
  }
}

TEST_F(HttpRequestTest, OnlyHttpsIsSpoken) {
  // The count is taken first, so refused schemes must add no collector request at all.
  size_t before = collector_->requests().size();
  std::string plain = "http://127.0.0.1:" + std::to_string(collector_->port()) + "/api/collector/alive/";
  // Plain http to the collector's real port, a local file and ftp are all refused.
  for (std::string url : {plain, std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    logs_.clear();
    HttpRequest req(url.c_str());
    std::string body;
    req.set_output_string(body);
    EXPECT_EQ(req.perform(), 0);
    // Code 1 is curl's unsupported-protocol error, so the refusal comes before any connection is
    // made.
    EXPECT_TRUE(logged("CURL_EASY_PERFORM() failed : 1")) << all_logs();
    EXPECT_EQ(body, "");
  }
  EXPECT_EQ(collector_->requests().size(), before);
}

TEST_F(HttpRequestTest, StopRequestAbortsTransferInFlight) {
  // The collector holds back its alive reply for 10 seconds.
  collector_->script(R"({"alive": {"delay": 10}})");
  // The stop comes once the request is in flight: the collector has logged it
  // and now holds back its reply for 10 s.
  size_t sent_before = collector_->requests().size();
  std::chrono::steady_clock::time_point stop_at;
  // The stopper waits up to 8 for the collector to record the request, then raises the stop flag
  // from another thread.
  std::thread stopper([&] {
    tavrix_test::wait_until([&] { return collector_->requests().size() != sent_before; }, 8);
    stop_at = std::chrono::steady_clock::now();
    HttpRequest::request_stop();
  });
  long status = post(collector_->url("/api/collector/alive/"));
  auto returned = std::chrono::steady_clock::now();
  // Joined before reading stop_at, which the other thread writes.
  stopper.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(collector_->requests().size(), sent_before + 1) << "stopped before the request was sent";
  // The transfer notices the stop within a second or so, long before the
  // collector would answer.
  EXPECT_LT(std::chrono::duration<double>(returned - stop_at).count(), 2.0);
  EXPECT_TRUE(logged("transfer stopped: the daemon is stopping")) << all_logs();

  // Once stopping, nothing new goes out.
  size_t before = collector_->requests().size();
  EXPECT_EQ(post(collector_->url("/api/collector/alive/")), 0);
  EXPECT_TRUE(logged("not sent: the daemon is stopping"));
  EXPECT_EQ(collector_->requests().size(), before);
}

TEST_F(HttpRequestTest, RefusedOffTheMainThread) {
  size_t before = collector_->requests().size();
  // Starts at -1 so a worker that never assigned the status would not pass as 0.
  long status = -1;
  // A request made on a worker thread must be refused without reaching the collector.
  std::thread worker([&] { status = post(collector_->url("/api/collector/alive/")); });
  worker.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(logged("HTTP requests are made on the main thread only")) << all_logs();
  EXPECT_EQ(collector_->requests().size(), before);
}

TEST_F(HttpRequestTest, ThroughProxyOnLoopback) {
  // Two proxies at once: one open, and one that demands Basic credentials.
  Tinyproxy open(*dir_ / "proxy-open", "", "");
  Tinyproxy authed(*dir_ / "proxy-auth", "agent", "s3cret");
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(authed.ok());
  struct Case {
    const char *what;
    const Tinyproxy *proxy;
    std::string port, user, password;
    long status;
    const char *log;
  } cases[] = {
      {"proxy without credentials", &open, open.port(), "", "", 200, nullptr},
      {"proxy with credentials", &authed, authed.port(), "agent", "s3cret", 200, nullptr},
      {"credentials missing", &authed, authed.port(), "", "", 0, "CONNECT tunnel failed, response 40"},
      {"wrong password", &authed, authed.port(), "agent", "wrong", 0, "CONNECT tunnel failed, response 40"},
      {"user name without password sends none", &authed, authed.port(), "agent", "", 0,
       "CONNECT tunnel failed, response 40"},
      {"server without port: no proxy", &open, "", "", "", 200, nullptr},
  };
  // The proxy settings change with each case. The next test's SetUp replaces them with fresh
  // HttpSettings.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    HttpSettings s = HttpRequest::settings();
    s.proxy_server = "127.0.0.1";
    s.proxy_port = c.port;
    s.proxy_username = c.user;
    s.proxy_password = c.password;
    HttpRequest::configure(s);
    // The count is taken first; afterwards it must be exactly one more when a proxy port is set,
    // and unchanged otherwise.
    size_t connects = c.proxy->connects_to(collector_->port());
    HttpRequest req(collector_->url("/api/collector/alive/").c_str());
    req.set_post_fields("a=b");
    req.set_debug(true);
    EXPECT_EQ(req.perform(), c.status) << all_logs();
    // Verbose output shows the tunnel but never the credentials.
    EXPECT_TRUE(c.port.empty() || logged("CONNECT 127.0.0.1:" + std::to_string(collector_->port()))) << all_logs();
    EXPECT_FALSE(logged("s3cret") || logged("YWdlbnQ6czNjcmV0")) << all_logs();
    // The Proxy-Authorization header is sent only with both a user name and a password, as the
    // case with a user name alone shows.
    if (!c.user.empty() && !c.password.empty()) {
      EXPECT_TRUE(logged("Proxy-Authorization: <redacted>")) << all_logs();
    }
    if (c.log) { EXPECT_TRUE(logged(c.log)) << all_logs(); }
    // tinyproxy may write its log line a moment after the tunnel closes.
    size_t expect = connects + (c.port.empty() ? 0 : 1);
    // Polls up to 10 for the log to reach the expected count, then requires it to be exact, so an
    // extra CONNECT also fails.
    tavrix_test::wait_until([&] { return c.proxy->connects_to(collector_->port()) >= expect; }, 10);
    EXPECT_EQ(c.proxy->connects_to(collector_->port()), expect);
  }
}

}  // namespace
