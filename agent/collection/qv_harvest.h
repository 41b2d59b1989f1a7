// Harvest of a process's socket and file-name tables in segment 'X': every
// socket slot becomes a transaction row with the traffic since the previous
// harvest, every file entry a file row, a monitored-file row or half of a
// rename pair; what was reported is cleared so the library can reuse it.
//
// The tables are written by the monitored process at the same time, without
// locks, and the segment is writable by every local user. So counters are
// taken by atomic exchange with 0 (no increment is lost between the read and
// the reset), slots and entries are freed by compare-and-swap of their
// sd / fd word, flag words are changed by atomic read-modify-write, and the
// geometry of a table is checked against its record's length before any
// slot or entry is read. Collector thread only.
//
// The read and written bits are cleared by atomic and, and the row reports
// exactly the bits taken away; monitor bits are set by compare-and-swap. A file
// entry whose descriptor word is half published is neither reported nor freed.
// Socket times of a 32-bit process are read in the 32-bit form its process
// record announces; impossible times (negative, microseconds out of range) are
// reported as 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv_details.h"
#include "qv_filename.h"
#include "qv_snapshot.h"
#include "qv_socket.h"
#include "track.h"

// ---------------------------------------------------------------------------
// File-monitor pattern.

// Hands a copy of the FileMonitor value ("" for null) to the collector
// thread through monitor_xchange; a copy that was never taken is freed. The
// configuration loader calls it on every load (qv_config_set_monitor_handler).
void qv_monitor_config(const char *text);

// Takes a newly published pattern, if any, at the start of a process loop:
// with a new one every entry's monitor decision is made again at this
// report. An empty pattern, or one that does not compile, monitors nothing.
void qv_monitor_output_start();

// The pattern in force, or null (tests and diagnostics).
const char *qv_monitor_pattern();

// Forgets the pattern, the lists and the re-evaluate state (tests).
void qv_monitor_reset_for_tests();

// ---------------------------------------------------------------------------
// Claims.

// One compare-and-swap of a table's writer word from 0x4FEED000 (no writer)
// to 0xFEF1F0F8 (claimed by the daemon); true when it took place.
bool qv_filename_writer_collector(uint32_t *writer);
bool qv_sock_writer_collector(uint32_t *writer);

// Stores 0x4FEED000 back into a word this thread claimed, handing the table
// back to the library; false (nothing stored) when the word is not claimed.
bool qv_table_writer_release(uint32_t *writer);

// ---------------------------------------------------------------------------
// Tables of a record. Both check the record (type, length, geometry) and
// return null for one that cannot be read safely.

TrackSocketExtended *qv_harvest_sock_table(VX_TLV_TYPE *record);
TrackFilesExtended_t *qv_harvest_fnames_table(VX_TLV_TYPE *record);

// ---------------------------------------------------------------------------
// Harvests.

// Appends a FileSnapshot per reported entry of the FNAMES record to files,
// collects monitored changes and rename halves for qv_populate_file_monitor,
// and with `clear` frees closed and rename entries and clears the read and
// written bits of the others. True when every entry was free; false (with a
// log line, the table untouched) when the geometry is not one the library
// writes or does not fit the record.
bool qv_harvest_filenames(std::vector<FileSnapshot> &files, VX_TLV_TYPE *record, bool clear);

// Moves the monitored entries and monitored rename pairs collected by this
// process's harvests into snapshot.monitored_files and empties both lists.
void qv_populate_file_monitor(ProcessSnapshot &snapshot);

// One rename half as collected from a table.
struct qv_move_entry {
  VX_FileFD fd = 0;
  FileFlags flag = 0;
  std::string name;
  bool carried = false;  // kept from the previous report of its process
};

// A rename's two halves may be harvested in different reports. The halves
// of one process's report left without their partner are taken here after
// qv_populate_file_monitor, and handed back before the process's next
// report, once: a half still alone then is dropped.
std::vector<qv_move_entry> qv_harvest_take_unpaired_moves();
void qv_harvest_restore_moves(std::vector<qv_move_entry> &&older);

// Adds the rename pairs of the move list, the monitored ones when
// `monitored` is set (and then empties the list), the others when it is
// clear.
void qv_harvest_movelist(std::vector<FileSnapshot> &list, bool monitored);

// Appends one rename row for a source/destination pair (in either order);
// nothing when a and b are not one source and one destination.
void qv_filelist_add_move(std::vector<FileSnapshot> &list, const qv_move_entry &a, const qv_move_entry &b);

// Appends a TransactionSnapshot per reported slot of the SOCKETS record to
// target.transactions. Slots of an ended process (target.running 0) that are
// still open are closed at target.ExitTime. True when all slots are free
// after the harvest (all `count` slots of the table, however many it has);
// false for a record that fails the checks (logged), or whose creator has not
// yet written its slot count.
bool qv_harvest_socks(ProcessSnapshot &target, VX_TLV_TYPE *record, const TrackProcess *process);

// ---------------------------------------------------------------------------
// One table record of a process's report.
//
// The table's writer word is claimed first, then the table is harvested
// whether or not the claim took place (a library thread writing into it
// meanwhile loses nothing: counters are exchanged and slots freed by
// compare-and-swap). Only a claimed table whose slots were all free is
// deleted; a claimed one still in use is handed back. A table the library
// holds stays, to be claimed at a later report. True when the record was
// deleted (the caller forgets it).
bool qv_harvest_socks_record(ProcessSnapshot &target, VX_TLV_TYPE *record, const TrackProcess *process);
bool qv_harvest_filenames_record(std::vector<FileSnapshot> &files, VX_TLV_TYPE *record);

// A `timeval` of the process's tables in 100 ns units since 1601, read in
// the form the process's build wrote (is_32on64); 0 for a zero or
// impossible time.
namespace agent_utils {
uint64_t _socket_time_adjust(const TrackProcess *process, const qv_shm_timeval *time);
}  // namespace agent_utils

// File-flag bits (QV_FILE_*) of an entry's FileFlags word.
uint64_t qv_file_flags_map(FileFlags flags);
