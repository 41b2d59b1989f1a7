// Pieces of the library's start-up that can be driven without preloading:
// the application type, the real-function table and the /proc readers.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qv_intercept.h"
#include "qv_loader.h"
#include "qv_os.h"
#include "qv_utils.h"
#include "test_support.h"

namespace {

TEST(AppType, FirstMatchingTokenDecides) {
  struct Case {
    const char *list;
    const char *path;
    int expect;
  } cases[] = {
      {QV_SQL_APP_TOKENS, "/usr/lib/postgresql/15/bin/postgres", APPTYPE_POSTGRESQL},
      {QV_SQL_APP_TOKENS, "/usr/sbin/mysqld", APPTYPE_MYSQL},
      {QV_SQL_APP_TOKENS, "/u01/oracle/bin/tnslsnr", APPTYPE_ORACLE},
      {QV_SQL_APP_TOKENS, "/opt/sybase/dataserver", APPTYPE_SYBASE},
      {QV_URL_APP_TOKENS, "/usr/sbin/httpd", APPTYPE_APACHE},
      {QV_URL_APP_TOKENS, "/usr/sbin/apache2", APPTYPE_APACHE},
      {QV_URL_APP_TOKENS, "/usr/sbin/nginx", APPTYPE_NGINX},
      {QV_URL_APP_TOKENS, "/usr/bin/python3", APPTYPE_UNKNOWN},
      {"zz;nginx;http", "/opt/http-nginx", APPTYPE_NGINX},  // list order, not path order
  };
  for (const auto &c : cases) {
    g_app_type = -1;
    set_aftype(c.list, c.path);
    EXPECT_EQ(g_app_type, c.expect) << c.path;
  }
}

TEST(ProcRecord, LibraryVersion) {
  struct Case {
    uint64_t flag_libver;
    uint64_t uname_libver;
    unsigned expect;
  } cases[] = {{3, 182, 113}, {0, 182, 182}, {0, 0x100000000ULL + 7, 7}, {255, 0, 365}};
  for (const auto &c : cases) {
    TrackProcess p;
    memset(&p, 0, sizeof p);
    p.flags = QV_PROCF_SLP | (c.flag_libver << QV_PROCF_LIBVER_SHIFT);
    p.uname.fields.libver = c.uname_libver;
    EXPECT_EQ(qv_get_libver(&p), c.expect) << c.flag_libver << " " << c.uname_libver;
    EXPECT_EQ(qv_adjust_uname(&p), &p.uname);
  }
  EXPECT_EQ(qv_get_libver(nullptr), 0u);
  EXPECT_EQ(qv_adjust_uname(nullptr), nullptr);
}

// Address records as the socket tables and detail lines hold them.
TEST(ProcRecord, AddressText) {
  const std::string long_path(60, 'p');
  struct Case {
    int family;
    const char *addr;  // text for inet_pton, or the stored path text
    size_t bufsize;
    int expect_version;
    const char *expect_text;  // null: buffer untouched
  } cases[] = {
      {AF_INET, "192.0.2.17", 52, VX_SOCK_IPV4, "192.0.2.17"},
      {AF_INET6, "2001:db8::1", 52, VX_SOCK_IPV6, "2001:db8::1"},
      {AF_INET6, "::ffff:10.1.2.3", 52, VX_SOCK_IPV6, "::ffff:10.1.2.3"},
      {AF_INET, "192.0.2.17", 8, VX_SOCK_IPV4, "192.0.2"},
      {QV_SOCK_FAMILY_PATH, "/run/app.sock", 52, VX_SOCKVER_NONE, "/run/app.sock"},
      {QV_SOCK_FAMILY_PATH, long_path.c_str(), 52, VX_SOCKVER_NONE, nullptr},
      {26, "2001:db8::1", 52, VX_SOCKVER_NONE, nullptr},  // the other system's number means nothing here
      {0, "", 52, VX_SOCKVER_NONE, nullptr},
  };
  for (const auto &c : cases) {
    unsigned char rec[56];
    memset(rec, 0, sizeof rec);
    uint16_t fam = (uint16_t)c.family;
    memcpy(rec, &fam, 2);
    if (c.family == AF_INET) inet_pton(AF_INET, c.addr, rec + 4);
    if (c.family == AF_INET6 || c.family == 26) inet_pton(AF_INET6, c.addr, rec + 8);
    if (c.family == QV_SOCK_FAMILY_PATH) memcpy(rec + 4, c.addr, std::min<size_t>(strlen(c.addr), 46));
    char buf[64];
    memset(buf, 'Z', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    EXPECT_EQ(qv_sock_to_saddr(rec, buf, c.bufsize), c.expect_version) << c.addr;
    if (c.family == QV_SOCK_FAMILY_PATH && !c.expect_text)
      EXPECT_EQ(std::string(buf), std::string(46, 'p'));  // the stored 46 bytes, never beyond
    else if (c.expect_text) EXPECT_STREQ(buf, c.expect_text);
    else EXPECT_EQ(buf[0], 'Z');
  }
}

TEST(RealFunctions, ResolvedByTheirLinuxNames) {
  EXPECT_EQ(qv_funcs_populate(), 1);
  EXPECT_NE(qv_libc_fork, nullptr);
  EXPECT_NE(qv_libc_socket, nullptr);
  EXPECT_NE(qv_libc_connect, nullptr);
  EXPECT_NE(qv_libc_sendmsg, nullptr);
  EXPECT_NE(qv_libc_accept4, nullptr);
  EXPECT_EQ(qv_libc_zone_enter, nullptr);  // Linux has none: optional
  EXPECT_EQ(QV_REAL(zone_enter_flags), nullptr);
  EXPECT_EQ((void *)QV_REAL(write), (void *)qv_libc_write);
  EXPECT_EQ(qvi_real_fn(-1), nullptr);
  EXPECT_EQ(qvi_real_fn(QV_REAL_COUNT), nullptr);
}

// Start-up reads the real functions from the loaded objects' hash tables
// instead of asking dlsym for each; whatever it finds must be what dlsym
// gives, the default version where a name has several.
TEST(RealFunctions, HashTablesGiveWhatDlsymGives) {
  std::vector<const char *> names = {
#define QV_TEST_NAME_REAL(name, sym, cls, ret, params) sym,
      QV_REAL_FUNCS(QV_TEST_NAME_REAL)
#undef QV_TEST_NAME_REAL
#define QV_TEST_NAME_ALIAS(name, sym, ret, params) sym,
          QV_ALIAS_FUNCS(QV_TEST_NAME_ALIAS)
#undef QV_TEST_NAME_ALIAS
      // several versions each in the system library
      "realpath",
      "fmemopen", "pthread_cond_wait", "sched_setaffinity", "posix_spawn",
      // defined nowhere
      "tavrix_no_such_function"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    int known = -1;
    void *p = qvi_next_symbol(name, &known);
    ASSERT_EQ(known, 1);
    EXPECT_EQ(p, dlsym(RTLD_NEXT, name));
  }
  // A function the system library picks at run time (an IFUNC) is left to
  // dlsym; where another object stands in for it (a sanitizer's runtime),
  // the stand-in is found like any other function.
  int known = -1;
  void *p = qvi_next_symbol("memcpy", &known);
  if (known) { EXPECT_EQ(p, dlsym(RTLD_NEXT, "memcpy")); }
}

TEST(ProcReaders, OwnProcess) {
  char name[260];
  ASSERT_EQ(qv_os::qv_os_get_proc_name(getpid(), name, sizeof name), 1);
  EXPECT_EQ(std::string(name), std::filesystem::read_symlink("/proc/self/exe").string());
  char small[5];
  ASSERT_EQ(qv_os::qv_os_get_proc_name(getpid(), small, sizeof small), 1);
  EXPECT_EQ(std::string(small), std::string(name).substr(0, 4));
  EXPECT_EQ(qv_os::qv_os_get_proc_name(-5, name, sizeof name), 0);
  EXPECT_STREQ(name, "");

  proc_stat st;
  memset(&st, 0, sizeof st);
  ASSERT_EQ(qv_os::qv_os_get_proc_stat(getpid(), &st), 1);
  EXPECT_EQ(st.pid, getpid());
  EXPECT_EQ(st.ppid, getppid());
  EXPECT_EQ(st.state, 'R');
  EXPECT_GT(st.rss, 0);
  EXPECT_GT(st.num_threads, 0);
  long long now = time(nullptr);
  EXPECT_LE(st.starttime, now);
  EXPECT_GT(st.starttime, now - 3600);
  uint64_t start = qv_os::qv_os_get_proc_starttime(getpid(), nullptr);
  EXPECT_EQ(start, ((uint64_t)st.starttime + 11644473600ULL) * 1000000ULL);
  EXPECT_EQ(qv_os::qv_os_get_proc_stat(-5, nullptr), 0);
  EXPECT_EQ(qv_os::qv_os_get_proc_starttime(-5, nullptr), 0u);

  char target[260];
  ASSERT_EQ(qv_os::qv_os_get_fd_target(getpid(), 1, target, sizeof target), 1);
  EXPECT_EQ(std::string(target), std::filesystem::read_symlink("/proc/self/fd/1").string());
  EXPECT_EQ(qv_os::qv_os_get_threadID(), getpid());
}

// The boot time line lies behind one line per processor and a long
// interrupt line; only a whole line beginning with "btime " counts.
TEST(ProcReaders, BootTimeFromAnyStatFileSize) {
  tavrix_test::TempDir dir;
  std::string big;
  for (int cpu = 0; cpu < 512; cpu++) big += "cpu" + std::to_string(cpu) + " 1 2 3 4 5 6 7 8 9 10\n";
  std::string intr = "intr";
  for (int i = 0; i < 20000; i++) intr += " 0";
  struct Case {
    std::string text;
    long long expect;
  } cases[] = {
      {"cpu 1 2\nbtime 1700000000\nprocesses 5\n", 1700000000},
      {big + intr + " btime 99\nbtime 1700000001\n", 1700000001},
      {big + "btime 1700000002", 1700000002},  // no final newline
      {"xbtime 5\n btime 6\n", 0},
      {"", 0},
  };
  for (const auto &c : cases) {
    std::string path = dir / "stat";
    ASSERT_TRUE(tavrix_test::write_file(path, c.text));
    EXPECT_EQ(qv_os::qv_os_read_btime(path.c_str()), c.expect) << c.text.size();
  }
  EXPECT_EQ(qv_os::qv_os_read_btime((dir / "missing").c_str()), 0);
  EXPECT_GT(qv_os::qv_os_boot_time(), 0);
  EXPECT_EQ(qv_os::qv_os_boot_time(), qv_os::qv_os_read_btime("/proc/stat"));
}

// Every process takes its boot time from the clocks; an answer off by one
// second would move every start time, and the daemon would no longer match
// its records to processes. Asked many times, so that some readings fall
// near a second boundary: the answer is the kernel's or none.
TEST(ProcReaders, BootTimeFromClocksIsTheKernels) {
  long long kernel = qv_os::qv_os_read_btime("/proc/stat");
  ASSERT_GT(kernel, 0);
  int answered = 0;
  for (int i = 0; i < 200000; i++) {
    long long bt = qv_os::qv_os_boot_time_from_clocks();
    if (bt == 0) continue;
    answered++;
    ASSERT_EQ(bt, kernel) << "reading " << i;
  }
  EXPECT_GT(answered, 190000);
  EXPECT_EQ(qv_os::qv_os_read_btime("/proc/stat"), kernel) << "the clock was set during the test";
}

// The command line comes back with blanks between the arguments; the full
// length is reported even when the buffer cuts it.
TEST(ProcReaders, CommandLine) {
  struct Case {
    size_t arg_len;
    int bufsize;
  } cases[] = {{10, 1024}, {1000, 1024}, {1500, 1024}, {40, 16}};
  for (const auto &c : cases) {
    std::string arg(c.arg_len, 'a');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "/bin/sh", "-c", "sleep 5", arg.c_str(), (char *)nullptr);
      _exit(127);
    }
    std::string expect = "/bin/sh -c sleep 5 " + arg;
    std::vector<char> buf(c.bufsize);
    int len = 0;
    // Until the child's exec has finished, the kernel shows the parent's
    // command line, or a mix of old and new while exec builds the new one.
    auto settled = [&] {
      return len == (int)expect.size() && std::string(buf.data()) == expect.substr(0, c.bufsize - 1);
    };
    tavrix_test::wait_until([&] {
      len = qv_os::qv_os_get_proc_cmdline(pid, buf.data(), c.bufsize);
      return settled();
    });
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(len, (int)expect.size());
    EXPECT_EQ(std::string(buf.data()), expect.substr(0, c.bufsize - 1));
  }
  char buf[16];
  EXPECT_EQ(qv_os::qv_os_get_proc_cmdline(-5, buf, sizeof buf), 0);
}

}  // namespace
