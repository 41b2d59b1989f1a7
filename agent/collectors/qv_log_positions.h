// The reading positions of the log-file monitor kept across a stop and a
// start: in memory from one source table to the next, and on disk in
// DataDir/.logpositions, which the monitor rewrites after every upload file
// it publishes. The qv_log_file_positions_ calls are for the log threads;
// those in qv_log_follow cross to the monitor. Used on the monitor's
// thread, or while it is not running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qv_log_config.h"
#include "qv_log_upload.h"

// Reading positions carried from a stop to the next start: saved before the
// source table is freed, given to every FILE source of the new table that
// has the same type, source, id, limit and filter.
// The restore first reads DataDir/.logpositions, which the monitor rewrites
// after every upload file it publishes, when it has not read or written
// that file yet in this run.
void qv_log_file_positions_save();
void qv_log_file_positions_restore();
// Test seam: forgets every kept position, as a new process would.
void qv_log_file_positions_forget();
// Test seam: the bytes and child positions a positions file may hold (0:
// the daemon's own, 64 MiB and 100,000).
void qv_log_file_positions_bounds(size_t bytes, size_t children);

namespace qv_log_follow {

// Children of one directory or pattern source; more files are not followed.
constexpr size_t kMaxChildren = 10000;

inline bool is_file_source(const log_data *s) { return s && s->type == QV_LOG_SOURCE_FILE; }

struct saved_position {
  std::string source;
  uint64_t line_number, byte_offset, inode, device, tail_hash;
};

void take_position(log_position *e, const saved_position &p);

// Sources of the current table that took a saved position, with the saved
// positions of their children.
struct carried_children {
  std::vector<saved_position> children;
  bool listed;
};

// What source carried from the last table or file; null when nothing.
const carried_children *carried_of(log_data *source);
// Drops what the sources carried, once the monitor has taken it.
void forget_carried();

// Writes the positions of the source table, and the item they end, when
// they changed since the last write; false when they could not be written.
bool write_positions(const std::string &item);

// Publishes the open upload file *file with the positions it ends at.
// settle is told, before the positions are written, whether the file's
// lines are safe (it was written whole, or there was nothing to keep) or
// not (a write, the close or the move failed: the file is gone); false
// then.
bool publish_with_positions(agent_utils::LogUploadFile **file, const std::function<void(bool)> &settle);

}  // namespace qv_log_follow
