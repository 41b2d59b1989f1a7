// Reading followed files, plain or compressed: qv_log_scan_file (declared
// in qv_log_file.h) and what the monitor asks of a file's bytes.
#pragma once

#include <cstdint>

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
