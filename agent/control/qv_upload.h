// The upload of one data item to the collector and the handling of its
// reply: status, Retry-After, and the reply body's requests (request flags,
// DataKeep, back-offs). An item is only ever reported done after a reply
// that lets the caller remove it, so an item is delivered at least once.
//
// Everything here runs on the main thread; the deadlines live beside the
// configuration record (qv_config.upload_next*).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "http_request.h"

namespace qv_control {

// The most seconds a collector's Retry-After, set_data_backoff or
// set_log_backoff can hold the uploads back.
constexpr uint32_t QV_UPLOAD_DELAY_MAX = 86400;

// True when the item at path is done with: uploaded, answered 409 or 413,
// or a snapshot directory without a main file. False leaves it for a later
// attempt. field/value is the caller's extra form field; remaining is the
// number of items still waiting after this one. A 505 reply ends the
// process.
bool _upload_data_item(const char *path, const char *field, const char *value, uint32_t remaining);

// Adds the common form fields to request, performs it and handles the reply.
bool _upload_request_send(HttpRequest &request, const char *path, const char *field, const char *value,
                          uint32_t remaining);

// Moves the uploaded item `name` of DataDir into keep_dir (copies it when
// the keep directory lies on another file system). The keep directory is
// opened without following a link, so one put in its place moves nothing.
// True when the item now lies in the keep directory.
bool _datakeep_move(const char *name, const char *keep_dir, bool is_dir);

// The collector's set_data_keep: the number, truncated, becomes DataKeep
// when it lies within 0 to QV_DATA_KEEP_MAX; any other value is ignored.
void set_data_keep(double number);

// Acts on a reply body: a JSON object's request keys, or a plain number
// from 1 to 10 that raises that request flag.
void _upload_reply_body(const std::string &body);

// Sets deadline to now + seconds (at most QV_UPLOAD_DELAY_MAX), or to 0 for
// 0 seconds; logs the change under name.
void _upload_delay(std::atomic<uint64_t> &deadline, const char *name, uint64_t seconds);

// The wait after a busy reply that names no time: 20 s, doubled on every
// further one up to 10 minutes, back to 20 s after a success. The main loop
// uses the same back-off for the update and polled-data requests.
uint32_t qv_collector_backoff_next();
void qv_collector_backoff_reset();

}  // namespace qv_control
