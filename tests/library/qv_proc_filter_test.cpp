// Process filters and the configuration tags the library reads itself.
#include "qv_proc_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

using qv_shm::qv_access_pass;
using qv_shm::qv_intercept_filter;
using qv_shm::qv_proc_included;

namespace {

TEST(ProcTokens, ContainsAndPrefixModes) {
  struct Case {
    const char *list;
    const char *name;
    int contains;
    int expect;
  } cases[] = {
      {"httpd", "/usr/sbin/httpd", 1, 1},
      {"httpd", "/usr/sbin/httpd", 0, 0},
      {"/usr/sbin", "/usr/sbin/httpd", 0, 1},
      {"a;;b", "xbx", 1, 1},      // empty token skipped, later ones still tried
      {";;;", "anything", 1, 0},  // only separators: no tokens
      {"", "anything", 1, 0},
      {nullptr, "anything", 1, 0},
      {"x", nullptr, 1, 0},
      {" ssh", "sshd", 1, 0},  // tokens are not trimmed
      {"longer-than-name", "long", 1, 0},
      {"longer-than-name", "long", 0, 0},
      {";oracle;", "oracle_db", 0, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qv_proc_token_check(c.list, c.name, c.contains), c.expect)
        << (c.list ? c.list : "(null)") << " / " << (c.name ? c.name : "(null)") << " / " << c.contains;
}

TEST(ProcTokens, CallerTextUnchanged) {
  char list[] = "a;b;c";
  EXPECT_EQ(qv_shm::qv_proc_contains_token(list, "zzc"), 1);
  EXPECT_STREQ(list, "a;b;c");
}

TEST(BlackWhiteList, PassRules) {
  char oracle[] = "oracle";
  struct Case {
    bool blacklist;
    char *list;
    const char *name;
    int expect;
  } cases[] = {
      {true, nullptr, "x", 1},    {false, nullptr, "x", 0},        {true, oracle, "oracle_db", 0},
      {true, oracle, "httpd", 1}, {false, oracle, "oracle_db", 1}, {false, oracle, "httpd", 0},
  };
  for (const auto &c : cases) {
    QV_BW_LIST_T l{c.blacklist, c.list};
    EXPECT_EQ(qv_access_pass(c.name, l), c.expect) << c.blacklist << " " << c.name;
  }
}

// The decision order: ProcInfo, then Include, then the implicit list and
// Exclude, then the ProcInfo verdict.
TEST(ProcIncluded, DecisionTable) {
  char oracle[] = "oracle";
  QV_BW_LIST_T black_oracle{true, oracle}, white_oracle{false, oracle}, white_empty{false, nullptr};
  struct Case {
    const char *name;
    const char *include;
    const char *exclude;
    const QV_BW_LIST_T *procinfo;
    int expect;
  } cases[] = {
      // No ProcInfo key: the implicit list excludes, everything else is in.
      {"/usr/sbin/sshd", nullptr, nullptr, nullptr, 0},
      {"/bin/bash", nullptr, nullptr, nullptr, 0},
      {"/usr/bin/gcc", nullptr, nullptr, nullptr, 0},
      {"/bin/rpm", nullptr, nullptr, nullptr, 0},
      {"/lib/systemd/systemd", nullptr, nullptr, nullptr, 0},
      {"/usr/bin/python3", nullptr, nullptr, nullptr, 1},
      {"/usr/sbin/sshd", "sshd", nullptr, nullptr, 1},
      {"/usr/sbin/httpd", nullptr, "httpd", nullptr, 0},
      {"/usr/sbin/httpd", "httpd", "httpd", nullptr, 1},  // Include wins over Exclude
      {"/usr/sbin/httpd", "", "", nullptr, 1},
      // ProcInfo true (black list) with oracle.
      {"oracle_db", nullptr, nullptr, &black_oracle, 0},
      {"oracle_db", "oracle_db", nullptr, &black_oracle, 1},
      {"httpd", nullptr, "httpd", &black_oracle, 1},  // passing black list decides alone
      {"sshd", "sshd", nullptr, &black_oracle, 0},    // implicit list still applies
      // ProcInfo false (white list) with oracle.
      {"oracle_db", nullptr, nullptr, &white_oracle, 1},
      {"oracle_db", nullptr, "oracle", &white_oracle, 0},
      {"oracle_bash", nullptr, nullptr, &white_oracle, 0},
      {"httpd", nullptr, nullptr, &white_oracle, 0},
      {"httpd", "httpd", nullptr, &white_oracle, 1},
      // ProcInfo false without a list: only Include lets a process in.
      {"httpd", nullptr, nullptr, &white_empty, 0},
      {"httpd", "http", nullptr, &white_empty, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qv_proc_included(c.name, c.include, c.exclude, c.procinfo != nullptr, c.procinfo), c.expect)
        << c.name << " include=" << (c.include ? c.include : "(null)")
        << " exclude=" << (c.exclude ? c.exclude : "(null)") << " procinfo=" << (c.procinfo != nullptr);
  // The ProcInfo list is read only when it is declared valid.
  EXPECT_EQ(qv_proc_included("httpd", nullptr, nullptr, 0, &white_empty), 1);
}

// The library must read a key exactly as the daemon's key=value reader does.
TEST(ConfigTag, ReadsLikeTheKeyValueReader) {
  struct Case {
    const char *text;
    int complete;
    const char *expect;  // null: no value
  } cases[] = {
      {"Include sshd\n", 1, "sshd"},
      {"Include    sshd;httpd   \n", 1, "sshd;httpd"},
      {"   \tInclude  a b \n", 1, "a b"},
      {"include sshd\n", 1, "sshd"},
      {"INCLUDE sshd\r\n", 1, "sshd"},
      {"Include sshd # but not httpd\n", 1, "sshd"},
      {"# Include sshd\n", 1, nullptr},
      {"Include\n", 1, nullptr},        // key without a value
      {"Include \n", 1, ""},            // empty value
      {"Include\tsshd\n", 1, nullptr},  // the separator is a blank, not a tab
      {"InjectionInclude sshd\n", 1, nullptr},
      {"Includes sshd\n", 1, nullptr},
      {"Tenant 1.2 Include sshd\n", 1, nullptr},
      {"Include a\nInclude b\n", 1, "b"},    // the last occurrence wins
      {"Include a\nInclude\n", 1, nullptr},  // ... even when it has no value
      {"X 1\nInclude last", 1, "last"},      // the whole file: last line counts
      {"X 1\nInclude cut", 0, nullptr},      // cut off by the read window: ignored
      {"Include a\nInclude cut", 0, "a"},
      {"", 1, nullptr},
  };
  for (const auto &c : cases) {
    const char *v = nullptr;
    size_t len = 0;
    int found = qv_config_find_tag(c.text, strlen(c.text), c.complete, "Include", &v, &len);
    if (!c.expect) {
      EXPECT_EQ(found, 0) << c.text;
    } else {
      ASSERT_EQ(found, 1) << c.text;
      EXPECT_EQ(std::string(v, len), c.expect) << c.text;
    }
  }
}

TEST(ConfigTag, ExcludeNotFoundInsideInjectionExclude) {
  const char text[] = "InjectionExclude (/libzmq\\.so)\nExclude httpd\n";
  const char *v = nullptr;
  size_t len = 0;
  ASSERT_EQ(qv_config_find_tag(text, strlen(text), 1, "Exclude", &v, &len), 1);
  EXPECT_EQ(std::string(v, len), "httpd");
  const char only[] = "InjectionExclude (/libzmq\\.so)\n";
  EXPECT_EQ(qv_config_find_tag(only, strlen(only), 1, "Exclude", &v, &len), 0);
}

class ConfigFile : public ::testing::Test {
 protected:
  int open_with(const std::string &content) {
    std::string path = dir_ / "tavrix.conf";
    EXPECT_TRUE(tavrix_test::write_file(path, content));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  ~ConfigFile() override {
    for (int fd : fds_) close(fd);
  }
  tavrix_test::TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(ConfigFile, InterceptDecision) {
  struct Case {
    std::string content;
    const char *name;
    int expect;
  } cases[] = {
      {"", "/bin/bash", 1},  // an empty file intercepts everything
      {"Tenant 1.2\n", "/bin/bash", 0},
      {"Tenant 1.2\n", "/usr/bin/python3", 1},
      {"Include bash\n", "/bin/bash", 1},
      {"Exclude python\n", "/usr/bin/python3", 0},
      {"InjectionExclude python\n", "/usr/bin/python3", 1},
      {"Exclude python\nExclude perl\n", "/usr/bin/python3", 1},
      {"# Include bash\nInclude ssh\n", "/bin/bash", 0},
      // A key past the read window is not seen; one inside it is.
      {"Exclude python\n" + std::string(5000, '#') + "\nInclude python\n", "/usr/bin/python3", 0},
      {std::string(QV_TAG_WINDOW - 20, '#') + "\nExclude python\n", "/usr/bin/python3", 0},
      {std::string(QV_TAG_WINDOW - 6, '#') + "\nExclude python\n", "/usr/bin/python3", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qv_intercept_filter(open_with(c.content), c.name), c.expect)
        << c.content.substr(0, 60) << " / " << c.name;
}

TEST_F(ConfigFile, UnreadableDescriptorIsReportedAndPositionIsIgnored) {
  // The caller intercepts on -1 (fail open) and logs errno.
  errno = 0;
  EXPECT_EQ(qv_intercept_filter(-1, "/bin/bash"), -1);
  EXPECT_EQ(errno, EBADF);
  int fd = open_with("Include bash\n");
  ASSERT_EQ(lseek(fd, 0, SEEK_END), 13);
  EXPECT_EQ(qv_intercept_filter(fd, "/bin/bash"), 1);
  // A directory cannot be read.
  int dfd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  fds_.push_back(dfd);
  errno = 0;
  EXPECT_EQ(qv_intercept_filter(dfd, "/bin/bash"), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(ConfigFile, TagCopy) {
  int fd = open_with("Tenant 1.2\nExclude  httpd;nginx  \n");
  char *v = qv_config_get_tag_fd(fd, "Exclude");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "httpd;nginx");
  free(v);
  EXPECT_EQ(qv_config_get_tag_fd(fd, "Include"), nullptr);
  EXPECT_EQ(qv_config_get_tag_fd(open_with(""), "Exclude"), nullptr);
}

}  // namespace
