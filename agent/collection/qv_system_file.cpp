// The system description object. Texts that come from the machine or from
// the configuration (host and kernel names, distribution, mount points,
// interface names, identity values) are written escaped: none of them is
// ours, and a quote or control byte in any of them must not break the object.
#include "qv_system_file.h"

#include <arpa/inet.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qv_config.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_os_describe.h"
#include "qv_os_names.h"
#include "qv_os_sys.h"
#include "qv_paths.h"
#include "qv_time.h"
#include "qv_version.h"

namespace {

// Release files: lines are read up to this many characters.
constexpr size_t kReleaseLineMax = 259;

struct FileCloser {
  void operator()(FILE *fp) const { fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr open_fixed(const char *abs) { return FilePtr(fopen(agent_utils::qv_fixed_path(abs).c_str(), "re")); }

// The next line of fp without its line end, cut to kReleaseLineMax
// characters; false at the end of the file.
bool next_line(FILE *fp, std::string *line) {
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, fp);
  if (n > 0) line->assign(buf, std::min((size_t)n, kReleaseLineMax));
  free(buf);
  return n > 0;
}

// The text without leading blanks and tabs and without trailing blanks,
// tabs, line feeds and carriage returns.
std::string trim(const std::string &s) {
  // Example: "  x \n" gives "x". A text of only blanks, tabs and line ends makes either search
  // npos and gives "".
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r\n");
  if (b == std::string::npos || e == std::string::npos || e < b) return "";
  return s.substr(b, e - b + 1);
}

// Writes "distro" from the first line of the KEY=value file `path` that
// contains `key`; false when there is no such line or its value is empty.
bool _read_release_value(jsonOutFile *jout, const char *path, const char *key) {
  // Nothing is written unless true is returned, so the caller can try the next source without
  // leaving a stray "distro" member.
  FilePtr fp = open_fixed(path);
  if (!fp) return false;
  std::string line;
  bool found = false;
  while (!found && next_line(fp.get(), &line)) found = line.find(key) != std::string::npos;
  if (!found) return false;
  size_t sep = line.find('=');
  // With no "=", the text after the first blank is taken, for lines written as "KEY value".
  if (sep == std::string::npos) sep = line.find(' ');
  // A line with the key but neither "=" nor a blank has no value.
  if (sep == std::string::npos) return false;
  std::string value = line.substr(sep + 1);
  size_t b = value.find_first_not_of(" \t");
  value = b == std::string::npos ? "" : value.substr(b);
  // A quoted value keeps what lies between its first and its last quote. Example:
  // PRETTY_NAME="Example OS 1.0" gives Example OS 1.0.
  if (!value.empty() && value[0] == '"') {
    size_t close = value.rfind('"');
    if (close > 0) value = value.substr(1, close - 1);
  }
  value = trim(value);
  if (value.empty()) return false;
  qv_jsonNamedEscapeStringValue(jout, "distro", value.c_str());
  return true;
}

// Writes "distro" from the first line of /etc/redhat-release, even when it
// is blank; false when the file has no line.
bool _read_redhat_release(jsonOutFile *jout) {
  FilePtr fp = open_fixed("/etc/redhat-release");
  if (!fp) return false;
  std::string line;
  // A first line that trims to nothing still returns true and writes an empty "distro", so
  // /etc/lsb-release is not consulted after it.
  if (!next_line(fp.get(), &line)) return false;
  qv_jsonNamedEscapeStringValue(jout, "distro", trim(line).c_str());
  return true;
}

struct FsTypeName {
  // Entries list fewer than 16 types; the unused slots are null from aggregate initialisation,
  // which is why the lookup checks each slot for null.
  const char *types[16];
  const char *name;
};

// Compared exactly, in this order.
const FsTypeName kFsTypeNames[] = {
    {{"ffs", "ufs"}, "BerkeleyFFS"},
    {{"sysv"}, "Sys5FS"},
    {{"pc", "msdos"}, "FAT"},
    {{"hfs"}, "HFS"},
    {{"mfs"}, "MFS"},
    {{"ntfs"}, "NTFS"},
    {{"iso9660", "cd9660", "cdfs"}, "iso9660"},
    {{"hsfs"}, "RockRidge"},
    {{"nfs", "nfs3", "nfs4", "cifs", "smbfs", "mvfs"}, "NFS"},
    {{"ncpfs"}, "NetWare"},
    {{"afs"}, "AFS"},
    {{"ext2", "ext3", "ext4", "ext2fs", "ext3fs", "ext4fs"}, "LinuxExt2"},
    {{"fat32", "vfat"}, "FAT32"},
    {{"tmpfs", "gfs", "gfs2", "xfs", "jfs", "vxfs", "reiserfs", "ocfs2", "cvfs", "simfs", "btrfs", "zfs", "nvmfs",
      "acfs", "lofs"},
     "Other"},
};

void write_processors(jsonOutFile *jout) {
  // sysconf gives -1 on failure, and then the array stays empty.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  char speed[32];
  // One clock frequency is read and given to every processor entry.
  snprintf(speed, sizeof speed, "%llu", (unsigned long long)qv_os::qv_os_get_clockfreq());
  std::vector<std::string> models;
  qv_os::qv_os_read_cpu_models(&models);
  qv_jsonMemberName(jout, "Processor");
  qv_jsonArrayOpen(jout);
  for (long i = 0; i < online; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Processor%ld", i);
    qv_jsonObjectOpen(jout);
    qv_jsonNamedStringValue(jout, "name", name);
    qv_jsonNamedStringValue(jout, "speed", speed);
    // When fewer model strings than online processors were read, the remaining entries get an
    // empty model.
    qv_jsonNamedEscapeStringValue(jout, "model", (size_t)i < models.size() ? models[(size_t)i].c_str() : "");
    qv_jsonObjectClose(jout);
  }
  qv_jsonArrayClose(jout);
}

uint64_t physical_memory_mib() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  // Example: 4194304 pages of 4096 bytes are 16 GiB, and the shift by 20 gives 16384 MiB. Either
  // sysconf failing gives 0.
  return ((uint64_t)pages * (uint64_t)page_size) >> 20;
}

// False (nothing written) when the mount table cannot be read.
bool write_disks(jsonOutFile *jout) {
  std::vector<qv_os::qv_mount_row> mounts;
  if (qv_os::qv_os_read_mounts(agent_utils::qv_gen_disk_known, &mounts) < 0) return false;
  std::set<std::string> listed;
  qv_jsonMemberName(jout, "Disk");
  qv_jsonArrayOpen(jout);
  for (const qv_os::qv_mount_row &m : mounts) {
    // A mount point listed more than once in the table is written only for its first row.
    if (!listed.insert(m.dir).second) continue;
    uint64_t bytes = 0;
    // A file system whose size cannot be read is still listed, with value 0.
    if (!qv_os::qv_os_fs_total_bytes(m.dir.c_str(), &bytes)) bytes = 0;
    qv_jsonObjectOpen(jout);
    qv_jsonNamedEscapeStringValue(jout, "name", m.dir.c_str());
    qv_jsonNamedStringValue(jout, "storagetype", "FixedDisk");
    qv_jsonNamedEscapeStringValue(jout, "fstype", qv_fstype_name(m.type.c_str()));
    qv_jsonNamedU64Value(jout, "units", 1048576);
    // The size is given in MiB, matching "units" of 1048576 bytes. Example: 10737418240 bytes give
    // 10240.
    qv_jsonNamedU64Value(jout, "value", bytes >> 20);
    qv_jsonObjectClose(jout);
  }
  qv_jsonArrayClose(jout);
  return true;
}

void write_address(jsonOutFile *jout, const qv_os::qv_if_address &a, int family) {
  // Each call writes only addresses of the requested family, so the caller's two passes give IPv4
  // addresses first, then IPv6.
  if (a.sa.sa_family != family) return;
  // The buffer holds the longest IPv6 text and therefore any IPv4 text. When inet_ntop fails, no
  // array element is written.
  char text[INET6_ADDRSTRLEN + 6];
  const void *src = family == AF_INET ? (const void *)&a.in.sin_addr : (const void *)&a.in6.sin6_addr;
  if (inet_ntop(family, src, text, sizeof text)) qv_jsonStringValue(jout, text);
}

}  // namespace

const char *qv_fstype_name(const char *mount_type) {
  // A null or empty type is treated like an unknown one.
  if (!mount_type || !mount_type[0]) return "Unknown";
  for (const FsTypeName &entry : kFsTypeNames) {
    for (const char *t : entry.types) {
      if (t && strcmp(t, mount_type) == 0) return entry.name;
    }
  }
  return "Unknown";
}

void qv_send_distro(jsonOutFile *jout, const char *fallback) {
  // Each reader writes "distro" only when it returns true, so exactly one "distro" member is
  // written, taken from the first source that yields one.
  if (_read_release_value(jout, "/etc/os-release", "PRETTY_NAME")) return;
  if (_read_redhat_release(jout)) return;
  if (_read_release_value(jout, "/etc/lsb-release", "DISTRIB_DESCRIPTION")) return;
  qv_jsonNamedEscapeStringValue(jout, "distro", fallback);
}

void qv_outputNetworkDevices(jsonOutFile *jout, const qv_os::ifList *records, int count) {
  qv_jsonMemberName(jout, "NetworkDevice");
  qv_jsonArrayOpen(jout);
  // Null records give an empty "NetworkDevice" array.
  for (int i = 0; records && i < count; ++i) {
    const qv_os::ifList &r = records[i];
    if (r.address_count <= 0) continue;
    // The count in the record is clamped to the fixed address slots, so an oversized count never
    // indexes past r.addresses.
    int addresses = r.address_count < qv_os::QV_IF_MAX_ADDRESSES ? r.address_count : (int)qv_os::QV_IF_MAX_ADDRESSES;
    // The record's texts are fixed fields; never read past them.
    std::string name(r.name, strnlen(r.name, sizeof r.name));
    std::string mac(r.physical_address, strnlen(r.physical_address, sizeof r.physical_address));
    std::string oper(r.oper_status, strnlen(r.oper_status, sizeof r.oper_status));
    // speed is Mbit/s x 10.
    uint64_t bits = r.speed > 0 ? (uint64_t)r.speed * 100000u : 0;
    qv_jsonObjectOpen(jout);
    qv_jsonNamedEscapeStringValue(jout, "name", name.c_str());
    // The interface name also fills "friendly_name" and "description".
    qv_jsonNamedEscapeStringValue(jout, "friendly_name", name.c_str());
    qv_jsonNamedEscapeStringValue(jout, "description", name.c_str());
    qv_jsonNamedU64Value(jout, "RxSpeed", bits);
    qv_jsonNamedU64Value(jout, "TxSpeed", bits);
    qv_jsonNamedEscapeStringValue(jout, "physical_address", mac.c_str());
    qv_jsonNamedEscapeStringValue(jout, "oper_status", oper.c_str());
    qv_jsonNamedStringValue(jout, "admin_status", r.admin_state ? "up" : "down");
    qv_jsonNamedU64Value(jout, "connector_present", (uint64_t)(uint32_t)r.connector_present);
    qv_jsonNamedU64Value(jout, "type", (uint64_t)(uint32_t)r.type);
    qv_jsonMemberName(jout, "IpAddress");
    qv_jsonArrayOpen(jout);
    for (int k = 0; k < addresses; ++k) write_address(jout, r.addresses[k], AF_INET);
    for (int k = 0; k < addresses; ++k) write_address(jout, r.addresses[k], AF_INET6);
    qv_jsonArrayClose(jout);
    qv_jsonNamedStringValue(jout, "up", r.admin_state ? "1" : "0");
    qv_jsonObjectClose(jout);
  }
  qv_jsonArrayClose(jout);
}

qv_if_records qv_read_if_records(int *count) {
  *count = 0;
  // The first call passes no buffer and only asks for the number of interfaces.
  int n = qv_os::qv_get_if_info(nullptr, 0);
  if (n <= 0) return qv_if_records(nullptr, &free);
  // calloc zeroes every record, so a slot the second call leaves unfilled has an address count of
  // 0 and is skipped by the writers.
  qv_if_records records(static_cast<qv_os::ifList *>(calloc((size_t)n, sizeof(qv_os::ifList))), &free);
  // When the allocation fails, the null pointer is returned and *count stays 0.
  if (!records) return records;
  qv_os::qv_get_if_info(records.get(), n);
  *count = n;
  return records;
}

void qv_outputNetworkDataForSystemFile(jsonOutFile *jout) {
  int n = 0;
  qv_if_records records = qv_read_if_records(&n);
  // Without records nothing is written, not even an empty "NetworkDevice" member.
  if (records) qv_outputNetworkDevices(jout, records.get(), n);
}

int qv_os_createSystemFileToUpload(jsonOutFile *jout) {
  if (!jout) {
    qv_log(QV_LOG_ERR, 0, "jout is null");
    return 0;
  }
  // The configuration snapshot stays held while CollectorId, Hostname and Tenant are read from it.
  qv_config_ptr cfg = qv_config.get();
  // One scratch buffer serves the time tag, the build and the version text. Each use is written
  // out before the next snprintf overwrites it.
  char text[261];

  qv_jsonObjectOpen(jout);
  qv_jsonMemberName(jout, "time");
  qv_jsonObjectOpen(jout);
  qv_jsonNamedStringValue(jout, "TimeTag", qv_time_system_file_string(text, sizeof text));
  // The time zone is the fixed text "GMT+0000".
  qv_jsonNamedStringValue(jout, "TimeZone", "GMT+0000");
  qv_jsonObjectClose(jout);
  qv_jsonNamedStringValue(jout, "CollectorVersion", "182");
  snprintf(text, sizeof text, "%s%s", QV_AGENT_BUILD, QV_AGENT_BUILD_SUFFIX);
  qv_jsonNamedStringValue(jout, "CollectorBuild", text);
  qv_jsonNamedStringValue(jout, "OS", QV_OS_NAME);
  qv_jsonNamedStringValue(jout, "OSType", QV_OS_TYPE);
  qv_jsonNamedU64Value(jout, "Uptime", qv_os::qv_os_get_uptime());

  struct utsname un;
  // When uname fails, the members "Arch", "Version", "distro" and "description" are left out.
  if (uname(&un) == 0) {
    qv_jsonNamedEscapeStringValue(jout, "Arch", un.machine);
    snprintf(text, sizeof text, "%s %s", QV_OS_VERSION_PREFIX, un.release);
    qv_jsonNamedEscapeStringValue(jout, "Version", text);
    // The fallback distribution is the "Version" text just built: the OS version prefix, a blank
    // and the kernel release.
    qv_send_distro(jout, text);
    std::string description =
        std::string(un.sysname) + " " + un.nodename + " " + un.release + " " + un.version + " " + un.machine;
    qv_jsonNamedEscapeStringValue(jout, "description", description.c_str());
  }
  qv_jsonNamedStringValue(jout, "PackageName", QV_AGENT_PACKAGE);
  qv_jsonNamedEscapeStringValue(jout, "CollectorId", cfg->CollectorID);
  qv_jsonNamedEscapeStringValue(jout, "Hostname", cfg->hostname);
  // The user name is always written as "root".
  qv_jsonNamedEscapeStringValue(jout, "Username", "root");
  qv_jsonNamedEscapeStringValue(jout, "Tenant", cfg->Tenant);

  write_processors(jout);
  uint64_t memory_mib = physical_memory_mib();
  qv_jsonNamedU64Value(jout, "Memory", memory_mib);
  qv_jsonNamedU64Value(jout, "SwapAndPhysicalTotal", (qv_os::qv_os_get_swap(true) >> 10) + memory_mib);

  // When the mount table cannot be read, neither "Disk" nor "NetworkDevice" is written, but the
  // object is still closed and 1 is returned.
  if (write_disks(jout)) qv_outputNetworkDataForSystemFile(jout);
  qv_jsonObjectClose(jout);
  return 1;
}

namespace agent_utils {

void qv_os_test() {
  // Whatever this process already buffered for standard output goes first.
  fflush(stdout);
  // The object is written to descriptor 1 through the JSON writer. A writer that cannot be created
  // leaves nothing written.
  jsonOutFile *jout = qv_jsonOutfileFromFileDesc(1);
  if (!jout) return;
  qv_os_createSystemFileToUpload(jout);
  qv_closeJsonOutfile(jout);
}

}  // namespace agent_utils
