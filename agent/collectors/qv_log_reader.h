// Reading followed files, plain or compressed: qv_log_scan_file and what
// the monitor asks of a file's bytes.
#pragma once

#include <cstdint>

#include "qv_log_config.h"
#include "qv_log_upload.h"

// What became of a scan.
enum qv_scan_result {
  QV_SCAN_FAILED = -1,  // not opened or not readable
  QV_SCAN_STOPPED = 0,  // stopped early: time, space or the stop flag
  QV_SCAN_AT_END = 1,   // everything there is has been read
};
// Reads the lines of path after the position into file, advancing the
// position; source's limit and filter apply. A last line without newline
// waits for it unless whole_tail is set (a rotated file that grows no
// more). gzip and bzip2 files are read decompressed. *full is set when the
// file ran out of space.
qv_scan_result qv_log_scan_file(agent_utils::LogUploadFile *file, const char *path, const log_data *source,
                                log_position *pos, int *full, uint64_t deadline_ms, bool whole_tail = false);

namespace qv_log_follow {

// Hash of the up to 64 bytes before offset in the plain file at path; 0
// when they cannot be read. Tells a file truncated and refilled in place
// from the one the offset was taken in.
uint64_t tail_hash_of(const char *path, uint64_t offset);

// The last read of an orderly stop: while it runs, the log-data stop flag
// does not end a scan. Set and read on the monitor's thread only.
void set_final_read(bool on);
bool final_read();

}  // namespace qv_log_follow
