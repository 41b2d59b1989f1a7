// What the system description tells about the machine beyond the snapshot
// readers: the mounted file systems of the disk types, a file system's total
// size and the processors' model names. Daemon only. The readers report
// failure by their result and errno; they log nothing.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "qv_os_sys.h"

namespace agent_utils {

// One entry of the mount table.
struct qv_mount_row {
  std::string dir;   // mount point
  std::string type;  // file-system type as the table states it
};

// Entries of the mount table (/proc/self/mounts) whose type `known` accepts
// (null: QV_OS_DEFAULT_DISK_TYPES), in table order; a mount point mounted
// twice appears twice. Returns the number appended, or -1 with errno when
// the table cannot be opened.
int qv_os_read_mounts(qv_disk_type_filter known, std::vector<qv_mount_row> *out);

// Total size in bytes (blocks times fragment size) of the file system that
// holds `path`; 1, or 0 with errno when it cannot be read.
int qv_os_fs_total_bytes(const char *path, uint64_t *bytes);

// Longest model text kept per processor.
enum { QV_OS_CPU_MODEL_MAX = 260 };

// Model of each processor from /proc/cpuinfo, indexed by processor number:
// the vendor_id text followed by ": " when there is one, then the model name
// when there is one, at most QV_OS_CPU_MODEL_MAX characters. A number the
// file does not describe gets an empty text. Returns the size of *out, or -1
// with errno when the file cannot be read.
int qv_os_read_cpu_models(std::vector<std::string> *out);

}  // namespace agent_utils
