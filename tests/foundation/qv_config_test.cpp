// The agent configuration record: keys, defaults, limits, the proxy file,
// the test configuration, control bits, and bad configuration files.
#include "qv_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "qv_log_archive.h"
#include "qv_shm_utils.h"
#include "qv_socket_filter.h"
#include "track.h"

namespace {

using C = collect_config;

// Reads the key's value from the record published by the latest load, in the same text form the
// tables below use (booleans as True/False, periods in milliseconds), so each check compares
// strings whatever the field's type.
std::string field(const char *key) { return qv_config_field_text(*qv_config.get(), key); }

// CollectPeriod must be one of its list, SummaryPeriod a whole multiple of
// it and NIPDPeriod more than 0; values that wrap 32 bits are not taken.
TEST_F(ConfigTest, PeriodsOutsideTheirRulesFallBack) {
  // Each case gives a name, one or more configuration texts, a check on the resulting record and
  // the messages expected; a case with two texts shows what a later load keeps from an earlier
  // one. Here 4294967356 is 2^32 + 60 and 4294967298 is 2^32 + 2, so a loader that cut the number
  // to 32 bits would see the valid 60 or 2 and take it.
  expect_loads({
      {"collect period outside the list",
       {"CollectPeriod 45\n"},
       [](const C &c) { EXPECT_EQ(c.CollectPeriod, 20000); },
       {"Invalid collect period, 45"}},
      {"collect period that wraps 32 bits to a valid one",
       {"CollectPeriod 4294967356\n"},
       [](const C &c) { EXPECT_EQ(c.CollectPeriod, 20000); },
       {"Invalid collect period, 4294967356"}},
      {"NIPD period that wraps 32 bits",
       {"NIPDPeriod 4294967298\n"},
       [](const C &c) { EXPECT_EQ(c.NIPDPeriod, 20000); },
       {"Invalid NIPD period, 4294967298 ms"}},
      {"summary period a multiple of the collect period",
       {"CollectPeriod 60\nSummaryPeriod 300\n"},
       [](const C &c) {
         // Values are written in seconds and held in milliseconds: 60 becomes 60000, and 300 is 5
         // times 60, so the summary period is kept.
         EXPECT_EQ(c.CollectPeriod, 60000);
         EXPECT_EQ(c.SummaryPeriod, 300000);
       },
       {}},
      {"summary period no multiple",
       {"CollectPeriod 60\nSummaryPeriod 90\n"},
       [](const C &c) { EXPECT_EQ(c.SummaryPeriod, 0); },
       {}},
      {"NIPD period 0",
       {"NIPDPeriod 0\n"},
       [](const C &c) { EXPECT_EQ(c.NIPDPeriod, 20000); },
       {"Invalid NIPD period, 0 ms"}},
      {"NIPD period 2", {"NIPDPeriod 2\n"}, [](const C &c) { EXPECT_EQ(c.NIPDPeriod, 2000); }, {}},
  });
}

// A number outside its range gives its default, with the value shown as
// read.
TEST_F(ConfigTest, NumbersOutsideTheirRangeFallBackToTheirDefault) {
  // The message repeats the twenty-digit text as written rather than a clipped or wrapped number,
  // so a reader can find the line in the file.
  expect_loads({
      {"out-of-range number shown as read",
       {"pdThreadCount 99999999999999999999\n"},
       [](const C &c) { EXPECT_EQ(c.pdThreadCount, 5); },
       {"pdThreadCount value 99999999999999999999 is outside 1 to 64; using 5"}},
      {"DiskSpace 0",
       {"DiskSpace 0\n"},
       [](const C &c) { EXPECT_EQ(c.DiskSpace, 50); },
       {"Invalid 'DiskSpace' value - default to 50 MB"}},
      {"DiskSpaceTime negative",
       {"DiskSpaceTime -3\n"},
       [](const C &c) { EXPECT_EQ(c.DiskSpaceTime, 72); },
       {"Invalid 'DiskSpaceTime' value - default to 72 hrs"}},
  });
}

// DataKeep counts the uploaded items kept; a value outside 0..1000 keeps one.
TEST_F(ConfigTest, DataKeepIsReadFrom0To1000ElseOne) {
  // DataKeep yes reads as 1. The negative case loads 7 first, so its result of 1 comes from the
  // fallback and not from a leftover value; 4294967298 is 2^32 + 2 and must not pass as 2.
  expect_loads({
      {"DataKeep 0 keeps nothing", {"DataKeep 0\n"}, [](const C &c) { EXPECT_EQ(c.DataKeep, 0); }, {}},
      {"DataKeep 1000", {"DataKeep 1000\n"}, [](const C &c) { EXPECT_EQ(c.DataKeep, 1000); }, {}},
      {"DataKeep yes", {"DataKeep yes\n"}, [](const C &c) { EXPECT_EQ(c.DataKeep, 1); }, {}},
      {"DataKeep negative",
       {"DataKeep 7\n", "DataKeep -2\n"},
       [](const C &c) { EXPECT_EQ(c.DataKeep, 1); },
       {"DataKeep value -2 is outside 0 to 1000; using 1"}},
      {"DataKeep 1001",
       {"DataKeep 1001\n"},
       [](const C &c) { EXPECT_EQ(c.DataKeep, 1); },
       {"DataKeep value 1001 is outside 0 to 1000; using 1"}},
      {"DataKeep that wraps 32 bits to a small one",
       {"DataKeep 4294967298\n"},
       [](const C &c) { EXPECT_EQ(c.DataKeep, 1); },
       {"DataKeep value 4294967298 is outside 0 to 1000; using 1"}},
      {"DataKeep 3", {"DataKeep 3\n"}, [](const C &c) { EXPECT_EQ(c.DataKeep, 3); }, {}},
  });
}

// MaxUploadSize is held between 1 KiB and 20 MiB; a small one is warned of.
TEST_F(ConfigTest, UploadSizeIsHeldBetweenOneKiBAnd20MiB) {
  // The limits are 1024 and 20971520 bytes (20 × 1048576). The last case is 2^32 + 1024; cut to 32
  // bits it would read as exactly the minimum, but it is clamped to the maximum with no message
  // listed.
  expect_loads({
      {"upload size 500",
       {"MaxUploadSize 500\n"},
       [](const C &c) { EXPECT_EQ(c.MaxUploadSize, 1024); },
       {"MaxUploadSize below 1KiB is not allowed, setting to min."}},
      {"upload size 30000000",
       {"MaxUploadSize 30000000\n"},
       [](const C &c) { EXPECT_EQ(c.MaxUploadSize, 20971520); },
       {"MaxUploadSize above 20480 KiB is not allowed, setting to max."}},
      {"upload size 5000",
       {"MaxUploadSize 5000\n"},
       [](const C &c) { EXPECT_EQ(c.MaxUploadSize, 5000); },
       {"Upload size being configured this small may cause signficant delays"}},
      {"upload size that wraps 32 bits",
       {"MaxUploadSize 4294968320\n"},
       [](const C &c) { EXPECT_EQ(c.MaxUploadSize, 20971520); },
       {}},
  });
}

// A tenant too long or absent gives the default; a collector id of a bad
// length, or none, keeps the one loaded before; any other is taken as
// written, whatever its characters.
TEST_F(ConfigTest, BadTenantGivesTheDefaultAndBadCollectorIdKeepsTheOldOne) {
  // The missing-tenant case loads "Tenant 1.2" first and then a text without Tenant, so the
  // default returns instead of the earlier value; the collector id cases load 4711 first so that
  // keeping it is visible. 259 characters is the longest id taken here, while 300 is refused.
  expect_loads({
      {"tenant of ten characters",
       {"Tenant 1234567890\n"},
       [](const C &c) { EXPECT_STREQ(c.Tenant, "linuxtest"); },
       {"tenant name is too long using default name"}},
      {"tenant missing",
       {"Tenant 1.2\n", "Verbose yes\n"},
       [](const C &c) { EXPECT_STREQ(c.Tenant, "linuxtest"); },
       {}},
      {"collector id of 300 characters",
       {"CollectorID 4711\n", "CollectorID " + std::string(300, '7') + "\n"},
       [](const C &c) { EXPECT_STREQ(c.CollectorID, "4711"); },
       {"collector id is invalid length. Keeping old value."}},
      {"empty collector id",
       {"CollectorID 4711\n", "CollectorID \n"},
       [](const C &c) { EXPECT_STREQ(c.CollectorID, "4711"); },
       {"collector id is invalid length. Keeping old value."}},
      {"collector id absent keeps it",
       {"CollectorID 4711\n", "Tenant 1\n"},
       [](const C &c) { EXPECT_STREQ(c.CollectorID, "4711"); },
       {}},
      {"collector id that is no number",
       {"CollectorID 4711\n", "CollectorID 7f3a-11\n"},
       [](const C &c) { EXPECT_STREQ(c.CollectorID, "7f3a-11"); },
       {}},
      {"collector id with blanks and URL characters",
       {"CollectorID a b/c&d=e%f?g+h\n"},
       [](const C &c) { EXPECT_STREQ(c.CollectorID, "a b/c&d=e%f?g+h"); },
       {}},
      {"collector id of 259 characters",
       {"CollectorID " + std::string(259, 'x') + "\n"},
       [](const C &c) { EXPECT_EQ(std::string(c.CollectorID), std::string(259, 'x')); },
       {}},
  });
  // None of them is named in a warning.
  load("CollectorID 7f3a-11\n");
  // The id 7f3a-11 is taken without complaint, and this asserts that the whole log holds no line
  // naming CollectorID at all.
  EXPECT_FALSE(logged("CollectorID")) << all_logs();
}

// The upload URL is made https whatever scheme it names, or none; a
// replaced scheme is named.
TEST_F(ConfigTest, UploadUrlAlwaysUsesHttps) {
  expect_loads({
      {"http URL becomes https",
       {"URL http://up.example/SaveData.py/save_data\n"},
       [](const C &c) { EXPECT_STREQ(c.URL, "https://up.example/SaveData.py/save_data"); },
       {"URL 'http://up.example/SaveData.py/save_data' does not use https; using "
        "https://up.example/SaveData.py/save_data"}},
      {"any other scheme becomes https",
       {"URL ftp://up.example/https\n"},
       [](const C &c) { EXPECT_STREQ(c.URL, "https://up.example/https"); },
       {"URL 'ftp://up.example/https' does not use https; using https://up.example/https"}},
      {"https in capitals",
       {"URL HTTPS://up.example/x\n"},
       [](const C &c) { EXPECT_STREQ(c.URL, "https://up.example/x"); },
       {}},
      {"URL without scheme",
       {"URL up.example/x\n"},
       [](const C &c) { EXPECT_EQ(std::string(c.URL).rfind("https://", 0), 0u) << c.URL; },
       {"Could not find well-formed URL entry in ", "tavrix.conf.  Using https://"}},
  });
  // The log is emptied so that only the next load's messages count.
  clear_logs();
  // Two URL lines, the first with an upper-case scheme, must leave no warning about https.
  load("URL HTTPS://up.example/x\nURL https://up.example/y\n");
  EXPECT_FALSE(logged("does not use https")) << all_logs();
}

// The agent port: a Unix socket at a fixed path, or a TCP port on loopback.
TEST_F(ConfigTest, AgentPortIsAUnixSocketOrALoopbackPort) {
  // The Unix socket path goes through qv_fixed_path, the same mapping below the test root used for
  // the data directories.
  expect_loads({
      {"AgentPort unixdomain",
       {"AgentPort unixdomain\n"},
       [](const C &c) {
         // 110 is sizeof(struct sockaddr_un) on Linux, so the whole structure is passed as the
         // address length rather than the length of the path.
         EXPECT_EQ(c.port_thread_info.sock_addr_len, 110);
         EXPECT_EQ(c.port_thread_info.sock_addr.un.sun_family, AF_UNIX);
         EXPECT_EQ(std::string(c.port_thread_info.sock_addr.un.sun_path),
                   agent_utils::qv_fixed_path("/opt/tavrix/port"));
       },
       {}},
      {"AgentPort 9999",
       {"AgentPort 9999\n"},
       [](const C &c) {
         // 16 is sizeof(struct sockaddr_in); port and address are in network byte order, hence
         // ntohs and ntohl.
         EXPECT_EQ(c.port_thread_info.sock_addr_len, 16);
         EXPECT_EQ(c.port_thread_info.sock_addr.in.sin_family, AF_INET);
         EXPECT_EQ(ntohs(c.port_thread_info.sock_addr.in.sin_port), 9999);
         // The TCP port only listens on 127.0.0.1. Both an out-of-range port and a missing key
         // give 23532.
         EXPECT_EQ(ntohl(c.port_thread_info.sock_addr.in.sin_addr.s_addr), INADDR_LOOPBACK);
       },
       {}},
      {"AgentPort out of range",
       {"AgentPort 70000\n"},
       [](const C &c) { EXPECT_EQ(ntohs(c.port_thread_info.sock_addr.in.sin_port), 23532); },
       {"AgentPort 70000 is not a port number"}},
      {"AgentPort absent",
       {"Tenant 1\n"},
       [](const C &c) { EXPECT_EQ(ntohs(c.port_thread_info.sock_addr.in.sin_port), 23532); },
       {}},
  });
}

// JVLDataFormat: the low bit of each record kind's version number; a text
// that is no JSON object sets none.
TEST_F(ConfigTest, JvlDataFormatTakesTheLowBitOfEachVersionAndNothingOfBadJson) {
  // The check loop expects only entries 0, 1 and 8 set out of 18: entry 0 is the JVL_VALID flag
  // and the other two belong to the record kinds named with odd versions (1 and 7);
  // ProcessorSnapshot's 1 shows nowhere in this loop.
  expect_loads({
      {"JVL versions",
       {R"(JVLDataFormat {"SystemSnapshot":1,"ProcessorSnapshot":1,"PolledDataSnapshot":7})"
        "\n"},
       [](const C &c) {
         for (int i = 0; i < 18; i++) EXPECT_EQ(c.jvl_output.entry[i], i == 0 || i == 1 || i == 8 ? 1 : 0) << i;
       },
       {"JVL snapshot versions: 1 0 0 0 0 0 0 1 0 0 0 0 0", "JVL snapshot versions: 0 0"}},
      {"JVL low bits",
       {R"(JVLDataFormat {"NetworkDeviceSnapshot":256,"AgentSummarizedSystemSummary":1.9,)"
        R"("AgentSummarizedNetworkDevicesSummary":-1,"SystemSnapshot":"1"})"
        "\n"},
       [](const C &c) {
         // Only the low bit of a number counts: 256 gives 0, -1 gives 1, 1.9 gives 1, and the
         // string "1" is no number and gives 0; the object itself is valid.
         EXPECT_EQ(c.jvl_output.entry[JVL_VALID], 1);
         EXPECT_EQ(c.jvl_output.entry[JVL_NETWORK_DEVICE_SNAPSHOT], 0);
         EXPECT_EQ(c.jvl_output.entry[JVL_SYSTEM_SUMMARY], 1);
         EXPECT_EQ(c.jvl_output.entry[JVL_NETWORK_DEVICES_SUMMARY], 1);
         EXPECT_EQ(c.jvl_output.entry[JVL_SYSTEM_SNAPSHOT], 0);
       },
       {}},
      {"JVL invalid JSON",
       {R"(JVLDataFormat {"SystemSnapshot":1)"
        "\n",
        R"(JVLDataFormat {"SystemSnapshot":1,})"
        "\n"},
       [](const C &c) {
         for (int i = 0; i < 18; i++) EXPECT_EQ(c.jvl_output.entry[i], 0) << i;
       },
       {}},
  });
}

// A list absent from a later load is kept, a boolean goes back to its
// default; words of SLPAggregation and MonitorNamespace give their numbers.
TEST_F(ConfigTest, AbsentListsAreKeptAndWordsGiveTheirNumbers) {
  // Include and ProcInfoList survive a load that leaves them out, while the boolean NIPD, set
  // false by the first load, goes back to its default true.
  expect_loads({
      {"removed Include kept, removed boolean back to its default",
       {"Include sshd;cron\nNIPD false\nProcInfoList a;b\n", "Tenant 1\n"},
       [](const C &c) {
         EXPECT_STREQ(c.Include.get(), "sshd;cron");
         EXPECT_STREQ(c.procInfo.bw_list, "a;b");
         EXPECT_TRUE(c.NIPD);
       },
       {}},
      {"ProcInfo without a value still marks the list valid",
       {"ProcInfo\n", "Tenant 1\n"},
       [](const C &c) {
         // A bare ProcInfo key marks the list as valid and a blacklist, with no list text.
         EXPECT_TRUE(c.procInfoValid);
         EXPECT_TRUE(c.procInfo.blacklist);
       },
       {}},
      {"SLPAggregation words",
       {"SLPAggregation withoutsockets\n"},
       [](const C &c) { EXPECT_EQ(c.SLPAggregation, 2); },
       {}},
      {"SLPAggregation none", {"SLPAggregation FALSE\n"}, [](const C &c) { EXPECT_EQ(c.SLPAggregation, 1); }, {}},
      {"MonitorNamespace http as root",
       {"MonitorNamespace http\n"},
       [](const C &c) { EXPECT_EQ(c.MonitorNamespace, geteuid() == 0 ? 3 : 0); },
       {}},
  });
}

// The defaults as the configuration's documentation gives them, in the
// record's text form (periods in milliseconds, fixed paths below the test
// root). RequireWebCert is true on purpose (docs/hardening.md).
const std::map<std::string, std::string> kDocumentedDefaults = {
    {"IncludeDiagnosticsOnExit", "False"},
    {"MaxUploadSize", "1048576"},
    {"pdThreadCount", "5"},
    {"CollectPeriod", "20000"},
    {"NIPDPeriod", "5000"},
    {"SummaryPeriod", "0"},
    {"EnableInterfaceCountersUploads", "False"},
    {"Compression", "True"},
    {"DataDir", "/opt/tavrix/data"},
    {"DataKeep", "1"},
    {"UploadNewestFirst", "False"},
    {"DataKeepDir", "/tmp/tavrix/data"},
    {"Verbose", "False"},
    {"NIPD", "True"},
    {"NonInterceptedTCP", "True"},
    {"NonInterceptedUDP", "False"},
    {"NonInterceptedUnix", "False"},
    {"GlobalZoneOnly", "False"},
    {"FileMonitorRead", "False"},
    {"FileMonitor", ""},
    {"ProcInfo", "True"},
    {"ProcInfoList", ""},
    {"ThreadInfo", "True"},
    {"ThreadInfoList", ""},
    {"SocketInfo", "True"},
    {"SocketInfoList", ""},
    {"FileInfo", "True"},
    {"FileInfoList", ""},
    {"FileDetails", "False"},
    {"SocketDetails", "False"},
    {"DiskSpacePruneOld", "True"},
    {"DiskSpace", "50"},
    {"DiskSpaceTime", "72"},
    {"EventPollingInterval", "1000"},
    {"LogURL", "False"},
    {"LogSQL", "False"},
    {"TestMode", "False"},
    {"MissNothingData", "True"},
    {"NagiosFreq", "10"},
    {"PreloadLibrary", "False"},
    {"BacktraceOnCrash", "True"},
    {"CoreOnCrash", "True"},
    {"CacheLastDiag", "True"},
    {"MonitorNamespace", "0"},
    {"NamespaceFilter", "True"},
    {"NamespaceFilterList", ""},
    {"Proxy-Server", ""},
    {"Proxy-Port", ""},
    {"Proxy-Username", ""},
    {"Proxy-Password", ""},
    {"SLPAggregation", "0"},
    {"StatsDPassThrough", "False"},
    {"StatsDPort", "8125"},
    {"SyslogAddress", "127.0.0.1"},
    {"StreamLogs", "False"},
    {"KeepLogFilesCurrent", "False"},
    {"CollectorID", "0"},
    {"Tenant", "linuxtest"},
    {"Include", ""},
    {"Exclude", ""},
    {"RequireWebCert", "True"},
    {"CompressPolledData", "False"},
    {"Inject", "False"},
    {"InjectionExclude", "(/libzmq\\.so)"},
    {"ThrottleTime", "100"},
    {"FQDN", "False"},
    {"UDP_ART", "False"},
    {"NetworkTimeout", "120"},
};
// Keys that are no field of the record, or whose default the documentation
// names only in words (their shape is checked by SafeDefaults and the URL
// cases).
const std::set<std::string> kNoLiteralDefault = {"AgentPort", "JVLDataFormat", "DiskTypes",
                                                 "URL",       "URLfront",      "CollectorKey"};

// The two data directories are stored below the test root, so their documented default goes
// through the same qv_fixed_path mapping before comparison. A key with no documented default gives
// "(undocumented)", which matches no field text and so makes its check fail.
std::string documented_default(const char *key) {
  auto it = kDocumentedDefaults.find(key);
  if (it == kDocumentedDefaults.end()) return "(undocumented)";
  if (strcmp(key, "DataDir") == 0 || strcmp(key, "DataKeepDir") == 0)
    return agent_utils::qv_fixed_path(it->second.c_str());
  return it->second;
}

// Every key of the loader's table: absent gives its documented default, a
// value is read, and a ranged number outside its range (including values
// that wrap 32 bits) falls back with a message.
TEST_F(ConfigTest, EveryKeyOfTheTable) {
  // A file with only an unknown key leaves every real key absent, so this record holds the
  // defaults of all of them.
  load("UnknownKey 1\n");
  qv_config_ptr defaults = qv_config.get();
  size_t documented = 0;
  // Each entry of the loader's table gives the key name, its kind, its range and fallback for
  // numbers, its default text and whether it is read from the proxy file.
  for (const auto &k : qv_config_keys()) {
    SCOPED_TRACE(k.key);
    // Keys without a literal default are skipped here; the count lets the final check prove that
    // every entry of kDocumentedDefaults was matched to a table key.
    if (!kNoLiteralDefault.count(k.key)) {
      EXPECT_EQ(qv_config_field_text(*defaults, k.key), documented_default(k.key));
      documented++;
    }
    std::string prefix = std::string(k.key) + " ";
    auto load_key = [&](const std::string &value) {
      std::string line = prefix + value + "\n";
      // A proxy key is only read from the proxy file, so the line is written there and the main
      // file gets a plain tenant line to load with.
      if (k.proxy) {
        ASSERT_TRUE(tavrix_test::write_file(g_collection_path.proxy_config_file, line));
        load("Tenant 1\n");
      } else {
        load(line);
      }
    };
    // Seconds keys are stored in milliseconds, so a value written as 5 reads back as "5000" and
    // the expected texts below are multiplied by this scale.
    int64_t scale = k.kind == qv_config_kind::Seconds ? 1000 : 1;
    switch (k.kind) {
      case qv_config_kind::Bool: {
        std::string def = documented_default(k.key);
        // The value is the opposite of the default, in mixed case, so the field can only change if
        // the loader reads the word case-blind.
        load_key(def == "True" ? "no" : "Yes");
        EXPECT_NE(field(k.key), def);
        break;
      }
      case qv_config_kind::Int:
      case qv_config_kind::Seconds:
      case qv_config_kind::Int64: {
        // A key whose minimum exceeds its maximum has no range to test.
        if (k.min > k.max) break;
        // For a range of 1 to 64 the values are 0, 65, 4294967360 and -4294967295; the last two
        // wrap to 64 and 1 in 32 bits, so falling back proves the loader compares the full 64-bit
        // value.
        for (int64_t bad : {k.min - 1, k.max + 1, k.max + int64_t{4294967296}, k.min - int64_t{4294967296}}) {
          clear_logs();
          load_key(std::to_string(bad));
          // Every bad value must give the fallback, scaled like the good ones, and leave at least
          // one message.
          EXPECT_EQ(field(k.key), std::to_string(k.fallback * scale)) << bad;
          EXPECT_FALSE(log_texts().empty()) << bad;
        }
        // Both ends of the range are inclusive and read back unchanged.
        for (int64_t good : {k.min, k.max}) {
          load_key(std::to_string(good));
          EXPECT_EQ(field(k.key), std::to_string(good * scale));
        }
        break;
      }
      case qv_config_kind::Text: {
        // Keys whose text must have a form of its own take a sample of it.
        const std::string sample = strcmp(k.key, "Proxy-Port") == 0      ? "3128"
                                   : strcmp(k.key, "SyslogAddress") == 0 ? "127.0.0.2"
                                                                         : "abc";
        load_key(sample);
        EXPECT_EQ(field(k.key), sample);
        clear_logs();
        // A 300-character value is too long for any text field and must give the default and a
        // warning.
        load_key(std::string(300, 'a'));
        // The default is the documented one where there is one, else the table's own default text.
        EXPECT_EQ(field(k.key), kDocumentedDefaults.count(k.key) ? documented_default(k.key) : std::string(k.def));
        EXPECT_TRUE(logged("", QV_LOG_WARN)) << all_logs();
        break;
      }
      case qv_config_kind::Heap:
      case qv_config_kind::BwList:
        // List kinds keep their value when a later load leaves the key out, unlike booleans and
        // numbers.
        load_key("x;y");
        EXPECT_EQ(field(k.key), "x;y");
        load("Tenant 1\n");
        EXPECT_EQ(field(k.key), "x;y");  // kept when absent
        break;
      case qv_config_kind::BwFlag:
        // A list flag reads like a boolean and shows as True or False.
        load_key("false");
        EXPECT_EQ(field(k.key), "False");
        break;
      case qv_config_kind::Special: break;
    }
  }
  // Every documented default belongs to a key of the table.
  EXPECT_EQ(documented, kDocumentedDefaults.size());
}

// docs/configuration.md's table of keys against the keys the daemon reads:
// the same keys of each file, each with the default the loader uses, a
// boolean's unit, periods in seconds, and whether the collector's reply
// replaces it (every key of tavrix.conf, never one of the other files; the
// kept keys say so).
TEST_F(ConfigTest, DocumentedKeys) {
  // The file is read from the source tree, so the documentation and the loader's tables are
  // checked against each other on every run.
  std::string doc = tavrix_test::read_file(tavrix_test::source_dir() + "/docs/configuration.md");
  // Only the "## Keys" section is parsed. When no later heading follows, end is npos and substr
  // clamps to the rest of the document.
  size_t start = doc.find("\n## Keys\n");
  ASSERT_NE(start, std::string::npos);
  size_t end = doc.find("\n## ", start + 1);
  struct Row {
    std::string file, def, unit, collector;
  };
  std::map<std::pair<std::string, std::string>, Row> rows;  // (file, key)
  std::istringstream lines(doc.substr(start, end - start));
  for (std::string line; std::getline(lines, line);) {
    // Only table rows whose first cell starts with a back-quoted key are parsed; the header and
    // separator rows do not.
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // Cells are split on " |": parsing starts after the leading "| " and each next cell starts
    // three characters after a bar, past " | ". For "| `Tenant` | tavrix.conf | …" the first two
    // cells are "`Tenant`" and "tavrix.conf".
    for (size_t at = 2, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 3)
      cells.push_back(line.substr(at, bar - at));
    // Each row has seven cells: key, file, a third, default, unit, a sixth and whether the
    // collector's reply replaces it, by index 0 to 6.
    ASSERT_EQ(cells.size(), 7u) << line;
    // The back quotes around the key are stripped.
    std::string key = cells[0].substr(1, cells[0].size() - 2);
    // A second row for the same file and key fails here, since insert keeps the first.
    EXPECT_TRUE(rows.insert({{cells[1], key}, {cells[1], cells[3], cells[4], cells[6]}}).second) << line;
  }
  struct Known {
    std::string file, key, def;
    qv_config_kind kind;
  };
  std::vector<Known> known;
  for (const auto &k : qv_config_keys())
    known.push_back({k.proxy ? "tavrix_proxy.conf" : "tavrix.conf", k.key, k.def, k.kind});
  // Socket filter keys and log archive keys are read outside the main table, so they are added
  // with the kind Special; only BlockedPeerIP has a default.
  for (int id = 0; id < agent_utils::QV_SOCKET_FILTER_COUNT; id++) {
    const char *key = agent_utils::qv_socket_filter_key(id);
    known.push_back({"tavrix.conf", key, id == agent_utils::QV_BLOCKED_PEER_IP ? QV_BLOCKED_PEER_IP_DEFAULT : "",
                     qv_config_kind::Special});
  }
  for (const auto &k : qv_log_archive_keys())
    known.push_back({"log_archive.conf", k.key, k.def, qv_config_kind::Special});
  for (const Known &k : known) {
    SCOPED_TRACE(k.file + ": " + k.key);
    auto it = rows.find({k.file, k.key});
    if (it == rows.end()) {
      ADD_FAILURE() << "not documented";
      continue;
    }
    const Row &r = it->second;
    if (k.key == "CollectorKey") {
      // The built-in key's value must not appear in the documentation, which only says it is built
      // in.
      EXPECT_EQ(r.def, "built in");  // its value is not published
    } else if (k.def.empty()) {
      // A key with an empty default must be documented as none, possibly followed by more words.
      EXPECT_EQ(r.def.rfind("none", 0), 0u) << r.def;
    } else {
      // Otherwise the documented default starts with the loader's default in back quotes.
      EXPECT_EQ(r.def.rfind("`" + k.def + "`", 0), 0u) << r.def;
    }
    bool boolean = k.kind == qv_config_kind::Bool || k.kind == qv_config_kind::BwFlag;
    // log_archive.conf rows are exempt from the unit rule; elsewhere a yes/no unit marks exactly
    // the boolean kinds.
    if (k.file != "log_archive.conf") { EXPECT_EQ(r.unit == "yes/no", boolean) << r.unit; }
    if (k.kind == qv_config_kind::Seconds) { EXPECT_EQ(r.unit, "s"); }
    // Lists and the collector id keep their value when a reply leaves them out, so their rows must
    // say so.
    bool kept = k.kind == qv_config_kind::Heap || k.kind == qv_config_kind::BwList || k.key == "CollectorID";
    if (k.file == "tavrix.conf") {
      EXPECT_EQ(r.collector, kept ? "yes; kept when a reply omits it" : "yes");
    } else {
      EXPECT_EQ(r.collector, "no");
    }
    // Each matched row is removed, so the rows left at the end are documented keys that no table
    // reads.
    rows.erase(it);
  }
  for (const auto &[where, row] : rows) ADD_FAILURE() << where.first << ": " << where.second << " is read by nobody";
}

TEST_F(ConfigTest, SafeDefaults) {
  // A load without any of the checked keys shows the built-in values.
  load("Tenant 1\n");
  qv_config_ptr c = qv_config.get();
  EXPECT_TRUE(c->RequireWebCert);
  // The built-in key is checked only for its shape, 15 characters with one '$', never for its
  // value.
  EXPECT_EQ(strlen(c->CollectorKey), 15u);
  EXPECT_EQ(std::count(c->CollectorKey, c->CollectorKey + 15, '$'), 1);
  EXPECT_STREQ(c->DataDir, agent_utils::qv_fixed_path("/opt/tavrix/data").c_str());
  EXPECT_STREQ(c->DataKeepDir, agent_utils::qv_fixed_path("/tmp/tavrix/data").c_str());
  EXPECT_STREQ(c->InjectionExclude, "(/libzmq\\.so)");
  EXPECT_STREQ(c->CollectorID, "0");

  // Only the local proxy file, never tavrix.conf (which the collector
  // replaces), turns certificate checks off.
  load("CollectorKey Ab$9.x_-\nRequireWebCert no\n");
  // A key of letters, digits and the characters $ . _ - is taken from tavrix.conf, while
  // RequireWebCert no in that file is refused with a message.
  EXPECT_STREQ(qv_config.get()->CollectorKey, "Ab$9.x_-");
  EXPECT_TRUE(qv_config.get()->RequireWebCert);
  EXPECT_TRUE(logged("RequireWebCert in "));
  // The same setting in the proxy file is taken; once the file is gone the next load turns the
  // checks back on.
  ASSERT_TRUE(tavrix_test::write_file(g_collection_path.proxy_config_file, "RequireWebCert no\n"));
  load("Tenant 1\n");
  EXPECT_FALSE(qv_config.get()->RequireWebCert);
  unlink(g_collection_path.proxy_config_file.c_str());
  load("Tenant 1\n");
  EXPECT_TRUE(qv_config.get()->RequireWebCert);
  load("CollectorKey a&collector_id=1\n");
  // c still points at the record of the first load, so this checks that a key holding '&' and '='
  // is refused and the built-in key is used.
  EXPECT_STREQ(qv_config.get()->CollectorKey, c->CollectorKey);
  EXPECT_TRUE(logged("CollectorKey holds characters"));
}

// The data directory: the command line first, then the key, then the
// default; one trailing slash removed; created, with the derived paths.
TEST_F(ConfigTest, DataDirectory) {
  struct Case {
    const char *cmdline;  // below the root, or null for the default
    const char *key;      // below the root, or null for none
    const char *expect;   // below the root
  } cases[] = {
      {nullptr, nullptr, "opt/tavrix/data"},
      {nullptr, "var/data/", "var/data"},
      {"cmd/data", "var/data", "cmd/data"},
  };
  // Each case starts from a reset record, so the command-line value of one case cannot leak into
  // the next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expect);
    qv_config_reset_for_tests();
    // The command-line directory is stored in the record's arguments before the load; with no
    // command-line value the plain default path is written, which the load then maps below the
    // test root.
    qv_config_modify([&](C &r) {
      snprintf(r.arguments.datadir, sizeof r.arguments.datadir, "%s",
               c.cmdline ? (root_ / c.cmdline).c_str() : "/opt/tavrix/data");
    });
    // The key's value carries a trailing slash in the second case, which the expected path lacks.
    load(c.key ? "DataDir " + (root_ / c.key) + "\n" : "Tenant 1\n");
    qv_config_ptr r = qv_config.get();
    std::string dir = root_ / c.expect;
    EXPECT_STREQ(r->DataDir, dir.c_str());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // 02770 is the set-group-id bit with full access for owner and group.
    EXPECT_EQ(st.st_mode & 07777, 02770u);  // other users get nothing
    // The backtrace file, the JMX files and the launch directory are all derived from the chosen
    // data directory; the cached bean list and launch directory sit in its parent.
    EXPECT_EQ(g_collection_path.backtrace_file, dir + "/.backtrace");
    EXPECT_STREQ(r->port_thread_info.tempcfgfile, (dir + "/.jmxconfig").c_str());
    EXPECT_STREQ(r->port_thread_info.tempbeanlistfile, (dir + "/.jmxbeanlist").c_str());
    EXPECT_STREQ(r->port_thread_info.cachedbeanlistfile, (dir + "/../jmx_bean_list").c_str());
    EXPECT_STREQ(r->port_thread_info.jmxdir, (root_ / "base/jmx").c_str());
    ASSERT_TRUE(r->ns_params);
    EXPECT_EQ(r->ns_params->launch_dir, dir + "/../launch/");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/../launch"));
  }
}

// An unreadable configuration keeps every value of the previous load; at
// the first load it gives the defaults, never a zeroed record.
TEST_F(ConfigTest, UnreadableFileKeepsValues) {
  // Each case makes the configuration path unreadable in its own way: missing, empty, comments
  // only, binary, a directory or a FIFO.
  struct Case {
    const char *what;
    std::function<void(const std::string &path)> make;
  } cases[] = {
      {"missing file", [](const std::string &p) { unlink(p.c_str()); }},
      {"empty file", [](const std::string &p) { tavrix_test::write_file(p, ""); }},
      {"comments only", [](const std::string &p) { tavrix_test::write_file(p, "# nothing\n\n"); }},
      {"binary file",
       [](const std::string &p) {
         // The explicit length of 19 keeps the embedded NUL bytes, which a C string literal alone
         // would cut off; a Tenant line is hidden among them and must not be taken.
         tavrix_test::write_file(p, std::string("\x7f"
                                                "ELF\x02\x01\0\0Tenant 9\n\0\xff",
                                                19));
       }},
      {"directory",
       [](const std::string &p) {
         unlink(p.c_str());
         mkdir(p.c_str(), 0755);
       }},
      {"fifo",
       [](const std::string &p) {
         unlink(p.c_str());
         mkfifo(p.c_str(), 0644);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The reset makes this the first load; rmdir and unlink remove whatever the previous case left
    // at the path, a directory or a file.
    qv_config_reset_for_tests();
    rmdir(conf_path().c_str());
    unlink(conf_path().c_str());
    // First start: the defaults, with the data directory made.
    c.make(conf_path());
    clear_logs();
    // The loader is called directly here, not through the fixture's load, so the bad path itself
    // is what it opens.
    agent_utils::qv_get_config_info(conf_path().c_str(), 0);
    EXPECT_TRUE(logged("Unable to read configuration file : " + conf_path(), QV_LOG_ERR)) << all_logs();
    {
      qv_config_ptr r = qv_config.get();
      EXPECT_EQ(r->DiskSpaceTime, 72);
      EXPECT_EQ(r->DiskSpace, 50);
      EXPECT_TRUE(r->DiskSpacePruneOld);
      EXPECT_EQ(r->DataKeep, 1);
      EXPECT_EQ(r->CollectPeriod, 20000);
      EXPECT_EQ(r->NIPDPeriod, 5000);
      EXPECT_EQ(r->pdThreadCount, 5);
      EXPECT_STREQ(r->CollectorID, "0");
      EXPECT_STREQ(r->Tenant, "linuxtest");
      // Even with no file, the default data directory is created and the host name filled in.
      EXPECT_TRUE(std::filesystem::is_directory(r->DataDir));
      EXPECT_STRNE(r->hostname, "");
    }
    // A later load of a good file, then the bad one again: nothing changes.
    rmdir(conf_path().c_str());
    unlink(conf_path().c_str());
    // A good file sets values that differ from every default, so keeping them is visible.
    load("Tenant 1.2\nCollectorID 77\nDiskSpaceTime 5\nInclude sshd\nCollectPeriod 60\nURL https://u.example/x\n");
    qv_config_ptr good = qv_config.get();
    rmdir(conf_path().c_str());
    unlink(conf_path().c_str());
    c.make(conf_path());
    agent_utils::qv_get_config_info(conf_path().c_str(), 0);
    qv_config_ptr after = qv_config.get();
    // The same pointer shows that the failed load published no new record at all.
    EXPECT_EQ(after, good);
    EXPECT_STREQ(after->Tenant, "1.2");
    EXPECT_STREQ(after->CollectorID, "77");
    EXPECT_EQ(after->DiskSpaceTime, 5);
    EXPECT_EQ(after->CollectPeriod, 60000);
    rmdir(conf_path().c_str());
    unlink(conf_path().c_str());
  }
}

// Lines of 5000 characters are read in pieces; nothing overruns a field and
// the short keys around them still count.
TEST_F(ConfigTest, LongLines) {
  // Each 5000-character value overflows its field; only the short Tenant and CollectPeriod lines
  // around them must still be read.
  std::string x(5000, 'x');
  load("CollectorID 12\n");
  clear_logs();
  load("Tenant 1.5\nInclude " + x + "\nCollectorID " + x + "\nURL https://" + x + "\nURLfront " + x +
       "\nDataKeepDir /" + x + "\nCollectPeriod 30\n");
  qv_config_ptr c = qv_config.get();
  EXPECT_STREQ(c->Tenant, "1.5");
  EXPECT_EQ(c->CollectPeriod, 30000);
  EXPECT_STREQ(c->CollectorID, "12");
  // Include is cut to what fits one 4096-byte line with its terminator, after the key and blank:
  // 4096 - 1 - 8 = 4087 characters.
  EXPECT_EQ(strlen(c->Include.get()), 4096u - 1 - strlen("Include "));
  // The overlong URL and URLfront give their defaults, the collector id keeps the 12 of the load
  // before, and DataKeepDir goes back to its default.
  EXPECT_EQ(std::string(c->URL).rfind("https://upload.", 0), 0u) << c->URL;
  EXPECT_EQ(std::string(c->URLfront), "collector.tavrix.net");
  EXPECT_STREQ(c->DataKeepDir, agent_utils::qv_fixed_path("/tmp/tavrix/data").c_str());
  EXPECT_TRUE(logged("url is too long using default"));
  EXPECT_TRUE(logged("collector id is invalid length. Keeping old value."));
}

// The keep directory is made with the set-group-id bit; one planted in a
// shared directory by someone else is refused and left untouched.
TEST_F(ConfigTest, DataKeepDirInSharedTmp) {
  // Only root can hand a link or directory to another user.
  if (geteuid() != 0) GTEST_SKIP() << "planting a link of another user needs root";
  std::string tmp = root_ / "tmp";
  std::string victim = root_ / "victim";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(victim);
  // The shared directory gets mode 01777, writable by all with the sticky bit, and the directory
  // the link points to gets 0700, whose mode is checked after each load.
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  ASSERT_EQ(chmod(victim.c_str(), 0700), 0);
  const uid_t other = 65534;
  struct Case {
    const char *what;
    std::function<bool()> plant;  // false: cannot be set up here
    bool refused;
  } cases[] = {
      {"nothing planted", [] { return true; }, false},
      {"link by another user",
       [&] {
         // lchown changes the owner of the link itself, not of its target.
         return symlink(victim.c_str(), (tmp + "/tavrix").c_str()) == 0 &&
                lchown((tmp + "/tavrix").c_str(), other, other) == 0;
       },
       true},
      {"directory by another user",
       [&] {
         return mkdir((tmp + "/tavrix").c_str(), 0777) == 0 && chown((tmp + "/tavrix").c_str(), other, other) == 0;
       },
       true},
      {"link by ourselves", [&] { return symlink(victim.c_str(), (tmp + "/tavrix").c_str()) == 0; }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with nothing planted and no data directory in the link's target.
    std::filesystem::remove_all(tmp + "/tavrix");
    std::filesystem::remove_all(victim + "/data");
    qv_config_reset_for_tests();
    clear_logs();
    // A case that cannot be set up is reported as a failure, not silently passed.
    if (!c.plant()) {
      ADD_FAILURE() << "cannot plant (not root?)";
      continue;
    }
    load("DataKeep 2\n");
    qv_config_ptr r = qv_config.get();
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    // The target's mode must never change, whether the planted path is refused or used.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (c.refused) {
      // Refusing the keep directory turns keeping off, so DataKeep reads 0 instead of the 2
      // written, and nothing is made in the target.
      EXPECT_EQ(r->DataKeep, 0);
      EXPECT_FALSE(std::filesystem::exists(victim + "/data"));
      EXPECT_TRUE(logged("DataKeepDir " + (tmp + "/tavrix/data") + " is not used", QV_LOG_ERR)) << all_logs();
    } else {
      EXPECT_EQ(r->DataKeep, 2);
      ASSERT_EQ(stat((tmp + "/tavrix/data").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // When used, the keep directory gets the same 02770 mode as the data directory.
      EXPECT_EQ(st.st_mode & 07777, 02770u);
    }
  }
}

// Scrambled as a proxy-file writer does: ((c ^ 0x74) + 0x7d) of each
// character of the password and the marker.
std::string scramble(const std::string &plain) {
  std::string out;
  // The marker is appended before scrambling and each result is kept to one byte; for example 'S'
  // is 0x53, 0x53 ^ 0x74 = 0x27 and 0x27 + 0x7d = 0xa4.
  for (char ch : plain + "#tvx-pwd#") out += static_cast<char>(((static_cast<unsigned char>(ch) ^ 0x74) + 0x7d) & 0xff);
  return out;
}

TEST_F(ConfigTest, ProxyFile) {
  const std::string secret = "Sx7pQ0zz";
  std::string stored = scramble(secret);
  // The scrambled bytes must hold no NUL, line end, blank or tab, or the password would not
  // survive being written and read as one word on one line.
  for (char ch : stored) ASSERT_TRUE(ch != '\0' && ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t');
  struct Case {
    const char *what;
    std::string proxy;  // "" : no proxy file
    const char *server, *port, *user;
    std::string password;
  } cases[] = {
      {"plain password", "Proxy-Server p.example\nProxy-Port 3128\nProxy-Username u\nProxy-Password " + secret + "\n",
       "p.example", "3128", "u", secret},
      {"scrambled password", "Proxy-Password " + stored + "\nProxy-Server q\n", "q", "", "", secret},
      {"password without the marker is used as written", "Proxy-Password abc#def\n", "", "", "", "abc#def"},
      {"missing file clears all four", "", "", "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(g_collection_path.proxy_config_file.c_str());
    // An empty proxy text means no file is written, which the last case uses to show that all four
    // proxy fields are cleared.
    if (!c.proxy.empty()) { ASSERT_TRUE(tavrix_test::write_file(g_collection_path.proxy_config_file, c.proxy)); }
    load("Tenant 1\n");
    qv_config_ptr r = qv_config.get();
    EXPECT_STREQ(r->ProxyServer, c.server);
    EXPECT_STREQ(r->ProxyPort, c.port);
    EXPECT_STREQ(r->ProxyUsername, c.user);
    // A text holding '#' but not the marker is used as written, not unscrambled.
    EXPECT_EQ(r->ProxyPassword, c.password);
  }
  ASSERT_TRUE(tavrix_test::write_file(g_collection_path.proxy_config_file, "Proxy-Password " + secret + "\n"));
  load("Tenant 1\n");
  // The startup summary must show neither the plain nor the scrambled password.
  qv_config_log_summary();
  for (const auto &line : log_texts()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(stored), std::string::npos) << line;
  }
}

TEST_F(ConfigTest, TestConfiguration) {
  // The test configuration is read from a fixed path below the test root.
  std::string path = root_ / "etc/tavrix/tavrix_test.conf";
  struct Case {
    const char *what;
    const char *text;  // null: no file
    const char *log, *pd;
    const char *out;
  } cases[] = {
      {"no file", nullptr, "", "", ""},
      {"two elements", R"({"config":[{"log_config":"/a/log","polled_data_config":"/a/pd"},{"log_config":"/b/log"}]})",
       "/b/log", "/a/pd", ""},
      {"invalid JSON keeps the names", R"({"config":[{"log_config":"/c/log"},]})", "/b/log", "/a/pd",
       "json validate failed\n"},
      {"empty file", "", "/b/log", "/a/pd", "fread has read 0 bytes"},
      {"no config member clears the names", R"({"other":1})", "", "", ""},
  };
  // The cases run in order and share state: the invalid JSON and empty file cases expect the names
  // left by the two-element case before them.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    if (c.text) { ASSERT_TRUE(tavrix_test::write_file(path, c.text)); }
    testing::internal::CaptureStdout();
    // The second element's log_config replaces the first's, while polled_data_config comes from
    // the first because the second has none.
    qv_test_config_init();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(qv_test_config_log_get(), c.log);
    EXPECT_EQ(qv_test_config_pd_get(), c.pd);
    // An empty expected output means nothing at all may be printed to standard output.
    if (*c.out) {
      EXPECT_NE(out.find(c.out), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  // Text after a NUL byte is not silently dropped.
  ASSERT_TRUE(tavrix_test::write_file(path, R"({"config":[{"log_config":"/n"}]})"));
  qv_test_config_init();
  // The 21 bytes are the 13-character valid object, a NUL and 7 more characters; the NUL must not
  // hide the rest, so the file fails validation and the earlier name "/n" stays.
  ASSERT_TRUE(tavrix_test::write_file(path, std::string("{\"config\":[]}\0garbage", 21)));
  testing::internal::CaptureStdout();
  qv_test_config_init();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "json validate failed\n");
  EXPECT_EQ(qv_test_config_log_get(), "/n");
}

TEST_F(ConfigTest, DiskTypes) {
  struct Case {
    const char *line;
    std::vector<const char *> known, unknown;
  } cases[] = {
      {"Tenant 1\n", {"ufs", "vxfs", "zfs", "ext2", "ext3", "ext4", "xfs", "btrfs"}, {"nfs", "tmpfs"}},
      {"DiskTypes nfs  tmpfs\n", {"nfs", "tmpfs", "zfs", "ext4"}, {"nfs4", ""}},
      {"DiskTypes =nfs\n", {"nfs"}, {"zfs", "ext4", "ufs"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    qv_config_reset_for_tests();
    load(c.line);
    // Each case starts from a reset record, since the list carries over between loads.
    for (const char *t : c.known) EXPECT_TRUE(agent_utils::qv_gen_disk_known(t)) << t;
    for (const char *t : c.unknown) EXPECT_FALSE(agent_utils::qv_gen_disk_known(t)) << t;
  }
  // The list only grows.
  load("DiskTypes =nfs\n");
  load("DiskTypes =cifs\n");
  EXPECT_TRUE(agent_utils::qv_gen_disk_known("nfs"));
  EXPECT_TRUE(agent_utils::qv_gen_disk_known("cifs"));
}

TEST_F(ConfigTest, ControlBits) {
  // Shared memory must exist before feature bits can be set or read.
  ASSERT_TRUE(qv_shm_init(1));
  // The ignore bit is set before the load to show that a load clears it.
  qv_setFeatureBit(VX_CONTROL_FILE_IGNORE, 1);
  load("FileDetails yes\nSocketDetails no\nLogURL true\n");
  EXPECT_FALSE(qv_testFeatureBit(VX_CONTROL_FILE_IGNORE));
  EXPECT_TRUE(qv_testFeatureBit(VX_CONTROL_FILE_DETAIL));
  EXPECT_FALSE(qv_testFeatureBit(VX_CONTROL_SOCK_DETAIL));
  EXPECT_TRUE(qv_testFeatureBit(VX_CONTROL_LOG_URL));
  EXPECT_FALSE(qv_testFeatureBit(VX_CONTROL_LOG_SQL));
  // A load that leaves FileDetails and LogURL out clears their bits again, as their booleans
  // return to the default false.
  load("SocketDetails yes\n");
  EXPECT_FALSE(qv_testFeatureBit(VX_CONTROL_FILE_DETAIL));
  EXPECT_TRUE(qv_testFeatureBit(VX_CONTROL_SOCK_DETAIL));
  EXPECT_FALSE(qv_testFeatureBit(VX_CONTROL_LOG_URL));
}

TEST_F(ConfigTest, StartupSummary) {
  // The empty JSON object is valid, so JVLDataFormat shows True; 60 s is a multiple of the default
  // 20 s collect period and shows as 60000 ms.
  load(
      "ThreadInfoList a;b\nFileInfo no\nAllowedPeerPort ^1$;^2$\nNetworkTimeout 30\n"
      "JVLDataFormat {}\nSummaryPeriod 60\n");
  clear_logs();
  qv_config_log_summary();
  std::vector<std::string> expect = {
      "config: NIPD                      True",  "config: NonInterceptedTCP         True",
      "config: NonInterceptedUDP         False", "config: SocketDetails             False",
      "config: FileDetails               False", "config: ThreadInfo.blacklist      True",
      "config: ThreadInfo.bw_list        a;b",   "config: SocketInfo.blacklist      True",
      "config: SocketInfo.bw_list        ",      "config: FileInfo.blacklist        False",
      "config: FileInfo.bw_list          ",      "config: StreamLogs                False",
      "config: KeepLogFilesCurrent       False", "config: MaxUploadSize             1048576",
      "config: Inject                    False", "config: PreloadLibrary            False",
      "config: JVLDataFormat             True",  "config: RequireWebCert            True",
      "config: BlockedSourceIP size      0",     "config: AllowedSourceIP size      0",
      "config: BlockedSourcePort size    0",     "config: AllowedSourcePort size    0",
      "config: BlockedPeerIP size        3",     "config: AllowedPeerIP size        0",
      "config: BlockedPeerPort size      0",     "config: AllowedPeerPort size      2",
      "config: summary period ms         60000", "config: collect period ms         20000",
      "config: NIPD period ms            5000",  "config: Network Timeout sec       30",
  };
  // The summary's lines and order are fixed. BlockedPeerIP counts 3 entries from its default,
  // AllowedPeerPort the 2 patterns loaded.
  EXPECT_EQ(log_texts(), expect);
}

TEST_F(ConfigTest, FileMonitorHandedOnEveryLoad) {
  // The vector is static so the capture-free handler can reach it; it is cleared in case the test
  // runs more than once.
  static std::vector<std::string> handed;
  handed.clear();
  qv_config_set_monitor_handler([](const char *text) { handed.push_back(text); });
  load("Tenant 1\n");
  load("FileMonitor ^/var/log/.*\\.log$\n");
  load("Tenant 1\n");
  // The handler is called on every load with the current pattern; the third load leaves
  // FileMonitor out and still hands the pattern from the load before, so the pattern is kept.
  EXPECT_EQ(handed, (std::vector<std::string>{"", "^/var/log/.*\\.log$", "^/var/log/.*\\.log$"}));
}

TEST_F(ConfigTest, HostNameAndExclusion) {
  char plain[1024];
  // The record's host name must equal what gethostname returns.
  ASSERT_EQ(gethostname(plain, sizeof plain), 0);
  load("Exclude myproc\n");
  EXPECT_STREQ(qv_config.get()->hostname, plain);
  char buf[260];
  ASSERT_EQ(agent_utils::qv_gethostname(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, plain);
  // A one-byte buffer cannot hold the name, and the call must report -1 instead of cutting it.
  EXPECT_EQ(agent_utils::qv_gethostname(buf, 1), -1);
  // The check returns 1 for a name in the loaded Exclude list and 0 otherwise.
  EXPECT_EQ(agent_utils::qv_check_exclude("myproc"), 1);
  EXPECT_EQ(agent_utils::qv_check_exclude("other"), 0);
}

// A JVLDataFormat value counts only when it is strict JSON: escaped surrogates must pair, UTF-8
// must be well formed, and no trailing comma, leading zero, single quote, raw tab, byte order
// mark, non-finite number or trailing text is allowed.
TEST_F(ConfigTest, StrictJsonValues) {
  struct Case {
    const char *json;
    bool valid;
  } cases[] = {
      {R"({"SystemSnapshot":1})", true},
      {R"( { "a" : [1, -0.5e3, true, false, null, "x\u00e9\ud83d\ude00"] } )", true},
      {"{\"a\":\"\xc3\xa9\"}", true},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({"a":"\u0000"})", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":"\udc00\ud800"})", false},
      {"{\"a\":\"\xc0\xaf\"}", false},      // overlong '/'
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // encoded surrogate
      {"\xef\xbb\xbf{}", false},            // byte order mark
      {R"({"a":NaN})", false},
      {R"({"a":Infinity})", false},
      {R"({"a":01})", false},
      {R"({"a":1} x)", false},
      {"{'a':1}", false},
      {"{\"a\":\"tab\there\"}", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    qv_config_reset_for_tests();
    // Each case resets first, so JVL_VALID shows this case's reading only.
    load(std::string("JVLDataFormat ") + c.json + "\n");
    EXPECT_EQ(qv_config.get()->jvl_output.entry[JVL_VALID], c.valid ? 1 : 0);
  }
}

// Every value of the configuration files is taken as written or named in a
// warning that gives the file, the key, the value and what is used instead:
// one line of this table per kind of mistake, and words that are taken.
TEST_F(ConfigTest, MistakesAreNamed) {
  // The default directories are mapped below the test root, as the messages give them.
  const std::string data_dir = agent_utils::qv_fixed_path("/opt/tavrix/data");
  const std::string keep_dir = agent_utils::qv_fixed_path("/tmp/tavrix/data");
  struct Case {
    bool proxy;             // the line goes into the proxy file (tavrix.conf holds "Tenant 1")
    std::string line;       // key and value as written
    const char *field;      // key whose value is checked; null: none
    std::string used;       // its value after the load (qv_config_field_text)
    std::string message;    // the warning after "<file>: "; "" none at all
    bool from_file = true;  // false: a message of its own form, without the file
  } cases[] = {
      // Booleans: the words are taken; anything else gets the documented
      // reading, or true where false turns a safeguard off.
      {true, "RequireWebCert ture", "RequireWebCert", "True",
       "RequireWebCert 'ture' is not one of yes/no, true/false, 1/0; using true"},
      {true, "RequireWebCert off", "RequireWebCert", "True",
       "RequireWebCert 'off' is not one of yes/no, true/false, 1/0; using true"},
      {true, "RequireWebCert FALSE", "RequireWebCert", "False", ""},
      {true, "RequireWebCert 0", "RequireWebCert", "False", ""},
      {false, "Compression maybe", "Compression", "False",
       "Compression 'maybe' is not one of yes/no, true/false, 1/0; using false"},
      {false, "PreloadLibrary on", "PreloadLibrary", "False",
       "PreloadLibrary 'on' is not one of yes/no, true/false, 1/0; using false"},
      {false, "Verbose yesplease", "Verbose", "True",
       "Verbose 'yesplease' is not one of yes/no, true/false, 1/0; using true"},
      // A value's control characters are shown, never sent to a terminal.
      {false, "Compression ma\x1b[2Jybe\x7f", "Compression", "False",
       "Compression 'ma\\x1b[2Jybe\\x7f' is not one of yes/no, true/false, 1/0; using false"},
      {false, "FileInfo nope", "FileInfo", "False",
       "FileInfo 'nope' is not one of yes/no, true/false, 1/0; using false"},
      {false, "NIPD No", "NIPD", "False", ""},
      {false, "LogSQL YES", "LogSQL", "True", ""},
      // Keys the loader does not read from that file.
      {false, "Foo 1", nullptr, "", "unknown key Foo; ignored"},
      {false, "CollectPeriods 60", "CollectPeriod", "20000", "unknown key CollectPeriods; ignored"},
      {false, "Proxy-Server p.example", "Proxy-Server", "", "Proxy-Server is read from PROXY only; ignored here"},
      {true, "Tenant 1.2", "Tenant", "1", "Tenant is read from CONF only; ignored here"},
      {true, "Proxy-Sever p.example", "Proxy-Server", "", "unknown key Proxy-Sever; ignored"},
      {true, "# the proxy of building 2", nullptr, "", ""},
      {true, "RequireWebCert false # for now", "RequireWebCert", "True",
       "RequireWebCert 'false # for now' is not one of yes/no, true/false, 1/0; using true"},
      {false, "BlockedPeerPort 22", nullptr, "", ""},
      // Numbers out of range or negative (text in numbers: NumbersWithText).
      {false, "StatsDPort 99999", "StatsDPort", "8125", "StatsDPort value 99999 is outside 1 to 65535; using 8125",
       false},
      {false, "NagiosFreq -5", "NagiosFreq", "10", "NagiosFreq value -5 is outside 0 to 2147483647; using 10", false},
      {false, "ThrottleTime 250", "ThrottleTime", "250", ""},
      {false, "DataKeep false", "DataKeep", "0", ""},
      {false, "SummaryPeriod 7", "SummaryPeriod", "0",
       "SummaryPeriod '7' is not a whole multiple of CollectPeriod 20 s; using 0 (no summaries)"},
      {false, "CollectorID 7f3a-11", "CollectorID", "7f3a-11", ""},
      {false, "CollectorID 4711", "CollectorID", "4711", ""},
      {true, "Proxy-Port 99999", "Proxy-Port", "",
       "Proxy-Port '99999' is not a port number 1 to 65535; using no proxy"},
      {true, "Proxy-Port 3128", "Proxy-Port", "3128", ""},
      // Values out of a set of words, addresses, patterns, directories.
      {false, "SLPAggregation Sometimes", "SLPAggregation", "0",
       "SLPAggregation 'Sometimes' is not WithoutSockets, None, False, True or Default; using Default (0)"},
      {false, "SLPAggregation default", "SLPAggregation", "0", ""},
      {false, "MonitorNamespace maybe", "MonitorNamespace", "0",
       "MonitorNamespace 'maybe' is not http or one of yes/no, true/false, 1/0; using 0"},
      {false, "JVLDataFormat {\"SystemSnapshot\":1", "JVLDataFormat", "False",
       "JVLDataFormat '{\"SystemSnapshot\":1' is not a JSON object; using format 0 for every record kind"},
      {false, "JVLDataFormat {\"SystemSnapshots\":1}", "JVLDataFormat", "True",
       "JVLDataFormat '{\"SystemSnapshots\":1}' names SystemSnapshots, which is no record kind; using the record "
       "kinds it names and format 0 for the rest"},
      {false, "DiskTypes ext4 nosuchfs", nullptr, "",
       "DiskTypes 'ext4 nosuchfs' names nosuchfs, a type /proc/filesystems does not list; using it as written (a "
       "module may bring it later)"},
      {false, "SyslogAddress 999.1.1.1", "SyslogAddress", "127.0.0.1",
       "SyslogAddress '999.1.1.1' is not an IPv4 address; using 127.0.0.1"},
      {false, "SyslogAddress 127.0.0.9", "SyslogAddress", "127.0.0.9", ""},
      {false, "FileMonitor ([a-", "FileMonitor", "", "FileMonitor '([a-' does not compile ("},
      {false, "FileMonitor ^/var/log/.*", "FileMonitor", "^/var/log/.*", ""},
      {false, "DataDir relative/data", "DataDir", data_dir,
       "DataDir 'relative/data' is not an absolute path; using the default " + data_dir},
      {false, "DataKeepDir keep", "DataKeepDir", keep_dir,
       "DataKeepDir 'keep' is not an absolute path; using the default " + keep_dir},
      // Messages of their own that already say what is used.
      {false, "CollectPeriod 45", "CollectPeriod", "20000", "Invalid collect period, 45", false},
      {false, "AgentPort 70000", nullptr, "", "AgentPort 70000 is not a port number; using 23532", false},
  };
  const std::string proxy = g_collection_path.proxy_config_file;
  auto fill = [&](std::string text) {
    // The first PROXY or CONF in a message is replaced by the path of that file.
    for (const auto &[name, path] : {std::pair<std::string, std::string>{"PROXY", proxy}, {"CONF", conf_path()}})
      if (size_t at = text.find(name); at != std::string::npos) text.replace(at, name.size(), path);
    return text;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE((c.proxy ? "proxy file: " : "tavrix.conf: ") + c.line);
    // The reset and the removal of the proxy file make each case independent of the one before.
    qv_config_reset_for_tests();
    unlink(proxy.c_str());
    if (c.proxy) { ASSERT_TRUE(tavrix_test::write_file(proxy, c.line + "\n")); }
    clear_logs();
    // A URL, whose absence is a warning of its own.
    const std::string base = "Tenant 1\nURL https://up.example/SaveData.py/save_data\n";
    // A proxy case loads only the base text, while a main-file case puts its line before it.
    load(c.proxy ? base : c.line + "\n" + base);
    if (c.field) { EXPECT_EQ(field(c.field), c.used); }
    std::vector<std::string> warnings;
    for (const auto &text : log_texts())
      if (logged(text, QV_LOG_WARN)) warnings.push_back(text);
    if (c.message.empty()) {
      EXPECT_TRUE(warnings.empty()) << all_logs();
      continue;
    }
    // Messages from a file start with that file's path and a colon; the others are compared as
    // written.
    std::string want = c.from_file ? (c.proxy ? proxy : conf_path()) + ": " + fill(c.message) : c.message;
    // Exactly one warning is allowed, so a mistake is neither missed nor reported twice.
    ASSERT_EQ(warnings.size(), 1u) << all_logs();
    EXPECT_EQ(warnings[0].rfind(want, 0), 0u) << warnings[0] << "\nwanted: " << want;
  }

  // One warning per unknown key and load, however often the file names it.
  clear_logs();
  // The first load names the unknown key twice, once in other case, the second load once; two
  // warnings in all means one per load.
  load("Foo 1\nfoo 2\nTenant 1\n");
  load("Foo 1\nTenant 1\n");
  size_t n = 0;
  for (const auto &text : log_texts()) n += text.find("unknown key ") != std::string::npos;
  EXPECT_EQ(n, 2u) << all_logs();
}

// A number followed by text reads as its leading number, a text without
// leading digits as 0, each named in a warning; the key's own rule then
// takes that number as if it had been written alone (periods, ranges,
// DataKeep's yes).
TEST_F(ConfigTest, NumbersWithText) {
  struct Case {
    std::string line;
    const char *field;   // key whose value is checked
    std::string used;    // its value after the load (qv_config_field_text)
    int64_t read;        // the number the warning says was read
    const char *follow;  // a message the rule adds (any level), or null
  } cases[] = {
      {"CollectPeriod 30s", "CollectPeriod", "30000", 30, nullptr},
      {"CollectPeriod abc", "CollectPeriod", "20000", 0, "Invalid collect period, abc"},
      {"CollectPeriod 45 s", "CollectPeriod", "20000", 45, "Invalid collect period, 45 s"},
      {"NIPDPeriod 3s", "NIPDPeriod", "3000", 3, nullptr},
      {"NIPDPeriod none", "NIPDPeriod", "20000", 0, "Invalid NIPD period, none ms"},
      {"SummaryPeriod 40sec", "SummaryPeriod", "40000", 40, nullptr},
      {"DataKeep abc", "DataKeep", "0", 0, nullptr},
      {"DataKeep 3 items", "DataKeep", "3", 3, nullptr},
      {"DataKeep yesplease", "DataKeep", "1", 1, nullptr},
      {"DataKeep 2000x", "DataKeep", "1", 2000, "DataKeep value 2000x is outside 0 to 1000; using 1"},
      {"MaxUploadSize 2048k", "MaxUploadSize", "2048", 2048, "Upload size being configured this small"},
      {"MaxUploadSize 2MB", "MaxUploadSize", "1024", 2, "MaxUploadSize below 1KiB is not allowed, setting to min."},
      {"MaxUploadSize abc", "MaxUploadSize", "1024", 0, "MaxUploadSize below 1KiB is not allowed, setting to min."},
      {"pdThreadCount 7abc", "pdThreadCount", "7", 7, nullptr},
      {"DiskSpace 2G", "DiskSpace", "2", 2, nullptr},
      {"DiskSpace abc", "DiskSpace", "50", 0, "Invalid 'DiskSpace' value - default to 50 MB"},
      {"ThrottleTime 250ms", "ThrottleTime", "250", 250, nullptr},
      {"NetworkTimeout 30 s", "NetworkTimeout", "30", 30, nullptr},
      {"StatsDPort abc", "StatsDPort", "8125", 0, "StatsDPort value abc is outside 1 to 65535; using 8125"},
      {"NagiosFreq -5x", "NagiosFreq", "10", -5, "NagiosFreq value -5x is outside 0 to 2147483647; using 10"},
      {"NagiosFreq 99999999999999999999x", "NagiosFreq", "10", INT64_MAX, "NagiosFreq value 99999999999999999999x"},
      {"AgentPort 9999x", nullptr, "", 9999, nullptr},
      {"AgentPort port", nullptr, "", 0, "AgentPort port is not a port number; using 23532"},
  };
  // Each case resets first, so the warning count covers this load only.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    qv_config_reset_for_tests();
    clear_logs();
    load(c.line + "\nTenant 1\nURL https://up.example/SaveData.py/save_data\n");
    if (c.field) { EXPECT_EQ(field(c.field), c.used); }
    std::string key = c.line.substr(0, c.line.find(' '));
    // For "CollectPeriod 30s" the key is "CollectPeriod" and the value "30s", giving "<path>:
    // CollectPeriod '30s' is not a whole number; read as 30".
    std::string want = conf_path() + ": " + key + " '" + c.line.substr(key.size() + 1) +
                       "' is not a whole number; read as " + std::to_string(c.read);
    EXPECT_TRUE(logged(want, QV_LOG_WARN)) << want << "\n" << all_logs();
    if (c.follow) { EXPECT_TRUE(logged(c.follow)) << all_logs(); }
    size_t warnings = 0;
    for (const auto &text : log_texts()) warnings += logged(text, QV_LOG_WARN);
    // Besides the whole-number warning, only the rule's own message may add a second warning, and
    // only when it is logged at warning level.
    EXPECT_EQ(warnings, 1u + (c.follow && logged(c.follow, QV_LOG_WARN))) << all_logs();
  }
  // The port read is the one the JMX link uses.
  load("AgentPort 9999x\n");
  // "9999x" is read as 9999, and that is the port set in the loopback address.
  EXPECT_EQ(ntohs(qv_config.get()->port_thread_info.sock_addr.in.sin_port), 9999);
}

}  // namespace
