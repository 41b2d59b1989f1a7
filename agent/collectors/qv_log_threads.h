// The syslog receiver and the detail-ring reader: log-data threads that turn
// UDP syslog datagrams and the records of the detail rings 'S', 'T' and 'U'
// into events of log upload files. Both end by themselves once the log-data
// stop flag is set, publishing the file they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qv_log_config.h"
#include "qv_log_upload.h"

// Longest syslog event: longer datagrams are cut to this many bytes.
constexpr size_t QV_SYSLOG_MAX_EVENT = 1023;

// Thread bodies (pthread signature); the argument is the source's log_data.
void *qv_log_syslog_thread(void *source);
void *qv_log_details_thread(void *source);

// Reads records of the source's ring into file until the ring is empty or
// the file is full (then *full is set and the record that did not fit stays
// in the ring). Nothing happens for a null argument, a set *full, a source
// type other than 50 to 52, or a ring that is not attached. A second reader
// of the same ring at the same time returns at once.
void read_events_from_shm(agent_utils::LogUploadFile *file, log_data *source, int *full);

// The event text of an SQL or URL record's payload (`length` bytes, at
// least the 144-byte header): false when it cannot be made.
bool qv_detail_event_line(uint64_t type, const unsigned char *payload, uint64_t length, std::string *line);

// The syslog port of a source text: the whole text as a decimal number from
// 1 to 65535, else 5140.
int qv_syslog_port(const char *source);

// Test seams: passes begun so far by the receiving and by the writing
// threads of every syslog source, and the passes that found nothing left:
// the receiver's an empty socket (all it read is queued), the writer's an
// empty queue (all of it is written).
uint64_t qv_log_syslog_receiver_passes();
uint64_t qv_log_syslog_writer_passes();
uint64_t qv_log_syslog_receiver_idle_passes();
uint64_t qv_log_syslog_writer_idle_passes();

// Reads the log configuration at path (or the test configuration's file),
// parses it into the source table and starts one thread per syslog and per
// detail source and the file monitor for all file sources. File sources
// that the previous configuration had with the same type, source, id, limit
// and filter go on from where the previous run stopped, in this process or
// (through DataDir/.logpositions) an earlier one. Failures are logged.
// Main thread.
void start_log_threads(const char *path);
// Stops and joins every log-data thread (each publishes what it holds; the
// file monitor first reads every file to its end, for up to 3 seconds) and
// frees the source table, keeping the file sources' positions for the next
// start. Main thread.
void stop_log_threads();
// A new log configuration: stop_log_threads, then start_log_threads(path).
void reload_log_threads(const char *path);

// The text of the log configuration file (opened read-only) into *text;
// false after logging why log-data collection is disabled.
bool qv_log_config_read_file(const char *path, std::string *text);

// Number of threads running now (file monitor included); for tests.
size_t qv_log_threads_running();
