// Log upload files: every log-data thread collects its events into one,
// through the operation table of the configuration record, and publishes it
// into the data directory for the upload pass.
//
// A JSON file holds {"Version":"1.0","Messages":[sections]} where each
// section is {"Log":"<id>","Events":[[text,name,time],...]} followed by
// "Status":["EventLimitReached"] when its event limit was reached, and the
// root ends with "Status":["FileSizeLimitReached"] when the size limit was.
// A file never grows beyond MaxUploadSize: the size is counted in the bytes
// actually written (escaped texts), with room kept for the closing text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qv_config.h"
#include "qv_json_writer.h"

enum LogOutputFormatType {
  QV_LOG_OUTPUT_JSON = 1,
  QV_LOG_OUTPUT_PROTOBUF = 2,
};

namespace agent_utils {

// One open upload file of the JSON back end; used by the thread that made it.
struct LogUploadFile {
  int32_t kind;  // 1: JSON
  char path[260];
  int32_t discard;          // written to /dev/null: nothing exposed or deleted
  uint64_t size;            // bytes written so far
  uint64_t max_size;        // MaxUploadSize when the file was made
  char *source_name;        // escaped copy of the name written with each event
  size_t source_name_size;  // its length + 1
  jsonOutFile *writer;      // null once closed
  int32_t log_sections;
  int32_t section_events;
  int32_t event_limit_reached;
  int32_t size_limit_reached;
  int32_t event_refused;  // an event did not fit: full until published
  uint64_t events;        // events written in all sections
  char *event_text;       // one event's JSON text, reused from event to event
  size_t event_text_size;
  // Set by upload_file_begin_batch: the time and the operation table the
  // following events use instead of reading them each.
  int32_t batch_open;
  uint64_t batch_seconds;
  LogUploadFileOps batch_ops;
};

}  // namespace agent_utils

// Selects the back end (1 JSON, 2 protobuf) in the configuration record;
// another value logs "Unexpected log format requested" and clears the table.
void setLogOutputFormat(int format);

// Dispatchers through the configuration's table. A missing entry: create
// gives null, set_log/set_name/add_event give 0, publish and destroy do
// nothing, out_of_space gives 1 (full).
agent_utils::LogUploadFile *upload_file_create(int32_t log_id);
int upload_file_set_log(agent_utils::LogUploadFile *file, int32_t log_id);
int upload_file_set_name(agent_utils::LogUploadFile *file, const char *name);
int upload_file_add_event(agent_utils::LogUploadFile *file, const char *text, size_t length);
void upload_file_publish(agent_utils::LogUploadFile **file);
void upload_file_destroy(agent_utils::LogUploadFile **file);
int upload_file_out_of_space(agent_utils::LogUploadFile *file, uint32_t event_limit, size_t next_length);

// What became of a file given to upload_file_seal.
enum class upload_seal {
  sealed,   // written whole, flushed, closed and moved: its events are safe
  nothing,  // nothing to expose: no file, written to /dev/null, or another back end
  failed,   // a write, the close or the move failed (logged with the cause): deleted
};

// Publishing in two steps, for a caller that records what a file holds
// between them. seal finishes the file, sets *item to the upload item name
// it will have and moves it to *path, prefix followed by that name (a name
// neither cleaned up nor uploaded). Another back end than JSON publishes at
// once and gives nothing. The file is gone in every case.
upload_seal upload_file_seal(agent_utils::LogUploadFile **file, const std::string &prefix, std::string *item,
                             std::string *path);
// Makes the sealed file at path the upload item `item` of the data
// directory; false, logged, when it cannot.
bool upload_file_expose_sealed(const char *path, const std::string &item);

// What became of an event offered to a file.
enum class upload_offer {
  added,
  full,     // the file is full: publish it and offer the event to a new one
  too_big,  // the event does not fit even an empty file: drop it
  failed,   // not written for another reason (no file, no section, no memory)
};

// Asks out_of_space and adds the event when there is room, so that a caller
// sees one answer whether the event limit, the estimate or the escaped size
// decided.
upload_offer upload_file_offer(agent_utils::LogUploadFile *file, uint32_t event_limit, const char *text, size_t length);

// Reads the clock and the configuration's operation table once for the
// events offered after it (until the next call), so that a caller taking a
// batch of events pays for them once: every event of the batch carries the
// time read here. Without it, each event reads both.
void upload_file_begin_batch(agent_utils::LogUploadFile *file);

// JSON back end.
// A new hidden file for log_id in the data directory (or on /dev/null when
// the disk gate refuses and KeepLogFilesCurrent is set); null on failure.
agent_utils::LogUploadFile *upload_file_create_json(int32_t log_id);
// Closes the open section and opens one for log_id. 0 for a null file.
int upload_file_set_log_json(agent_utils::LogUploadFile *file, int32_t log_id);
// The name written with each following event (copied). 0 for a null file.
int upload_file_set_name_json(agent_utils::LogUploadFile *file, const char *name);
// Writes one event of `length` bytes (a NUL ends it; invalid UTF-8 and
// control bytes are escaped). 0 when nothing was written: no section open
// ("Set log before adding events"), or the escaped event would carry the
// file past its size limit (the file then counts as full).
int upload_file_add_event_json(agent_utils::LogUploadFile *file, const char *text, size_t length);
// Finishes the file and exposes it for upload (counted in
// g_new_upload_files); a file whose writes failed is deleted instead.
void upload_file_publish_json(agent_utils::LogUploadFile **file);
// Finishes and deletes the file (unless already exposed) and frees it.
void upload_file_destroy_json(agent_utils::LogUploadFile **file);
// 1 when the file is full: the section holds `event_limit` events (0 or
// above 2147483647: no limit), or an event of next_length bytes would not
// fit, or an event was refused since.
int upload_file_out_of_space_json(agent_utils::LogUploadFile *file, uint32_t event_limit, size_t next_length);

// Protobuf back end: accepts nothing.
agent_utils::LogUploadFile *upload_file_create_protobuf(int32_t log_id);
int upload_file_set_log_protobuf(agent_utils::LogUploadFile *file, int32_t log_id);
int upload_file_set_name_protobuf(agent_utils::LogUploadFile *file, const char *name);
int upload_file_add_event_protobuf(agent_utils::LogUploadFile *file, const char *text, size_t length);
void upload_file_publish_protobuf(agent_utils::LogUploadFile **file);
void upload_file_destroy_protobuf(agent_utils::LogUploadFile **file);
int upload_file_out_of_space_protobuf(agent_utils::LogUploadFile *file, uint32_t event_limit, size_t next_length);
