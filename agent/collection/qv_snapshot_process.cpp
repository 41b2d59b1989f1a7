// Rows of one process: the process, its connections, threads and files.
#include "qv_json_writer.h"
#include "qv_snapshot.h"
#include "qv_snapshot_fields.h"
#include "qv_snapshot_write.h"
#include "qv_time.h"

namespace {

// Process Status text: any nonzero running byte counts as running, and a default record (running =
// 1) shows "Running".
const char *status_word(bool running) { return running ? "Running" : "Exited"; }

const char *open_word(bool open) { return open ? "Open" : "Closed"; }

// Connection Type text; a type outside the three named constants, such as 7, gives "Unknown".
const char *type_word(uint32_t type) {
  switch (type) {
    case QV_TRANS_UDP: return "UDP";
    case QV_TRANS_TCP: return "TCP";
    case QV_TRANS_NAMED_PIPE: return "NamedPipe";
    default: return "Unknown";
  }
}

// Guard for the Inode and Domain members. Only the object form reads it, and it leaves both
// members out when local_endpoint is 0. The array holds Inode for every connection.
bool is_local(const TransactionSnapshot &t) { return t.local_endpoint != 0; }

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
// Example: flags 0x1C0 (read, written, closed) give the data letters "rwc".
constexpr FileLetter DATA_LETTERS[] = {
    {QV_FILE_DATA_READ, 'r'},   {QV_FILE_DATA_WRITTEN, 'w'}, {QV_FILE_CLOSED, 'c'}, {QV_FILE_DELETED, 'd'},
    {QV_FILE_MOVE_SOURCE, 's'}, {QV_FILE_MOVE_DEST, 'd'},    {QV_FILE_N, 'N'},
};
// With all seven bits of a group set, seven letters plus the NUL fill exactly eight bytes; an
// eighth table entry fails the build here.
static_assert(sizeof OPEN_LETTERS / sizeof OPEN_LETTERS[0] < QV_FILE_LETTERS_SIZE);
static_assert(sizeof DATA_LETTERS / sizeof DATA_LETTERS[0] < QV_FILE_LETTERS_SIZE);

}  // namespace

// Only the chosen group's table is walked: flags 0x3 give "rw" for the open group and "" for the
// data group. Flags of 0 give an empty string.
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

// Unlike the table rows, this array has no version element and ignores the datafile format; it
// holds only strings.
void FileSnapshot::report(jsonOutFile *writer) const {
  if (!writer) return;
  qv_jsonArrayOpen(writer);
  // Any nonzero moved byte selects the rename form; file_flags is then not written.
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
    // Both calls fill the same letters buffer, so this text must be written before the next call
    // overwrites it; computing both strings first would show the data letters twice.
    qv_snap_put_s(writer, qv_file_flag_letters(file_flags, QV_FILE_LETTERS_OPEN, letters));
    qv_snap_put_s(writer, qv_file_flag_letters(file_flags, QV_FILE_LETTERS_DATA, letters));
  }
  qv_jsonArrayClose(writer);
}

namespace {

// Room for "%04d:%02d:%02d:%02d:%02d:%02d:%06lu" with any year gmtime_r gives.
static_assert(QV_SNAP_SCRATCH_SIZE >= 64);

const char *accept_text(const TransactionSnapshot &t, char *buf) {
  return qv_time_to_string(t.accept_time, buf, QV_SNAP_SCRATCH_SIZE);
}
// An open connection has close_time 0, so its TransCloseTime shows the time of writing. The text
// lives in the context's scratch until it is written.
const char *close_text(const TransactionSnapshot &t, char *buf) {
  return qv_time_to_string(t.close_time, buf, QV_SNAP_SCRATCH_SIZE);
}

// Each table lists its fields in array order; the number after a member
// name is the member's place in the object form.
using Th = ThreadSnapshot;
using ThF = qv_snap<Th>;
// The array is [version, UserTime, ExitTime, KernelTime, TID, StackSize, CreateTime]; the object
// starts with TID, StackSize, CreateTime.
constexpr auto THREAD = qv_snap_make_table<Th>({
    ThF::version(),
    ThF::n<&Th::UserTime>("UserTime", 4),
    ThF::n<&Th::ExitTime>("ExitTime", 3),
    ThF::n<&Th::KernelTime>("KernelTime", 5),
    ThF::n<&Th::TID>("TID", 0),
    ThF::n<&Th::StackSize>("StackSize", 1),
    ThF::n<&Th::CreateTime>("CreateTime", 2),
});
// Fails the build if two fields share an object place or a place is skipped, say KernelTime also
// at 4 and none at 5.
static_assert(THREAD.places_valid);

using Tr = TransactionSnapshot;
using TrF = qv_snap<Tr>;
// The array has 21 elements, as Domain is object-only and detail array-only. Object places 0 to 19
// give 18 members for a non-local connection and 20 for a local one. NumResponses and
// TotalResponseTime are written again under the Total* names.
constexpr auto TRANSACTION = qv_snap_make_table<Tr>({
    TrF::version(),
    TrF::text(qv_snap_kind::S, "Status", 1, [](const Tr &t, char *) { return open_word(t.open); }),
    TrF::e<&Tr::PeerIP>("PeerIP", 8),
    TrF::n<&Tr::PeerPort>("PeerPort", 9),
    TrF::e<&Tr::SockIP>("SockIP", 6),
    TrF::n<&Tr::SockPort>("SockPort", 7),
    TrF::n<&Tr::TransSent>("TransSent", 11),
    TrF::n<&Tr::TransRead>("TransRead", 10),
    TrF::text(qv_snap_kind::S, "TransCloseTime", 5, close_text),  // before the accept time in the array
    TrF::text(qv_snap_kind::S, "TransAcceptTime", 4, accept_text),
    TrF::n<&Tr::ThreadId>("ThreadId", 12),
    TrF::text(qv_snap_kind::S, "Type", 2, [](const Tr &t, char *) { return type_word(t.type); }),
    TrF::text(qv_snap_kind::S, "Socket", 3, [](const Tr &t, char *) { return role_word(t.role); }),
    TrF::n<&Tr::NumResponses>("NumResponses", 14),
    TrF::n<&Tr::TotalResponseTime>("TotalResponseTime", 13),
    TrF::n<&Tr::NumResponses>("TotalTransactions", 16),
    TrF::n<&Tr::TotalResponseTime>("TotalTransactionTime", 15),
    TrF::e<&Tr::detail>(),
    TrF::n<&Tr::SD>("SD", 0),
    TrF::n<&Tr::Inode>("Inode", 19).only_when(is_local),
    TrF::number(qv_snap_kind::HEX, "SockFlags", 17, &TrF::member_number<&Tr::SockFlags>),
    TrF::text(qv_snap_kind::S, "Domain", 18, [](const Tr &, char *) { return "AF_UNIX"; })
        .only_object()
        .only_when(is_local),
});
static_assert(TRANSACTION.places_valid);

// One function serves both file lists, picked by member pointer; FileSnapshot::report ignores
// c.format, so these lists match in both forms.
template <auto Files>
void put_files(const ProcessSnapshot &p, const qv_snap_ctx &c) {
  qv_snap_put_list(c.writer, p.*Files, [&](const FileSnapshot &f) { f.report(c.writer); });
}

// The object form's Log* counts are always the text "0", not a number.
const char *zero_text(const ProcessSnapshot &, char *) { return "0"; }

using Pr = ProcessSnapshot;
using PrF = qv_snap<Pr>;
// The array has 35 elements against 32 object members: the three zero() places, proc_flags (hex),
// minor_faults and reserved are array-only, while Arch and the Log* texts are object-only.
// CreateTime and ExitTime go from 100 ns units to microseconds, so 12345678 becomes 1234567.
// Transactions equals the Transaction list's length.
constexpr auto PROCESS = qv_snap_make_table<Pr>({
    PrF::version(),
    PrF::e<&Pr::Name>("Name", 3),
    PrF::e<&Pr::CommandLine>("CommandLine", 4),
    PrF::n<&Pr::FileRead>("FileRead", 19),
    PrF::n<&Pr::FileWrite>("FileWrite", 20),
    PrF::list("File", 23, put_files<&Pr::files>),
    PrF::list("FileMonitor", 25, put_files<&Pr::monitored_files>),
    PrF::empty_list("Registry", 24),
    PrF::empty_list("RegMonitor", 26),
    PrF::list("Transaction", 22,
              [](const Pr &p, const qv_snap_ctx &c) { qv_snap_write_list(TRANSACTION, p.transactions, c); }),
    PrF::number(qv_snap_kind::N, "Transactions", 14, [](const Pr &p) -> uint64_t { return p.transactions.size(); }),
    PrF::n<&Pr::UserTime>("UserTime", 7),
    PrF::n<&Pr::KernelTime>("KernelTime", 8),
    PrF::n<&Pr::SockRead>("SockRead", 10),
    PrF::n<&Pr::SockRecv>("SockRecv", 13),
    PrF::n<&Pr::SockSends>("SockSends", 12),
    PrF::n<&Pr::SockWrite>("SockWrite", 11),
    PrF::n<&Pr::PID>("PID", 1),
    PrF::n<&Pr::PPID>("PPID", 2),
    PrF::list("Thread", 27, [](const Pr &p, const qv_snap_ctx &c) { qv_snap_write_list(THREAD, p.threads, c); }),
    PrF::empty_list("LogMsgs", 28),
    PrF::zero(),
    PrF::zero(),
    PrF::zero(),
    PrF::n<&Pr::PageFaultCount>("PageFaultCount", 18),
    PrF::n<&Pr::WorkingSet>("WorkingSet", 16),
    PrF::number(qv_snap_kind::N, "CreateTime", 5, [](const Pr &p) -> uint64_t { return p.CreateTime / 10; }),
    PrF::text(qv_snap_kind::S, "Status", 9, [](const Pr &p, char *) { return status_word(p.running); }),
    PrF::e<&Pr::Uname>("Uname", 15),
    PrF::number(qv_snap_kind::N, "ExitTime", 6, [](const Pr &p) -> uint64_t { return p.ExitTime / 10; }),
    PrF::n<&Pr::LibVer>("LibVer", 0),
    PrF::number(qv_snap_kind::HEX, nullptr, QV_SNAP_NOT_IN_OBJECT, &PrF::member_number<&Pr::proc_flags>),
    PrF::n<&Pr::PrivateMemory>("PrivateMemory", 17),
    PrF::n<&Pr::minor_faults>(),
    PrF::n<&Pr::reserved>(),
    PrF::text(qv_snap_kind::S, "Arch", 21, [](const Pr &p, char *) { return p.is_64bit ? "64" : "32"; }).only_object(),
    PrF::text(qv_snap_kind::S, "LogInfo", 29, zero_text).only_object(),
    PrF::text(qv_snap_kind::S, "LogWarning", 30, zero_text).only_object(),
    PrF::text(qv_snap_kind::S, "LogCritical", 31, zero_text).only_object(),
});
static_assert(PROCESS.places_valid);

}  // namespace

// No version is passed, so the array's first element is always 0, as it is for threads nested in a
// process.
void ThreadSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  qv_snap_write(THREAD, *this, writer, format);
}

void TransactionSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  qv_snap_write(TRANSACTION, *this, writer, format);
}

void TransactionSnapshot::_report_old(jsonOutFile *writer) const { report(writer, DATAFILE_FORMAT_OBJECT); }

void TransactionSnapshot::_report_new(jsonOutFile *writer) const { report(writer, DATAFILE_FORMAT_JVL); }

void ProcessSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  qv_snap_write(PROCESS, *this, writer, format);
}

void ProcessSnapshot::_report_old(jsonOutFile *writer) const { report(writer, DATAFILE_FORMAT_OBJECT); }

void ProcessSnapshot::_report_new(jsonOutFile *writer) const { report(writer, DATAFILE_FORMAT_JVL); }
