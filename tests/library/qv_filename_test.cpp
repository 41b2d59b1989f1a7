// File-name tables driven through the library's recording functions, in a
// private IPC namespace: buckets and table growth, entries and their fd
// words, rename and delete entries, lookups through the cache and by search,
// retired tables, and the bound on what one process may hold.
#include "qv_filename.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv_lib_hooks.h"
#include "qv_shm_utils.h"
#include "qv_socket.h"
#include "qv_tid.h"
#include "qv_tlv.h"
#include "test_support.h"

using namespace qvi;

namespace {

void remove_segment(int proj) {
  int id = shmget(qv_shm::qv_os_ftok(proj), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

struct Entry {
  VX_TLV_TYPE *table;
  FileEntryHdr *hdr;
  std::string name;
};

class FileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(qvi_tlv_init(1), nullptr);
    TrackProcess p = {};
    p.id.pid = getpid();
    p.id.ppid = getppid();
    p.id.starttime = 13400000000000000ULL;
    proc_rec_ = qvi_tlv_create(VX_TLV_PROC, sizeof p, &p, p.id.pid, p.id.ppid, p.id.starttime);
    ASSERT_NE(proc_rec_, nullptr);
    proc_rec_->f |= QV_TLVF_ACTIVE;
    qvi_tlv_proc_new(proc_rec_);
    self_ = (TrackProcess *)qv_tlv_payload(proc_rec_);
    const uint64_t start[QV_FILE_BUCKETS] = {8, 8, 8, 4, 2};
    for (int i = 0; i < QV_FILE_BUCKETS; i++) {
      file_bucket[i].bucket_count = start[i];
      file_bucket[i].bucket_allocated = 0;
    }
    qvi_filename_proc_new(nullptr);
    qvi_filename_proc_new(self_);
    globalFd = 0;
    gather_files = 444;
  }
  void TearDown() override {
    qvi_filename_proc_new(nullptr);
    qvi_tlv_proc_new(nullptr);
    qvi_shm_close();
    remove_segment('X');
  }

  // The process's FNAMES records in chain order.
  static std::vector<VX_TLV_TYPE *> tables() {
    std::vector<VX_TLV_TYPE *> out;
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
      if (r->type == VX_TLV_FNAMES) out.push_back(r);
    return out;
  }
  static std::vector<Entry> entries() {
    std::vector<Entry> out;
    for (VX_TLV_TYPE *r : tables()) {
      TrackFilesExtended_t *t = qv_fnames_table(r);
      for (uint64_t i = 0; t && i < t->entrycount; i++) {
        FileEntryHdr *e = qv_fnames_entry(t, i);
        if (e->fd != QV_FFD_FREE) out.push_back({r, e, qv_fnames_entry_name(e)});
      }
    }
    return out;
  }
  static uint64_t held_bytes() {
    uint64_t b = 0;
    for (VX_TLV_TYPE *r : tables()) b += r->length;
    return b;
  }

  VX_TLV_TYPE *proc_rec_ = nullptr;
  TrackProcess *self_ = nullptr;
};

TEST_F(FileNames, NameLengthChoosesTheBucket) {
  struct Case {
    size_t len;
    uint64_t slot;  // 0: not recorded
  } cases[] = {{1, 48},    {7, 48},    {8, 48},    {9, 48},     {16, 48},     {47, 48}, {48, 128},
               {127, 128}, {128, 336}, {879, 880}, {880, 2304}, {2303, 2304}, {2304, 0}};
  int fd = 10;
  // Names are measured a word at a time: each one at every offset from a
  // word boundary, with more bytes after its end.
  std::vector<char> buf(2400);
  for (const auto &c : cases) {
    for (size_t off = 0; off < 8; off++, fd++) {
      std::fill(buf.begin(), buf.end(), 'x');
      std::fill(buf.begin() + off, buf.begin() + off + c.len, 'n');
      buf[off + c.len] = 0;
      std::string name(c.len, 'n');
      _qvi_filename_open(fd, buf.data() + off, QV_FF_OPEN_READ);
      FileEntryHdr *e = qvi_filename_find_entry_by_fd(fd);
      if (c.slot == 0) {
        EXPECT_EQ(e, nullptr) << c.len;
      } else {
        ASSERT_NE(e, nullptr) << c.len << " at " << off;
        EXPECT_EQ(std::string(qv_fnames_entry_name(e)), name) << c.len << " at " << off;
        EXPECT_EQ(qv_fnames_table(qv_fd_cache[fd])->entrysize, c.slot) << c.len << " at " << off;
      }
      _qvi_filename_close(fd);
    }
  }
}

TEST_F(FileNames, TablesOfABucketDoubleUpToTheirMaximum) {
  // 48-byte names: tables of 8, 16, 32, 64, 64 entries.
  int fd = 100;
  for (int i = 0; i < 8 + 16 + 32 + 64 + 1; i++, fd++) _qvi_filename_open(fd, "/etc/hosts", QV_FF_OPEN_READ);
  std::vector<uint64_t> counts;
  for (VX_TLV_TYPE *r : tables()) counts.push_back(qv_fnames_table(r)->entrycount);
  EXPECT_EQ(counts, (std::vector<uint64_t>{8, 16, 32, 64, 64}));
  EXPECT_EQ(tables()[0]->length, 536u);
  EXPECT_EQ(file_bucket[0].bucket_allocated, 5u);

  // 2304-byte slots: always two entries.
  std::string longname(2000, 'l');
  for (int i = 0; i < 5; i++) _qvi_filename_open(600 + i, longname.c_str(), QV_FF_OPEN_READ);
  int big = 0;
  for (VX_TLV_TYPE *r : tables()) {
    TrackFilesExtended_t *t = qv_fnames_table(r);
    if (t->entrysize == 2304) {
      EXPECT_EQ(t->entrycount, 2u);
      EXPECT_EQ(r->length, 4664u);
      big++;
    }
  }
  EXPECT_EQ(big, 3);
  // Every table created by the library carries the bucket's hold only for
  // its current table: full tables were given back.
  for (VX_TLV_TYPE *r : tables()) {
    TrackFilesExtended_t *t = qv_fnames_table(r);
    bool current = false;
    for (auto &b : file_bucket) current = current || b.bucket_tlv == r;
    EXPECT_EQ(t->flags.writer, QV_FNAMES_WRITER_BASE + (current ? 1u : 0u));
    EXPECT_TRUE(r->f & QV_TLVF_ACTIVE);
    EXPECT_EQ(r->owner.starttime, self_->id.starttime);
  }
}

TEST_F(FileNames, DescriptorEntriesLifecycle) {
  _qvi_filename_open(5, "/var/log/a", QV_FF_OPEN_READ | QV_FF_OPEN_WRITE);
  _qvi_filename_open(5, "/var/log/b", QV_FF_OPEN_READ);  // no close between: first one stays
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].name, "/var/log/a");
  // The descriptor lies in the upper 32 bits of the fd word; tid and the
  // generated bit are 0.
  EXPECT_EQ(es[0].hdr->fd, 5ULL << 32);

  _qvi_filename_read(5);
  _qvi_filename_written(5);
  EXPECT_EQ(es[0].hdr->flag, QV_FF_OPEN_READ | QV_FF_OPEN_WRITE | QV_FF_DATA_READ | QV_FF_DATA_WRITTEN);
  _qvi_filename_close(5);
  EXPECT_TRUE(es[0].hdr->flag & QV_FF_CLOSED);
  EXPECT_EQ(qv_fd_cache[5], nullptr);
  _qvi_filename_read(5);  // closed: nothing set anywhere
  EXPECT_EQ(qvi_filename_find_entry_by_fd(5), nullptr);

  _qvi_filename_open(5, "/var/log/b", QV_FF_OPEN_READ);
  es = entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(qvi_filename_find_entry_by_fd(5), es[1].hdr);
  EXPECT_EQ(es[1].name, "/var/log/b");
  EXPECT_FALSE(es[1].hdr->flag & QV_FF_DATA_READ);

  // dup copies name and every flag bit.
  _qvi_filename_written(5);
  _qvi_filename_dup(5, 9);
  FileEntryHdr *d = qvi_filename_find_entry_by_fd(9);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(qv_fnames_entry_name(d), "/var/log/b");
  EXPECT_EQ(d->flag, es[1].hdr->flag);

  // A descriptor beyond the cache is found by searching the tables.
  _qvi_filename_open(1500, "/srv/big", QV_FF_OPEN_READ);
  FileEntryHdr *big = qvi_filename_find_entry_by_fd(1500);
  ASSERT_NE(big, nullptr);
  EXPECT_STREQ(qv_fnames_entry_name(big), "/srv/big");
  _qvi_filename_close(1500);
  EXPECT_EQ(qvi_filename_find_entry_by_fd(1500), nullptr);
  EXPECT_EQ(qvi_filename_find_entry_by_fd(-1), nullptr);
}

TEST_F(FileNames, RenamePairsAreClosedAndNeverMatchADescriptor) {
  _qvi_filename_open(1, "/dev/pts/0", QV_FF_OPEN_WRITE);
  _qvi_filename_rename("/tmp/old", "/tmp/new");
  _qvi_filename_rename("/tmp/a", "/tmp/b");
  auto es = entries();
  ASSERT_EQ(es.size(), 5u);
  uint32_t tid = (uint32_t)qv_get_tid() & 0x7FFFFFFFu;
  struct Want {
    const char *name;
    VX_FileFD fd;
    FileFlags flag;
  } want[] = {
      {"/tmp/old", (1ULL << 32) | ((uint64_t)tid << 1) | 1, QV_FF_CLOSED | QV_FF_MOVE_SOURCE},
      {"/tmp/new", (1ULL << 32) | ((uint64_t)tid << 1) | 1, QV_FF_CLOSED | QV_FF_MOVE_DEST},
      {"/tmp/a", (2ULL << 32) | ((uint64_t)tid << 1) | 1, QV_FF_CLOSED | QV_FF_MOVE_SOURCE},
      {"/tmp/b", (2ULL << 32) | ((uint64_t)tid << 1) | 1, QV_FF_CLOSED | QV_FF_MOVE_DEST},
  };
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(es[i + 1].name, want[i].name);
    EXPECT_EQ(es[i + 1].hdr->fd, want[i].fd) << i;
    EXPECT_EQ(es[i + 1].hdr->flag, want[i].flag) << i;
  }
  // Rename number 1 equals descriptor 1: the lookup still finds the open
  // descriptor entry, and with it closed finds nothing.
  EXPECT_EQ(qvi_filename_find_entry_by_fd(1), es[0].hdr);
  _qvi_filename_close(1);
  EXPECT_EQ(qvi_filename_find_entry_by_fd(1), nullptr);
  EXPECT_EQ(qvi_filename_find_entry_by_fd(2), nullptr);
}

TEST_F(FileNames, EntriesInTheMiddleOfBeingWrittenAreNotMatched) {
  // States a concurrent lookup can meet: a claim whose lower half still
  // reads all ones, and a rename entry whose closed bit is not yet written.
  _qvi_filename_open(7, "/etc/passwd", QV_FF_OPEN_READ);
  VX_TLV_TYPE *rec = qv_fd_cache[7];
  ASSERT_NE(rec, nullptr);
  _qvi_filename_close(7);
  TrackFilesExtended_t *t = qv_fnames_table(rec);
  FileEntryHdr *claimed = qv_fnames_entry(t, 1);
  FileEntryHdr *rename = qv_fnames_entry(t, 2);
  ASSERT_EQ(claimed->fd, QV_FFD_FREE);
  claimed->fd = (7ULL << 32) | 0xFFFFFFFFULL;  // upper half claimed only
  claimed->flag = 0;
  rename->fd = qv_ffd_make(7, 1234, 1);  // rename number 7, flags not yet written
  rename->flag = 0;
  qv_fd_cache[7] = rec;
  EXPECT_EQ(qvi_filename_find_entry_by_fd(7), nullptr);
  // Once an entry is published (lower half 0, flag word in place) it is found.
  claimed->fd = 7ULL << 32;
  qv_fd_cache[7] = rec;
  EXPECT_EQ(qvi_filename_find_entry_by_fd(7), claimed);
}

// A descriptor reused file after file leaves its closed entries ahead of the
// open one; the lookup goes straight to the entry it last added for the
// descriptor. Whatever has become of that entry since, the answer is the
// one a search of the table gives.
TEST_F(FileNames, LookupOfAReusedDescriptorGivesWhatASearchFinds) {
  struct Case {
    const char *what;
    void (*change)(TrackFilesExtended_t *t, FileEntryHdr *hinted);
    int want;  // index of the entry found, -1: none
  } cases[] = {
      {"unchanged", [](TrackFilesExtended_t *, FileEntryHdr *) {}, 2},
      {"closed, an earlier entry open again",
       [](TrackFilesExtended_t *t, FileEntryHdr *h) {
         h->flag |= QV_FF_CLOSED;
         qv_fnames_entry(t, 0)->flag &= ~QV_FF_CLOSED;
       },
       0},
      {"another descriptor's", [](TrackFilesExtended_t *, FileEntryHdr *h) { h->fd = 5ULL << 32; }, -1},
      {"freed", [](TrackFilesExtended_t *, FileEntryHdr *h) { h->fd = QV_FFD_FREE; }, -1},
      {"a rename entry", [](TrackFilesExtended_t *, FileEntryHdr *h) { h->fd = qv_ffd_make(4, 99, 1); }, -1},
      {"beyond a shrunken table", [](TrackFilesExtended_t *t, FileEntryHdr *) { t->entrycount = 2; }, -1},
  };
  for (const Case &c : cases) {
    SetUp();
    for (int round = 0; round < 3; round++) {
      _qvi_filename_open(4, ("/srv/f" + std::to_string(round)).c_str(), QV_FF_OPEN_READ);
      if (round < 2) _qvi_filename_close(4);
    }
    VX_TLV_TYPE *rec = qv_fd_cache[4];
    ASSERT_NE(rec, nullptr) << c.what;
    TrackFilesExtended_t *t = qv_fnames_table(rec);
    ASSERT_EQ(qvi_filename_find_entry_by_fd(4), qv_fnames_entry(t, 2)) << c.what;
    c.change(t, qv_fnames_entry(t, 2));
    FileEntryHdr *want = c.want < 0 ? nullptr : qv_fnames_entry(t, (uint64_t)c.want);
    EXPECT_EQ(qvi_filename_find_entry_by_fd(4), want) << c.what;
    TearDown();
  }
}

// A closed entry may be freed by the daemon and its place taken by another
// process's open entry of the same descriptor number: a read on the number,
// opened again, marks this process's new entry, never that one.
TEST_F(FileNames, ReadAfterReopenMarksTheNewEntryNotAReusedPlace) {
  qvi_rec_file_open(self_, 5, "/srv/first", QV_FF_OPEN_READ);
  FileEntryHdr *first = qvi_filename_find_entry_by_fd(5);
  ASSERT_NE(first, nullptr);
  qvi_rec_file_read(self_, 5);
  qvi_rec_file_closing(self_, 5);
  first->flag = QV_FF_OPEN_READ;  // the place as another process's open entry

  qvi_rec_file_open(self_, 5, "/srv/second", QV_FF_OPEN_READ);
  FileEntryHdr *second = qvi_filename_find_entry_by_fd(5);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second, first);
  qvi_rec_file_read(self_, 5);
  EXPECT_TRUE(second->flag & QV_FF_DATA_READ);
  EXPECT_EQ(first->flag, QV_FF_OPEN_READ);
}

TEST_F(FileNames, DeleteEntryLeavesStandardInputCached) {
  _qvi_filename_open(0, "/dev/null", QV_FF_OPEN_READ);
  VX_TLV_TYPE *stdin_table = qv_fd_cache[0];
  ASSERT_NE(stdin_table, nullptr);
  std::string longpath = "/var/spool/" + std::string(100, 'q');  // another bucket
  _qvi_filename_delete(longpath.c_str());
  _qvi_filename_delete("/tmp/gone");
  EXPECT_EQ(qv_fd_cache[0], stdin_table);
  _qvi_filename_read(0);
  FileEntryHdr *e = qvi_filename_find_entry_by_fd(0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(qv_fnames_entry_name(e), "/dev/null");
  EXPECT_TRUE(e->flag & QV_FF_DATA_READ);

  int deletes = 0;
  for (const Entry &x : entries()) {
    if (!(x.hdr->flag & QV_FF_DELETED)) continue;
    deletes++;
    EXPECT_EQ(x.hdr->fd, 0u);
    EXPECT_EQ(x.hdr->flag, QV_FF_CLOSED | QV_FF_DELETED);
  }
  EXPECT_EQ(deletes, 2);
}

TEST_F(FileNames, RetiredTableGetsNoNewEntry) {
  _qvi_filename_open(3, "/a", QV_FF_OPEN_READ);
  VX_TLV_TYPE *first = qv_fd_cache[3];
  TrackFilesExtended_t *t = qv_fnames_table(first);
  // The daemon claims the table (the bucket's hold given up first).
  ASSERT_TRUE(_filename_writer_dec(&t->flags.writer));
  t->flags.writer = QV_FNAMES_WRITER_CLAIMED;
  _qvi_filename_open(4, "/b", QV_FF_OPEN_READ);
  ASSERT_NE(qv_fd_cache[4], nullptr);
  EXPECT_NE(qv_fd_cache[4], first);
  EXPECT_EQ(tables().size(), 2u);
  // Entries of the retired table are still found and marked.
  _qvi_filename_written(3);
  EXPECT_TRUE(qvi_filename_find_entry_by_fd(3)->flag & QV_FF_DATA_WRITTEN);
}

TEST_F(FileNames, WriterWordBounds) {
  struct Case {
    uint32_t word;
    int step;
    int ok;
  } cases[] = {
      {QV_FNAMES_WRITER_BASE, 1, 1},
      {QV_FNAMES_WRITER_BASE, -1, 0},
      {QV_FNAMES_WRITER_BASE + 4095, 1, 0},
      {QV_FNAMES_WRITER_BASE + 4095, -1, 1},
      {QV_FNAMES_WRITER_CLAIMED, 1, 0},
      {QV_FNAMES_WRITER_CLAIMED, -1, 0},
      {0, 1, 0},
  };
  for (const auto &c : cases) {
    uint32_t w = c.word;
    EXPECT_EQ(_filename_writer_add(&w, c.step), c.ok) << std::hex << c.word << " " << c.step;
    EXPECT_EQ(w, c.ok ? c.word + (uint32_t)c.step : c.word);
  }
}

TEST_F(FileNames, OneProcessHoldsABoundedShareUntilTheHarvest) {
  std::string name(2000, 'x');
  int recorded = 0;
  for (int fd = 10; fd < 1000; fd++) {
    _qvi_filename_open(fd, name.c_str(), QV_FF_OPEN_READ);
    if (qvi_filename_find_entry_by_fd(fd)) recorded++;
  }
  EXPECT_LE(held_bytes(), (uint64_t)QV_FNAMES_MAX_BYTES);
  EXPECT_GT(held_bytes(), (uint64_t)QV_FNAMES_MAX_BYTES - 4664);
  EXPECT_EQ(recorded, (int)(QV_FNAMES_MAX_BYTES / 4664) * 2);
  EXPECT_EQ(qvi_filename_find_entry_by_fd(999), nullptr);

  // The harvest deletes a table nobody writes to; the process records again.
  VX_TLV_TYPE *done = tables()[0];
  ASSERT_EQ(qv_fnames_table(done)->flags.writer, QV_FNAMES_WRITER_BASE);
  qv_tlv_delete(done);
  _qvi_filename_open(2000, name.c_str(), QV_FF_OPEN_READ);
  EXPECT_NE(qvi_filename_find_entry_by_fd(2000), nullptr);
}

// In a segment that is full, a process opening files records nothing new
// and walks the chain once per merge period at most, not once per open; each
// table it could not make is counted for the daemon. Once the daemon frees
// space the next open is recorded.
TEST_F(FileNames, FullSegmentRefusesTablesWithoutAWalkPerOpen) {
  VX_TLV_TYPE *rest = nullptr;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    if (r->type == VX_TLV_EMPTY) rest = r;
  ASSERT_NE(rest, nullptr);
  // A 64-byte hole stays free: smaller than any table.
  VX_TLV_TYPE *filler = qvi_tlv_create(VX_TLV_THREAD, rest->length - 56 - 64, nullptr, 1, 1, 1);
  ASSERT_EQ(filler, rest);
  ControlBlockTLV &cb = qv_tlv_segment_get()->control;
  const int kOpens = 500;
  int n = 0;
  for (int period = 0; period < 3; period++) {
    SCOPED_TRACE(period);
    if (period > 0) {
      // A merge stamped later than the last one (stamps of one clock tick
      // are equal).
      uint64_t stamp = cb.lastTlvDefrag;
      bool merged = true;  // the hole is a run of one
      ASSERT_TRUE(
          tavrix_test::wait_until([&] { return !(merged = qv_tlv_defrag() > 0) || cb.lastTlvDefrag != stamp; }));
      ASSERT_TRUE(merged);
    }
    uint64_t walks = qvi_tlv_walks(), refused = cb.tableFailCount;
    for (int i = 0; i < kOpens; i++, n++) {
      int fd = 10 + n % 200;
      _qvi_filename_open(fd, ("/srv/full/" + std::to_string(n)).c_str(), QV_FF_OPEN_READ);
      EXPECT_EQ(qvi_filename_find_entry_by_fd(fd), nullptr);
      _qvi_filename_close(fd);
    }
    EXPECT_TRUE(tables().empty());
    EXPECT_EQ(qvi_tlv_walks() - walks, 1u);
    EXPECT_GE(cb.tableFailCount - refused, (uint64_t)kOpens);
  }

  qv_tlv_delete(filler);
  EXPECT_GT(qv_tlv_defrag(), 0);
  _qvi_filename_open(10, "/srv/after-the-harvest", QV_FF_OPEN_READ);
  EXPECT_NE(qvi_filename_find_entry_by_fd(10), nullptr);
  EXPECT_EQ(tables().size(), 1u);
}

// What the daemon's harvest does to one process's tables: every entry read,
// closed ones given back, and a table nobody holds deleted once all its
// entries are free. Calls row(name, flag) for each entry read.
template <typename Row>
void harvest_of(int32_t pid, Row row) {
  std::vector<VX_TLV_TYPE *> done;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (r->type != VX_TLV_FNAMES || qv_tlv_owner_pid(r->owner.id) != pid) continue;
    TrackFilesExtended_t *t = qv_fnames_table(r);
    if (!t) continue;
    uint32_t expected = QV_FNAMES_WRITER_BASE;
    bool claimed = qv_atomic_cas_acq_rel(&t->flags.writer, &expected, QV_FNAMES_WRITER_CLAIMED);
    uint64_t free_count = 0;
    for (uint64_t i = 0; i < t->entrycount; i++) {
      FileEntryHdr *e = qv_fnames_entry(t, i);
      VX_FileFD fd = e->fd;
      if (fd == QV_FFD_FREE) {
        free_count++;
        continue;
      }
      row(std::string(qv_fnames_entry_name(e), strnlen(qv_fnames_entry_name(e), t->entrysize)), e->flag);
      if (!(e->flag & QV_FF_CLOSED)) continue;
      e->flag = 0;
      qv_fnames_entry_name(e)[0] = 0;
      if (qv_atomic_cas_acq_rel(&e->fd, &fd, (VX_FileFD)QV_FFD_FREE)) free_count++;
    }
    if (claimed && free_count == t->entrycount) done.push_back(r);
    else if (claimed) t->flags.writer = QV_FNAMES_WRITER_BASE;
  }
  for (VX_TLV_TYPE *r : done) qv_tlv_delete(r);
}

// A process opens 100,000 distinct files beside 3,000 other processes'
// records and tables, harvested every 1,000 opens: every name is reported
// once with its flags, descriptors beyond the cache among them, and no
// other process's table is touched. Then, with no harvest, it stops at
// its cap with exactly the first names that fit, and records again once
// the harvest frees tables.
TEST_F(FileNames, HundredThousandFilesBesideThousandsOfProcesses) {
  const int kOthers = 3000;
  std::vector<FileEntryHdr *> others;
  for (int i = 0; i < kOthers; i++) {
    int32_t pid = 1000000 + i;
    TrackProcess p = {};
    p.id.pid = pid;
    p.id.ppid = 1;
    p.id.starttime = 13400000000000000ULL + (uint64_t)i;
    ASSERT_NE(qvi_tlv_create(VX_TLV_PROC, sizeof p, &p, pid, 1, p.id.starttime), nullptr) << i;
    VX_TLV_TYPE *t = qvi_tlv_create(VX_TLV_FNAMES, qv_fnames_payload_size(2, 48), nullptr, pid, 1, p.id.starttime);
    ASSERT_NE(t, nullptr) << i;
    TrackFilesExtended_t *x = (TrackFilesExtended_t *)qv_tlv_payload(t);
    x->entrycount = 2;
    x->entrysize = 48;
    x->flags.writer = QV_FNAMES_WRITER_BASE + 1;
    FileEntryHdr *e = qv_fnames_entry(x, 0);
    e->fd = qv_ffd_make(7, 0, 0);
    e->flag = QV_FF_OPEN_READ;
    snprintf(qv_fnames_entry_name(e), 48, "/other/%d", i);
    qv_fnames_entry(x, 1)->fd = QV_FFD_FREE;
    t->f |= QV_TLVF_ACTIVE;
    others.push_back(e);
  }
  auto own_bytes = [this] {
    uint64_t b = 0;
    for (VX_TLV_TYPE *r : tables())
      if (qv_tlv_owner_pid(r->owner.id) == self_->id.pid) b += r->length;
    return b;
  };
  const int kFiles = 100000;
  auto name_of = [](int i) { return "/srv/files/" + std::to_string(i); };
  auto index_of = [](const std::string &n) { return n.rfind("/srv/files/", 0) == 0 ? std::stoi(n.substr(11)) : -1; };
  std::vector<int> reported(kFiles + 20000, 0);
  int bad_rows = 0;
  auto row = [&](const std::string &n, FileFlags f) {
    int i = index_of(n);
    if (i < 0) return;
    reported[i]++;
    FileFlags want = QV_FF_OPEN_READ | QV_FF_CLOSED | (i % 2 ? QV_FF_DATA_WRITTEN : 0);
    if ((f & ~QV_FF_MONITOR_MASK) != want) bad_rows++;
  };
  for (int i = 0; i < kFiles; i++) {
    // Odd files on a descriptor past the cache, found through the tables.
    int fd = i % 2 ? 1500 + i % 300 : 10 + i % 300;
    _qvi_filename_open(fd, name_of(i).c_str(), QV_FF_OPEN_READ);
    if (i % 2) _qvi_filename_written(fd);
    _qvi_filename_close(fd);
    if (i % 1000 == 999) {
      ASSERT_LE(own_bytes(), (uint64_t)QV_FNAMES_MAX_BYTES);
      harvest_of(self_->id.pid, row);
    }
  }
  int missing = 0, twice = 0;
  for (int i = 0; i < kFiles; i++) {
    missing += reported[i] == 0;
    twice += reported[i] > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(bad_rows, 0);

  // No harvest: names are recorded until the cap, then none.
  int recorded = 0;
  for (int i = kFiles; i < kFiles + 20000; i++) {
    _qvi_filename_open(10, name_of(i).c_str(), QV_FF_OPEN_READ);
    if (qvi_filename_find_entry_by_fd(10)) recorded++;
    _qvi_filename_close(10);
  }
  EXPECT_LE(own_bytes(), (uint64_t)QV_FNAMES_MAX_BYTES);
  EXPECT_GT(own_bytes(), (uint64_t)QV_FNAMES_MAX_BYTES - qv_fnames_payload_size(64, 48));
  EXPECT_GT(recorded, 3000);
  EXPECT_LT(recorded, 20000);
  std::fill(reported.begin(), reported.end(), 0);
  harvest_of(self_->id.pid, row);
  for (int i = kFiles; i < kFiles + 20000; i++) EXPECT_EQ(reported[i], i < kFiles + recorded ? 1 : 0) << i;
  _qvi_filename_open(10, "/srv/after-the-harvest", QV_FF_OPEN_READ);
  EXPECT_NE(qvi_filename_find_entry_by_fd(10), nullptr);

  for (int i = 0; i < kOthers; i++) {
    EXPECT_EQ(others[i]->fd, qv_ffd_make(7, 0, 0));
    EXPECT_EQ(others[i]->flag, QV_FF_OPEN_READ);
    EXPECT_EQ(std::string(qv_fnames_entry_name(others[i])), "/other/" + std::to_string(i));
  }
}

TEST_F(FileNames, FileIgnoreAtTheFirstEventIsKept) {
  ASSERT_TRUE(qv_setFeatureBit(VX_CONTROL_FILE_IGNORE, 1));
  EXPECT_EQ(qvi_filename_enabled(), 0);
  ASSERT_TRUE(qv_setFeatureBit(VX_CONTROL_FILE_IGNORE, 0));
  EXPECT_EQ(qvi_filename_enabled(), 0);
  _qvi_filename_open(5, "/x", QV_FF_OPEN_READ);
  _qvi_filename_dup(5, 6);  // dup asks the switch itself
  EXPECT_EQ(qvi_filename_find_entry_by_fd(6), nullptr);

  gather_files = 444;
  EXPECT_EQ(qvi_filename_enabled(), 1);
}

TEST_F(FileNames, NoOwnerOrDamagedCacheRecordsNothing) {
  qvi_filename_proc_new(nullptr);
  _qvi_filename_open(5, "/x", QV_FF_OPEN_READ);
  _qvi_filename_rename("/a", "/b");
  EXPECT_TRUE(tables().empty());
  qvi_filename_proc_new(self_);

  // A cache slot pointing at a record whose geometry was damaged.
  _qvi_filename_open(5, "/x", QV_FF_OPEN_READ);
  VX_TLV_TYPE *rec = qv_fd_cache[5];
  qv_fnames_table(rec)->entrycount = 0xFFFFFFFFu;
  EXPECT_EQ(qvi_filename_find_entry_by_fd(5), nullptr);
  EXPECT_EQ(qv_fd_cache[5], nullptr);
  ((TrackFilesExtended_t *)qv_tlv_payload(rec))->entrycount = 8;
  ((TrackFilesExtended_t *)qv_tlv_payload(rec))->entrysize = 4096;
  qv_fd_cache[5] = rec;
  EXPECT_EQ(qvi_filename_find_entry_by_fd(5), nullptr);

  // A table that now belongs to another process is neither read nor written.
  ((TrackFilesExtended_t *)qv_tlv_payload(rec))->entrysize = 48;
  rec->owner.id = qv_tlv_owner_id(getpid() + 1, getppid());
  qv_fd_cache[5] = rec;
  EXPECT_EQ(qvi_filename_find_entry_by_fd(5), nullptr);
  size_t before = entries().size();
  _qvi_filename_open(6, "/y", QV_FF_OPEN_READ);
  ASSERT_NE(qv_fd_cache[6], nullptr);
  EXPECT_NE(qv_fd_cache[6], rec);
  TrackFilesExtended_t *foreign = qv_fnames_table(rec);
  int used = 0;
  for (uint64_t i = 0; i < foreign->entrycount; i++) used += qv_fnames_entry(foreign, i)->fd != QV_FFD_FREE;
  EXPECT_EQ(used, 1);  // only the entry of descriptor 5 from before
  EXPECT_EQ(entries().size(), before + 1);
}

TEST_F(FileNames, StandardDescriptorsAtStartUp) {
  // Standard input as a file, a pipe and a socket: only the file gets an
  // entry (sockets and FIFOs belong to socket tracking).
  tavrix_test::TempDir dir;
  std::string path = dir / "input.txt";
  int file = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  int pipefd[2], sv[2];
  ASSERT_EQ(pipe(pipefd), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int saved = dup(0);
  struct Case {
    int fd;
    const char *want;  // null: no entry
  } cases[] = {{file, path.c_str()}, {pipefd[0], nullptr}, {sv[0], nullptr}};
  // Asked directly, or told by the start-up's walk of the descriptors.
  for (bool walk : {false, true})
    for (const auto &c : cases) {
      SCOPED_TRACE(walk ? "from the walk" : "asked directly");
      ASSERT_EQ(dup2(c.fd, 0), 0);
      _qvi_filename_close(0);
      if (walk) {
        qv_std_fds seen;
        ASSERT_EQ(qv_os_add_socks_from_kernel(
                      self_, [](TrackProcess *, int, int) -> TrackSocket * { return nullptr; }, &seen),
                  1);
        qvi_filename_std_fds(self_, &seen);
        close(seen.dir);
      } else {
        qvi_filename_std_fds(self_);
      }
      FileEntryHdr *e = qvi_filename_find_entry_by_fd(0);
      if (c.want == nullptr) {
        EXPECT_EQ(e, nullptr);
      } else {
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(qv_fnames_entry_name(e), c.want);
        EXPECT_EQ(e->flag, QV_FF_OPEN_READ);
      }
    }
  // An existing entry is kept.
  ASSERT_EQ(dup2(file, 0), 0);
  _qvi_filename_open(0, "/already/known", QV_FF_OPEN_READ);
  qvi_filename_std_fds(self_);
  EXPECT_STREQ(qv_fnames_entry_name(qvi_filename_find_entry_by_fd(0)), "/already/known");
  dup2(saved, 0);
  for (int fd : {saved, file, pipefd[0], pipefd[1], sv[0], sv[1]}) close(fd);
}

}  // namespace
