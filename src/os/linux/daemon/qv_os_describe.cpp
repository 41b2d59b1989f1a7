// Mount table, file-system size and processor models for the system
// description. /proc/cpuinfo describes each online processor in a block of
// "key<tabs>: value" lines that begins with its "processor" line.
#include "qv_os_describe.h"

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>

#include "qv_os_proc_file.h"
#include "qv_os_roots.h"

namespace qv_os {

namespace {

// Processor numbers above this are taken for damage, not for a processor.
constexpr unsigned long kMaxProcessor = 65535;

// Strips spaces and tabs from the front, and also newlines and carriage returns from the back, so
// a value taken up to the end of a getline line loses its line ending.
std::string trimmed(const char *begin, const char *end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r')) --end;
  return std::string(begin, end);
}

// One processor's block as far as it has been read.
struct CpuBlock {
  bool numbered = false;
  unsigned long number = 0;
  bool has_vendor = false, has_model = false;
  std::string vendor, model;
};

// A block whose "processor" line was missing or rejected is dropped. The text is "vendor: model",
// or just one of the two parts, cut to QV_OS_CPU_MODEL_MAX.
void store(const CpuBlock &b, std::vector<std::string> *out) {
  if (!b.numbered) return;
  std::string text;
  if (b.has_vendor) text = b.vendor + ": ";
  if (b.has_model) text += b.model;
  if (text.size() > QV_OS_CPU_MODEL_MAX) text.resize(QV_OS_CPU_MODEL_MAX);
  // The vector is indexed by processor number, so gaps stay empty strings: processors 0 and 3 give
  // a size of 4 with slots 1 and 2 empty. A repeated number overwrites its slot.
  if (out->size() <= b.number) out->resize(b.number + 1);
  (*out)[b.number] = text;
}

}  // namespace

// Appends to whatever `out` already holds and returns how many rows this call added, or -1 when
// `out` is null or the table cannot be opened.
int qv_os_read_mounts(qv_disk_type_filter known, std::vector<qv_mount_row> *out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  FILE *fp = qv_os_fopen_proc("/self/mounts");
  if (!fp) return -1;
  int rows = 0;
  char buf[8192];
  struct mntent ent;
  while (qv_get_mount_next(fp, &ent, buf, sizeof buf, known)) {
    out->push_back(qv_mount_row{ent.mnt_dir, ent.mnt_type});
    ++rows;
  }
  fclose(fp);
  return rows;
}

int qv_os_fs_total_bytes(const char *path, uint64_t *bytes) {
  if (!path || !bytes) {
    errno = EINVAL;
    return 0;
  }
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) return 0;
  *bytes = (uint64_t)vfs.f_blocks * (uint64_t)vfs.f_frsize;
  return 1;
}

int qv_os_read_cpu_models(std::vector<std::string> *out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  FILE *fp = qv_os_fopen_proc("/cpuinfo");
  if (!fp) return -1;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  CpuBlock block;
  // Lines without a colon, such as the blank lines between blocks, are skipped.
  while ((len = getline(&line, &cap, fp)) > 0) {
    const char *colon = (const char *)memchr(line, ':', (size_t)len);
    if (!colon) continue;
    std::string key = trimmed(line, colon);
    std::string value = trimmed(colon + 1, line + len);
    if (key == "processor") {
      // Each "processor" line ends the block before it, so the last block needs the store after
      // the loop.
      store(block, out);
      block = CpuBlock();
      char *end = nullptr;
      errno = 0;
      unsigned long n = strtoul(value.c_str(), &end, 10);
      block.numbered = !value.empty() && errno == 0 && *end == '\0' && n <= kMaxProcessor;
      block.number = n;
    } else if (key == "vendor_id") {
      block.has_vendor = true;
      block.vendor = value;
    } else if (key == "model name") {
      block.has_model = true;
      block.model = value;
    }
  }
  store(block, out);
  free(line);
  fclose(fp);
  // The vector's size, which counts entries that were already there and empty gaps.
  return (int)out->size();
}

}  // namespace qv_os
