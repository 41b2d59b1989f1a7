// The log-file monitor: one thread follows every FILE source of the log
// configuration (a file, every file of a directory, or the files matching a
// pattern), across rotation, truncation and compression of the rotated
// file, and puts each new line once into a log upload file that it
// publishes at second 59 of every minute.
//
// Its parts: qv_log_open (opening followed files), qv_log_reader (reading
// them, plain or compressed), qv_log_positions (the positions kept across
// a stop) and qv_log_file (the monitor).
#pragma once

#include <cstdint>

#include "qv_log_config.h"

// Thread body (pthread signature); the argument is ignored. Ends once the
// log-data stop flag is set, publishing what it has read.
void *qv_log_file_thread(void *);

// Notify callbacks: a file named `name` appeared in the source's directory
// (followed from its first line); the file at `path` vanished.
bool qv_log_file_created(log_data *source, char *name);
bool qv_log_file_removed(log_data *source, char *path);

// Adds the file `name` of a directory or pattern source as a child, unless
// it is hidden, no regular file, a rotated file, outside the pattern, a
// child already or one too many (a source follows at most 10,000 files).
// 1 when added.
int qv_log_file_add_child(log_data *source, const char *name, bool start_at_end);
// Reading position of the file at path: line 1, the file's device and
// inode, offset 0 or (with start_at_end) its size.
void qv_log_file_init_state(const char *path, log_position *pos, bool start_at_end);
// Compiles the expression that finds the rotated siblings of a file; 1 on
// success.
int qv_log_rotate_regex_init();

// The monitor in its steps, run by the thread (tests and benchmarks drive
// them directly): begin positions every source, a pass reads and publishes
// (true when the upload file filled), end removes the watches and publishes
// what is open.
void qv_log_file_monitor_begin();
bool qv_log_file_monitor_pass();
void qv_log_file_monitor_end();

// Test seams: start a pass of the running thread now; passes made so far.
void qv_log_file_monitor_kick();
uint64_t qv_log_file_monitor_passes();
