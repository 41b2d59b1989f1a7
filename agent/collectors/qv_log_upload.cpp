/*
 * Writes log events into JSON upload files through a table of back-end functions that
 * setLogOutputFormat stores in the configuration; the protobuf entries are stubs that create no
 * file. A file starts hidden in DataDir (or on /dev/null), receives the root object, one section
 * per set_log and one event array per add_event, each built in a reusable buffer and written raw.
 * Each write adds its exact byte count to size, and an event is admitted only if the largest
 * possible closing text still fits within MaxUploadSize. Callers check out_of_space, add, then
 * publish the full file, or seal it under a prefix and expose it later.
 */
#include "qv_log_upload.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "agent_utils.h"
#include "qv_data_names.h"
#include "qv_disk_gate.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_time.h"

using agent_utils::LogUploadFile;

namespace {

// Bytes the writer puts out (compact form, "name" : value members):
//   root open   {"Version" : "1.0","Messages" : [
//   section     ,{"Log" : "<id>","Events" : [   ...   ]<status>}
//   event       ,["<text>","<name>","<time>"]
//   root close  ]<status>}
constexpr uint64_t kRootOpen = 33;
// The id's digits come from decimal_digits, and every section after the first adds one byte for
// its leading comma.
constexpr uint64_t kSectionOpen = 24;  // plus the id's digits
constexpr uint64_t kSectionClose = 2;
constexpr uint64_t kEventLimitStatus = 33;  // ,"Status" : ["EventLimitReached"]
constexpr uint64_t kRootClose = 2;
constexpr uint64_t kSizeLimitStatus = 36;  // ,"Status" : ["FileSizeLimitReached"]
constexpr uint64_t kEventFrame = 10;       // brackets, quotes and commas
// What may still follow the last event: the section's close with its status
// and the root's close with its status.
constexpr uint64_t kClosingReserve = kSectionClose + kEventLimitStatus + kRootClose + kSizeLimitStatus;
// The stream's buffer: events go to the file in writes of this size.
constexpr size_t kWriteBuffer = 64 * 1024;

// Counts the characters of v in decimal, minus sign included: 0 gives 1, -1 gives 2, 1700000000
// gives 10; the negation is done in unsigned arithmetic so INT64_MIN does not overflow.
uint64_t decimal_digits(int64_t v) {
  uint64_t n = v < 0 ? 2 : 1;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

uint64_t unix_seconds_now() {
  // Converts 100 ns ticks since the Windows epoch into Unix seconds; a clock reading at or before
  // the Unix epoch gives 0.
  uint64_t wall = qv_time_since_win_epoch_100ns();
  return wall > QV_WIN_EPOCH_DIFF_100NS ? (wall - QV_WIN_EPOCH_DIFF_100NS) / QV_100NS_PER_SEC : 0;
}

void close_section(LogUploadFile *f) {
  // No section was opened yet, so there is no Events array or section object to close.
  if (f->log_sections == 0) return;
  qv_jsonArrayClose(f->writer);
  if (f->event_limit_reached) {
    qv_jsonMemberName(f->writer, "Status");
    qv_jsonArrayOpen(f->writer);
    qv_jsonStringValue(f->writer, "EventLimitReached");
    qv_jsonArrayClose(f->writer);
    f->size += kEventLimitStatus;
  }
  qv_jsonObjectClose(f->writer);
  f->size += kSectionClose;
}

// Writes the closing text and closes the writer; false when any write
// failed, with errno telling why.
bool finish(LogUploadFile *f) {
  // A null writer means finish already ran; this keeps a second call, as from publish followed by
  // destroy, from writing again.
  if (!f->writer) return true;
  close_section(f);
  qv_jsonArrayClose(f->writer);
  if (f->size_limit_reached) {
    qv_jsonMemberName(f->writer, "Status");
    qv_jsonArrayOpen(f->writer);
    qv_jsonStringValue(f->writer, "FileSizeLimitReached");
    qv_jsonArrayClose(f->writer);
  }
  qv_jsonObjectClose(f->writer);
  int rc = qv_closeJsonOutfile(f->writer);
  // errno from the close is kept for the caller, which logs it as the reason the file is
  // incomplete.
  int err = errno;
  f->writer = nullptr;
  errno = err;
  return rc == 0;
}

// The time written with an event: the batch's, or now.
uint64_t event_seconds(const LogUploadFile *f) { return f->batch_open ? f->batch_seconds : unix_seconds_now(); }

// Room for size bytes of one event's text; false when memory runs out.
bool grow_event_text(LogUploadFile *f, size_t size) {
  // Grows by doubling from the current size or 4096: a need of 10000 bytes goes 4096, 8192, 16384;
  // when realloc fails the old buffer stays in place.
  if (f->event_text_size >= size) return true;
  size_t want = f->event_text_size ? f->event_text_size : 4096;
  while (want < size) want = want > SIZE_MAX / 2 ? size : want * 2;
  char *grown = static_cast<char *>(realloc(f->event_text, want));
  if (!grown) return false;
  f->event_text = grown;
  f->event_text_size = want;
  return true;
}

void free_file(LogUploadFile **file) {
  // Frees only memory; whether the file on disk stays is up to the caller.
  free((*file)->event_text);
  free((*file)->source_name);
  free(*file);
  *file = nullptr;
}

// Opens the hidden file exclusively: a name already taken is never reused.
jsonOutFile *open_hidden(LogUploadFile *f, int32_t log_id, const char *data_dir) {
  // Each attempt builds a fresh name; EEXIST moves on to the next attempt, and three taken names
  // end in failure.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!agent_utils::qv_buildLogDataFileName(f->path, log_id, data_dir)) return nullptr;
    agent_utils::qv_fd fd(agent_utils::qv_open(f->path, "wx", agent_utils::QV_DATA_FILE_MODE));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      // Throttled on a text without the time-stamped name, so that a data
      // directory that refuses every file logs once an hour.
      qv_log(QV_LOG_ERR, 3600, "Cannot create log upload file in %s: %s", data_dir, strerror(errno));
      return nullptr;
    }
    jsonOutFile *w = qv_jsonOutfileFromFileDesc(fd.get());
    fd.reset();
    // The name is removed when no writer could be made, so no empty hidden file is left behind.
    if (!w) unlink(f->path);
    return w;
  }
  return nullptr;
}

}  // namespace

void setLogOutputFormat(int format) {
  // An unknown format stores an empty table: the dispatchers then create no file, return 0 from
  // set_log, set_name and add_event, and report every file as out of space.
  qv_config_modify([format](collect_config &c) {
    c.log_output_format = format;
    if (format == QV_LOG_OUTPUT_JSON) {
      c.log_upload_ops = LogUploadFileOps{
          .create = upload_file_create_json,
          .set_log = upload_file_set_log_json,
          .set_name = upload_file_set_name_json,
          .add_event = upload_file_add_event_json,
          .publish = upload_file_publish_json,
          .destroy = upload_file_destroy_json,
          .out_of_space = upload_file_out_of_space_json,
      };
    } else if (format == QV_LOG_OUTPUT_PROTOBUF) {
      c.log_upload_ops = LogUploadFileOps{
          .create = upload_file_create_protobuf,
          .set_log = upload_file_set_log_protobuf,
          .set_name = upload_file_set_name_protobuf,
          .add_event = upload_file_add_event_protobuf,
          .publish = upload_file_publish_protobuf,
          .destroy = upload_file_destroy_protobuf,
          .out_of_space = upload_file_out_of_space_protobuf,
      };
    } else {
      c.log_upload_ops = LogUploadFileOps{};
    }
  });
  if (format != QV_LOG_OUTPUT_JSON && format != QV_LOG_OUTPUT_PROTOBUF)
    qv_log(QV_LOG_ERR, 0, "Unexpected log format requested");
}

// ---- Dispatchers --------------------------------------------------------------

LogUploadFile *upload_file_create(int32_t log_id) {
  // Each dispatcher reads the table at call time, so a format change between two calls for one
  // file reaches a different back end; upload_file_begin_batch and upload_file_offer avoid this
  // with a copy.
  auto op = qv_config.get()->log_upload_ops.create;
  return op ? op(log_id) : nullptr;
}

int upload_file_set_log(LogUploadFile *file, int32_t log_id) {
  auto op = qv_config.get()->log_upload_ops.set_log;
  return op ? op(file, log_id) : 0;
}

int upload_file_set_name(LogUploadFile *file, const char *name) {
  auto op = qv_config.get()->log_upload_ops.set_name;
  return op ? op(file, name) : 0;
}

int upload_file_add_event(LogUploadFile *file, const char *text, size_t length) {
  auto op = qv_config.get()->log_upload_ops.add_event;
  return op ? op(file, text, length) : 0;
}

void upload_file_publish(LogUploadFile **file) {
  auto op = qv_config.get()->log_upload_ops.publish;
  if (op) op(file);
}

void upload_file_destroy(LogUploadFile **file) {
  auto op = qv_config.get()->log_upload_ops.destroy;
  if (op) op(file);
}

int upload_file_out_of_space(LogUploadFile *file, uint32_t event_limit, size_t next_length) {
  auto op = qv_config.get()->log_upload_ops.out_of_space;
  return op ? op(file, event_limit, next_length) : 1;
}

void upload_file_begin_batch(LogUploadFile *file) {
  if (!file) return;
  // Copies the table and the current second into the file: each event offered while batch_open is
  // set gets this time and these functions.
  file->batch_ops = qv_config.get()->log_upload_ops;
  file->batch_seconds = unix_seconds_now();
  file->batch_open = 1;
}

upload_offer upload_file_offer(LogUploadFile *file, uint32_t event_limit, const char *text, size_t length) {
  if (!file) return upload_offer::failed;
  // One table for the whole offer: the batch's, or the configuration's now.
  LogUploadFileOps ops;
  if (file->batch_open) ops = file->batch_ops;
  else ops = qv_config.get()->log_upload_ops;
  auto out_of_space = [&](size_t next) { return ops.out_of_space ? ops.out_of_space(file, event_limit, next) : 1; };
  // The back end's own record says whether anything is in the file; only
  // the JSON back end writes files at all.
  bool empty = file->kind != 1 || file->events == 0;
  // Checked before adding: for a file with no events the event fits no file at all (too_big);
  // otherwise the caller should publish this file and offer the event again (full).
  if (out_of_space(length)) return empty ? upload_offer::too_big : upload_offer::full;
  if (ops.add_event && ops.add_event(file, text, length)) return upload_offer::added;
  if (empty) return upload_offer::too_big;
  // add_event refused a non-empty file: when it set event_refused, out_of_space(0) now reports
  // full; otherwise the refusal has another cause, such as memory or a missing section.
  return out_of_space(0) ? upload_offer::full : upload_offer::failed;
}

// ---- JSON back end ------------------------------------------------------------

LogUploadFile *upload_file_create_json(int32_t log_id) {
  qv_config_ptr cfg = qv_config.get();
  auto *f = static_cast<LogUploadFile *>(calloc(1, sizeof(LogUploadFile)));
  if (!f) return nullptr;
  // Three outcomes: a hidden data file when disk space allows, /dev/null with discard set when
  // KeepLogFilesCurrent asks for events to be consumed without output, otherwise no file.
  if (agent_utils::qv_should_create_data(cfg->DiskSpacePruneOld)) {
    f->writer = open_hidden(f, log_id, cfg->DataDir);
  } else if (cfg->KeepLogFilesCurrent) {
    strcpy(f->path, "/dev/null");
    f->discard = 1;
    f->writer = qv_openJsonOutfile(f->path);
  }
  if (!f->writer) {
    free(f);
    return nullptr;
  }
  // kind 1 marks a JSON file, which upload_file_offer and upload_file_seal test for.
  f->kind = 1;
  // max_size 0 means no size limit, as for a MaxUploadSize of zero or below.
  f->max_size = cfg->MaxUploadSize > 0 ? static_cast<uint64_t>(cfg->MaxUploadSize) : 0;
  // A size of 1 is just the terminator of an empty name: events carry "" until set_name runs.
  f->source_name_size = 1;
  qv_jsonOutfileBufferSize(f->writer, kWriteBuffer);
  qv_jsonOutfilePrettyPrint(f->writer, 0);
  qv_jsonObjectOpen(f->writer);
  qv_jsonNamedStringValue(f->writer, "Version", "1.0");
  qv_jsonMemberName(f->writer, "Messages");
  qv_jsonArrayOpen(f->writer);
  // size counts every byte from here on; the limit checks hold only while it matches what the
  // writer emits.
  f->size = kRootOpen;
  return f;
}

int upload_file_set_log_json(LogUploadFile *file, int32_t log_id) {
  if (!file || !file->writer) return 0;
  close_section(file);
  // For example a second section with id 12 adds 24 + 2 + 1 = 27 bytes; the default id -1 counts
  // two characters.
  file->size += kSectionOpen + decimal_digits(log_id) + (file->log_sections ? 1 : 0);
  qv_jsonObjectOpen(file->writer);
  // The id as text: the log id is signed, and -1 names the default log.
  char id[16];
  snprintf(id, sizeof id, "%d", static_cast<int>(log_id));
  qv_jsonNamedStringValue(file->writer, "Log", id);
  qv_jsonMemberName(file->writer, "Events");
  qv_jsonArrayOpen(file->writer);
  // The per-section count and the event-limit flag start over, so event_limit applies to each
  // section separately.
  file->section_events = 0;
  file->event_limit_reached = 0;
  file->log_sections++;
  return 1;
}

int upload_file_set_name_json(LogUploadFile *file, const char *name) {
  if (!file) return 0;
  // Escaped once here and then copied as it is into every event.
  char *escaped = qv_json_encode_string_value(name ? name : "", 0);
  if (!escaped) return 0;
  free(file->source_name);
  file->source_name = escaped;
  file->source_name_size = strlen(escaped) + 1;
  return 1;
}

int upload_file_add_event_json(LogUploadFile *file, const char *text, size_t length) {
  if (!file || !text || !file->writer) return 0;
  if (file->log_sections == 0) {
    qv_log(QV_LOG_ERR, 0, "Set log before adding events");
    return 0;
  }
  // The text ends at its first NUL.
  length = strnlen(text, length);
  // ["<text>","<name>","<time>"] built in one piece: the escaped text, the
  // name, 20 digits and the frame.
  const size_t name_length = file->source_name_size - 1;
  // Keeps length * QV_JSON_ESCAPE_GROWTH + name_length + 64 from overflowing size_t; the 64 covers
  // the frame and up to 20 digits of the time.
  if (length > (SIZE_MAX - 64 - name_length) / QV_JSON_ESCAPE_GROWTH ||
      !grow_event_text(file, length * QV_JSON_ESCAPE_GROWTH + name_length + 64)) {
    qv_log(QV_LOG_WARN, 60, "json_encode_string_value failed");
    return 0;
  }
  char *out = file->event_text;
  size_t at = 0;
  out[at++] = '[';
  out[at++] = '"';
  const size_t escaped = qv_json_escape_to(out + at, text, length);
  at += escaped;
  memcpy(out + at, "\",\"", 3);
  at += 3;
  if (name_length) memcpy(out + at, file->source_name, name_length);
  at += name_length;
  out[at++] = '"';
  out[at++] = ',';
  const uint64_t now = event_seconds(file);
  // The time is written quoted or bare according to the writer's use_quotes setting.
  const bool quoted = file->writer->use_quotes != 0;
  if (quoted) out[at++] = '"';
  at = static_cast<size_t>(std::to_chars(out + at, out + file->event_text_size, now).ptr - out);
  if (quoted) out[at++] = '"';
  out[at++] = ']';
  // The first event of a section with text abc, name sys and time 1700000000 costs 0 + 10 + 3 + 3
  // + 10 = 26 bytes, the length of ["abc","sys","1700000000"]; each later event adds one for its
  // comma.
  uint64_t bytes =
      (file->section_events ? 1 : 0) + kEventFrame + escaped + name_length + decimal_digits(static_cast<int64_t>(now));
  // Keeping the closing reserve in the check means an admitted event always leaves room for finish
  // to close the file within max_size.
  if (file->max_size && file->size + bytes + kClosingReserve > file->max_size) {
    // An empty file stays open for the next event: this one fits no file.
    if (file->events) {
      file->event_refused = 1;
      file->size_limit_reached = 1;
    }
    return 0;
  }
  // Written as one raw value only after the check, so nothing of a refused event reaches the file.
  qv_jsonRawValue(file->writer, out, at);
  file->size += bytes;
  file->section_events++;
  file->events++;
  return 1;
}

int upload_file_out_of_space_json(LogUploadFile *file, uint32_t event_limit, size_t next_length) {
  if (!file) return 1;
  // 0 and values above INT32_MAX both become 2147483647, which in effect leaves events unlimited.
  uint32_t limit = (event_limit < 1 || event_limit > 2147483647u) ? 2147483647u : event_limit;
  // Recomputed on every call; close_section reads it to decide whether the section gets the
  // EventLimitReached status.
  file->event_limit_reached = static_cast<uint32_t>(file->section_events) >= limit;
  // The escaped text is at least as long as the text up to its first NUL, so
  // this check can only be too lenient; add_event counts exactly.
  uint64_t next = (file->section_events ? 1 : 0) + kEventFrame + (file->source_name_size - 1) +
                  decimal_digits(static_cast<int64_t>(event_seconds(file))) + next_length;
  bool too_big = file->max_size && file->size + next + kClosingReserve > file->max_size;
  // event_refused keeps the size flag set once an event was turned away, even if a smaller
  // next_length would fit.
  file->size_limit_reached = file->event_refused || too_big;
  return file->event_limit_reached || file->size_limit_reached;
}

void upload_file_publish_json(LogUploadFile **file) {
  if (!file || !*file) return;
  LogUploadFile *f = *file;
  bool complete = finish(f);
  // A discard file on /dev/null is only closed and freed, never exposed.
  if (!f->discard) {
    if (!complete) {
      qv_log(QV_LOG_ERR, 3600, "Log upload file %s is incomplete and not uploaded: %s", f->path, strerror(errno));
    } else {
      qv_config_ptr cfg = qv_config.get();
      if (!agent_utils::qv_expose_upload_file(f->path, cfg->DataDir))
        qv_log(QV_LOG_ERR, 3600, "Cannot expose log upload file %s: %s", f->path, strerror(errno));
      g_new_upload_files.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // finish has already cleared the writer, so destroy writes nothing more; it removes f->path
  // unless discard is set and frees the file.
  upload_file_destroy_json(file);
}

// First half of a two-step publish: the finished file is renamed to prefix plus its name after the
// hidden marker's leading dot, item gets that bare name and path the new full path, and
// upload_file_expose_sealed later moves it into DataDir.
upload_seal upload_file_seal(LogUploadFile **file, const std::string &prefix, std::string *item, std::string *path) {
  item->clear();
  path->clear();
  if (!file || !*file) return upload_seal::nothing;
  LogUploadFile *f = *file;
  if (f->kind != 1) {
    upload_file_publish(file);
    return upload_seal::nothing;
  }
  bool complete = finish(f);
  if (f->discard) {
    // /dev/null must not be renamed or unlinked; only the memory is freed.
    free_file(file);
    return upload_seal::nothing;
  }
  if (!complete) {
    // errno names the cause: "No space left on device" for a full disk.
    qv_log(QV_LOG_ERR, 3600, "Log upload file %s is incomplete and not uploaded: %s", f->path, strerror(errno));
    upload_file_destroy_json(file);
    return upload_seal::failed;
  }
  // A name without the marker cannot be sealed and counts as failed, reported with EINVAL.
  const char *hidden = strstr(f->path, ".tavrix-");
  std::string sealed = prefix + (hidden ? hidden + 1 : "");
  if (!hidden || rename(f->path, sealed.c_str()) != 0) {
    qv_log(QV_LOG_ERR, 3600, "Cannot expose log upload file %s: %s", f->path, strerror(hidden ? errno : EINVAL));
    upload_file_destroy_json(file);
    return upload_seal::failed;
  }
  item->assign(hidden + 1);
  *path = sealed;
  free_file(file);
  return upload_seal::sealed;
}

bool upload_file_expose_sealed(const char *path, const std::string &item) {
  qv_config_ptr cfg = qv_config.get();
  std::string target = agent_utils::qv_path_join(cfg->DataDir, item);
  // item must be a non-empty bare name, since a '/' would place the target outside DataDir; target
  // is built before this check but used only after it.
  if (item.empty() || item.find('/') != std::string::npos || rename(path, target.c_str()) != 0) {
    qv_log(QV_LOG_ERR, 3600, "Cannot expose log upload file %s: %s", path, strerror(errno));
    return false;
  }
  agent_utils::qv_sync_folder(cfg->DataDir);
  g_new_upload_files.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void upload_file_destroy_json(LogUploadFile **file) {
  if (!file || !*file) return;
  LogUploadFile *f = *file;
  // finish closes the writer before the file is removed; for a file already finished it does
  // nothing.
  finish(f);
  // A discard file's path is /dev/null, which must never be unlinked.
  if (!f->discard) unlink(f->path);
  free_file(file);
}

// ---- Protobuf back end ----------------------------------------------------------

LogUploadFile *upload_file_create_protobuf(int32_t) { return nullptr; }
// upload_file_create_protobuf returns null, so under this format upload_file_offer never gets a
// file and returns failed, and these stubs receive no real file.
int upload_file_set_log_protobuf(LogUploadFile *, int32_t) { return 0; }
int upload_file_set_name_protobuf(LogUploadFile *, const char *) { return 0; }
int upload_file_add_event_protobuf(LogUploadFile *, const char *, size_t) { return 0; }
void upload_file_publish_protobuf(LogUploadFile **) {}
void upload_file_destroy_protobuf(LogUploadFile **) {}
int upload_file_out_of_space_protobuf(LogUploadFile *, uint32_t, size_t) { return 0; }
