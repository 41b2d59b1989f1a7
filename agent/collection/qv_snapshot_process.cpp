// Rows of one process: the process, its connections, threads and files.
#include "qv_json_writer.h"
#include "qv_snapshot.h"
#include "qv_snapshot_write.h"
#include "qv_time.h"

namespace {

// Room for "%04d:%02d:%02d:%02d:%02d:%02d:%06lu" with any year gmtime_r gives.
constexpr size_t TIME_TEXT_SIZE = 64;

const char *status_word(bool running) { return running ? "Running" : "Exited"; }

const char *open_word(bool open) { return open ? "Open" : "Closed"; }

const char *type_word(uint32_t type) {
  switch (type) {
    case QV_TRANS_UDP: return "UDP";
    case QV_TRANS_TCP: return "TCP";
    case QV_TRANS_NAMED_PIPE: return "NamedPipe";
    default: return "Unknown";
  }
}

const char *role_word(uint32_t role) {
  switch (role) {
    case QV_TRANS_CLIENT: return "Client";
    case QV_TRANS_SERVER: return "Server";
    default: return "Unknown";
  }
}

struct FileLetter {
  uint64_t bit;
  char letter;
};

// Table order is the written order of the letters.
constexpr FileLetter OPEN_LETTERS[] = {
    {QV_FILE_OPEN_READ, 'r'},       {QV_FILE_OPEN_WRITE, 'w'},  {QV_FILE_OPEN_CREATE, 'c'},
    {QV_FILE_OPEN_TRUNCATE, 't'},   {QV_FILE_OPEN_APPEND, 'a'}, {QV_FILE_OPEN_EXCLUSIVE, 'e'},
    {QV_FILE_OPEN_CLOSE_EXEC, 'x'},
};
constexpr FileLetter DATA_LETTERS[] = {
    {QV_FILE_DATA_READ, 'r'},   {QV_FILE_DATA_WRITTEN, 'w'}, {QV_FILE_CLOSED, 'c'}, {QV_FILE_DELETED, 'd'},
    {QV_FILE_MOVE_SOURCE, 's'}, {QV_FILE_MOVE_DEST, 'd'},    {QV_FILE_N, 'N'},
};
static_assert(sizeof OPEN_LETTERS / sizeof OPEN_LETTERS[0] < QV_FILE_LETTERS_SIZE);
static_assert(sizeof DATA_LETTERS / sizeof DATA_LETTERS[0] < QV_FILE_LETTERS_SIZE);

}  // namespace

char *qv_file_flag_letters(uint64_t flags, qv_file_letter_group group, char *buf) {
  char *out = buf;
  if (group == QV_FILE_LETTERS_OPEN) {
    for (const FileLetter &l : OPEN_LETTERS)
      if (flags & l.bit) *out++ = l.letter;
  } else {
    for (const FileLetter &l : DATA_LETTERS)
      if (flags & l.bit) *out++ = l.letter;
  }
  *out = '\0';
  return buf;
}

void FileSnapshot::report(jsonOutFile *writer) const {
  if (!writer) return;
  qv_jsonArrayOpen(writer);
  if (moved) {
    qv_snap_put_s(writer, "m");
    qv_snap_put_e(writer, name);
    qv_snap_put_e(writer, name2);
  } else {
    // One small buffer on this call's stack, reused for both groups: no
    // allocation per row and nothing shared between writers or threads.
    char letters[QV_FILE_LETTERS_SIZE];
    qv_snap_put_s(writer, "o");
    qv_snap_put_e(writer, name);
    qv_snap_put_s(writer, qv_file_flag_letters(file_flags, QV_FILE_LETTERS_OPEN, letters));
    qv_snap_put_s(writer, qv_file_flag_letters(file_flags, QV_FILE_LETTERS_DATA, letters));
  }
  qv_jsonArrayClose(writer);
}

void ThreadSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  if (!writer) return;
  if (format == DATAFILE_FORMAT_OBJECT) {
    qv_jsonObjectOpen(writer);
    qv_snap_named_n(writer, "TID", TID);
    qv_snap_named_n(writer, "StackSize", StackSize);
    qv_snap_named_n(writer, "CreateTime", CreateTime);
    qv_snap_named_n(writer, "ExitTime", ExitTime);
    qv_snap_named_n(writer, "UserTime", UserTime);
    qv_snap_named_n(writer, "KernelTime", KernelTime);
    qv_jsonObjectClose(writer);
    return;
  }
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, 0);
  qv_snap_put_n(writer, UserTime);
  qv_snap_put_n(writer, ExitTime);
  qv_snap_put_n(writer, KernelTime);
  qv_snap_put_n(writer, TID);
  qv_snap_put_n(writer, StackSize);
  qv_snap_put_n(writer, CreateTime);
  qv_jsonArrayClose(writer);
}

void TransactionSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  if (!writer) return;
  if (format == DATAFILE_FORMAT_OBJECT) _report_old(writer);
  else _report_new(writer);
}

void TransactionSnapshot::_report_old(jsonOutFile *writer) const {
  if (!writer) return;
  char accept_text[TIME_TEXT_SIZE];
  char close_text[TIME_TEXT_SIZE];
  qv_time_to_string(accept_time, accept_text, sizeof accept_text);
  qv_time_to_string(close_time, close_text, sizeof close_text);
  qv_jsonObjectOpen(writer);
  qv_snap_named_n(writer, "SD", SD);
  qv_snap_named_s(writer, "Status", open_word(open));
  qv_snap_named_s(writer, "Type", type_word(type));
  qv_snap_named_s(writer, "Socket", role_word(role));
  qv_snap_named_s(writer, "TransAcceptTime", accept_text);
  qv_snap_named_s(writer, "TransCloseTime", close_text);
  qv_snap_named_e(writer, "SockIP", SockIP);
  qv_snap_named_n(writer, "SockPort", SockPort);
  qv_snap_named_e(writer, "PeerIP", PeerIP);
  qv_snap_named_n(writer, "PeerPort", PeerPort);
  qv_snap_named_n(writer, "TransRead", TransRead);
  qv_snap_named_n(writer, "TransSent", TransSent);
  qv_snap_named_n(writer, "ThreadId", ThreadId);
  qv_snap_named_n(writer, "TotalResponseTime", TotalResponseTime);
  qv_snap_named_n(writer, "NumResponses", NumResponses);
  qv_snap_named_n(writer, "TotalTransactionTime", TotalResponseTime);
  qv_snap_named_n(writer, "TotalTransactions", NumResponses);
  qv_jsonNamedHex64Value(writer, "SockFlags", SockFlags);
  if (local_endpoint) {
    qv_snap_named_s(writer, "Domain", "AF_UNIX");
    qv_snap_named_n(writer, "Inode", Inode);
  }
  qv_jsonObjectClose(writer);
}

void TransactionSnapshot::_report_new(jsonOutFile *writer) const {
  if (!writer) return;
  char accept_text[TIME_TEXT_SIZE];
  char close_text[TIME_TEXT_SIZE];
  qv_time_to_string(accept_time, accept_text, sizeof accept_text);
  qv_time_to_string(close_time, close_text, sizeof close_text);
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, 0);
  qv_snap_put_s(writer, open_word(open));
  qv_snap_put_e(writer, PeerIP);
  qv_snap_put_n(writer, PeerPort);
  qv_snap_put_e(writer, SockIP);
  qv_snap_put_n(writer, SockPort);
  qv_snap_put_n(writer, TransSent);
  qv_snap_put_n(writer, TransRead);
  qv_snap_put_s(writer, close_text);  // before the accept time in this row
  qv_snap_put_s(writer, accept_text);
  qv_snap_put_n(writer, ThreadId);
  qv_snap_put_s(writer, type_word(type));
  qv_snap_put_s(writer, role_word(role));
  qv_snap_put_n(writer, NumResponses);
  qv_snap_put_n(writer, TotalResponseTime);
  qv_snap_put_n(writer, NumResponses);
  qv_snap_put_n(writer, TotalResponseTime);
  qv_snap_put_e(writer, detail);
  qv_snap_put_n(writer, SD);
  qv_snap_put_n(writer, Inode);
  qv_jsonHex64Value(writer, SockFlags);
  qv_jsonArrayClose(writer);
}

void ProcessSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  if (!writer) return;
  if (format == DATAFILE_FORMAT_OBJECT) _report_old(writer);
  else _report_new(writer);
}

void ProcessSnapshot::_report_old(jsonOutFile *writer) const {
  if (!writer) return;
  const DatafileFormatType obj = DATAFILE_FORMAT_OBJECT;
  qv_jsonObjectOpen(writer);
  qv_snap_named_n(writer, "LibVer", LibVer);
  qv_snap_named_n(writer, "PID", PID);
  qv_snap_named_n(writer, "PPID", PPID);
  qv_snap_named_e(writer, "Name", Name);
  qv_snap_named_e(writer, "CommandLine", CommandLine);
  qv_snap_named_n(writer, "CreateTime", CreateTime / 10);
  qv_snap_named_n(writer, "ExitTime", ExitTime / 10);
  qv_snap_named_n(writer, "UserTime", UserTime);
  qv_snap_named_n(writer, "KernelTime", KernelTime);
  qv_snap_named_s(writer, "Status", status_word(running));
  qv_snap_named_n(writer, "SockRead", SockRead);
  qv_snap_named_n(writer, "SockWrite", SockWrite);
  qv_snap_named_n(writer, "SockSends", SockSends);
  qv_snap_named_n(writer, "SockRecv", SockRecv);
  qv_snap_named_n(writer, "Transactions", transactions.size());
  qv_snap_named_e(writer, "Uname", Uname);
  qv_snap_named_n(writer, "WorkingSet", WorkingSet);
  qv_snap_named_n(writer, "PrivateMemory", PrivateMemory);
  qv_snap_named_n(writer, "PageFaultCount", PageFaultCount);
  qv_snap_named_n(writer, "FileRead", FileRead);
  qv_snap_named_n(writer, "FileWrite", FileWrite);
  qv_snap_named_s(writer, "Arch", is_64bit ? "64" : "32");
  qv_jsonMemberName(writer, "Transaction");
  qv_snap_put_list(writer, transactions, [&](const TransactionSnapshot &t) { t.report(writer, obj); });
  qv_jsonMemberName(writer, "File");
  qv_snap_put_list(writer, files, [&](const FileSnapshot &f) { f.report(writer); });
  qv_snap_named_empty_array(writer, "Registry");
  qv_jsonMemberName(writer, "FileMonitor");
  qv_snap_put_list(writer, monitored_files, [&](const FileSnapshot &f) { f.report(writer); });
  qv_snap_named_empty_array(writer, "RegMonitor");
  qv_jsonMemberName(writer, "Thread");
  qv_snap_put_list(writer, threads, [&](const ThreadSnapshot &t) { t.report(writer, obj); });
  qv_snap_named_empty_array(writer, "LogMsgs");
  qv_snap_named_s(writer, "LogInfo", "0");
  qv_snap_named_s(writer, "LogWarning", "0");
  qv_snap_named_s(writer, "LogCritical", "0");
  qv_jsonObjectClose(writer);
}

void ProcessSnapshot::_report_new(jsonOutFile *writer) const {
  if (!writer) return;
  const DatafileFormatType fmt = DATAFILE_FORMAT_JVL;
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, 0);
  qv_snap_put_e(writer, Name);
  qv_snap_put_e(writer, CommandLine);
  qv_snap_put_n(writer, FileRead);
  qv_snap_put_n(writer, FileWrite);
  qv_snap_put_list(writer, files, [&](const FileSnapshot &f) { f.report(writer); });
  qv_snap_put_list(writer, monitored_files, [&](const FileSnapshot &f) { f.report(writer); });
  qv_snap_put_empty_array(writer);
  qv_snap_put_empty_array(writer);
  qv_snap_put_list(writer, transactions, [&](const TransactionSnapshot &t) { t.report(writer, fmt); });
  qv_snap_put_n(writer, transactions.size());
  qv_snap_put_n(writer, UserTime);
  qv_snap_put_n(writer, KernelTime);
  qv_snap_put_n(writer, SockRead);
  qv_snap_put_n(writer, SockRecv);
  qv_snap_put_n(writer, SockSends);
  qv_snap_put_n(writer, SockWrite);
  qv_snap_put_n(writer, PID);
  qv_snap_put_n(writer, PPID);
  qv_snap_put_list(writer, threads, [&](const ThreadSnapshot &t) { t.report(writer, fmt); });
  qv_snap_put_empty_array(writer);
  qv_snap_put_n(writer, 0);
  qv_snap_put_n(writer, 0);
  qv_snap_put_n(writer, 0);
  qv_snap_put_n(writer, PageFaultCount);
  qv_snap_put_n(writer, WorkingSet);
  qv_snap_put_n(writer, CreateTime / 10);
  qv_snap_put_s(writer, status_word(running));
  qv_snap_put_e(writer, Uname);
  qv_snap_put_n(writer, ExitTime / 10);
  qv_snap_put_n(writer, LibVer);
  qv_jsonHex64Value(writer, proc_flags);
  qv_snap_put_n(writer, PrivateMemory);
  qv_snap_put_n(writer, minor_faults);
  qv_snap_put_n(writer, reserved);
  qv_jsonArrayClose(writer);
}
