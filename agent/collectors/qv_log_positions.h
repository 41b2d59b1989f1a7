// The reading positions of the log-file monitor kept across a stop and a
// start: in memory from one source table to the next, and on disk in
// DataDir/.logpositions, which the monitor rewrites after every upload file
// it publishes. The public calls are in qv_log_file.h; these cross to the
// monitor. Used on the monitor's thread, or while it is not running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qv_log_config.h"
#include "qv_log_upload.h"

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
