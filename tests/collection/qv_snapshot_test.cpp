/*
 * Checks the JSON rows written by the snapshot records (system, processor, disk, disk I/O, network
 * device, process, thread, connection, file, polled data and JMX) against golden files, strict
 * JSON parsing, element counts and file-flag letters. A fixture pins the clock before each test
 * and clears it after, so times of 0 render the same on every run. render() writes one body
 * through a jsonOutFile into a temporary file and returns its bytes. python_each() then hands a
 * batch of texts to a single python3 process and returns one printed line per text. The sample
 * builders supply fixed records, and awkward_records() supplies empty and extreme ones.
 */
#include "qv_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_json_writer.h"
#include "qv_time.h"
#include "test_support.h"

using tavrix_test::read_file;
using tavrix_test::run;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

// 2026-12-14 10:00:00.123456 UTC: what a time of 0 renders as in these tests.
constexpr time_t FAKE_NOW = 1797242400;
// Only the microseconds of this part show in rendered times: 123456000 ns appears as 123456.
constexpr long FAKE_NOW_NS = 123456000;

// 100 ns since 1601 of a Unix time.
constexpr uint64_t wall100ns(uint64_t unix_sec, uint64_t usec = 0) {
  // One microsecond is ten 100 ns ticks, so wall100ns(0, 1) is QV_WIN_EPOCH_DIFF_100NS + 10 and
  // wall100ns(1) is QV_WIN_EPOCH_DIFF_100NS + QV_100NS_PER_SEC.
  return QV_WIN_EPOCH_DIFF_100NS + unix_sec * QV_100NS_PER_SEC + usec * 10;
}

using Body = std::function<void(jsonOutFile *)>;

// Writes one file the way the data-file writers do (pretty; quoted numbers
// only in the object format) and returns its bytes.
std::string render(const TempDir &tmp, const Body &body, bool quoted, bool pretty = true) {
  // Every call writes the same out.json, so each render overwrites the previous one, and two
  // renders must never run at once on the same TempDir.
  std::string path = tmp / "out.json";
  jsonOutFile *w = qv_openJsonOutfile(path.c_str());
  // A failure comes back as a marker text rather than an abort, so it shows up as a mismatch in
  // whatever comparison the caller makes.
  if (!w) return "<open failed>";
  // The flag is passed as 1 or 0 explicitly rather than relying on the bool converting.
  qv_jsonOutfileUseQuotes(w, quoted ? 1 : 0);
  qv_jsonOutfilePrettyPrint(w, pretty ? 1 : 0);
  body(w);
  // The file is read back only after the writer has been closed and a close status of 0 confirmed.
  if (qv_closeJsonOutfile(w) != 0) return "<close failed>";
  return read_file(path);
}

// Parses each text with python3 (strict JSON, strict UTF-8) and returns, per
// text, the value of the Python expression `expr` over the parsed value d,
// printed on one line. One interpreter checks all texts.
std::vector<std::string> python_each(const TempDir &tmp, const std::vector<std::string> &texts,
                                     const std::string &expr) {
  // The expression is pasted inside print(...), so an expression such as "d[8], d[9]" prints both
  // values on one line separated by a blank, and len(d) prints a plain integer.
  std::vector<std::string> argv = {"python3", "-c",
                                   "import json, sys\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    d = json.load(open(p, encoding='utf-8', errors='strict'))\n"
                                   "    print(" +
                                       expr + ")\n"};
  // Each text gets its own file, check0.json, check1.json and so on, passed in order so that
  // output line i belongs to text i.
  for (size_t i = 0; i < texts.size(); i++) {
    std::string path = tmp / ("check" + std::to_string(i) + ".json");
    EXPECT_TRUE(write_file(path, texts[i]));
    argv.push_back(path);
  }
  auto r = run(argv);
  // A parse failure makes python3 exit nonzero; its standard error is attached to the failed
  // expectation.
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // If the interpreter printed fewer lines than there are texts, the missing entries become empty
  // strings, so callers can index by text position without leaving the vector.
  lines.resize(texts.size());
  return lines;
}

// Runs a single text through python_each and returns its one line.
std::string python_json(const TempDir &tmp, const std::string &text, const std::string &expr) {
  return python_each(tmp, {text}, expr)[0];
}

// Starts from an all-zero table, marks it with JVL_VALID, and then sets the row version of each of
// the three row kinds; the tests pass jvl_output_t{} where no version table should apply.
jvl_output_t versions(unsigned system, unsigned network, unsigned polled) {
  jvl_output_t jvl{};
  jvl.entry[JVL_VALID] = 1;
  // Versions are narrowed to uint8_t, so only values up to 255 reach the table unchanged.
  jvl.entry[JVL_SYSTEM_SNAPSHOT] = static_cast<uint8_t>(system);
  jvl.entry[JVL_NETWORK_DEVICE_SNAPSHOT] = static_cast<uint8_t>(network);
  jvl.entry[JVL_POLLED_DATA_SNAPSHOT] = static_cast<uint8_t>(polled);
  return jvl;
}

// ---- Sample records ---------------------------------------------------------

ProcessorSnapshot sample_processor(int i) {
  ProcessorSnapshot p;
  p.Name = "Processor" + std::to_string(i);
  // Adding i to each counter keeps the processor rows distinct: sample_processor(3) gives IdleTime
  // 9000003.
  p.IdleTime = 9000000 + i;
  p.KernelTime = 120000 + i;
  p.UserTime = 340000 + i;
  return p;
}

NetworkDeviceSnapshot sample_netdev(const char *name, uint32_t state) {
  NetworkDeviceSnapshot n;
  n.Name = name;
  n.state = state;
  n.Recv = 1000001;
  n.Sent = 2000002;
  n.RxErrors = 3;
  n.TxErrors = 4;
  n.RxUcastPkts = 5005;
  n.TxUcastPkts = 6006;
  n.RxMulticast = 77;
  n.TxMulticast = 88;
  n.RxBroadcast = 99;
  n.TxBroadcast = 111;
  return n;
}

// Fills most system fields with values that cannot be confused with one another, and includes two
// processors, two disks, one disk I/O entry and two network devices so the nested lists are not
// trivial.
SystemSnapshot sample_system() {
  SystemSnapshot s;
  s.CollectorID = "4711";
  s.HostName = "db-host-01";
  s.Version = "0.182.0";
  s.Build = "98a03621";
  s.OS = "Solaris";
  s.OSType = "Solaris";
  s.time = "1797242400";
  s.Name = "SYSTEM";
  // Both memory values need more than 32 bits, so any truncation to 32 bits would change the
  // golden text.
  s.Memory = 8589934592ULL;
  s.SwapAndPhysicalUsed = 9663676416ULL;
  s.KernelTime = 1234567;
  s.UserTime = 7654321;
  s.IdleTime = 99999999;
  s.ProcessCount = 212;
  s.ThreadCount = 1045;
  s.PageFaults = 4000000000U;  // above 2^31: must stay unsigned
  s.processors = {sample_processor(0), sample_processor(1)};
  s.disks = {{"/", 20480, 1310720, 250000}, {"/var/log", 512, 65536, 1200}};
  s.disk_ios = {{"sda", 123456, 654321}};
  s.network_devices = {sample_netdev("eth0", 1), sample_netdev("eth1", 2)};
  s.Uptime = 864000;
  s.CollectionDurationInUs = 20000123;
  s.ProcessorQDepth = 3;
  s.LoadAverage = "0.52 0.48 0.40";
  return s;
}

TransactionSnapshot sample_tcp_client() {
  TransactionSnapshot t;
  t.open = 1;
  t.SockFlags = 0x1a2b;
  // The accept time is 400 seconds before FAKE_NOW and carries 250000 µs, which gives a time that
  // can be checked against the clock in OpenConnectionShowsTheCurrentTimeAsCloseTime.
  t.accept_time = wall100ns(1797242000, 250000);
  t.close_time = 0;  // still open: renders as now
  t.PeerPort = 5432;
  t.SockPort = 40112;
  t.TransSent = 4096;
  t.TransRead = 65536;
  t.ThreadId = 17;
  t.SD = 9;
  t.type = QV_TRANS_TCP;
  t.role = QV_TRANS_CLIENT;
  t.NumResponses = 12;
  t.TotalResponseTime = 3456;
  t.PeerIP = "10.1.2.3";
  t.SockIP = "10.1.2.4";
  return t;
}

TransactionSnapshot sample_unix_server() {
  TransactionSnapshot t;
  t.open = 0;
  t.SockFlags = 0x5;
  // The microsecond parts of 1 and 999999 are the two ends of the six-digit fraction.
  t.accept_time = wall100ns(1797241000, 1);
  t.close_time = wall100ns(1797242399, 999999);
  t.SD = 4;
  t.type = 3;  // named in no row: "Unknown"
  t.role = QV_TRANS_SERVER;
  t.PeerIP = "/var/run/app.sock";
  t.SockIP = "/var/run/app.sock";
  t.Inode = 918273;
  t.local_endpoint = 1;
  return t;
}

FileSnapshot sample_open_file() {
  FileSnapshot f;
  // Two open letters and two data letters are set, giving "rw" and "rc" in
  // FollowTheTableOrderPerGroup.
  f.file_flags = QV_FILE_OPEN_READ | QV_FILE_OPEN_WRITE | QV_FILE_DATA_READ | QV_FILE_CLOSED;
  f.name = "/var/lib/app/data.db";
  return f;
}

FileSnapshot sample_rename() {
  FileSnapshot f;
  // moved set means this record is written as a rename row carrying both names.
  f.moved = 1;
  f.file_flags = QV_FILE_MOVE_SOURCE;
  f.name = "/var/log/app.log";
  f.name2 = "/var/log/app.log.1";
  return f;
}

ProcessSnapshot sample_process() {
  ProcessSnapshot p;
  p.transactions = {sample_tcp_client(), sample_unix_server()};
  ThreadSnapshot t;
  t.UserTime = 1500;
  t.ExitTime = 0;
  t.KernelTime = 700;
  t.TID = 2;
  t.StackSize = 8388608;
  t.CreateTime = 13379000000000000ULL;
  p.threads = {t};
  p.files = {sample_open_file()};
  p.monitored_files = {sample_rename()};
  p.Name = "postgres";
  p.CommandLine = "/usr/lib/postgresql/15/bin/postgres -D /var/lib/pg";
  p.Uname = "postgres";
  p.running = 1;
  p.PID = 4242;
  p.PPID = 1;
  p.CreateTime = wall100ns(1797200000, 500000) + 7;  // the 7 is cut by /10
  p.ExitTime = 0;
  p.UserTime = 560000;
  p.KernelTime = 120000;
  p.SockRead = 65536;
  p.SockWrite = 4096;
  p.SockSends = 30;
  p.SockRecv = 31;
  p.WorkingSet = 134217728;
  p.PageFaultCount = 12;
  p.FileRead = 1048576;
  p.FileWrite = 2097152;
  p.LibVer = 182;
  // Bit 63 is set, so the value only fits as unsigned 64-bit, and the low bits 0x5 are set as
  // well.
  p.proc_flags = 0x8000000000000005ULL;
  p.minor_faults = 3456;
  return p;
}

// A process that is no longer running and has a nonzero exit time, with is_64bit cleared, which
// the full sample leaves at its default.
ProcessSnapshot sample_exited_nipd() {
  ProcessSnapshot p;
  p.Name = "cron";
  p.CommandLine = "/usr/sbin/cron -f";
  p.Uname = "root";
  p.running = 0;
  p.PID = 812;
  p.PPID = 1;
  p.CreateTime = wall100ns(1797000000);
  p.ExitTime = wall100ns(1797242300, 42);
  p.is_64bit = 0;
  return p;
}

PolledDataSnapshot sample_polled() {
  PolledDataSnapshot p;
  // A negative code checks that signed values keep their sign in the polled row.
  p.ec = -2;
  p.name = "disk_check";
  p.value = "OK - 42% used";
  // collect_time is stored as text and written as given; it does not pass through the clock.
  p.collect_time = "1970:01:01:00:00:05:000042";
  p.groupid = 77;
  return p;
}

JmxSnapshot sample_jmx() {
  JmxSnapshot j;
  j.name = "HeapMemoryUsage";
  j.group_id = 5;
  j.pid = 3100;
  j.vm_name = "org.apache.catalina.startup.Bootstrap";
  // error_code -1 is what NegativeJmxCodeIsWrittenAsItsTwosComplement looks for in the output.
  j.time = 5999;
  j.error_code = -1;
  j.value = "{used=1024}";
  return j;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Pins the clock that times of 0 render as, so the current-time columns are fixed; TearDown
  // clears it so later tests do not inherit it.
  void SetUp() override { qv_time_set_test_clock({FAKE_NOW, FAKE_NOW_NS}, {1000, 0}); }
  void TearDown() override { qv_time_clear_test_clock(); }
  TempDir tmp;
};

// ---- Golden rows ------------------------------------------------------------

struct GoldenCase {
  const char *file;  // under tests/collection/golden/
  bool quoted;       // object format: numbers quoted
  Body body;
  bool pretty = true;
};

// Renders each case and compares it byte for byte with its file; every
// golden text must also be strict JSON. With TAVRIX_UPDATE_GOLDEN=1 in the
// environment the files are rewritten instead (review the difference before
// committing it).
void expect_golden(const TempDir &tmp, const std::vector<GoldenCase> &cases) {
  // Only the presence of the variable matters; any value, even an empty one, switches to update
  // mode.
  const bool update = getenv("TAVRIX_UPDATE_GOLDEN") != nullptr;
  std::vector<std::string> rendered;
  for (const GoldenCase &c : cases) {
    SCOPED_TRACE(c.file);
    // The path is built from source_dir(), so the golden files are found whatever the test's
    // working directory is.
    std::string golden_path = tavrix_test::source_dir() + "/tests/collection/golden/" + c.file;
    std::string got = render(tmp, c.body, c.quoted, c.pretty);
    // In update mode nothing is compared and nothing is pushed to rendered, so the strict-JSON
    // check below runs over no texts.
    if (update) {
      ASSERT_TRUE(write_file(golden_path, got));
      continue;
    }
    EXPECT_EQ(got, read_file(golden_path));
    rendered.push_back(got);
  }
  // The texts are checked in one batch after the loop; each one must parse and print ok.
  for (const std::string &line : python_each(tmp, rendered, "'ok'")) EXPECT_EQ(line, "ok");
}

std::vector<GoldenCase> golden_cases() {
  // The lambdas capture these constants by value because they outlive this function inside the
  // returned vector.
  const auto obj = DATAFILE_FORMAT_OBJECT;
  const auto jvl = DATAFILE_FORMAT_JVL;
  return {
      {"system_object.json", true,
       [=](jsonOutFile *w) {
         qv_jsonObjectOpen(w);
         // In object format the caller opens and closes the object around the system row, here as
         // in every other system case in this file, and the version table is left all zero.
         sample_system().report(w, obj, jvl_output_t{});
         qv_jsonObjectClose(w);
       }},
      {"system_jvl_v0.json", false, [=](jsonOutFile *w) { sample_system().report(w, jvl, versions(0, 0, 0)); }},
      {"system_jvl_v1.json", false, [=](jsonOutFile *w) { sample_system().report(w, jvl, versions(1, 0, 0)); }},
      {"system_jvl_v1_net1.json", false, [=](jsonOutFile *w) { sample_system().report(w, jvl, versions(1, 1, 0)); }},
      {"processor_object.json", true, [=](jsonOutFile *w) { sample_processor(3).report(w, obj); }},
      {"processor_jvl.json", false, [=](jsonOutFile *w) { sample_processor(3).report(w, jvl); }},
      {"disk_object.json", true, [=](jsonOutFile *w) { sample_system().disks[1].report(w, obj); }},
      {"disk_jvl.json", false, [=](jsonOutFile *w) { sample_system().disks[1].report(w, jvl); }},
      {"diskio_object.json", true, [=](jsonOutFile *w) { sample_system().disk_ios[0].report(w, obj); }},
      {"diskio_jvl.json", false, [=](jsonOutFile *w) { sample_system().disk_ios[0].report(w, jvl); }},
      {"netdev_object.json", true, [=](jsonOutFile *w) { sample_netdev("eth0", 1).report(w, obj, 1); }},
      {"netdev_jvl_v0.json", false, [=](jsonOutFile *w) { sample_netdev("eth0", 1).report(w, jvl, 0); }},
      {"netdev_jvl_v1.json", false, [=](jsonOutFile *w) { sample_netdev("eth1", 2).report(w, jvl, 1); }},
      {"process_object.json", true, [=](jsonOutFile *w) { sample_process().report(w, obj); }},
      {"process_jvl.json", false, [=](jsonOutFile *w) { sample_process().report(w, jvl); }},
      {"process_exited_object.json", true, [=](jsonOutFile *w) { sample_exited_nipd().report(w, obj); }},
      {"process_exited_jvl.json", false, [=](jsonOutFile *w) { sample_exited_nipd().report(w, jvl); }},
      {"thread_object.json", true, [=](jsonOutFile *w) { sample_process().threads[0].report(w, obj); }},
      {"thread_jvl.json", false, [=](jsonOutFile *w) { sample_process().threads[0].report(w, jvl); }},
      {"transaction_object.json", true, [=](jsonOutFile *w) { sample_tcp_client().report(w, obj); }},
      {"transaction_jvl.json", false, [=](jsonOutFile *w) { sample_tcp_client().report(w, jvl); }},
      {"transaction_unix_object.json", true, [=](jsonOutFile *w) { sample_unix_server().report(w, obj); }},
      {"transaction_unix_jvl.json", false, [=](jsonOutFile *w) { sample_unix_server().report(w, jvl); }},
      {"file_open.json", false, [=](jsonOutFile *w) { sample_open_file().report(w); }},
      {"file_rename.json", false, [=](jsonOutFile *w) { sample_rename().report(w); }},
      {"polled_object.json", true, [=](jsonOutFile *w) { sample_polled().report(w, obj, versions(0, 0, 1)); }},
      {"polled_jvl_v0.json", false, [=](jsonOutFile *w) { sample_polled().report(w, jvl, versions(0, 0, 0)); }},
      {"polled_jvl_v1.json", false, [=](jsonOutFile *w) { sample_polled().report(w, jvl, versions(0, 0, 1)); }},
      {"jmx_jvl.json", false, [=](jsonOutFile *w) { sample_jmx().report(w, versions(1, 1, 1)); }},
  };
}

// Every row kind, in each format and row version, byte for byte.
TEST_F(SnapshotTest, RowsMatchGoldenFiles) { expect_golden(tmp, golden_cases()); }

// ---- Awkward rows -----------------------------------------------------------

// Texts that stress the writing paths beside the empty one: quotes,
// backslashes and control characters; valid and invalid bytes above 0x7f.
const char *const AWKWARD_CONTROL = "q\"b\\s/\n\r\t\x01\x1f\x7f";
const char *const AWKWARD_BYTES = "caf\xc3\xa9\xff|";

// Each record kind twice: as constructed (zeros, empty texts and lists, no
// optional part) and with awkward values (maximum numbers, out-of-range
// words, hostile texts, every optional part present).
struct AwkwardRecords {
  // Each vector holds the default-constructed record first, then the awkward variants.
  std::vector<SystemSnapshot> systems;
  std::vector<ProcessSnapshot> processes;
  std::vector<PolledDataSnapshot> polled;
  std::vector<JmxSnapshot> jmx;
};

AwkwardRecords awkward_records() {
  constexpr uint64_t MAX64 = UINT64_MAX;
  constexpr uint32_t MAX32 = UINT32_MAX;
  const std::string t1 = AWKWARD_CONTROL, t2 = AWKWARD_BYTES;
  AwkwardRecords r;

  SystemSnapshot s;
  s.CollectorID = t1;
  s.HostName = t2;
  s.Version = t1;
  s.Build = t2;
  // Chained assignment gives every one of these fields the same control-character text.
  s.OS = s.OSType = s.time = s.Name = s.LoadAverage = t1;
  s.LastRxStatus = s.Flags = s.ProcessCount = s.ThreadCount = s.PageFaults = s.ContextSwitches = MAX32;
  s.ProcessorQDepth = MAX32;
  s.Memory = s.SwapAndPhysicalUsed = s.KernelTime = s.UserTime = s.IdleTime = MAX64;
  s.ReadBytes = s.WriteBytes = s.Uptime = s.CollectionDurationInUs = MAX64;
  // The processor, disk and disk I/O entries use brace initialization, so values are assigned in
  // the order the members are declared.
  s.processors = {ProcessorSnapshot{}, {t1, MAX64, MAX64 - 1, MAX64 - 2}};
  s.disks = {DiskSnapshot{}, {t2, MAX64, MAX64, MAX64}};
  s.disk_ios = {DiskIOSnapshot{}, {t1, MAX64, MAX32}};
  // up keeps the sample counters but has an empty name; odd has a state of UINT32_MAX and gets
  // every counter set to the maximum below.
  NetworkDeviceSnapshot up = sample_netdev("", 1), odd = sample_netdev(AWKWARD_CONTROL, MAX32);
  odd.Recv = odd.Sent = odd.RxErrors = odd.TxErrors = odd.RxDiscards = odd.TxDiscards = MAX64;
  odd.RxUcastPkts = odd.TxUcastPkts = odd.RxMulticast = odd.TxMulticast = odd.RxBroadcast = odd.TxBroadcast = MAX64;
  s.network_devices = {NetworkDeviceSnapshot{}, up, odd};
  r.systems = {SystemSnapshot{}, s};

  TransactionSnapshot open_now;  // times of 0 render as now
  open_now.open = 1;
  TransactionSnapshot t;
  t.open = 255;
  t.SockFlags = MAX32;
  t.accept_time = wall100ns(253402300799, 999999);  // the last microsecond of year 9999
  // A close time of MAX64 lies past any date the renderer can produce, while the accept time sits
  // at the top of the four-digit year range.
  t.close_time = MAX64;
  t.PeerPort = t.SockPort = UINT16_MAX;
  t.TransSent = t.TransRead = t.SD = t.TotalResponseTime = t.Inode = MAX64;
  t.ThreadId = t.NumResponses = MAX32;
  // Type and role are set to values that match no known kind.
  t.type = t.role = MAX32;
  t.detail = t2;
  t.PeerIP = t1;
  t.SockIP = "";
  t.non_intercepted = 1;
  t.local_endpoint = 255;
  TransactionSnapshot pipe = sample_unix_server();
  pipe.type = QV_TRANS_NAMED_PIPE;
  pipe.detail = t1;
  // Every thread field is at its maximum for its width.
  ThreadSnapshot th{MAX64, MAX64, MAX64, MAX32, MAX64, MAX64};
  FileSnapshot every_bit;
  // Every bit is set, so both the letters of the two groups and the bits outside them are present.
  every_bit.file_flags = MAX64;
  every_bit.name = t1;
  every_bit.name2 = t2;  // not written: no rename
  FileSnapshot empty_rename;
  // A rename flag outside 0 and 1, with neither name set.
  empty_rename.moved = 255;

  ProcessSnapshot p;
  p.transactions = {TransactionSnapshot{}, open_now, t, pipe};
  p.threads = {ThreadSnapshot{}, th};
  p.files = {FileSnapshot{}, every_bit};
  p.monitored_files = {empty_rename, every_bit};
  p.Name = t1;
  p.CommandLine = t2;
  p.Uname = "";
  p.running = 0;
  // All 64-bit process fields are set to the maximum, including both times.
  p.PID = p.PPID = p.CreateTime = p.ExitTime = p.UserTime = p.KernelTime = MAX64;
  p.SockRead = p.SockWrite = p.SockSends = p.SockRecv = p.WorkingSet = p.PrivateMemory = MAX64;
  p.PageFaultCount = p.FileRead = p.FileWrite = p.proc_flags = p.minor_faults = p.reserved = MAX64;
  p.LibVer = MAX32;
  p.is_64bit = 0;
  ProcessSnapshot odd_flags;  // neither 0 nor 1
  odd_flags.running = 7;
  odd_flags.is_64bit = 9;
  r.processes = {ProcessSnapshot{}, p, odd_flags};

  PolledDataSnapshot pd;
  // INT32_MIN and INT32_MAX are the extremes of a signed 32-bit code.
  pd.ec = INT32_MIN;
  pd.name = t1;
  pd.value = t2;
  pd.collect_time = t1;
  pd.groupid = MAX64;
  PolledDataSnapshot pd_max;
  pd_max.ec = INT32_MAX;
  r.polled = {PolledDataSnapshot{}, pd, pd_max};

  JmxSnapshot j;
  j.name = t1;
  j.group_id = j.pid = j.time = MAX64;
  j.vm_name = t2;
  // The two 64-bit extremes of the JMX error code; INT64_MIN has no positive counterpart.
  j.error_code = INT64_MIN;
  j.value = "";
  JmxSnapshot j_max;
  j_max.error_code = INT64_MAX;
  r.jmx = {JmxSnapshot{}, j, j_max};
  return r;
}

// The awkward records in each format and row version: one array of every
// row, as the data files and uploads carry them, pretty and compact.
TEST_F(SnapshotTest, AwkwardRowsMatchGoldenFiles) {
  const AwkwardRecords r = awkward_records();
  // Returns a body that writes every awkward record into one array; the body keeps r by reference,
  // which holds because r lives until the end of the test, after expect_golden has run.
  auto all_rows = [&](DatafileFormatType format, jvl_output_t jvl) {
    return [&r, format, jvl](jsonOutFile *w) {
      const bool obj = format == DATAFILE_FORMAT_OBJECT;
      qv_jsonArrayOpen(w);
      for (const SystemSnapshot &s : r.systems) {
        // As in golden_cases, only object format wraps the system row in an object.
        if (obj) qv_jsonObjectOpen(w);
        s.report(w, format, jvl);
        if (obj) qv_jsonObjectClose(w);
      }
      for (const ProcessSnapshot &p : r.processes) p.report(w, format);
      for (const PolledDataSnapshot &p : r.polled) p.report(w, format, jvl);
      // JMX rows take only the version table, not the format.
      for (const JmxSnapshot &j : r.jmx) j.report(w, jvl);
      qv_jsonArrayClose(w);
    };
  };
  const auto obj = DATAFILE_FORMAT_OBJECT;
  const auto jvl = DATAFILE_FORMAT_JVL;
  // The version tables differ per file, so old and new row layouts are both pinned, and two of the
  // files are also checked without pretty printing.
  expect_golden(tmp, {
                         {"awkward_object.json", true, all_rows(obj, versions(1, 1, 1))},
                         {"awkward_object_compact.json", true, all_rows(obj, versions(0, 0, 0)), false},
                         {"awkward_jvl_v0.json", false, all_rows(jvl, versions(0, 0, 0))},
                         {"awkward_jvl_v1.json", false, all_rows(jvl, versions(1, 1, 1))},
                         {"awkward_jvl_v1_compact.json", false, all_rows(jvl, versions(1, 0, 1)), false},
                     });
}

// The file row is the same array in both formats.
TEST_F(SnapshotTest, FileRowsDoNotDependOnTheFormat) {
  // The same record is rendered with quoted and unquoted numbers; the file row must not change.
  for (const FileSnapshot &f : {sample_open_file(), sample_rename()}) {
    EXPECT_EQ(render(
                  tmp, [&](jsonOutFile *w) { f.report(w); }, true),
              render(
                  tmp, [&](jsonOutFile *w) { f.report(w); }, false));
  }
}

// ---- Element counts ---------------------------------------------------------

TEST_F(SnapshotTest, ElementCountsFollowTheRowVersion) {
  const auto jvl = DATAFILE_FORMAT_JVL;
  ProcessSnapshot empty_process;
  struct Case {
    const char *what;
    Body body;
    int count;
  } cases[] = {
      {"system v0", [&](jsonOutFile *w) { sample_system().report(w, jvl, versions(0, 0, 0)); }, 24},
      {"system v1", [&](jsonOutFile *w) { sample_system().report(w, jvl, versions(1, 0, 0)); }, 26},
      {"network v0", [&](jsonOutFile *w) { sample_netdev("e", 1).report(w, jvl, 0); }, 11},
      {"network v1", [&](jsonOutFile *w) { sample_netdev("e", 1).report(w, jvl, 1); }, 15},
      {"network v2", [&](jsonOutFile *w) { sample_netdev("e", 1).report(w, jvl, 2); }, 15},
      {"polled v0", [&](jsonOutFile *w) { sample_polled().report(w, jvl, versions(0, 0, 0)); }, 5},
      {"polled v1", [&](jsonOutFile *w) { sample_polled().report(w, jvl, versions(0, 0, 1)); }, 6},
      {"processor", [&](jsonOutFile *w) { sample_processor(0).report(w, jvl); }, 5},
      {"disk", [&](jsonOutFile *w) { sample_system().disks[0].report(w, jvl); }, 6},
      {"disk io", [&](jsonOutFile *w) { sample_system().disk_ios[0].report(w, jvl); }, 4},
      {"process", [&](jsonOutFile *w) { sample_process().report(w, jvl); }, 35},
      {"empty process", [&](jsonOutFile *w) { empty_process.report(w, jvl); }, 35},
      {"transaction", [&](jsonOutFile *w) { sample_tcp_client().report(w, jvl); }, 21},
      {"thread", [&](jsonOutFile *w) { sample_process().threads[0].report(w, jvl); }, 7},
      {"file open", [&](jsonOutFile *w) { sample_open_file().report(w); }, 4},
      {"file rename", [&](jsonOutFile *w) { sample_rename().report(w); }, 3},
      {"jmx", [&](jsonOutFile *w) { sample_jmx().report(w, jvl_output_t{}); }, 8},
  };
  std::vector<std::string> texts;
  for (const Case &c : cases) texts.push_back(render(tmp, c.body, false));
  std::vector<std::string> counts = python_each(tmp, texts, "len(d)");
  // Counts come back as printed text, so the expected count is compared as a string.
  for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(counts[i], std::to_string(cases[i].count)) << cases[i].what;
}

// A process with no connections, files or threads still writes every list
// position, each as [].
TEST_F(SnapshotTest, EmptyProcessWritesEveryListAsEmptyArray) {
  ProcessSnapshot p;
  std::string text = render(
      tmp, [&](jsonOutFile *w) { p.report(w, DATAFILE_FORMAT_JVL); }, false);
  // Every list position must still hold an array when empty: indexes 5 to 9, 19 and 20 of the JVL
  // row.
  EXPECT_EQ(python_json(tmp, text, "[i for i, x in enumerate(d) if x == []]"), "[5, 6, 7, 8, 9, 19, 20]");
  std::string obj = render(
      tmp, [&](jsonOutFile *w) { p.report(w, DATAFILE_FORMAT_OBJECT); }, true);
  // The object row is checked for its seven empty lists, the Status text of a default process, and
  // its ExitTime and Transactions values.
  EXPECT_EQ(python_json(tmp, obj,
                        "sorted(k for k, v in d.items() if v == []), d['Status'], "
                        "d['ExitTime'], d['Transactions']"),
            "['File', 'FileMonitor', 'LogMsgs', 'RegMonitor', 'Registry', 'Thread', "
            "'Transaction'] Running 0 0");
}

// ---- File-flag letters ------------------------------------------------------

TEST(FileLetters, FollowTheTableOrderPerGroup) {
  // Each case gives the letters expected from the open group and from the data group.
  struct Case {
    uint64_t flags;
    const char *open;
    const char *data;
  } cases[] = {
      {0, "", ""},
      // opened for reading and writing, read from and closed
      {QV_FILE_OPEN_READ | QV_FILE_OPEN_WRITE | QV_FILE_DATA_READ | QV_FILE_CLOSED, "rw", "rc"},
      // opened for writing with create and truncate, written and closed
      {QV_FILE_OPEN_TRUNCATE | QV_FILE_OPEN_CREATE | QV_FILE_OPEN_WRITE | QV_FILE_DATA_WRITTEN | QV_FILE_CLOSED, "wct",
       "wc"},
      {QV_FILE_OPEN_APPEND | QV_FILE_OPEN_CLOSE_EXEC, "ax", ""},
      {QV_FILE_OPEN_EXCLUSIVE | QV_FILE_DELETED, "e", "d"},
      {QV_FILE_MOVE_SOURCE, "", "s"},
      {QV_FILE_MOVE_DEST | QV_FILE_N, "", "dN"},
      {0x7fff, "rwctaex", "rwcdsdN"},
      // bits outside both groups give no letter
      {0x200 | 0x8000 | (1ULL << 63), "", ""},
  };
  // The flags value is traced so a failing case can be told apart from the others.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    // The same buffer serves both calls; each result is compared before the next call can
    // overwrite it.
    char buf[QV_FILE_LETTERS_SIZE];
    EXPECT_STREQ(qv_file_flag_letters(c.flags, QV_FILE_LETTERS_OPEN, buf), c.open);
    EXPECT_STREQ(qv_file_flag_letters(c.flags, QV_FILE_LETTERS_DATA, buf), c.data);
  }
}

TEST_F(SnapshotTest, FileRowsCarryLettersOrTheRename) {
  FileSnapshot wct;
  wct.file_flags =
      QV_FILE_OPEN_WRITE | QV_FILE_OPEN_CREATE | QV_FILE_OPEN_TRUNCATE | QV_FILE_DATA_WRITTEN | QV_FILE_CLOSED;
  wct.name = "/tmp/x";
  FileSnapshot renamed = sample_rename();
  // Adding an open bit to a rename must not change the row, which keeps the three-element form.
  renamed.file_flags |= QV_FILE_OPEN_READ;  // letters are never written for a rename
  struct Case {
    const FileSnapshot *file;
    const char *row;
  } cases[] = {
      {&wct, R"(["o","/tmp/x","wct","wc"])"},
      {&renamed, R"(["m","/var/log/app.log","/var/log/app.log.1"])"},
  };
  // Rows are rendered compact and unquoted so they can be written as single-line literals.
  for (const Case &c : cases) {
    EXPECT_EQ(render(
                  tmp, [&](jsonOutFile *w) { c.file->report(w); }, false, false),
              c.row);
  }
}

// Every writer and thread builds its letters on its own: rows written at the
// same time in several threads come out exactly as written alone.
TEST_F(SnapshotTest, ConcurrentWritersBuildTheirOwnLetters) {
  constexpr int THREADS = 4;
  constexpr int ROWS = 2000;
  // out is sized before the threads start, so each thread writes only its own slot and the vector
  // never grows while threads run.
  std::vector<std::string> out(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      // Each thread writes to its own file, so the only sharing left is the letter building inside
      // report().
      std::string path = tmp / ("t" + std::to_string(t));
      jsonOutFile *w = qv_openJsonOutfile(path.c_str());
      // A failed ASSERT here only leaves this thread's lambda; the missing output then fails the
      // comparison below.
      ASSERT_NE(w, nullptr);
      qv_jsonOutfilePrettyPrint(w, 0);
      FileSnapshot f;
      f.name = "f";
      // Odd threads use every flag and even threads use a single read flag, so neighbouring
      // threads build different letters at the same time.
      f.file_flags = t % 2 ? 0x7fff : (QV_FILE_OPEN_READ | QV_FILE_DATA_READ);
      qv_jsonArrayOpen(w);
      for (int i = 0; i < ROWS; i++) f.report(w);
      qv_jsonArrayClose(w);
      ASSERT_EQ(qv_closeJsonOutfile(w), 0);
      out[t] = read_file(path);
    });
  }
  // All threads are joined before out is read.
  for (auto &th : threads) th.join();
  for (int t = 0; t < THREADS; t++) {
    std::string row = t % 2 ? R"(["o","f","rwctaex","rwcdsdN"])" : R"(["o","f","r","r"])";
    std::string expect = "[";
    // The expected text joins ROWS copies of the row with commas, with none before the first.
    for (int i = 0; i < ROWS; i++) expect += (i ? "," : "") + row;
    EXPECT_EQ(out[t], expect + "]") << t;
  }
}

// ---- Times and special values -----------------------------------------------

TEST_F(SnapshotTest, OpenConnectionShowsTheCurrentTimeAsCloseTime) {
  char now[64];
  // A time of 0 renders the fixture's clock, including the microseconds taken from FAKE_NOW_NS.
  qv_time_to_string(0, now, sizeof now);
  EXPECT_STREQ(now, "2026:12:14:10:00:00:123456");
  std::string text = render(
      tmp, [&](jsonOutFile *w) { sample_tcp_client().report(w, DATAFILE_FORMAT_JVL); }, false);
  // Element 8 is the close time, which is 0 for an open connection and so shows the clock; element
  // 9 is the accept time, 400 seconds earlier with 250000 µs.
  EXPECT_EQ(python_json(tmp, text, "d[8], d[9]"), "2026:12:14:10:00:00:123456 2026:12:14:09:53:20:250000");
}

TEST_F(SnapshotTest, NegativeJmxCodeIsWrittenAsItsTwosComplement) {
  std::string text = render(
      tmp, [&](jsonOutFile *w) { sample_jmx().report(w, jvl_output_t{}); }, false, false);
  // -1 written as an unsigned 64-bit value is 2^64 - 1 = 18446744073709551615; the commas around
  // it make sure the whole number is matched, not a prefix.
  EXPECT_NE(text.find(",18446744073709551615,"), std::string::npos) << text;
}

// A record reported without a writer leaves no trace: nothing on standard
// output or error, no file in the working directory. The same records with a
// writer do write, so the silence is the null writer's.
TEST_F(SnapshotTest, NullWriterWritesNothing) {
  jvl_output_t jvl = versions(1, 1, 1);
  auto report_all = [&](jsonOutFile *w) {
    for (DatafileFormatType f : {DATAFILE_FORMAT_OBJECT, DATAFILE_FORMAT_JVL}) {
      sample_system().report(w, f, jvl);
      sample_process().report(w, f);
      sample_polled().report(w, f, jvl);
    }
    sample_jmx().report(w, jvl);
    sample_rename().report(w);
  };
  std::string with_writer = render(tmp, report_all, false);
  // The same calls with a writer produce well over 1000 bytes, so silence with nullptr comes from
  // the missing writer and not from empty records.
  EXPECT_GT(with_writer.size(), 1000u);

  TempDir cwd;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // Moving into an empty directory means any file created by a relative path would be left there
  // for the is_empty check.
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  report_all(nullptr);
  // Flushing every C stream before the capture ends makes sure buffered output is counted.
  fflush(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // The old directory is restored before the expectations, so a failed expectation leaves the
  // working directory as it was.
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// ---- Escaping ---------------------------------------------------------------

// Texts from outside (kind e) and the system's own texts (kind s) that hold
// quotes, backslashes, control characters and bytes of 0x80 or above must
// still give strict JSON. Valid UTF-8 comes back unchanged; an invalid byte
// becomes U+FFFD.
TEST_F(SnapshotTest, HostileTextsGiveStrictJson) {
  struct TextCase {
    const char *what;
    std::string text;
    // decoded is what the parser should return: the same bytes for valid text and one replacement
    // character for each invalid byte.
    std::string decoded;  // as a strict parser returns it
  } texts[] = {
      {"quotes and backslashes", R"(a"b\c\"d\\)", R"(a"b\c\"d\\)"},
      {"control characters", "l1\nl2\r\t\b\f\x01\x1f\x7f", "l1\nl2\r\t\b\f\x01\x1f\x7f"},
      {"utf-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"invalid bytes",
       "a\xff\xfe"
       "b\x80",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"json breaker", R"(", "x": 1, "y": [)", R"(", "x": 1, "y": [)"},
  };
  // Splits each byte into its high and low nibble, so the byte 0xc3 becomes "c3"; the result
  // matches Python's bytes.hex().
  auto hex = [](const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    return h;
  };
  // The string leaves of d in document order, each as its UTF-8 bytes in
  // hex, separated by blanks.
  const std::string leaves =
      "' '.join((lambda f: f(f, d))(lambda f, x: [x.encode('utf-8').hex()] "
      "if isinstance(x, str) else sum((f(f, y) for y in (x.values() if isinstance(x, dict) "
      "else x)), []) if isinstance(x, (list, dict)) else []))";
  struct Rendered {
    const TextCase *tc;
    bool obj;
  };
  std::vector<Rendered> cases;
  std::vector<std::string> rendered;
  for (const TextCase &tc : texts) {
    // The hostile text is put into every text field of each record kind, both into fields that
    // arrive from outside and into the system's own.
    SystemSnapshot s = sample_system();
    // e texts
    s.HostName = s.disks[0].name = s.disk_ios[0].Name = s.network_devices[0].Name = tc.text;
    // s texts: the system's own, but never trusted to be clean
    s.CollectorID = s.time = s.Version = s.Build = s.OS = s.OSType = s.LoadAverage = tc.text;
    s.Name = s.processors[0].Name = tc.text;
    ProcessSnapshot p = sample_process();
    p.Name = p.CommandLine = p.Uname = tc.text;
    p.files[0].name = p.monitored_files[0].name = p.monitored_files[0].name2 = tc.text;
    p.transactions[0].PeerIP = p.transactions[0].SockIP = p.transactions[0].detail = tc.text;
    PolledDataSnapshot pd = sample_polled();
    pd.name = pd.value = pd.collect_time = tc.text;
    JmxSnapshot jmx = sample_jmx();
    jmx.name = jmx.vm_name = jmx.value = tc.text;

    // Each text case is rendered once per format, and cases records which text and format every
    // rendered entry came from.
    for (DatafileFormatType f : {DATAFILE_FORMAT_OBJECT, DATAFILE_FORMAT_JVL}) {
      const bool obj = f == DATAFILE_FORMAT_OBJECT;
      rendered.push_back(render(
          tmp,
          [&](jsonOutFile *w) {
            qv_jsonArrayOpen(w);
            if (obj) qv_jsonObjectOpen(w);
            s.report(w, f, versions(1, 1, 1));
            if (obj) qv_jsonObjectClose(w);
            p.report(w, f);
            pd.report(w, f, versions(1, 1, 1));
            jmx.report(w, versions(1, 1, 1));
            qv_jsonArrayClose(w);
          },
          obj));
      cases.push_back({&tc, obj});
    }
  }
  // All rendered texts go through one interpreter; a text that is not strict JSON makes python3
  // fail, which is reported inside python_each.
  std::vector<std::string> out = python_each(tmp, rendered, leaves);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(std::string(cases[i].tc->what) + (cases[i].obj ? " object" : " jvl"));
    size_t found = 0;
    std::istringstream words(out[i]);
    // Counts the string leaves that decode exactly to the expected bytes; leaves from other fields
    // never match because they hold different text.
    for (std::string word; words >> word;) found += word == hex(cases[i].tc->decoded);
    // Texts set above that each format writes:
    //   object: system 13, process 3, connection 2, files 3, polled 3, jmx 3
    //   jvl:    system  8, process 3, connection 3, files 3, polled 3, jmx 3
    EXPECT_EQ(found, cases[i].obj ? 27u : 23u) << rendered[i];
  }
}

}  // namespace
