// Java discovery, the version rule and the launch of one JMX daemon, with
// fake "java" programs that print a chosen version and, when started as a
// daemon, the arguments and user they got.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent_setup.h"
#include "qv_collection_path.h"
#include "qv_jmx_launch.h"
#include "qv_paths.h"
#include "test_support.h"

namespace {

using tavrix_test::TempDir;

class JmxLaunch : public ::testing::Test {
 protected:
  // jmx_root_set_up gives the root that the collection paths and the log live under; PATH is saved
  // because JavaPathOrder replaces it.
  void SetUp() override {
    root_ = tavrix_test::jmx_root_set_up(dir_);
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override {
    tavrix_test::jmx_root_tear_down();
    setenv("PATH", saved_path_.c_str(), 1);
  }

  // <dir>/<sub>/java printing `version` as "-version" output; otherwise it
  // prints its uid and its arguments, one per line.
  std::string fake_java(const std::string &sub, const std::string &version) {
    std::string d = dir_ / sub;
    // The result of mkdir is not checked, so a sub that already exists is reused.
    mkdir(d.c_str(), 0755);
    std::string path = d + "/java";
    // The script writes the version to standard error, as java -version does; otherwise it prints
    // id -u and then each argument on its own line, which launch reads back from the log.
    std::string script = "#!/bin/sh\nif [ \"$1\" = -version ]; then\n  echo '" + version +
                         "' >&2\n  exit 0\nfi\nid -u\nprintf '%s\\n' \"$@\"\n";
    EXPECT_TRUE(tavrix_test::write_file(path, script, 0755));
    return path;
  }

  port_thread_info_type info(bool unix_domain) {
    port_thread_info_type p{};
    snprintf(p.jmxdir, sizeof p.jmxdir, "/opt/tvx/jmx");
    if (unix_domain) {
      p.sock_addr.un.sun_family = AF_UNIX;
      // The Unix-domain socket path is inside the temporary directory; the TCP case uses loopback
      // port 40123, which shows up as -port=40123 on the command line.
      snprintf(p.sock_addr.un.sun_path, sizeof p.sock_addr.un.sun_path, "%s/port", dir_.path().c_str());
      p.sock_addr_len = sizeof(sockaddr_un);
    } else {
      p.sock_addr.in.sin_family = AF_INET;
      p.sock_addr.in.sin_port = htons(40123);
      p.sock_addr.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      p.sock_addr_len = sizeof(sockaddr_in);
    }
    return p;
  }

  std::string log_path() { return root_ + "/var/log/jmx-collector/log"; }

  // Launches and waits for the fake daemon; its output from the log.
  std::string launch(const std::string &java, const char *user, const port_thread_info_type &p) {
    // Removing the old log first leaves only this launch's output to read.
    unlink(log_path().c_str());
    pid_t pid = -1;
    EXPECT_EQ(qv_jmx::_launch_jmx_daemon(java.c_str(), user, p, &pid), 0);
    int status = 0;
    // Waiting for the fake daemon means its output is all in the log before the read.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return tavrix_test::read_file(log_path());
  }

  TempDir dir_;
  std::string root_;
  std::string saved_path_;
};

TEST_F(JmxLaunch, VersionRule) {
  struct Case {
    const char *version;
    // supported is 1 for 1.7 and later; nine_or_later is 0 for a 1.x version, 1 for 9 and later,
    // and -1 wherever the version is not supported, so "1.10" and text with no version give 0 and
    // -1.
    int supported;
    int nine_or_later;
  } cases[] = {
      {"java version \"1.6.0_45\"", 0, -1},
      {"java version \"1.7.0_80\"", 1, 0},
      {"openjdk version \"1.8.0_402\"", 1, 0},
      {"openjdk version \"9.0.4\"", 1, 1},
      {"openjdk version \"11.0.22\" 2024-01-16", 1, 1},
      {"openjdk version \"17.0.10\" 2024-01-16", 1, 1},
      {"openjdk version \"21.0.2\" 2024-01-16", 1, 1},
      {"openjdk version \"25\" 2025-09-16", 1, 1},
      {"openjdk version \"1.10\"", 0, -1},
      {"no version here", 0, -1},
  };
  int i = 0;
  for (const Case &c : cases) {
    // Each case gets its own directory v0, v1, ..., because the program must be named java.
    std::string java = fake_java("v" + std::to_string(i++), c.version);
    EXPECT_EQ(qv_jmx::_java_version_check(java.c_str()), c.supported) << c.version;
    EXPECT_EQ(qv_jmx::_java_version_9_or_later(java.c_str()), c.nine_or_later) << c.version;
  }
  std::string other = dir_ / "v0/jdk";
  ASSERT_TRUE(tavrix_test::write_file(other, "#!/bin/sh\necho 'version \"17\"' >&2\n", 0755));
  // A program named jdk is refused even though it prints version 17.
  EXPECT_EQ(qv_jmx::_java_version_check(other.c_str()), 0) << "only a program named java";
  EXPECT_EQ(qv_jmx::_java_version_check((dir_ / "missing/java").c_str()), 0);
}

TEST_F(JmxLaunch, RootRunsOnlyRootOwnedJava) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string java = fake_java("owned", "openjdk version \"17.0.1\"");
  // When run as root, a Java owned by uid 65534 is refused, one writable by others (mode 0757) is
  // refused, and only root-owned 0755 passes.
  ASSERT_EQ(chown(java.c_str(), 65534, 65534), 0);
  EXPECT_EQ(qv_jmx::_java_version_check(java.c_str()), 0);
  ASSERT_EQ(chown(java.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(java.c_str(), 0757), 0);
  EXPECT_EQ(qv_jmx::_java_version_check(java.c_str()), 0) << "writable by others";
  ASSERT_EQ(chmod(java.c_str(), 0755), 0);
  EXPECT_EQ(qv_jmx::_java_version_check(java.c_str()), 1);
}

TEST_F(JmxLaunch, JavaPathOrder) {
  std::string old = fake_java("old", "java version \"1.6.0_45\"");
  mkdir((dir_ / "home").c_str(), 0755);
  std::string home17 = fake_java("home/bin", "openjdk version \"17.0.1\"");
  std::string path11 = fake_java("pathdir", "openjdk version \"11.0.1\"");
  mkdir((dir_ / "empty").c_str(), 0755);

  // The link at java_path_file is tried first, but its 1.6 target is unsupported, so
  // JAVA_HOME/bin/java is taken.
  ASSERT_EQ(symlink(old.c_str(), g_collection_path.java_path_file.c_str()), 0);
  setenv("JAVA_HOME", (dir_ / "home").c_str(), 1);
  EXPECT_EQ(qv_jmx::_java_path_find(nullptr), home17) << "a 1.6 link is skipped for JAVA_HOME";

  unlink(g_collection_path.java_path_file.c_str());
  ASSERT_EQ(symlink(path11.c_str(), g_collection_path.java_path_file.c_str()), 0);
  EXPECT_EQ(qv_jmx::_java_path_find(nullptr), path11) << "the link comes first";
  unlink(g_collection_path.java_path_file.c_str());

  unsetenv("JAVA_HOME");
  StringSetType *javas = createStringSet();
  addStringToSet(javas, home17.c_str());
  setenv("PATH", (dir_ / "pathdir").c_str(), 1);
  // A running Java from the set is preferred to PATH; a set with no entries falls through to PATH.
  EXPECT_EQ(qv_jmx::_java_path_find(javas), home17) << "a running Java before PATH";
  StringSetType *none = createStringSet();
  EXPECT_EQ(qv_jmx::_java_path_find(none), path11) << "an empty list skips the running Javas";
  setenv("PATH", ((dir_ / "empty") + ":" + (dir_ / "old")).c_str(), 1);
  // With PATH holding an empty directory and a 1.6 Java, the search ends at default-java under the
  // test root.
  EXPECT_EQ(qv_jmx::_java_path_find(none), root_ + "/usr/lib/jvm/default-java/bin/java");
  destroyStringSet(&javas);
  destroyStringSet(&none);
}

TEST_F(JmxLaunch, CommandLineUserAndLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon as another user";
  const std::string main_class = "com.tolvane.quelvar.jmx.demon.Application";
  std::string j17 = fake_java("j17", "openjdk version \"17.0.1\"");
  std::string out = launch(j17, "nobody", info(false));
  // As nobody the fake daemon prints uid 65534; for Java 17 the class path has no tools.jar, the
  // attach flag comes first, and the TCP socket adds -port=40123 after the main class.
  EXPECT_EQ(out,
            "65534\n-Djdk.attach.allowAttachSelf=true\n-cp\n"
            "/opt/tvx/jmx:/opt/tvx/jmx/tavrixjmxd-jar-with-dependencies.jar:/opt/tvx/jmx/tavrixjmxd.jar\n" +
                main_class + "\n-port=40123\n");
  struct stat st;
  ASSERT_EQ(stat(log_path().c_str(), &st), 0);
  // The log is created owned by root with mode 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);

  std::string j8 = fake_java("j8", "openjdk version \"1.8.0_402\"");
  out = launch(j8, "nobody", info(true));
  // For Java 1.8 tools.jar follows the jmx directory on the class path.
  EXPECT_NE(out.find("\n/opt/tvx/jmx:/opt/tvx/jmx/tools.jar:/opt/tvx/jmx/tavrixjmxd-jar-with-dependencies.jar:"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("-port="), std::string::npos) << "no port for the Unix-domain socket";
  // With a Unix-domain socket the main class is the last argument.
  EXPECT_EQ(out.substr(out.size() - main_class.size() - 1), main_class + "\n");

  pid_t pid;
  // A user that does not exist gives -1.
  EXPECT_EQ(qv_jmx::_launch_jmx_daemon(j17.c_str(), "tvx-no-such-user", info(false), &pid), -1);
}

TEST_F(JmxLaunch, LogIsNeverOpenedThroughALink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string j17 = fake_java("j17", "openjdk version \"17.0.1\"");
  std::string target = dir_ / "target";
  ASSERT_TRUE(tavrix_test::write_file(target, "precious\n"));
  launch(j17, "nobody", info(false));
  unlink(log_path().c_str());
  // A log path that is a symbolic link makes the launch fail with -1 and leaves the link's target
  // unchanged.
  ASSERT_EQ(symlink(target.c_str(), log_path().c_str()), 0);
  pid_t pid;
  EXPECT_EQ(qv_jmx::_launch_jmx_daemon(j17.c_str(), "nobody", info(false), &pid), -1);
  unlink(log_path().c_str());

  // A link among the directories is refused as well.
  std::string logdir = root_ + "/var/log/jmx-collector";
  // The log directory is moved away and replaced by a link to it; the launch fails and creates no
  // log there.
  ASSERT_EQ(rename(logdir.c_str(), (dir_ / "elsewhere").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), logdir.c_str()), 0);
  EXPECT_EQ(qv_jmx::_launch_jmx_daemon(j17.c_str(), "nobody", info(false), &pid), -1);
  EXPECT_FALSE(tavrix_test::path_exists(dir_ / "elsewhere/log"));
  EXPECT_EQ(tavrix_test::read_file(target), "precious\n");
}

TEST_F(JmxLaunch, LogIsRotatedWhenBig) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string j17 = fake_java("j17", "openjdk version \"17.0.1\"");
  launch(j17, "nobody", info(false));
  // A log of 11 << 20 bytes (11534336) is renamed to log1 whole, and the new log starts with the
  // daemon's uid line.
  ASSERT_TRUE(tavrix_test::write_file(log_path(), std::string(11 << 20, 'x'), 0640));
  pid_t pid;
  ASSERT_EQ(qv_jmx::_launch_jmx_daemon(j17.c_str(), "nobody", info(false), &pid), 0);
  waitpid(pid, nullptr, 0);
  struct stat st;
  ASSERT_EQ(stat((log_path() + "1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11 << 20);
  EXPECT_EQ(tavrix_test::read_file(log_path()).substr(0, 6), "65534\n");
}

TEST_F(JmxLaunch, NonRootStartsOnlyItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  std::string j17 = fake_java("j17", "openjdk version \"17.0.1\"");
  // The fork keeps the test process as root; the child takes uid and gid 65534 and asks to start a
  // daemon as root, which must return -2, and it exits 0 only then.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    pid_t pid;
    _exit(qv_jmx::_launch_jmx_daemon(j17.c_str(), "root", info(false), &pid) == -2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
