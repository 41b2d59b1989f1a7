// Snapshot records of one collection cycle and the rows they write into the
// data files.
//
// Each record's report operation appends exactly one value (one object or
// one array) to an open JSON writer at its current position; the caller opens
// and closes the enclosing container. Two row formats exist:
//  - the object format: each record is an object with named members;
//  - the JVL format: each record is an array of values in fixed positions,
//    whose first element is the row version.
// Numbers come out quoted or bare as the writer's quoted-numbers option says
// (on for the object-format file, off for the JVL files).
// Each row kind's fields are described once, in one table that writes both
// formats (qv_snapshot_fields.h).
//
// Records are plain values owned by the collector thread; report operations
// only read them and keep no state between calls, so two threads may report
// different records into different writers at the same time. A null writer
// makes every report operation write nothing.
//
// File-row letters are built in a buffer of the writing call, never one shared
// by threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qv_jvl_output.h"

struct jsonOutFile;

// The byte of jvl_output_t for the JMX row version: no configuration member
// sets it, so it stays 0.
constexpr int QV_JVL_JMX_SNAPSHOT = 9;

enum DatafileFormatType {
  DATAFILE_FORMAT_OBJECT = 0,
  DATAFILE_FORMAT_JVL = 1,  // any value other than 0 selects it
};

// Processor times in microseconds.
class ProcessorSnapshot {
 public:
  std::string Name;  // "Processor%d"
  uint64_t IdleTime = 0;
  uint64_t KernelTime = 0;
  uint64_t UserTime = 0;

  void report(jsonOutFile *writer, DatafileFormatType format) const;
};

// One mounted file system.
class DiskSnapshot {
 public:
  std::string name;    // mount point
  uint64_t value = 0;  // MiB available to unprivileged users
  uint64_t inodeMax = 0;
  uint64_t inodeUsed = 0;

  void report(jsonOutFile *writer, DatafileFormatType format) const;
};

// One disk; times in milliseconds.
class DiskIOSnapshot {
 public:
  std::string Name;  // device name
  uint64_t IOTime = 0;
  uint32_t WeightedIOTime = 0;

  void report(jsonOutFile *writer, DatafileFormatType format) const;
};

// One network interface; counters are cumulative since it started.
class NetworkDeviceSnapshot {
 public:
  std::string Name;
  uint32_t state = 0;  // 1 administratively up, 2 otherwise
  uint64_t Recv = 0;
  uint64_t Sent = 0;
  uint64_t RxErrors = 0;
  uint64_t TxErrors = 0;
  uint64_t RxDiscards = 0;
  uint64_t TxDiscards = 0;
  uint64_t RxUcastPkts = 0;
  uint64_t TxUcastPkts = 0;
  uint64_t RxMulticast = 0;
  uint64_t TxMulticast = 0;
  uint64_t RxBroadcast = 0;
  uint64_t TxBroadcast = 0;

  // The JVL row of a version above 0 adds the multicast and broadcast
  // counters (15 elements instead of 11).
  void report(jsonOutFile *writer, DatafileFormatType format, unsigned version) const;
};

class SystemSnapshot {
 public:
  std::string CollectorID;
  std::string HostName;
  std::string Version;
  std::string Build;
  std::string OS;
  std::string OSType;
  std::string time;  // wall-clock Unix seconds at collection, decimal
  uint32_t LastRxStatus = 0;
  std::string Name;
  uint32_t Flags = 0;
  uint64_t Memory = 0;
  uint64_t SwapAndPhysicalUsed = 0;
  uint64_t KernelTime = 0;
  uint64_t UserTime = 0;
  uint64_t IdleTime = 0;
  uint32_t ProcessCount = 0;
  uint32_t ThreadCount = 0;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
  uint32_t PageFaults = 0;
  uint32_t ContextSwitches = 0;
  std::vector<ProcessorSnapshot> processors;
  std::vector<DiskSnapshot> disks;
  std::vector<DiskIOSnapshot> disk_ios;
  std::vector<NetworkDeviceSnapshot> network_devices;
  uint64_t Uptime = 0;
  uint64_t CollectionDurationInUs = 0;
  uint32_t ProcessorQDepth = 0;
  std::string LoadAverage;

  // Object format: _report_old; any other format: _report_new.
  void report(jsonOutFile *writer, DatafileFormatType format, const jvl_output_t &jvl) const;
  // The members "SystemInfo" and "SystemSnapshot", into the object the
  // caller has open.
  void _report_old(jsonOutFile *writer) const;
  // One array of the row version in byte JVL_SYSTEM_SNAPSHOT (24 elements for
  // version 0, 26 otherwise); network rows take byte JVL_NETWORK_DEVICE_SNAPSHOT.
  void _report_new(jsonOutFile *writer, const jvl_output_t &jvl) const;
};

// Threads; times in microseconds.
class ThreadSnapshot {
 public:
  uint64_t UserTime = 0;
  uint64_t ExitTime = 0;  // since 1601; 0 while running
  uint64_t KernelTime = 0;
  uint32_t TID = 0;
  uint64_t StackSize = 0;
  uint64_t CreateTime = 0;

  void report(jsonOutFile *writer, DatafileFormatType format) const;
};

// Connection types and roles with a name in the rows.
enum { QV_TRANS_UDP = 0, QV_TRANS_TCP = 1, QV_TRANS_NAMED_PIPE = 2 };
enum { QV_TRANS_CLIENT = 0, QV_TRANS_SERVER = 1 };

// One connection as seen at one harvest.
class TransactionSnapshot {
 public:
  uint8_t open = 0;
  uint32_t SockFlags = 0;
  uint64_t accept_time = 0;  // 100 ns since 1601
  uint64_t close_time = 0;   // 100 ns since 1601; 0 while open
  uint16_t PeerPort = 0;
  uint16_t SockPort = 0;
  uint64_t TransSent = 0;  // since the previous harvest
  uint64_t TransRead = 0;
  uint32_t ThreadId = 0;
  uint64_t SD = 0;
  uint32_t type = 0;  // QV_TRANS_UDP, _TCP, _NAMED_PIPE; others "Unknown"
  uint32_t role = 0;  // QV_TRANS_CLIENT, _SERVER; others "Unknown"
  uint32_t NumResponses = 0;
  uint64_t TotalResponseTime = 0;  // microseconds
  std::string detail;
  std::string PeerIP;
  std::string SockIP;
  uint8_t non_intercepted = 0;
  uint64_t Inode = 0;
  uint8_t local_endpoint = 0;  // FIFO or Unix-domain endpoint

  // Times render as UTC text; a time of 0 renders as the current time.
  void report(jsonOutFile *writer, DatafileFormatType format) const;
  void _report_old(jsonOutFile *writer) const;
  void _report_new(jsonOutFile *writer) const;
};

// File-flag bits of a FileSnapshot.
enum : uint64_t {
  QV_FILE_OPEN_READ = 0x1,
  QV_FILE_OPEN_WRITE = 0x2,
  QV_FILE_OPEN_CREATE = 0x4,
  QV_FILE_OPEN_TRUNCATE = 0x8,
  QV_FILE_OPEN_APPEND = 0x10,
  QV_FILE_OPEN_EXCLUSIVE = 0x20,
  QV_FILE_DATA_READ = 0x40,
  QV_FILE_DATA_WRITTEN = 0x80,
  QV_FILE_CLOSED = 0x100,
  QV_FILE_DELETED = 0x400,
  QV_FILE_MOVE_SOURCE = 0x800,
  QV_FILE_MOVE_DEST = 0x1000,
  QV_FILE_N = 0x2000,
  QV_FILE_OPEN_CLOSE_EXEC = 0x4000,
};

class FileSnapshot {
 public:
  uint8_t moved = 0;        // 1 for a rename
  uint64_t file_flags = 0;  // QV_FILE_* bits
  std::string name;         // for a rename the source
  std::string name2;        // for a rename the destination

  // The same array in both formats: ["m", source, destination] for a
  // rename, otherwise ["o", name, open letters, data letters].
  void report(jsonOutFile *writer) const;
};

// Letters of the set bits of one letter group of the file flags, in table
// order, into buf (at least QV_FILE_LETTERS_SIZE bytes); returns buf.
enum qv_file_letter_group { QV_FILE_LETTERS_OPEN, QV_FILE_LETTERS_DATA };
constexpr size_t QV_FILE_LETTERS_SIZE = 8;
char *qv_file_flag_letters(uint64_t flags, qv_file_letter_group group, char *buf);

class ProcessSnapshot {
 public:
  std::vector<TransactionSnapshot> transactions;
  std::vector<ThreadSnapshot> threads;
  std::vector<FileSnapshot> files;
  std::vector<FileSnapshot> monitored_files;
  std::string Name;
  std::string CommandLine;
  std::string Uname;
  uint8_t running = 1;
  uint64_t PID = 0;
  uint64_t PPID = 0;
  uint64_t CreateTime = 0;  // 100 ns since 1601
  uint64_t ExitTime = 0;    // 100 ns since 1601; 0 while running
  uint64_t UserTime = 0;    // microseconds
  uint64_t KernelTime = 0;
  uint64_t SockRead = 0;
  uint64_t SockWrite = 0;
  uint64_t SockSends = 0;
  uint64_t SockRecv = 0;
  uint64_t WorkingSet = 0;
  uint64_t PrivateMemory = 0;
  uint64_t PageFaultCount = 0;
  uint64_t FileRead = 0;
  uint64_t FileWrite = 0;
  uint32_t LibVer = 0;      // 0 for a process polled from /proc only
  uint64_t proc_flags = 0;  // the process record's flag word
  uint64_t minor_faults = 0;
  uint64_t reserved = 0;
  uint8_t is_64bit = 1;
  uint8_t short_lived = 0;  // not reported; such a process gets no row

  bool is_nipd() const { return LibVer == 0; }

  void report(jsonOutFile *writer, DatafileFormatType format) const;
  void _report_old(jsonOutFile *writer) const;
  void _report_new(jsonOutFile *writer) const;
};

class PolledDataSnapshot {
 public:
  int32_t ec = 0;
  std::string name;
  std::string value;
  std::string collect_time;  // UTC "%04d:%02d:%02d:%02d:%02d:%02d:%06ld"
  uint64_t groupid = 0;

  // The JVL row of a version (byte JVL_POLLED_DATA_SNAPSHOT) other than 0 adds
  // groupid as a sixth element.
  void report(jsonOutFile *writer, DatafileFormatType format, const jvl_output_t &jvl) const;
};

class JmxSnapshot {
 public:
  std::string name;
  uint64_t group_id = 0;
  uint64_t pid = 0;
  std::string vm_name;
  uint64_t time = 0;  // ms since 1970
  int64_t error_code = 0;
  std::string value;

  // Always one JVL array (version byte QV_JVL_JMX_SNAPSHOT); a negative error code is
  // written as its 64-bit two's complement.
  void report(jsonOutFile *writer, const jvl_output_t &jvl) const;
};
