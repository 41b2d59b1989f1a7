// The bytes of log upload files, compared whole with files kept in
// tests/collectors/log_output/: the same syslog datagrams and file lines
// (plain text, quotes, control bytes, valid and invalid UTF-8, NULs, lines
// longer than an event) must give the same files, byte for byte, with the
// default size limit and with one small enough to split them. The clock is
// the test clock, which stands still, so the time fields are fixed.
//
// TAVRIX_LOG_OUTPUT_RECORD=<directory> writes what this run produced there
// instead of comparing (to renew the kept files after a deliberate change).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "qv_dir_watch.h"
#include "qv_log_file.h"
#include "qv_log_threads.h"
#include "qv_time.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// Texts that take every branch of the escaping: runs of plain bytes between
// the bytes that need escaping, sequences cut short, bytes never valid in
// UTF-8, and texts longer than one event.
std::vector<std::string> texts() {
  std::vector<std::string> t = {
      "plain ascii line 0123456789 with !#$%&'()*+,-./:;<=>?@[]^_`{|}~",
      "say \"hello\" to C:\\path\\to\\file and \\\" both",
      "controls \x01\x02\x03\b\t\f\r\x1b[0m\x1f and \x7f delete",
      "utf-8: h\xc3\xa9llo w\xc3\xb6rld \xe2\x80\x94 \xe2\x98\x83 \xf0\x9d\x84\x9e end",
      "invalid: \xff\xfe lone \x80 cont \xc0\xaf overlong \xed\xa0\x80 surrogate \xf4\x90\x80\x80 big \xe0\x80\xaf",
      "cut at the end \xe2\x82",
      "\xc3",
      "nul inside\0after the nul"s,
      "\"",
      "<14>Dec 14 23:59:59 host prog[123]: a typical syslog line",
  };
  // Longer than a syslog event and than a file line, with multibyte
  // characters and escapes across the places where they are cut.
  std::string longer;
  for (int i = 0; longer.size() < 5000; ++i)
    longer +=
        "chunk " + std::to_string(i) + (i % 7 == 0 ? " \xe2\x82\xac" : "") + (i % 11 == 0 ? " \"q\"\t" : "") + ";";
  t.push_back(longer);
  std::string plain(3000, 'x');
  t.push_back(plain);
  return t;
}

// Bytes waiting in the receive queue of the UDP socket bound to port, from
// /proc/net/udp; -1 when there is no such socket.
long received_queue(int port) {
  std::ifstream in("/proc/net/udp");
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  std::string l;
  std::getline(in, l);
  while (std::getline(in, l)) {
    char local[64], remote[64], queues[64];
    if (sscanf(l.c_str(), "%*s %63s %63s %*s %63s", local, remote, queues) != 3) continue;
    std::string loc = local;
    if (loc.size() < 5 || loc.substr(loc.size() - 5) != want) continue;
    const char *colon = strchr(queues, ':');
    return colon ? strtol(colon + 1, nullptr, 16) : -1;
  }
  return -1;
}

// Length of the followed file's path.
constexpr size_t kPathLength = 160;

// The exposed files' bytes in content order, the followed file's path
// replaced by a fixed text so that runs compare.
class LogOutput : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    qv_watch_reset_for_tests();
  }
  void TearDown() override {
    qv_time_clear_test_clock();
    stop_log_threads();
    qv_watch_reset_for_tests();
    LogFixture::TearDown();
  }

  std::string output() const {
    std::vector<std::string> files;
    for (const auto &n : exposed()) files.push_back(tavrix_test::read_file(dir_ / n));
    // Names carry the wall clock, which stands still: the files are taken
    // in the order of their content.
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto &f : files) all += f + "\n--\n";
    for (size_t at; (at = all.find(work_.path())) != std::string::npos;) all.replace(at, kPathLength, "<file>");
    return all;
  }

  void compare(const std::string &name) {
    std::string got = output();
    if (const char *record = getenv("TAVRIX_LOG_OUTPUT_RECORD")) {
      ASSERT_TRUE(tavrix_test::write_file(std::string(record) + "/" + name, got));
      return;
    }
    std::string want = tavrix_test::read_file(tavrix_test::source_dir() + "/tests/collectors/log_output/" + name);
    ASSERT_FALSE(want.empty()) << name;
    if (got == want) return;
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    size_t from = at > 80 ? at - 80 : 0;
    ADD_FAILURE() << name << ": first difference at byte " << at << " of " << want.size() << " (got " << got.size()
                  << ")\nwant: " << want.substr(from, 160) << "\ngot:  " << got.substr(from, 160);
  }

  tavrix_test::TempDir work_;
};

struct SizeCase {
  const char *name;
  int64_t max_upload_size;  // 0: the default
};

class LogOutputSizes : public LogOutput, public ::testing::WithParamInterface<SizeCase> {
 protected:
  void SetUp() override {
    LogOutput::SetUp();
    if (GetParam().max_upload_size)
      configure([](collect_config &c) {
        c.MaxUploadSize = GetParam().max_upload_size;
        c.StreamLogs = true;
      });
  }
  std::string golden(const char *what) const { return std::string(what) + "-" + GetParam().name + ".json"; }
};

TEST_P(LogOutputSizes, FileLines) {
  qv_time_set_test_clock({1700000040, 250000000}, {5000, 0});
  // The name goes into every event and counts against the size limit: it
  // has the same length whatever the temporary directory's.
  ASSERT_LT(work_.path().size(), kPathLength - 10);
  const std::string path = work_ / (std::string(kPathLength - work_.path().size() - 5, 'a') + ".log");
  ASSERT_TRUE(tavrix_test::write_file(path, ""));
  std::string config = R"([{"type":"FILE","id":"21","limit":"0","source":")" + path + R"("}])";
  ASSERT_EQ(get_log_config_info_json(config.data(), config.size()), 1);
  qv_log_file_monitor_begin();
  std::string text;
  for (const auto &t : texts()) text += t + "\n";
  text += "a last line without its newline";
  ASSERT_TRUE(tavrix_test::write_file(path, text));
  for (int pass = 0; pass < 50 && qv_log_file_monitor_pass(); ++pass) {}
  qv_log_file_monitor_end();
  compare(golden("file"));
}

TEST_P(LogOutputSizes, SyslogDatagrams) {
  qv_time_set_test_clock({1700000040, 250000000}, {5000, 0}, QV_TEST_SLEEP_WAIT);
  int port = tavrix_test::free_udp_port();
  log_data source{};
  source.id = 12;
  source.type = QV_LOG_SOURCE_SYSLOG;
  snprintf(source.source, sizeof source.source, "%d", port);
  strcpy(source.filter, ".");
  std::thread receiver([&] { qv_log_syslog_thread(&source); });

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::string> datagrams = texts();
  datagrams.push_back("");
  datagrams.push_back("two\nlines in one datagram\n");
  datagrams.push_back(std::string(2000, '\xe2'));
  // Sent in order once the receiver has bound its socket.
  auto sent_all = [&] {
    for (const auto &d : datagrams)
      if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
          static_cast<ssize_t>(d.size()))
        return false;
    return true;
  };
  auto wait_for = [](const std::function<bool()> &cond) { return tavrix_test::wait_until(cond, 30); };
  ASSERT_TRUE(wait_for([&] { return received_queue(port) >= 0; }));
  ASSERT_TRUE(sent_all());
  // The stop comes as soon as the socket is empty: what the receiver has
  // taken from it but not yet written must still reach the file.
  ASSERT_TRUE(wait_for([&] { return received_queue(port) == 0; }));
  close(fd);
  qv_log_set_thread_stop(true);
  receiver.join();
  qv_log_set_thread_stop(false);
  compare(golden("syslog"));
}

INSTANTIATE_TEST_SUITE_P(Limits, LogOutputSizes, ::testing::Values(SizeCase{"default", 0}, SizeCase{"small", 1500}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
