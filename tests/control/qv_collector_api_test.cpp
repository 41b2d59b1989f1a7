// Collector requests other than data uploads, against the stand-in
// collector: configuration downloads, the upgrade (with a recording fake in
// place of the installer), clock update, alive, init file, polled-data
// configuration, and the settings that reach the HTTP client.
#include "qv_collector_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agent_utils.h"
#include "qv_preload.h"
#include "qv_shm_utils.h"
#include "qv_upload.h"
#include "upload_support.h"

using namespace qv_control;
using namespace upload_test;

namespace {

// Adds helpers on top of CollectorTest: the configuration file path, the collector's most recent
// request, and one agent-configuration download made with the loaded configuration's URL,
// collector id and tenant.
class CollectorApiTest : public CollectorTest {
 protected:
  const std::string &conf() const { return g_collection_path.config_file; }
  Request last_request() const {
    auto lines = collector_->requests();
    // Gives an empty Request when nothing was recorded, so a test never reads past the end of an
    // empty list.
    return Request(lines.empty() ? "" : lines.back());
  }
  // Returns what _agent_config_get returns: in these tests 2 for not modified, 1 when the file was
  // replaced, 0 for any failure.
  int config_get() {
    qv_config_ptr c = qv_config.get();
    return _agent_config_get(c->URLfront, c->CollectorID, c->Tenant);
  }
};

// Each scripted reply other than a complete configuration with a CollectorID must leave the old
// file byte for byte and return 0, or 2 for a 304.
TEST_F(CollectorApiTest, AgentConfigurationIsReplacedOnlyByACompleteConfiguration) {
  const std::string old = tavrix_test::read_file(conf());
  struct Case {
    const char *what;
    std::string rule;
    int result;
    bool replaced;
  } cases[] = {
      {"not modified", R"({"status":304})", 2, false},
      {"error status", R"({"status":500,"body":"CollectorID 9\n"})", 0, false},
      {"no CollectorID", R"({"body":"Tenant x\nURL https://a/b\n"})", 0, false},
      {"empty", R"({"body":""})", 0, false},
      {"an HTML error page", R"({"body":"<html><body>maintenance</body></html>"})", 0, false},
      {"cut off", R"({"body":"CollectorID 77\nTenant tnt\n","truncate":5})", 0, false},
      {"no reply", R"({"drop":true})", 0, false},
      {"larger than its cap", R"({"endless":true,"body":"CollectorID 1\n"})", 0, false},
      {"new configuration", R"({"body":"CollectorID 77\nTenant tnt\n"})", 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The old text is written back before each case, so every case starts from the same file.
    ASSERT_TRUE(tavrix_test::write_file(conf(), old));
    collector_->script(R"({"config":)" + c.rule + "}");
    EXPECT_EQ(config_get(), c.result) << all_logs();
    EXPECT_EQ(tavrix_test::read_file(conf()), c.replaced ? "CollectorID 77\nTenant tnt\n" : old);
    // No temporary file may remain after any outcome, whether the download succeeded or failed.
    EXPECT_FALSE(tavrix_test::path_exists(conf() + ".tmp"));
  }
  // Log checks run after the loop because the log collects the messages of all the cases.
  EXPECT_TRUE(logged("(Agent Config) Unexpected status returned from server : 500"));
  EXPECT_TRUE(logged("Failed to retrieve agent config from server"));
}

// Identity values full of '&', '=' and spaces must arrive as single query values, each exactly as
// given.
TEST_F(CollectorApiTest, ConfigurationQueryFields) {
  struct Case {
    const char *id;
    const char *init;
  } cases[] = {{"0", "True"}, {"1001", "False"}, {"a&b=c d", "False"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    collector_->script(R"({"config":{"status":304}})");
    EXPECT_EQ(_agent_config_get(qv_config.get()->URLfront, c.id, "t&x"), 2);
    Request r = last_request();
    EXPECT_EQ(r.text("path"), "/api/collector/config/");
    // The values arrive as they were: nothing outside could add a field.
    EXPECT_EQ(r.query("collector_id"), c.id);
    EXPECT_EQ(r.query("tenant_id"), "t&x");
    // The recorded line must not hold a field "b" with value "c d", which would appear if the '&'
    // and '=' inside the id had split the query.
    EXPECT_FALSE(contains(r.line(), "\"b\":\"c d\""));
    EXPECT_EQ(r.query("init"), c.init);
    EXPECT_EQ(r.query("profile"), "0");
    EXPECT_EQ(r.query("os"), "linux");
    EXPECT_EQ(r.query("os_detail"), "Linux");
    EXPECT_EQ(r.query("collector_key"), qv_config.get()->CollectorKey);
    char host[260];
    // Compared with the daemon's own hostname lookup, using a 260-byte buffer.
    ASSERT_EQ(agent_utils::qv_gethostname(host, sizeof host), 0);
    EXPECT_EQ(r.query("host_name"), host);
  }
}

// A symlink already at the temporary name pointing elsewhere must not lead the write into its
// target, while the new configuration still lands in the real file.
TEST_F(CollectorApiTest, AStaleTemporaryLinkIsNotWrittenThrough) {
  std::string victim = dir_ / "victim";
  ASSERT_TRUE(tavrix_test::write_file(victim, "keep me"));
  ASSERT_EQ(symlink(victim.c_str(), (conf() + ".tmp").c_str()), 0);
  collector_->script(R"({"config":{"body":"CollectorID 5\n"}})");
  EXPECT_EQ(config_get(), 1);
  EXPECT_EQ(tavrix_test::read_file(victim), "keep me");
  EXPECT_EQ(tavrix_test::read_file(conf()), "CollectorID 5\n");
}

// The scripted replies are used in order: 304 returns 2, 404 returns 0 with two log lines and
// leaves the file alone, and a body returns 1 and replaces it.
TEST_F(CollectorApiTest, LogConfiguration) {
  const std::string &target = g_collection_path.log_config_file;
  ASSERT_TRUE(tavrix_test::write_file(target, "old"));
  qv_config_ptr c = qv_config.get();
  collector_->script(R"({"logconfig":[{"status":304},{"status":404},{"body":"[log]\nnew\n"}]})");
  EXPECT_EQ(_log_config_get(c->URLfront, c->CollectorID, c->Tenant), 2);
  EXPECT_EQ(_log_config_get(c->URLfront, c->CollectorID, c->Tenant), 0);
  EXPECT_TRUE(logged("(Log Config) Unexpected status returned from server : 404"));
  EXPECT_TRUE(logged("Failed to retrieve log config from server"));
  EXPECT_EQ(tavrix_test::read_file(target), "old");
  EXPECT_EQ(_log_config_get(c->URLfront, c->CollectorID, c->Tenant), 1);
  EXPECT_EQ(tavrix_test::read_file(target), "[log]\nnew\n");
  Request r = last_request();
  EXPECT_EQ(r.text("path"), "/api/collector/logconfig/");
  EXPECT_EQ(r.query("collector_id"), "1001");
  EXPECT_EQ(r.query("tenant_id"), "tnt");
}

// Whether a user who owns nothing on the way may pass through every
// directory from "/" down to path.
bool others_may_pass(const std::string &path) {
  // Walks upward one component at a time: "/a/b" checks "/a/b", then "/a", then "/"; a failed stat
  // or a missing execute bit for others returns false. The path must be absolute.
  for (std::string p = path;;) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (p == "/") return true;
    size_t slash = p.find_last_of('/');
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Every monitored process reads the configuration when it starts, whoever
// runs it. An installation that starts out closed to other users (the
// configuration's directory and file and the library readable by root
// alone) gets the preload installed and then a new configuration from the
// collector; a process of an unprivileged user, started with the library
// through the preload directory's link as the runtime linker starts it,
// then loads without a complaint and has its process record.
TEST_F(CollectorApiTest, AProcessOfAnUnprivilegedUserIsRecordedAfterAConfigurationDownload) {
  // setpriv needs root to switch to another user.
  if (geteuid() != 0) GTEST_SKIP() << "changing to another user takes root; the test runs as uid " << geteuid();
  TAVRIX_SKIP_IF_HOST_CONFIGURED();
  // The installation lies where the unprivileged user can reach it: this
  // test's directory when every directory above it lets others pass, else a
  // directory made in /tmp.
  std::unique_ptr<TempDir> in_tmp;
  // top itself is opened to 0755, so only the directories above it decide whether the fallback is
  // needed.
  std::string top = dir_.path();
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  if (!others_may_pass(top)) {
    in_tmp = std::make_unique<TempDir>("/tmp");
    top = in_tmp->path();
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    // The fallback under /tmp must itself be reachable, or the unprivileged run below would fail
    // for an unrelated reason.
    ASSERT_TRUE(others_may_pass(top)) << top;
  }
  // create_directories uses the umask, so chmod sets the intended mode; false means chmod failed.
  auto make_dir = [](const std::string &dir, mode_t mode) {
    std::filesystem::create_directories(dir);
    return chmod(dir.c_str(), mode) == 0;
  };
  std::string etc = top + "/etc/tavrix", secure = top + "/inst/lib/secure/64";
  for (const std::string &d : {top + "/etc", top + "/inst", top + "/inst/lib", top + "/inst/lib/secure", secure})
    ASSERT_TRUE(make_dir(d, 0755)) << d;
  // The configuration directory starts out closed to everyone but root.
  ASSERT_TRUE(make_dir(etc, 0700));
  g_collection_path.config_dir = etc;
  g_collection_path.config_file = etc + "/tavrix.conf";
  // The configuration file starts out at 0600, root only.
  ASSERT_TRUE(tavrix_test::write_file(conf(), "CollectorID 1001\n", 0600));
  g_collection_path.base_dir = secure;
  g_collection_path.library_file = "libtavrix64.so.1.0.1";
  g_collection_path.library_path = secure + "/" + g_collection_path.library_file;
  ASSERT_EQ(tavrix_test::install_agent_libraries(top + "/inst", false), g_collection_path.library_path);
  // The library is made unreadable to other users after installation.
  ASSERT_EQ(chmod(g_collection_path.library_path.c_str(), 0700), 0);

  ASSERT_TRUE(_preload_intercept_library()) << all_logs();
  collector_->script(R"({"config":{"body":"CollectorID 77\nTenant tnt\n"}})");
  ASSERT_EQ(config_get(), 1) << all_logs();
  struct stat st;
  ASSERT_EQ(stat(conf().c_str(), &st), 0);
  // After the download the configuration is 0664, so the unprivileged process can read it despite
  // the closed start.
  EXPECT_EQ(st.st_mode & 07777, 0664u);

  // The segment is the daemon's, made before the preload goes in.
  ASSERT_TRUE(qv_shm_init(1));
  // The preload directory's link is the path the process loads, not the 0700 library itself.
  std::string link = secure + "/preload/lib/x86_64-linux-gnu/libtavrix.so";
  // Runs as uid and gid 65534 with no extra groups; the shell prints its uid and then its own pid.
  tavrix_test::RunResult r = tavrix_test::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                               "env", "LD_PRELOAD=" + link, "/bin/sh", "-c", "id -u; echo $$"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // the runtime linker had nothing to say
  size_t nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, nl), "65534");
  // For "65534\n1234\n" (size 11, nl 5), substr(6, 11 - 5 - 2) is "1234", which drops the final
  // newline.
  std::string pid = r.out.substr(nl + 1, r.out.size() - nl - 2);
  std::string dump = tavrix_test::run({tavrix_test::tavrixd_path(), "-x", "shmem"}).out;
  // The trailing space keeps pid 12 from matching a record for pid 123.
  EXPECT_NE(dump.find("pid: " + pid + " "), std::string::npos) << "no record of process " << pid << "\n" << dump;
}

// The commands the upgrade ran, and whether the package was still there
// when each ran.
std::vector<std::string> g_commands;
// Status given back for the systemd-run command; every other command gets 0.
int g_install_status = 0;
// Records each command as one space-joined line tagged with whether the update package existed at
// that moment, which is how the install test sees that the package is removed between installer
// and restart.
int recording_runner(const std::vector<std::string> &argv) {
  std::string line;
  for (const auto &a : argv) line += (line.empty() ? "" : " ") + a;
  line += tavrix_test::path_exists(qv_update_package_path()) ? " [package present]" : " [package gone]";
  g_commands.push_back(line);
  return argv[0] == "systemd-run" ? g_install_status : 0;
}

class UpgradeTest : public CollectorApiTest {
 protected:
  // Base SetUp runs before the skip check, so the base fixture is always set up for its TearDown.
  void SetUp() override {
    CollectorApiTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "only root may upgrade; the test runs as uid " << geteuid();
    qv_upgrade_set_runner(recording_runner);
    g_commands.clear();
    g_install_status = 0;
  }
  void TearDown() override {
    // nullptr removes the recording runner so other tests do not record commands.
    qv_upgrade_set_runner(nullptr);
    CollectorApiTest::TearDown();
  }
  long download() {
    qv_config_ptr c = qv_config.get();
    return _agent_update_download(c->URLfront, c->CollectorID, c->Tenant);
  }
};

// The replies are used in order: 304 gives 304, a cut-off 200 gives 0, 500 gives 500, and only the
// complete 200 writes the package.
TEST_F(UpgradeTest, VersionCheckDownloadsOnlyACompletePackage) {
  std::string package = qv_update_package_path();
  collector_->script(R"({"version":[{"status":304},{"status":200,"body":"PACKAGE","truncate":3},)"
                     R"({"status":500,"body":"x"},{"status":200,"body":"PACKAGE"}]})");
  EXPECT_EQ(download(), 304);
  EXPECT_FALSE(tavrix_test::path_exists(package));
  Request r = last_request();
  EXPECT_EQ(r.text("path"), "/api/collector/version/");
  EXPECT_EQ(r.query("version"), "182");
  EXPECT_EQ(r.query("packagename"), "tavrixd");
  EXPECT_EQ(r.query("pkgtype"), "deb");
  EXPECT_EQ(r.query("type").rfind("linux_", 0), 0u) << r.query("type");
  EXPECT_EQ(r.query("collector_id"), "1001");
  EXPECT_EQ(download(), 0);
  EXPECT_FALSE(tavrix_test::path_exists(package));
  EXPECT_EQ(download(), 500);
  EXPECT_FALSE(tavrix_test::path_exists(package));
  EXPECT_EQ(download(), 200);
  EXPECT_EQ(tavrix_test::read_file(package), "PACKAGE");
  struct stat st;
  // lstat checks the package's directory itself, not a link target, and requires mode 0700.
  ASSERT_EQ(lstat(package.substr(0, package.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Downloading alone never runs an installer command.
  EXPECT_TRUE(g_commands.empty());
}

TEST_F(UpgradeTest, NoDownloadWithoutCertificateChecksOrThroughAnOpenDirectory) {
  size_t before = request_count();
  HttpSettings s = HttpRequest::settings();
  s.require_web_cert = false;
  HttpRequest::configure(s);
  // With RequireWebCert off the download is refused; qv_http_settings_from_config then reloads the
  // configured settings for the second check.
  EXPECT_EQ(download(), 0);
  EXPECT_TRUE(logged("agent update refused: RequireWebCert is off"));
  qv_http_settings_from_config();

  std::string dir = qv_update_package_path().substr(0, qv_update_package_path().rfind('/'));
  // The directory is removed and made again so the 0777 mode applies to a new directory the
  // download finds in place.
  qv_unlink(dir.c_str());
  ASSERT_TRUE(qv_mkpath(dir.c_str()));
  chmod(dir.c_str(), 0777);
  EXPECT_EQ(download(), 0);
  EXPECT_TRUE(logged("is not a private directory"));
  // Neither refusal may send a request to the collector.
  EXPECT_EQ(request_count(), before);
  qv_unlink(dir.c_str());
}

TEST_F(UpgradeTest, InstallRunsTheInstallerOutsideTheServiceAndRemovesThePackageBeforeTheRestart) {
  std::string package = qv_update_package_path();
  // 1 << 8 is the wait status 256, which the failure log line names.
  for (int status : {0, 1 << 8}) {
    SCOPED_TRACE(status);
    g_commands.clear();
    g_install_status = status;
    collector_->script(R"({"version":{"status":200,"body":"PKG"}})");
    ASSERT_EQ(download(), 200);
    _agent_update_install();
    ASSERT_EQ(g_commands.size(), 2u);
    // The installer must run while the package is still present, and the restart only after the
    // package is gone, whether the install failed or not.
    EXPECT_EQ(g_commands[0], "systemd-run --wait --collect --quiet -- dpkg -i " + package + " [package present]");
    EXPECT_EQ(g_commands[1], "systemctl --no-block restart tavrixd [package gone]");
    EXPECT_FALSE(tavrix_test::path_exists(package));
    EXPECT_EQ(logged("Upgrade failed, status 256"), status != 0);
  }
}

// A host name holding '&' and '=' must arrive as one form value, with no extra field x.
TEST_F(CollectorApiTest, TimeUpdateAndAliveCarryTheIdentity) {
  qv_config_ptr c = qv_config.get();
  _collector_time_update(c->URLfront, c->CollectorID, c->Tenant, "host&x=1");
  Request t = last_request();
  EXPECT_EQ(t.text("path"), "/api/collector/time/update/");
  EXPECT_EQ(t.form("host_name"), "host&x=1");
  EXPECT_FALSE(t.has_form("x"));
  EXPECT_EQ(t.form("collector_key"), c->CollectorKey);
  // The time field is compared with the local clock, allowing 60 seconds.
  EXPECT_NEAR(std::atol(t.form("time").c_str()), time(nullptr), 60);
  _collector_alive_post(c->URLfront, c->CollectorID, c->Tenant, c->hostname);
  Request a = last_request();
  EXPECT_EQ(a.text("path"), "/api/collector/alive/");
  EXPECT_EQ(a.form("collector_id"), "1001");
  EXPECT_EQ(a.form("tenant_id"), "tnt");
  EXPECT_EQ(a.form("host_name"), c->hostname);
  EXPECT_FALSE(a.has_form("time"));
}

// With the flag at 0, no request is sent; with the flag at 1, a 500 keeps both the flag and the
// file, and the next call clears the flag and deletes the file.
TEST_F(CollectorApiTest, InitFileStaysUntilItsUploadSucceeds) {
  const std::string &init = g_collection_path.app_init_file;
  ASSERT_TRUE(tavrix_test::write_file(init, "first start"));
  g_upload_app_config_init = 0;
  size_t before = request_count();
  upload_app_config_init_file();
  EXPECT_EQ(request_count(), before);

  g_upload_app_config_init = 1;
  collector_->script(R"({"init":[{"status":500}]})");
  upload_app_config_init_file();
  EXPECT_EQ(g_upload_app_config_init, 1u);
  EXPECT_TRUE(tavrix_test::path_exists(init));
  // No scripted reply is left for this call, and it counts as a success.
  upload_app_config_init_file();
  EXPECT_EQ(g_upload_app_config_init, 0u);
  EXPECT_FALSE(tavrix_test::path_exists(init));
  Request r = last_request();
  EXPECT_EQ(r.text("path"), "/api/collector/init/");
  EXPECT_EQ(r.form("init_file"), "success");
  EXPECT_EQ(r.form("pending"), "1");
  ASSERT_EQ(r.files().size(), 1u);
  EXPECT_EQ(r.files()[0].name, "file_contents");
}

TEST_F(CollectorApiTest, PolledConfiguration) {
  qv_config_ptr c = qv_config.get();
  // A heap copy is needed because the call may replace the buffer; it is freed with free at the
  // end.
  char *text = strdup("previous");
  collector_->script(R"({"polled_data_sync":[{"status":304},{"status":404},{"status":200,"body":"{\"a\":1}"}]})");
  // The replies are used in order: 304 returns 2 and keeps the text, 404 returns 0 and keeps it,
  // 200 returns 1 and sets it to the body.
  EXPECT_EQ(qv_get_polled_config(&text, c), 2);
  EXPECT_STREQ(text, "previous");
  EXPECT_TRUE(logged("polled data: NonExist, ConfigStatus::eSAME"));
  Request r = last_request();
  EXPECT_EQ(r.text("path"), "/api/collector/polled_data/sync/");
  EXPECT_EQ(r.form("nagios_config_pull"), "True");
  EXPECT_EQ(r.form("collector_id"), "1001");
  EXPECT_EQ(r.form("host_name"), c->hostname);
  EXPECT_EQ(qv_get_polled_config(&text, c), 0);
  EXPECT_STREQ(text, "previous");
  EXPECT_TRUE(logged("polled data: Unexpected status returned from server : 404"));
  EXPECT_EQ(qv_get_polled_config(&text, c), 1);
  EXPECT_STREQ(text, "{\"a\":1}");
  free(text);

  collector_->script(R"({"polled_data_sync":{"status":200,"body":"filed"}})");
  EXPECT_EQ(qv_get_polled_config_to_file(dir_.path().c_str(), "tavrix_poll.conf", c), 1);
  EXPECT_EQ(tavrix_test::read_file(dir_ / "tavrix_poll.conf"), "filed");
  // A null directory returns 0 and is logged instead of writing.
  EXPECT_EQ(qv_get_polled_config_to_file(nullptr, "x", c), 0);
  EXPECT_TRUE(logged("invalid file_name or path"));
}

// Letters, digits and "-._~" pass unchanged; every other byte becomes '%' and two uppercase hex
// digits, so 0xFF becomes %FF; nullptr gives an empty string.
TEST(UrlEncodeTest, OnlyUnreservedBytesPassUnchanged) {
  EXPECT_EQ(qv_url_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(qv_url_encode("a&b=c d/%$\xff"), "a%26b%3Dc%20d%2F%25%24%FF");
  EXPECT_EQ(qv_url_encode(nullptr), "");
}

// What the configuration says reaches libcurl; the environment does not.
class HttpSettingsTest : public CollectorTest {};

TEST_F(HttpSettingsTest, ConfigurationReachesTheClient) {
  load_config(*collector_, "NetworkTimeout 7\n");
  ASSERT_TRUE(tavrix_test::write_file(g_collection_path.proxy_config_file,
                                      "Proxy-Server 10.1.2.3\nProxy-Port 3128\nRequireWebCert no\n"));
  // The configuration is loaded a second time so the proxy file written after the first load is
  // read.
  load_config(*collector_, "NetworkTimeout 7\n");
  const HttpSettings &s = HttpRequest::settings();
  EXPECT_EQ(s.network_timeout, 7);
  EXPECT_EQ(s.proxy_server, "10.1.2.3");
  EXPECT_EQ(s.proxy_port, "3128");
  EXPECT_FALSE(s.require_web_cert);
  EXPECT_EQ(s.hostname, qv_config.get()->hostname);
  unlink(g_collection_path.proxy_config_file.c_str());
  // With the proxy file removed, "RequireWebCert no" in the main configuration leaves certificate
  // checks on; the test only sees the setting take effect from the proxy file.
  load_config(*collector_, "RequireWebCert no\n");
  EXPECT_TRUE(HttpRequest::settings().require_web_cert);
  EXPECT_TRUE(HttpRequest::settings().proxy_server.empty());
}

TEST_F(HttpSettingsTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  // Every proxy variable points at a free loopback port, so a request that followed them would
  // fail.
  std::string closed = "http://127.0.0.1:" + std::to_string(tavrix_test::free_loopback_port());
  const char *names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char *n : names) setenv(n, closed.c_str(), 1);
  // no_proxy is cleared so no exemption could hide a proxy the client did use.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  qv_config_ptr c = qv_config.get();
  collector_->script(R"({"config":{"status":304}})");
  int result = _agent_config_get(c->URLfront, c->CollectorID, c->Tenant);
  // The variables are removed before the result is checked, so a failure does not leave them set
  // for later tests.
  for (const char *n : names) unsetenv(n);
  EXPECT_EQ(result, 2) << all_logs();
}

}  // namespace
