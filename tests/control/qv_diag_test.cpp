// The diagnostics bundle, built by the real daemon (tavrixd -b) under a test
// root and in-process for the data directory (qv_upload_diag), with the
// stand-in collector up or down and on a disk that fills up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "full_disk.h"
#include "qv_diag.h"
#include "qv_disk_gate.h"
#include "qv_upload.h"
#include "qv_version_line.h"
#include "standin_collector.h"
#include "test_support.h"
#include "upload_support.h"

namespace {

namespace fs = std::filesystem;
using tavrix_test::names_in;
using tavrix_test::path_exists;
using tavrix_test::read_file;
using tavrix_test::run;
using tavrix_test::write_file;

// The members `tar tzf` lists, without the trailing '/' of directories.
std::set<std::string> tar_members(const std::string &bundle) {
  tavrix_test::RunResult r = run({"tar", "tzf", bundle});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '/') line.pop_back();
    out.insert(line);
  }
  return out;
}

std::string tar_member_text(const std::string &bundle, const std::string &member) {
  return run({"tar", "xzf", bundle, "-O", member}).out;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// An agent installed below a test root: configuration directory with a
// proxy file, crash markers, JMX logs and a keep directory holding what an
// attacker might put there. The collector is down.
class DiagCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc/tavrix/sub");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "var/log/jmx-collector");
    fs::create_directories(root_ / "keep/tavrix-A");
    fs::create_directories(root_ / "keep/tavrix-B");
    fs::create_directories(root_ / "outside");
    int port = tavrix_test::free_loopback_port();
    ASSERT_TRUE(write_file(root_ / "etc/tavrix/tavrix.conf",
                           "DataDir " + (root_ / "data") + "\nDataKeepDir " + (root_ / "keep") +
                               "\nDataKeep 1\nCollectorID 7\nTenant 1\nNetworkTimeout 5\nURLfront 127.0.0.1:" +
                               std::to_string(port) + "\n"));
    ASSERT_TRUE(write_file(root_ / "etc/tavrix/tavrix_proxy.conf", "Proxy-Password=s3cret\n"));
    ASSERT_TRUE(write_file(root_ / "etc/tavrix/sub/extra.conf", "x\n"));
    ASSERT_TRUE(write_file(root_ / "data/.backtrace", "trace\n"));
    ASSERT_TRUE(write_file(root_ / "data/.coredump", "core\n"));
    ASSERT_TRUE(write_file(root_ / "data/.tavrix-active.sys.json", "{}\n"));
    // log2 is missing: the later rotated files are still taken.
    for (const char *name : {"log", "log1", "log3", "log8"})
      ASSERT_TRUE(write_file(root_ / "var/log/jmx-collector" + "/" + name, name));
    ASSERT_TRUE(write_file(root_ / "keep/tavrix-A/tavrix-A.json.gz", "A"));
    ASSERT_TRUE(write_file(root_ / "keep/tavrix-A/other", "o"));
    ASSERT_TRUE(write_file(root_ / "keep/tavrix-B/tavrix-B.jvl", "B"));
    ASSERT_TRUE(write_file(root_ / "keep/tavrix-$(touch planted)", "name"));
    ASSERT_TRUE(write_file(root_ / "keep/not-an-item", "n"));
    // A link in the keep directory must not make the bundle take or move
    // anything from where it points.
    ASSERT_TRUE(write_file(root_ / "outside/tavrix-L.json.gz", "L"));
    fs::create_directory_symlink(root_ / "outside", root_ / "keep/tavrix-L");
  }

  tavrix_test::RunResult diag(const std::string &dir) {
    return run({tavrix_test::tavrixd_path(), "-b", dir}, {"TAVRIX_TEST_ROOT=" + root_.path()}, 600);
  }

  tavrix_test::TempDir root_;
};

TEST_F(DiagCommandLine, BundleHoldsEveryEntryAndNothingElse) {
  bool planted_before = path_exists("planted");
  tavrix_test::RunResult r = diag(root_ / "diag");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "diagnostic output written to " + (root_ / "diag.tar.gz") + "\n");
  // Only the compressed bundle is left.
  EXPECT_FALSE(path_exists(root_ / "diag"));
  EXPECT_FALSE(path_exists(root_ / "diag.tar"));

  const std::set<std::string> expected = {
      "diag",
      "diag/shmem.txt",
      "diag/tasklist.txt",
      "diag/config",
      "diag/config/tavrix.conf",
      "diag/config/sub",
      "diag/config/sub/extra.conf",
      "diag/system-active.json",
      "diag/system-created.json",
      "diag/backtrace",
      "diag/coredump",
      "diag/logs",
      "diag/logs/log",
      "diag/logs/log1",
      "diag/logs/log3",
      "diag/logs/log8",
      "diag/dk",
      "diag/dk/tavrix-A",
      "diag/dk/tavrix-A/other",
      "diag/dk/tavrix-A.json.gz",
      "diag/dk/tavrix-B",
      "diag/dk/tavrix-B.jvl",
      "diag/dk/tavrix-$(touch planted)",
      "diag/upload_directory.txt",
      "diag/docker",
      "diag/docker/ps.txt",
      "diag/docker/info.txt",
      "diag/docker/version.txt",
      "diag/lxd",
      "diag/lxd/list.txt",
      "diag/lxd/image_list.txt",
      "diag/lxd/info.txt",
      "diag/lxd/version.txt",
      "diag/tavrix_poll.conf",
  };
  std::string bundle = root_ / "diag.tar.gz";
  EXPECT_EQ(tar_members(bundle), expected);

  EXPECT_EQ(tar_member_text(bundle, "diag/shmem.txt").rfind(agent_utils::qv_version_string(), 0), 0u);
  EXPECT_NE(tar_member_text(bundle, "diag/tasklist.txt").find("PID"), std::string::npos);
  EXPECT_NE(tar_member_text(bundle, "diag/upload_directory.txt").find(".backtrace"), std::string::npos);
  EXPECT_EQ(tar_member_text(bundle, "diag/dk/tavrix-A.json.gz"), "A");
  EXPECT_EQ(tar_member_text(bundle, "diag/logs/log3"), "log3");
  // The collector is down: the entry is there and empty.
  EXPECT_EQ(tar_member_text(bundle, "diag/tavrix_poll.conf"), "");
  EXPECT_EQ(tar_member_text(bundle, "diag/system-created.json").find('{'), 0u);

  // No file name became a command; the linked directory kept its file.
  EXPECT_FALSE(path_exists(root_ / "planted"));
  EXPECT_EQ(path_exists("planted"), planted_before);
  EXPECT_EQ(read_file(root_ / "outside/tavrix-L.json.gz"), "L");
  EXPECT_TRUE(path_exists(root_ / "keep/tavrix-A/tavrix-A.json.gz"));
}

TEST_F(DiagCommandLine, WithoutCrashMarkersTheyAreLeftOut) {
  fs::remove(root_ / "data/.backtrace");
  fs::remove(root_ / "data/.coredump");
  ASSERT_EQ(diag(root_ / "diag").status, 0);
  std::set<std::string> members = tar_members(root_ / "diag.tar.gz");
  EXPECT_EQ(members.count("diag/backtrace"), 0u);
  EXPECT_EQ(members.count("diag/coredump"), 0u);
  EXPECT_EQ(members.count("diag/tavrix_poll.conf"), 1u);
}

// The crash markers and the system-file cache lie in DataDir, which group
// tavrix writes: a pipe with a writer, a link to a root-only file and a
// device planted there are left out of the bundle, never waited on, read
// or followed; so are hard links to the root-only file.
TEST_F(DiagCommandLine, ThingsPlantedAtTheCrashMarkersAreLeftOut) {
  const std::string kSecret = "root-only secret 5c1d", secret = root_ / "outside/root-only";
  const char *const names[] = {"data/.backtrace", "data/.coredump", "data/.tavrix-active.sys.json"};
  ASSERT_TRUE(write_file(secret, kSecret));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard links" : "pipe, links, device");
    for (const char *name : names) fs::remove(root_ / name);
    int writer = -1;
    if (hard) {
      for (const char *name : names) ASSERT_EQ(link(secret.c_str(), (root_ / name).c_str()), 0) << strerror(errno);
    } else {
      ASSERT_EQ(mkfifo((root_ / "data/.backtrace").c_str(), 0666), 0);
      writer = open((root_ / "data/.backtrace").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      fs::create_symlink(secret, root_ / "data/.coredump");
      fs::create_symlink("/dev/zero", root_ / "data/.tavrix-active.sys.json");
    }
    std::string bundle = root_ / (hard ? "hard" : "diag");
    tavrix_test::RunResult r = diag(bundle);
    if (writer >= 0) close(writer);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> members = tar_members(bundle + ".tar.gz");
    for (const char *member : {"/backtrace", "/coredump", "/system-active.json"})
      EXPECT_EQ(members.count((hard ? "hard" : "diag") + std::string(member)), 0u) << member;
    for (const std::string &m : members)
      EXPECT_EQ(tar_member_text(bundle + ".tar.gz", m).find(kSecret), std::string::npos) << m;
  }
}

// An existing directory would be packed and then removed with everything
// in it: it is refused and left as it was.
TEST_F(DiagCommandLine, ExistingDirectoryIsRefusedAndKept) {
  fs::create_directories(root_ / "mine");
  ASSERT_TRUE(write_file(root_ / "mine/precious", "keep me"));
  tavrix_test::RunResult r = diag(root_ / "mine");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tavrixd: diagnostics: cannot create " + (root_ / "mine") + ": File exists\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(root_ / "mine/precious"), "keep me");
  EXPECT_FALSE(path_exists(root_ / "mine.tar"));
  EXPECT_FALSE(path_exists(root_ / "mine.tar.gz"));
}

// The data directory's bundles, with the stand-in collector up.
class DiagUpload : public upload_test::CollectorTest {
 protected:
  // Entries of DataDir that belong to a bundle.
  std::vector<std::string> bundle_entries() {
    std::vector<std::string> out;
    for (const std::string &name : names_in(dir_ / "data"))
      if (name.find(".diag") != std::string::npos) out.push_back(name);
    return out;
  }
};

TEST_F(DiagUpload, ExposedBundleRefreshesTheLatestCopyAndUploads) {
  collector_->script(R"({"polled_data_sync": {"status": 200, "body": "poll configuration text"}})");
  uint32_t before = g_new_upload_files.load();
  ASSERT_TRUE(qv_upload_diag(qv_config.get())) << all_logs();
  ASSERT_TRUE(qv_upload_diag(qv_config.get())) << all_logs();
  EXPECT_EQ(g_new_upload_files.load() - before, 2u);

  std::vector<std::string> visible;
  for (const std::string &name : bundle_entries()) {
    if (name == ".tavrix-active.diag.tar.gz") continue;
    // Nothing hidden (a working directory, a tar file) is left behind.
    ASSERT_TRUE(starts_with(name, "tavrix-")) << name;
    ASSERT_EQ(name.size() - name.rfind(".diag.tar.gz"), strlen(".diag.tar.gz")) << name;
    visible.push_back(name);
  }
  ASSERT_EQ(visible.size(), 2u);
  std::string newest = dir_ / "data" + "/" + visible.back();

  std::string latest = dir_ / "data/.tavrix-active.diag.tar.gz";
  EXPECT_EQ(read_file(latest), read_file(newest));
  struct stat st;
  ASSERT_EQ(stat(latest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  std::string top = visible.back().substr(0, visible.back().size() - strlen(".tar.gz"));
  std::set<std::string> members = tar_members(newest);
  EXPECT_EQ(members.count(top + "/shmem.txt"), 1u);
  EXPECT_EQ(tar_member_text(newest, top + "/tavrix_poll.conf"), "poll configuration text");

  // The upload pass tells a bundle by its name and sends it as such.
  size_t first = request_count();
  EXPECT_TRUE(qv_control::_upload_data_item(newest.c_str(), nullptr, nullptr, 0)) << all_logs();
  bool sent = false;
  for (const upload_test::Request &req : requests_since(first))
    for (const auto &f : req.files()) sent = sent || (f.name == "diagdata" && f.filename == visible.back());
  EXPECT_TRUE(sent);
}

TEST_F(DiagUpload, ProxyFileStaysOut) {
  ASSERT_TRUE(write_file(g_collection_path.proxy_config_file, "Proxy-Password=x\n"));
  ASSERT_TRUE(write_file(g_collection_path.config_dir + "/tavrix_log.conf", "{}\n"));
  ASSERT_TRUE(qv_upload_diag(qv_config.get())) << all_logs();
  std::string bundle;
  for (const std::string &name : bundle_entries())
    if (starts_with(name, "tavrix-")) bundle = dir_ / "data" + "/" + name;
  ASSERT_FALSE(bundle.empty());
  std::string top = fs::path(bundle).filename().string();
  top = top.substr(0, top.size() - strlen(".tar.gz"));
  std::set<std::string> members = tar_members(bundle);
  EXPECT_EQ(members.count(top + "/config/tavrix.conf"), 1u);
  EXPECT_EQ(members.count(top + "/config/tavrix_log.conf"), 1u);
  EXPECT_EQ(members.count(top + "/config/tavrix_proxy.conf"), 0u);
}

// A data directory that fills up while the bundle is built keeps neither a
// working directory nor a half bundle, visible or hidden; -b on the same
// disk fails instead of reporting a bundle.
TEST_F(DiagUpload, FullDiskLeavesNothingBehind) {
  // More than the small disk holds, and incompressible, so that the copy of
  // the kept items fills it and the tar file cannot be written.
  load_config(*collector_, "DataKeep 1\n");
  fs::create_directories(dir_ / "keep");
  {
    std::mt19937 rng(42);
    std::string big(16u << 20, '\0');
    for (char &c : big) c = static_cast<char>(rng());
    ASSERT_TRUE(write_file(dir_ / "keep/tavrix-big", big));
  }
  std::string data = dir_ / "data";
  std::string conf_root = suite_->path();
  int rc = full_disk::with_small_tmpfs(data, 11u << 20, [&]() -> int {
    if (!agent_utils::qv_should_create_data(false)) return 10;  // the gate must let this one through
    if (qv_upload_diag(qv_config.get())) return 11;
    if (!logged("diagnostics: cannot pack")) return 15;  // the disk filled while packing, as meant
    for (const std::string &name : names_in(data))
      if (name.find("diag") != std::string::npos) return 12;
    tavrix_test::RunResult r =
        run({tavrix_test::tavrixd_path(), "-b", data + "/cmd"}, {"TAVRIX_TEST_ROOT=" + conf_root}, 600);
    if (r.status != 1) return 13;
    if (path_exists(data + "/cmd.tar") || path_exists(data + "/cmd.tar.gz")) return 14;
    return 0;
  });
  if (rc == full_disk::kSkipped) GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN)";
  EXPECT_EQ(rc, 0) << "10: gate closed, 11: bundle reported, 12: leftovers in DataDir, 13: -b status, "
                      "14: -b half bundle, 15: packing did not fail";
}

}  // namespace
