// The system description: one JSON object telling the collector what this
// host is (when it was described, the agent's version, the operating system,
// the distribution, the host's identity, processors, memory and swap, disk
// file systems and network interfaces with their addresses). The data
// directory uploads it as a ".sys.json" item, the diagnostics bundle carries
// one, and `tavrixd -x system` prints it.
//
// The address list reads at most the record's 16 address slots and its texts
// only within their fixed fields, whatever count the record carries.
#pragma once

#include <cstdlib>
#include <memory>

#include "qv_os_net.h"

struct jsonOutFile;

// Writes the whole object (open to close) into `jout`: 1, or 0 with "jout is
// null" logged when the writer is null. Every member it can compute is
// written; a member whose source cannot be read is left out or written empty.
int qv_os_createSystemFileToUpload(jsonOutFile *jout);

namespace agent_utils {
// Writes the object to standard output (descriptor 1).
void qv_os_test();
}  // namespace agent_utils

// Writes the member "distro": the PRETTY_NAME of /etc/os-release, else the
// first line of /etc/redhat-release, else the DISTRIB_DESCRIPTION of
// /etc/lsb-release, else `fallback`.
void qv_send_distro(jsonOutFile *jout, const char *fallback);

// Writes the member "NetworkDevice": one object per interface of the machine
// that has at least one address. Nothing when no interface can be listed.
void qv_outputNetworkDataForSystemFile(jsonOutFile *jout);

// The member "NetworkDevice" from `count` interface records: the records
// without an address are skipped; each lists its IPv4 addresses, then its
// IPv6 addresses.
void qv_outputNetworkDevices(jsonOutFile *jout, const qv_os::ifList *records, int count);

// The machine's interface records as qv_os::qv_get_if_info fills
// them, *count of them; null when there is no interface or memory is short.
// Interfaces that appear between the count and the filling wait for the next
// call; records of interfaces that went away stay without addresses.
using qv_if_records = std::unique_ptr<qv_os::ifList, decltype(&free)>;
qv_if_records qv_read_if_records(int *count);

// The description's name for a mount table's file-system type ("Unknown"
// for a null, empty or unknown type).
const char *qv_fstype_name(const char *mount_type);
