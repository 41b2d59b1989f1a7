// The system description: the distribution chain, the disk list and the
// file-system type map from fixture trees, the interface list from records
// made here, and the live machine's description (by the real `tavrixd -x
// system`) against uname, getconf, /proc/meminfo, df and `ip -j addr`.
#include "qv_system_file.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_setup.h"
#include "ip_addresses.h"
#include "qv_config.h"
#include "qv_json_tree.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_os_roots.h"
#include "qv_paths.h"
#include "test_support.h"

using tavrix_test::read_file;
using tavrix_test::run;
using tavrix_test::TempDir;
using tavrix_test::write_file;

namespace {

// Lets `Json` free a decoded tree with the JSON library's own delete when it goes out of scope.
struct JsonDeleter {
  void operator()(JsonNode *n) const { qv_json_delete(n); }
};
using Json = std::unique_ptr<JsonNode, JsonDeleter>;

// A null parent gives null, so lookups can be chained through members that may be absent.
const JsonNode *member(const JsonNode *n, const char *name) { return n ? qv_json_find_member(n, name) : nullptr; }

// The string value of a member; "<absent>" or "<not a string>" otherwise.
std::string text(const JsonNode *n, const char *name) {
  const JsonNode *m = member(n, name);
  if (!m) return "<absent>";
  return m->tag == QV_JSON_STRING ? m->string_ : "<not a string>";
}

// The description writes numbers as strings, so they are parsed from the member's text in base 10;
// an absent or non-string member yields 0, since its marker text starts with no digit.
uint64_t number(const JsonNode *n, const char *name) { return strtoull(text(n, name).c_str(), nullptr, 10); }

std::vector<const JsonNode *> elements(const JsonNode *array) {
  std::vector<const JsonNode *> out;
  // A null or non-array node gives an empty list, so loops over an absent member simply run zero
  // times.
  if (!array || array->tag != QV_JSON_ARRAY) return out;
  for (const JsonNode *c = array->children.head; c; c = c->next) out.push_back(c);
  return out;
}

// Runs `write` on a writer into a file and parses what it wrote.
template <typename F>
Json written(F write) {
  // The temporary directory and its file are removed when this function returns; only the parsed
  // tree outlives it.
  TempDir tmp;
  std::string path = tmp / "out.json";
  jsonOutFile *w = qv_openJsonOutfile(path.c_str());
  EXPECT_NE(w, nullptr);
  write(w);
  EXPECT_EQ(qv_closeJsonOutfile(w), 0);
  std::string body = read_file(path);
  Json j(qv_json_decode(body.data(), body.size()));
  EXPECT_TRUE(j) << body;
  return j;
}

Json description() {
  // Asks for the whole system description and expects the call to return 1.
  return written([](jsonOutFile *w) { EXPECT_EQ(qv_os_createSystemFileToUpload(w), 1); });
}

// Every fixed path and the /proc root below a temporary directory; the
// configuration record and the log back to their defaults afterwards.
class Rooted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every fixed path now resolves below the temporary root; `etc` is made so the release files
    // of a test can be written there.
    agent_utils::qv_paths_set_root(root_.path().c_str());
    mkdir((root_ / "etc").c_str(), 0755);
    tavrix_test::agent_defaults_set_up();
  }
  void TearDown() override {
    // The /proc root is cleared before the path root, undoing SetUp and any root a test set.
    qv_os::qv_os_set_roots(nullptr, nullptr);
    agent_utils::qv_paths_set_root(nullptr);
    tavrix_test::agent_defaults_tear_down();
  }
  TempDir root_;
  // Kept as a member so the string given to `qv_os_set_roots` stays alive as long as the readers
  // use it.
  std::string proc_;  // the readers keep the pointer
};

using Distro = Rooted;

// The chain tried is os-release's PRETTY_NAME, then the first line of redhat-release, then
// lsb-release's DISTRIB_DESCRIPTION, then the fallback passed in. A source counts as having
// written when it yields a value: an empty quoted value passes on, but a blank redhat-release line
// yields "" and ends the chain.
TEST_F(Distro, FirstSourceThatWritesWins) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> files;  // below etc/
    const char *distro;
  } cases[] = {
      {"no release file: the fallback", {}, "Linux 9.9"},
      {"os-release, quoted",
       {{"os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"},
        {"redhat-release", "Red Hat\n"}},
       "Debian GNU/Linux 12 (bookworm)"},
      {"os-release, bare value with blanks around it",
       {{"os-release", "PRETTY_NAME=  Plain Linux \t\r\n"}},
       "Plain Linux"},
      {"os-release, blank instead of =", {{"os-release", "PRETTY_NAME Blank Form\n"}}, "Blank Form"},
      {"os-release, key alone: next source", {{"os-release", "PRETTY_NAME\n"}}, "Linux 9.9"},
      {"os-release, quotes inside the value", {{"os-release", "PRETTY_NAME=\"A \"B\" \\ C\"\n"}}, "A \"B\" \\ C"},
      {"os-release, no closing quote", {{"os-release", "PRETTY_NAME=\"Open\n"}}, "\"Open"},
      {"os-release, empty value: redhat-release",
       {{"os-release", "PRETTY_NAME=\"\"\n"}, {"redhat-release", "  Red Hat Enterprise Linux release 9.2 (Plow)\n"}},
       "Red Hat Enterprise Linux release 9.2 (Plow)"},
      {"blank redhat-release line stops the chain",
       {{"os-release", "NAME=x\n"}, {"redhat-release", " \t\n"}, {"lsb-release", "DISTRIB_DESCRIPTION=\"Ubuntu\"\n"}},
       ""},
      {"empty redhat-release file: lsb-release",
       {{"redhat-release", ""}, {"lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n"}},
       "Ubuntu 22.04.3 LTS"},
      {"lsb-release without the key: the fallback", {{"lsb-release", "DISTRIB_ID=Ubuntu\n"}}, "Linux 9.9"},
  };
  for (const Case &c : cases) {
    // All three release files are removed before each case so files from the previous case never
    // leak into it.
    for (const char *f : {"os-release", "redhat-release", "lsb-release"}) unlink((root_ / "etc/" + f).c_str());
    for (const auto &[name, content] : c.files) ASSERT_TRUE(write_file(root_ / "etc/" + name, content));
    // The distro is written inside an object so it can be read back as a member.
    Json j = written([](jsonOutFile *w) {
      qv_jsonObjectOpen(w);
      qv_send_distro(w, "Linux 9.9");
      qv_jsonObjectClose(w);
    });
    EXPECT_EQ(text(j.get(), "distro"), c.distro) << c.what;
  }
}

// Identity texts from the configuration and the machine are escaped.
TEST_F(Distro, OutsideTextsAreEscaped) {
  // The release value holds an escaped quote, a control byte and backslashes, and must come back
  // byte for byte.
  ASSERT_TRUE(write_file(root_ / "etc/os-release", "PRETTY_NAME=\"Evil\\\" \x01 \\\\n\"\n"));
  qv_config_modify([](collect_config &c) {
    // The collector ID is built to close its string and open a member "x"; the check that "x" is
    // absent shows the text stayed inside one string.
    snprintf(c.CollectorID, sizeof c.CollectorID, "%s", "id\"},\"x\":\"");
    snprintf(c.Tenant, sizeof c.Tenant, "%s", "t\\\"\n");
    snprintf(c.hostname, sizeof c.hostname, "%s", "h\"\t");
  });
  Json j = description();
  ASSERT_TRUE(j);
  EXPECT_EQ(text(j.get(), "CollectorId"), "id\"},\"x\":\"");
  EXPECT_EQ(text(j.get(), "Tenant"), "t\\\"\n");
  EXPECT_EQ(text(j.get(), "Hostname"), "h\"\t");
  EXPECT_EQ(text(j.get(), "distro"), "Evil\\\" \x01 \\\\n");
  EXPECT_EQ(member(j.get(), "x"), nullptr);
}

TEST(FsTypeName, ExactNames) {
  // Null and empty both give "Unknown", and the match is exact and case-sensitive: "UFS" and "ext4
  // " with a trailing blank are not found.
  EXPECT_STREQ(qv_fstype_name(nullptr), "Unknown");
  EXPECT_STREQ(qv_fstype_name(""), "Unknown");
  EXPECT_STREQ(qv_fstype_name("UFS"), "Unknown");
  EXPECT_STREQ(qv_fstype_name("ext4 "), "Unknown");
  EXPECT_STREQ(qv_fstype_name("ufs"), "BerkeleyFFS");
}

using Disks = Rooted;

// The mount table of a fixture /proc: every type of the map, each on a
// directory of its own, plus a second mount on one mount point, a type that
// is not configured and a mount point that does not exist.
TEST_F(Disks, TypeMapAndEachMountPointOnce) {
  // Every type on the left is also written to the configured type list below, so "weirdfs" is
  // configured but has no name in the map and comes out as "Unknown".
  const std::map<std::string, std::string> expected = {
      {"ffs", "BerkeleyFFS"},  {"ufs", "BerkeleyFFS"},  {"sysv", "Sys5FS"},    {"pc", "FAT"},
      {"msdos", "FAT"},        {"hfs", "HFS"},          {"mfs", "MFS"},        {"ntfs", "NTFS"},
      {"iso9660", "iso9660"},  {"cd9660", "iso9660"},   {"cdfs", "iso9660"},   {"hsfs", "RockRidge"},
      {"nfs", "NFS"},          {"nfs3", "NFS"},         {"nfs4", "NFS"},       {"cifs", "NFS"},
      {"smbfs", "NFS"},        {"mvfs", "NFS"},         {"ncpfs", "NetWare"},  {"afs", "AFS"},
      {"ext2", "LinuxExt2"},   {"ext3", "LinuxExt2"},   {"ext4", "LinuxExt2"}, {"ext2fs", "LinuxExt2"},
      {"ext3fs", "LinuxExt2"}, {"ext4fs", "LinuxExt2"}, {"fat32", "FAT32"},    {"vfat", "FAT32"},
      {"tmpfs", "Other"},      {"gfs", "Other"},        {"gfs2", "Other"},     {"xfs", "Other"},
      {"jfs", "Other"},        {"vxfs", "Other"},       {"reiserfs", "Other"}, {"ocfs2", "Other"},
      {"cvfs", "Other"},       {"simfs", "Other"},      {"btrfs", "Other"},    {"zfs", "Other"},
      {"nvmfs", "Other"},      {"acfs", "Other"},       {"lofs", "Other"},     {"weirdfs", "Unknown"},
  };
  std::string types, table;
  mkdir((root_ / "proc").c_str(), 0755);
  mkdir((root_ / "proc/self").c_str(), 0755);
  // Each type is mounted on its own directory `m_<type>` under the root, so the disk name maps
  // back to the type it was mounted with.
  for (const auto &[type, name] : expected) {
    std::string dir = root_ / ("m_" + type);
    mkdir(dir.c_str(), 0755);
    table += "dev " + dir + " " + type + " rw 0 0\n";
    types += type + " ";
  }
  // A second mount on the ext4 directory: only the first line for that mount point counts, so the
  // entry keeps fstype LinuxExt2.
  table += "dev " + (root_ / "m_ext4") + " zfs rw 0 0\n";    // mounted again: listed once, as ext4
  table += "proc " + (root_ / "m_proc") + " proc rw 0 0\n";  // not a configured type
  // The missing directory is still listed, with value "0", and is the one entry beyond the map.
  table += "dev " + (root_ / "gone") + " ext4 rw 0 0\n";     // cannot be measured
  ASSERT_TRUE(write_file(root_ / "proc/self/mounts", table));
  // The configured types are given as one blank-separated list; "proc" is left out of it, so its
  // mount is not listed.
  agent_utils::_disk_types_parse(types.c_str());
  proc_ = root_ / "proc";
  qv_os::qv_os_set_roots(proc_.c_str(), nullptr);

  Json j = description();
  // Roots are reset at once, before any assertion could end the test early.
  qv_os::qv_os_set_roots(nullptr, nullptr);
  ASSERT_TRUE(j);
  // Every fixture directory lies on the file system of the temporary root, so each measured entry
  // must equal that file system's size.
  tavrix_test::RunResult df = run({"df", "-B1", "--output=size", root_.path()});
  unsigned long long size = 0;
  // `%*s` skips df's header word; the second token is the size in bytes.
  ASSERT_EQ(sscanf(df.out.c_str(), "%*s %llu", &size), 1) << df.out;

  std::map<std::string, std::string> seen;
  int entries = 0;
  for (const JsonNode *d : elements(member(j.get(), "Disk"))) {
    ++entries;
    std::string name = text(d, "name");
    EXPECT_EQ(text(d, "storagetype"), "FixedDisk");
    EXPECT_EQ(text(d, "units"), "1048576");
    if (name == root_ / "gone") {
      EXPECT_EQ(text(d, "value"), "0");
      continue;
    }
    // Sizes are written in MiB, matching units 1048576: bytes shifted right by 20.
    EXPECT_EQ(number(d, "value"), size >> 20) << name;
    // Drops the root path and "/m_" to get back the type the directory was made for.
    seen[name.substr(root_.path().size() + 3)] = text(d, "fstype");
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(entries, (int)expected.size() + 1);
  EXPECT_NE(member(j.get(), "NetworkDevice"), nullptr);
}

// Without a readable mount table neither Disk nor NetworkDevice is written;
// the rest is.
TEST_F(Disks, NoMountTable) {
  // /proc exists but has no self/mounts, so the mount table cannot be read.
  mkdir((root_ / "proc").c_str(), 0755);
  proc_ = root_ / "proc";
  qv_os::qv_os_set_roots(proc_.c_str(), nullptr);
  Json j = description();
  qv_os::qv_os_set_roots(nullptr, nullptr);
  ASSERT_TRUE(j);
  EXPECT_EQ(member(j.get(), "Disk"), nullptr);
  EXPECT_EQ(member(j.get(), "NetworkDevice"), nullptr);
  EXPECT_NE(member(j.get(), "Memory"), nullptr);
  // No cpuinfo: every processor still listed, with an empty model.
  std::vector<const JsonNode *> cpus = elements(member(j.get(), "Processor"));
  // Without cpuinfo the count of processors still matches the online count the system reports.
  ASSERT_EQ((long)cpus.size(), sysconf(_SC_NPROCESSORS_ONLN));
  for (const JsonNode *c : cpus) EXPECT_EQ(text(c, "model"), "");
}

// A zeroed address slot holding only an IPv4 family and address; `v6` builds the same for IPv6.
qv_os::qv_if_address v4(const char *ip) {
  qv_os::qv_if_address a;
  memset(&a, 0, sizeof a);
  a.in.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.in.sin_addr);
  return a;
}

qv_os::qv_if_address v6(const char *ip) {
  qv_os::qv_if_address a;
  memset(&a, 0, sizeof a);
  a.in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, ip, &a.in6.sin6_addr);
  return a;
}

TEST(NetworkDevices, FromRecords) {
  std::vector<qv_os::ifList> recs(4);
  // Zeroed records: empty names, zero counts and admin state 0 unless a case sets them.
  memset(recs.data(), 0, recs.size() * sizeof recs[0]);
  // No address: absent.
  snprintf(recs[0].name, sizeof recs[0].name, "dummy0");
  recs[0].admin_state = 1;
  // Two IPv6 addresses, then an IPv4 one, and a slot of another family.
  qv_os::ifList &e = recs[1];
  snprintf(e.name, sizeof e.name, "eth0");
  snprintf(e.physical_address, sizeof e.physical_address, "02:FC:00:00:00:01");
  snprintf(e.oper_status, sizeof e.oper_status, "up");
  e.admin_state = 1;
  e.connector_present = 1;
  e.type = 6;
  // A speed field of 10000 is expected to be written as 1000000000 in RxSpeed and TxSpeed.
  e.speed = 10000;  // 1000 Mbit/s
  e.addresses[0] = v6("fd00::2");
  e.addresses[1] = v6("fe80::1");
  e.addresses[2] = v4("192.0.2.2");
  // A slot of a family that is neither IPv4 nor IPv6 is counted but not written as an address.
  e.addresses[3].sa.sa_family = AF_UNIX;
  e.address_count = 4;
  // Administratively down, a name filling its whole field, a count beyond
  // the slots.
  qv_os::ifList &d = recs[2];
  // The name fills all 32 bytes with no terminator; the output must hold exactly those 32
  // characters.
  memset(d.name, 'n', sizeof d.name);
  snprintf(d.oper_status, sizeof d.oper_status, "down");
  for (int i = 0; i < qv_os::QV_IF_MAX_ADDRESSES; i++) {
    char ip[32];
    snprintf(ip, sizeof ip, "10.0.0.%d", i + 1);
    d.addresses[i] = v4(ip);
  }
  // The count far beyond the slots is cut to QV_IF_MAX_ADDRESSES; the negative speed must come out
  // as "0".
  d.address_count = 1000;
  d.speed = -5;
  // A negative count is no address.
  snprintf(recs[3].name, sizeof recs[3].name, "neg");
  recs[3].address_count = -1;

  Json j = written([&](jsonOutFile *w) {
    qv_jsonObjectOpen(w);
    qv_outputNetworkDevices(w, recs.data(), (int)recs.size());
    qv_jsonObjectClose(w);
  });
  std::vector<const JsonNode *> devs = elements(member(j.get(), "NetworkDevice"));
  // Only eth0 and the all-'n' record are written: both records without a usable address count are
  // left out.
  ASSERT_EQ(devs.size(), 2u);
  const JsonNode *eth = devs[0];
  for (const char *m : {"name", "friendly_name", "description"}) EXPECT_EQ(text(eth, m), "eth0");
  EXPECT_EQ(text(eth, "RxSpeed"), "1000000000");
  EXPECT_EQ(text(eth, "TxSpeed"), "1000000000");
  EXPECT_EQ(text(eth, "physical_address"), "02:FC:00:00:00:01");
  EXPECT_EQ(text(eth, "oper_status"), "up");
  EXPECT_EQ(text(eth, "admin_status"), "up");
  EXPECT_EQ(text(eth, "connector_present"), "1");
  EXPECT_EQ(text(eth, "type"), "6");
  EXPECT_EQ(text(eth, "up"), "1");
  std::vector<std::string> ips;
  for (const JsonNode *a : elements(member(eth, "IpAddress"))) ips.push_back(a->string_);
  // IPv4 addresses come first, then IPv6 in slot order; the AF_UNIX slot is dropped.
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.2", "fd00::2", "fe80::1"}));

  const JsonNode *down = devs[1];
  EXPECT_EQ(text(down, "name"), std::string(32, 'n'));
  EXPECT_EQ(text(down, "admin_status"), "down");
  EXPECT_EQ(text(down, "up"), "0");
  EXPECT_EQ(text(down, "RxSpeed"), "0");
  EXPECT_EQ(elements(member(down, "IpAddress")).size(), (size_t)qv_os::QV_IF_MAX_ADDRESSES);
}

// ---- The live machine -------------------------------------------------------

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // Only trailing newlines and blanks are removed, enough for one-line command output.
  return s;
}

// Returns the number after the key prefix in KiB, or 0 when no line starts with the key.
uint64_t meminfo_kib(const char *key) {
  std::istringstream in(read_file("/proc/meminfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return strtoull(line.c_str() + strlen(key), nullptr, 10);
  }
  return 0;
}

// A root with a configuration that keeps the data directory in it, and the
// host's os-release.
class LiveDescription : public ::testing::Test {
 protected:
  // The configuration sets the tenant and keeps the data directory inside the temporary root; the
  // host's os-release is copied so the distro can be compared with the host's.
  void SetUp() override {
    std::string etc = root_ / "etc/tavrix";
    ASSERT_EQ(run({"mkdir", "-p", etc}).status, 0);
    ASSERT_TRUE(write_file(etc + "/tavrix.conf", "Tenant live1\nDataDir " + (root_ / "data") + "\n"));
    if (tavrix_test::path_exists("/etc/os-release")) {
      ASSERT_TRUE(write_file(root_ / "etc/os-release", read_file("/etc/os-release")));
    }
  }
  tavrix_test::RunResult tavrixd(const std::vector<std::string> &args) {
    std::vector<std::string> argv{tavrix_test::tavrixd_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    // TAVRIX_TEST_ROOT points the daemon's fixed paths at the temporary root.
    return run(argv, {"TAVRIX_TEST_ROOT=" + root_.path()});
  }
  TempDir root_;
};

TEST_F(LiveDescription, AgreesWithTheMachine) {
  // The addresses as `ip` shows them just before and just after the
  // description; read again, for a while, while the machine changes them in
  // between.
  tavrix_test::RunResult r;
  std::map<std::string, std::set<std::string>> expected;
  double up_before = 0, up_after = 0;
  // Repeats until the address set read before the run equals the one read after it, so the
  // description saw a stable set; uptime is read on both sides to bracket the value written.
  tavrix_test::wait_until(
      [&] {
        expected = ip_up_addresses();
        up_before = strtod(read_file("/proc/uptime").c_str(), nullptr);
        r = tavrixd({"-x", "system"});
        up_after = strtod(read_file("/proc/uptime").c_str(), nullptr);
        return ip_up_addresses() == expected;
      },
      30);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.out.size(), 3u);
  // The output must end with the closing brace and two newlines.
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "}\n\n") << "the object, then a newline";
  Json j(qv_json_decode(r.out.data(), r.out.size()));
  ASSERT_TRUE(j) << r.out;
  const JsonNode *d = j.get();

  struct utsname un;
  ASSERT_EQ(uname(&un), 0);
  EXPECT_EQ(text(d, "OS"), "Linux");
  EXPECT_EQ(text(d, "OSType"), "Linux");
  EXPECT_EQ(text(d, "Arch"), un.machine);
  EXPECT_EQ(text(d, "Version"), std::string("Linux ") + un.release);
  EXPECT_EQ(text(d, "description"),
            std::string(un.sysname) + " " + un.nodename + " " + un.release + " " + un.version + " " + un.machine);
  EXPECT_EQ(text(d, "Hostname"), un.nodename);
  EXPECT_EQ(text(d, "Tenant"), "live1");
  EXPECT_EQ(text(d, "CollectorVersion"), "182");
  EXPECT_EQ(text(d, "CollectorBuild"), "98a03621");
  EXPECT_EQ(text(d, "PackageName"), "tavrixd");
  EXPECT_EQ(text(d, "Username"), "root");
  EXPECT_EQ(text(member(d, "time"), "TimeZone"), "GMT+0000");
  // Only the length of the time tag is compared, not its value.
  EXPECT_EQ(text(member(d, "time"), "TimeTag").size(), strlen("2026-12-14T13:19:39:853Z"));
  if (tavrix_test::path_exists("/etc/os-release")) {
    // The shell sources os-release itself, so its quoting rules define the expected text.
    std::string pretty = trim(run({"sh", "-c", ". /etc/os-release; printf '%s' \"$PRETTY_NAME\""}).out);
    EXPECT_EQ(text(d, "distro"), pretty);
  }

  // Processors: one per online processor, the same clock text in each.
  std::vector<const JsonNode *> cpus = elements(member(d, "Processor"));
  EXPECT_EQ(std::to_string(cpus.size()), trim(run({"getconf", "_NPROCESSORS_ONLN"}).out));
  for (size_t i = 0; i < cpus.size(); i++) {
    EXPECT_EQ(text(cpus[i], "name"), "Processor" + std::to_string(i));
    EXPECT_EQ(text(cpus[i], "speed"), text(cpus[0], "speed"));
  }

  // KiB shifted right by 10 gives MiB; swap is truncated to MiB on its own before being added.
  uint64_t mem_mib = meminfo_kib("MemTotal:") >> 10;
  EXPECT_EQ(number(d, "Memory"), mem_mib);
  EXPECT_EQ(number(d, "SwapAndPhysicalTotal"), mem_mib + (meminfo_kib("SwapTotal:") >> 10));
  // Uptime must lie between the whole seconds read before the run and the value read after it.
  EXPECT_GE((double)number(d, "Uptime"), (double)(uint64_t)up_before);
  EXPECT_LE((double)number(d, "Uptime"), up_after);

  // Disks: every file system df lists for the configured types, each at its
  // total size; every entry's size as df states it.
  std::map<std::string, uint64_t> disks;
  for (const JsonNode *e : elements(member(d, "Disk"))) disks[text(e, "name")] = number(e, "value");
  // df is limited with -t to the same types the description lists, so each row it prints must be a
  // Disk entry.
  std::vector<std::string> df_argv{"df", "-B1", "--output=target,size"};
  for (const char *t : {"ufs", "vxfs", "zfs", "ext2", "ext3", "ext4", "xfs", "btrfs"}) {
    df_argv.push_back("-t");
    df_argv.push_back(t);
  }
  tavrix_test::RunResult df = run(df_argv);
  std::istringstream rows(df.out);
  std::string line;
  std::getline(rows, line);  // header
  int df_rows = 0;
  while (std::getline(rows, line)) {
    char target[4096];
    unsigned long long size = 0;
    // Rows that do not give a target and a size are skipped; the target is read into at most 4095
    // characters.
    if (sscanf(line.c_str(), "%4095s %llu", target, &size) != 2) continue;
    ++df_rows;
    ASSERT_TRUE(disks.count(target)) << target << " missing from Disk";
    EXPECT_EQ(disks[target], size >> 20) << target;
  }
  // Disk is empty exactly when df lists no file system of those types.
  EXPECT_EQ(df_rows > 0, !disks.empty()) << df.out;
  // Each written entry, whatever its type, is measured again by df on its own name.
  for (const auto &[name, mib] : disks) {
    tavrix_test::RunResult one = run({"df", "-B1", "--output=size", name});
    unsigned long long size = 0;
    ASSERT_EQ(sscanf(one.out.c_str(), "%*s %llu", &size), 1) << one.out;
    EXPECT_EQ(mib, size >> 20) << name;
  }

  // Interfaces: those that are up with an address, with the addresses `ip`
  // shows, IPv4 first.
  std::map<std::string, std::set<std::string>> got;
  for (const JsonNode *n : elements(member(d, "NetworkDevice"))) {
    std::vector<std::string> list;
    for (const JsonNode *a : elements(member(n, "IpAddress"))) list.push_back(a->string_);
    bool seen_v6 = false;
    for (const std::string &a : list) {
      // A colon marks an IPv6 address; none may be followed by an IPv4 one.
      bool v6 = a.find(':') != std::string::npos;
      EXPECT_FALSE(seen_v6 && !v6) << text(n, "name") << ": IPv4 " << a << " after an IPv6 address";
      seen_v6 = seen_v6 || v6;
    }
    got[text(n, "name")] = std::set<std::string>(list.begin(), list.end());
  }
  for (auto &[name, addrs] : expected) {
    // The reader keeps at most 16 addresses of an interface.
    if (addrs.size() > (size_t)qv_os::QV_IF_MAX_ADDRESSES) {
      EXPECT_EQ(got[name].size(), (size_t)qv_os::QV_IF_MAX_ADDRESSES) << name;
      got.erase(name);
      addrs.clear();
    }
  }
  // Interfaces left without addresses are dropped, since only interfaces with an address are
  // written.
  for (auto it = expected.begin(); it != expected.end();) it = it->second.empty() ? expected.erase(it) : ++it;
  EXPECT_EQ(got, expected);

  // What the collector's tooling reads it with.
  EXPECT_EQ(run({"python3", "-c", "import json, sys; json.loads(sys.argv[1])", r.out}).status, 0);
}

// -d writes the description as well, and start-up goes on to -x.
TEST_F(LiveDescription, DebugThenSystemPrintsTwice) {
  tavrix_test::RunResult r = tavrixd({"-d3", "-x", "system"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first object ends where a closing brace line is followed by an opening brace; the split
  // keeps "\n}\n" with the first text and starts the second at "{".
  size_t split = r.out.find("\n}\n{");
  ASSERT_NE(split, std::string::npos) << r.out;
  const std::string first_text = r.out.substr(0, split + 3), second_text = r.out.substr(split + 3);
  Json first(qv_json_decode(first_text.data(), first_text.size()));
  Json second(qv_json_decode(second_text.data(), second_text.size()));
  ASSERT_TRUE(first && second) << r.out;
  // -d acts before the configuration is read; -x reads it.
  EXPECT_EQ(text(first.get(), "Tenant"), "linuxtest");
  EXPECT_EQ(text(second.get(), "Tenant"), "live1");
}

}  // namespace
