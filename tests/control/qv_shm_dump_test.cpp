// The shared-memory dump: a golden dump of a fresh segment, a segment filled
// by the library's own recording functions checked against an independent
// walk, hostile segment images next to an unmapped page, the hexadecimal
// image, and `tavrixd -x shmem` through the real command line.
#include "qv_shm_dump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qv_filename.h"
#include "qv_shm_utils.h"
#include "qv_tlv.h"

using namespace qv_shm;

extern char **environ;

namespace {

// Output of a dump function as a string.
template <typename F>
std::string capture(F fn) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  fn(f);
  // The stream is closed before buf and len are read, since open_memstream sets them to the final
  // text only on fflush or fclose. The caller then owns buf and frees it.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Times and addresses masked.
std::string mask(const std::string &dump) {
  // The timestamp and the control block's address change from run to run, so both are replaced by
  // fixed markers before the dump is compared with the golden file.
  std::string s = std::regex_replace(dump, std::regex("Dump timestamp : [0-9HMS-]+"), "Dump timestamp : <time>");
  return std::regex_replace(s, std::regex("Control \\(0x[0-9a-f]+\\)"), "Control (<addr>)");
}

std::string read_file(const std::string &path) {
  // A missing or unreadable file gives an empty string, so the golden comparison then fails unless
  // the update variable is set.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void remove_segment(int proj) {
  // Size 0 and no flags only look up an existing segment for this project id. When there is none,
  // shmget fails and nothing is removed.
  int id = shmget(qv_shm::qv_os_ftok(proj), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// Runs a program; its exit status and standard output.
int run(std::vector<std::string> args, std::string *out) {
  // argv[0] must be a path, since posix_spawn does no PATH search. In the child, standard output
  // becomes the pipe's write end and the read end is closed.
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its copy of the write end before reading. Otherwise read would never return
  // 0 and the loop would block after the child exits.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  // All output is read to end of file before waitpid, so a child writing more than the pipe holds
  // is never stuck while the parent waits on it. A spawn failure or a death by signal gives -1.
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (out) *out = s;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class ShmDump : public ::testing::Test {
 protected:
  // Each fixture test ends with the handle detached and segment 'X' removed, so the daemon run
  // that expects no segment does not find one left by another test.
  void TearDown() override {
    _tlv_detach_handle();
    remove_segment('X');
  }
};

TEST_F(ShmDump, FreshSegmentMatchesTheGoldenDump) {
  // Argument 1 makes the segment when it is absent; the one-shot test below relies on this.
  ASSERT_NE(qv_tlv_init(1), nullptr);
  std::string got = mask(capture([](FILE *f) { qv_shmem_dump(f, 0, nullptr); }));
  std::string golden = read_file(SHM_DUMP_GOLDEN);
  // With TAVRIX_UPDATE_GOLDEN set, the current masked dump overwrites the golden file and the
  // comparison passes trivially. The three checks after it still pin the layout.
  if (getenv("TAVRIX_UPDATE_GOLDEN")) {
    std::ofstream(SHM_DUMP_GOLDEN, std::ios::binary) << got;
    golden = got;
  }
  EXPECT_EQ(got, golden);
  // The essentials, independent of the golden file.
  EXPECT_NE(got.find("\ttlv EMPTY    (0x1018/1010/4112)\tlen: 10481528 / 10481584\n"), std::string::npos);
  EXPECT_NE(got.find("\ttlv LOOPTOP  (0x9fffc8/9fffc0/10485696)\tlen: 0 / 10481640\n"), std::string::npos);
  EXPECT_NE(got.find("TLV Count:  0\n"), std::string::npos);
}

// Counts of an independent walk of the chain in an attached segment.
struct Walk {
  // Records seen per type value, LOOPTOP included.
  std::map<uint64_t, uint64_t> types;
  // Records other than EMPTY and LOOPTOP, the figure the dump prints as TLV Count.
  int records = 0;
  int names = 0;
  // Those same records keyed by the pid held in the upper 32 bits of owner.id.
  std::map<int, int> per_pid;
};

Walk walk(const unsigned char *seg) {
  Walk w;
  // Each record is a 48-byte header, its payload and an 8-byte end marker, so the next one lies 56
  // + length bytes on. The loop ends only at a LOOPTOP record.
  uint64_t off = 4120;
  for (;;) {
    const VX_TLV_TYPE *r = (const VX_TLV_TYPE *)(seg + off);
    w.types[r->type]++;
    if (r->type == VX_TLV_LOOPTOP) break;
    if (r->type != VX_TLV_EMPTY) {
      w.records++;
      w.per_pid[(int)(r->owner.id >> 32)]++;
    }
    if (r->type == VX_TLV_FNAMES) {
      // An FNAMES payload starts with a 24-byte table header. Entry i lies at 24 + i * (16 +
      // entrysize): a 16-byte entry header, then the name bytes.
      const TrackFilesExtended_t *t = (const TrackFilesExtended_t *)(seg + off + 48);
      for (uint64_t i = 0; i < t->entrycount; i++) {
        const FileEntryHdr *e = (const FileEntryHdr *)(seg + off + 48 + 24 + i * (16 + t->entrysize));
        if (e->fd != QV_FFD_FREE) w.names++;
      }
    }
    off += 56 + r->length;
  }
  return w;
}

TEST_F(ShmDump, SegmentFilledByTheLibraryAgreesWithAnIndependentWalk) {
  std::string out;
  // The helper fills segment 'X' through the library's recording functions and prints "ports
  // <listen> <connect>", which is parsed below.
  ASSERT_EQ(run({SHM_FILL_HELPER}, &out), 0);
  // Argument 0 attaches the segment the helper left behind.
  tlvSharedSegType_t *seg = qv_tlv_init(0);
  ASSERT_NE(seg, nullptr);
  std::string dump = capture([](FILE *f) { qv_shmem_dump(f, 0, nullptr); });
  Walk w = walk((const unsigned char *)seg);

  EXPECT_NE(dump.find("TLV Count:  " + std::to_string(w.records) + "\n"), std::string::npos);
  EXPECT_NE(dump.find("File Stats: name count " + std::to_string(w.names) + ","), std::string::npos);
  // Indexed by type value, so the order must follow the VX_TLV_ numbering. Each name is padded to
  // eight characters as in the dump's Count lines.
  const char *names[] = {"END     ", "EMPTY   ", "LOOPTOP ", "DETAILS ", "DELETE  ",
                         "FNAMES  ", "INIT    ", "SOCKETS ", "PROC    ", "THREAD  "};
  for (auto [type, n] : w.types) {
    std::string line = "Count[" + std::to_string(type) + "] (" + names[type] + ") " + std::to_string(n) + "\t";
    EXPECT_NE(dump.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(w.types[VX_TLV_PROC], 2u);
  // Two slots: the one-slot first table and the next one.
  EXPECT_EQ(w.types[VX_TLV_SOCKETS], 2u);
  ASSERT_EQ(w.per_pid.size(), 2u);
  for (auto [pid, n] : w.per_pid) {
    char row[64];
    // Per-pid rows print the pid and its record count, each in a field of width 8.
    snprintf(row, sizeof row, "\n%8d %8d ", pid, n);
    EXPECT_NE(dump.find(row), std::string::npos) << row;
  }
  // Decoded payloads: process names, file entries, socket slots with both
  // addresses on one line.
  EXPECT_NE(dump.find("\t\t\tname: fill-parent\n"), std::string::npos);
  EXPECT_NE(dump.find("\t\t\tname: fill-child\n"), std::string::npos);
  EXPECT_NE(dump.find("\t\t\t\tfile[10]:\t0x"
                      "C000800000000000\t/var/lib/app/file-0.dat\n"),
            std::string::npos);
  EXPECT_NE(dump.find("]:\t0x280000000000\t/tmp/a.part\n"), std::string::npos);
  EXPECT_NE(dump.find("\t\t\t\tfile[0]:\t0x300000000000\t/tmp/old.log\n"), std::string::npos);
  int lport = 0, cport = 0;
  ASSERT_EQ(sscanf(out.c_str(), "ports %d %d", &lport, &cport), 2) << out;
  std::string tcp = " (TCP Open S4 P4 Server ) 127.0.0.1:" + std::to_string(lport) +
                    " -> 127.0.0.1:" + std::to_string(cport) + "\n\t\t\t\trd: 100 wr: 2000 resp: 1\n";
  EXPECT_NE(dump.find(tcp), std::string::npos) << tcp;
  EXPECT_NE(dump.find(" (UDP Closed S6 ) ::1:"), std::string::npos);
}

// A 10 MiB image followed by an unmapped page: any read past the segment
// faults.
class HostileImage {
 public:
  // The anonymous mapping starts zero-filled. The page after QV_TLV_SEG_SIZE is made inaccessible,
  // so a dumper reading past the segment crashes the test. The header gets a version, end marker
  // and LOOPTOP offset, and records are appended from the first offset.
  HostileImage() {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    map_ = (unsigned char *)mmap(nullptr, QV_TLV_SEG_SIZE + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                 -1, 0);
    mprotect(map_ + QV_TLV_SEG_SIZE, page, PROT_NONE);
    size_ = QV_TLV_SEG_SIZE + page;
    hdr()->version = 2;
    hdr()->endVal = QV_TLV_END_MARKER;
    hdr()->tlvLastOffset = QV_TLV_LOOPTOP_OFFSET;
    next_ = QV_TLV_FIRST_OFFSET;
  }
  ~HostileImage() { munmap(map_, size_); }
  tlvSharedSegType_t *hdr() { return (tlvSharedSegType_t *)map_; }
  unsigned char *base() { return map_; }

  // Appends a valid record and returns its payload.
  unsigned char *add(uint64_t type, uint64_t len, int32_t pid = 4242) {
    // Records may be unaligned here: written through copies.
    VX_TLV_TYPE h = {};
    // Same layout as walk: header at next_, payload at +48, end marker at +48+len, then next_
    // advances by 56 + len.
    h.startVal = QV_TLV_START_MARKER;
    h.type = type;
    h.length = len;
    h.owner.id = qv_tlv_owner_id(pid, 1);
    h.owner.starttime = 1;
    memcpy(map_ + next_, &h, sizeof h);
    uint64_t end = QV_TLV_END_MARKER;
    memcpy(map_ + next_ + 48 + len, &end, sizeof end);
    unsigned char *payload = map_ + next_ + 48;
    next_ += 56 + len;
    return payload;
  }
  // Closes the chain: one EMPTY record up to the LOOPTOP record.
  void finish() {
    // The EMPTY length makes next_ + 56 + length equal QV_TLV_LOOPTOP_OFFSET. next_ must be at
    // most that offset minus 56, or the subtraction wraps.
    add(VX_TLV_EMPTY, QV_TLV_LOOPTOP_OFFSET - next_ - 56);
    add(VX_TLV_LOOPTOP, 0);
  }
  uint64_t next() const { return next_; }
  // Moves the write position without writing, so a test can place a header by hand and then append
  // elsewhere.
  void skip_to(uint64_t off) { next_ = off; }

 private:
  unsigned char *map_;
  size_t size_;
  uint64_t next_;
};

std::string dump_image(HostileImage &img) {
  return capture([&img](FILE *f) {
    // Both dumpers read the image through its base pointer, not through an attached segment.
    qv_shm_dump_tlv_details(f, img.base(), 0);
    qv_shm_dump_mem(f, 0, nullptr, img.base());
  });
}

TEST(ShmDumpHostile, CountsAndTextsStayInsideTheirRecords) {
  HostileImage img;
  // A socket table claiming 0xFFFFFFFF slots, with one slot whose texts are
  // not terminated.
  auto *socks = (TrackSocketExtended *)img.add(VX_TLV_SOCKETS, sizeof(TrackSocketExtended));
  // The head's count is printed as stored, 0xFFFFFFFF. Every slot is marked free except slot 99.
  socks->count = 0xFFFFFFFFu;
  for (auto &s : socks->sockets) s.sd = QV_SD_FREE;
  socks->sockets[99].sd = 3;
  // Both texts fill QV_SADDR_LEN bytes with no NUL. The checks below expect exactly 52 characters
  // of each and never 53.
  memset(socks->sockets[99].sa.saddr, 'C', QV_SADDR_LEN);
  memset(socks->sockets[99].pa.saddr, 'D', QV_SADDR_LEN);
  // A file-name table claiming 0xFFFFFFFF entries.
  auto *bad = (TrackFilesExtended_t *)img.add(VX_TLV_FNAMES, 536);
  bad->entrycount = 0xFFFFFFFFu;
  bad->entrysize = 48;
  // One with huge entry size that overflows when multiplied.
  auto *wrap = (TrackFilesExtended_t *)img.add(VX_TLV_FNAMES, 536);
  wrap->entrycount = 0x100000000ULL;
  // 16 + 0xFFFFFFFFFFFFFFF0 wraps to 0 in 64 bits, so count times stride also comes to 0 bytes.
  // The dump must still report Corrupt TLV.
  wrap->entrysize = 0xFFFFFFFFFFFFFFF0ULL;
  // A well-formed table whose names fill their slots without a NUL.
  auto *names = (TrackFilesExtended_t *)img.add(VX_TLV_FNAMES, 536);
  names->entrycount = 8;
  names->entrysize = 48;
  for (uint64_t i = 0; i < 8; i++) {
    FileEntryHdr *e = qv_fnames_entry(names, i);
    // Entry 0 gets fd 0, found by the "]:\t0x0\t" check beside its 48 N's. Eight names of 48 bytes
    // give the expected total of 384.
    e->fd = (uint64_t)i << 32;
    memset(qv_fnames_entry_name(e), 'N', 48);
  }
  // A process record with unterminated name, uname and command line.
  auto *p = (TrackProcess *)img.add(VX_TLV_PROC, sizeof(TrackProcess));
  memset(p->id.name, 'P', sizeof p->id.name);
  memset(p->uname.name, 'U', sizeof p->uname.name);
  memset(p->uname.cmdline, 'L', sizeof p->uname.cmdline);
  // A detail-ring header and a thread record (no writer makes either).
  uint64_t *details = (uint64_t *)img.add(VX_TLV_DETAILS, 40, 0);
  details[1] = 100, details[2] = 50, details[3] = 0, details[4] = QV_DETAIL_MAX_OFF;
  // Thread payload: tid in the first 4 bytes and flags at byte 8, copied in because the payload
  // may be unaligned.
  unsigned char *thread = img.add(VX_TLV_THREAD, 48);
  int32_t tid = 4243;
  uint64_t tflags = 1ULL << 63;
  memcpy(thread, &tid, 4);
  memcpy(thread + 8, &tflags, 8);
  img.finish();

  std::string d = dump_image(img);
  EXPECT_NE(d.find("\t\t\tTLV-Details\n\t\t\theadOff: 100\n\t\t\ttailOff: 50\n\t\t\tminOff: 0\n"
                   "\t\t\tmaxOff: 2097056\n"),
            std::string::npos);
  EXPECT_NE(d.find("\t\t\ttid: 4243 flags: 0x8000000000000000\n"), std::string::npos);
  EXPECT_NE(d.find("\t\t\tflags: 0x0 count: 0xFFFFFFFF\n"), std::string::npos);
  EXPECT_NE(d.find(std::string(52, 'C') + ":0 -> " + std::string(52, 'D') + ":0\n"), std::string::npos);
  EXPECT_EQ(d.find(std::string(53, 'C')), std::string::npos);
  EXPECT_NE(d.find("\t\t\tmax count: 4294967295\n\t\t\t\tCorrupt TLV\n"), std::string::npos);
  EXPECT_NE(d.find("\t\t\tmax count: 4294967296\n\t\t\t\tCorrupt TLV\n"), std::string::npos);
  EXPECT_NE(d.find("]:\t0x0\t" + std::string(48, 'N') + "\n"), std::string::npos);
  EXPECT_NE(d.find("\t\t\tname: " + std::string(260, 'P') + "\n"), std::string::npos);
  EXPECT_NE(d.find("\t\t\tuname: " + std::string(128, 'U') + "\n"), std::string::npos);
  EXPECT_NE(d.find("\t\t\tcmdline: " + std::string(1024, 'L') + "\n"), std::string::npos);
  EXPECT_NE(d.find("File Stats: name count 8, total name length 384, len/name 48\n"), std::string::npos);
}

// A threaded process's bytes sit in the slots of its COUNTS records: the
// dump lists every slot, and the process's totals add the slots of the
// records that name it (not those of the program before an exec, nor of
// another process, nor a head that claims more slots than it holds).
TEST(ShmDumpHostile, CountSlotsAndProcessTotals) {
  HostileImage img;
  auto *p = (TrackProcess *)img.add(VX_TLV_PROC, sizeof(TrackProcess));
  p->uname.fields.procCreateCount = 7;
  p->fio.bytesRd = 3;
  p->transactions.send_num = 1;
  // Slot i gets base * (k + 1) + i for counter k, so slot 1 of base 1000 reads 1001, 2001 and so
  // on up to 6001.
  auto add_counts = [&](uint64_t proc_id, uint64_t slots, uint64_t base, int32_t pid = 4242) {
    auto *c = (TrackCounts *)img.add(VX_TLV_COUNTS, QV_COUNTS_LENGTH(slots), pid);
    c->first = QV_COUNTS_HEAD + 40;  // the slots start on a cache line here
    c->slots = slots;
    c->procId = proc_id;
    auto *slot = (TrackCountSlot *)((unsigned char *)c + c->first);
    for (uint64_t i = 0; i < slots; i++) {
      slot[i].owner = 100 + i;
      for (int k = 0; k < QV_CNT_KINDS; k++) slot[i].v[k] = base * (k + 1) + i;
    }
    return c;
  };
  // Only this record has procId 7 (the PROC's procCreateCount), the default pid and a slot count
  // that fits. So fio.rd = 3 + 1000 + 1001 = 2004 and send = 1 + 6000 + 6001 = 12002.
  add_counts(7, 2, 1000);
  add_counts(6, 1, 50000);            // the program before an exec
  add_counts(7, 1, 70000, 4343);      // another process
  // Claims 99 slots while its length holds one. It is shown as Corrupt TLV and left out of the
  // totals.
  add_counts(7, 1, 200)->slots = 99;  // claims more than its length
  img.finish();

  std::string d = dump_image(img);
  EXPECT_NE(
      d.find("\t\t\tTLV-Counts procCount: 7 slots: 2\n"
             "\t\t\t\tslot[0] tid: 100 fio.rd: 1000 fio.wr: 2000 tio.rd: 3000 tio.wr: 4000 recv: 5000 send: 6000\n"
             "\t\t\t\tslot[1] tid: 101 fio.rd: 1001 fio.wr: 2001 tio.rd: 3001 tio.wr: 4001 recv: 5001 send: 6001\n"),
      std::string::npos)
      << d.substr(0, 4000);
  EXPECT_NE(d.find("\t\t\tTLV-Counts procCount: 6 slots: 1\n\t\t\t\tslot[0] tid: 100 fio.rd: 50000 "),
            std::string::npos);
  EXPECT_NE(d.find("\t\t\tTLV-Counts procCount: 7 slots: 99\n\t\t\t\tCorrupt TLV\n"), std::string::npos);
  EXPECT_NE(d.find("\t\t\ttotals: fio.rd: 2004 fio.wr: 4001 tio.rd: 6001 tio.wr: 8001 recv: 10001 send: 12002\n"),
            std::string::npos)
      << d.substr(0, 4000);
}

TEST(ShmDumpHostile, BrokenChainsNeitherFaultNorOverRead) {
  struct Case {
    const char *name;
    void (*build)(HostileImage &);
    const char *expect;  // a line the dump must hold
  } cases[] = {
      {"record running into the unmapped page",
       [](HostileImage &img) {
         // A PROC record just before the end whose length reaches far past it.
         img.skip_to(QV_TLV_LOOPTOP_OFFSET - 64);
         // The header is written in place before the chain is rebuilt from the first offset. The
         // EMPTY below ends exactly at the LOOPTOP offset minus 64 (0x9fffc8 - 64 = 0x9fff88), so
         // the walk reaches this PROC, whose 1 MiB length runs into the unmapped page.
         VX_TLV_TYPE *r = (VX_TLV_TYPE *)(img.base() + img.next());
         r->startVal = QV_TLV_START_MARKER;
         r->type = VX_TLV_PROC;
         r->length = 1 << 20;
         img.skip_to(QV_TLV_FIRST_OFFSET);
         img.add(VX_TLV_EMPTY, QV_TLV_LOOPTOP_OFFSET - 64 - QV_TLV_FIRST_OFFSET - 56);
       },
       "Corrupt TLV\n\ttlv PROC     (0x9fff88/9fff80/10485632)\tlen: 1048576"},
      {"socket table cut by the end of the segment",
       [](HostileImage &img) {
         // Starting 1048 bytes before the segment end leaves 1000 bytes after the header, less
         // than the stated sizeof(TrackSocketExtended). The head's count of 100 is still expected
         // as 0x64.
         img.skip_to(QV_TLV_SEG_SIZE - 48 - 1000);
         VX_TLV_TYPE *r = (VX_TLV_TYPE *)(img.base() + img.next());
         r->startVal = QV_TLV_START_MARKER;
         r->type = VX_TLV_SOCKETS;
         r->length = sizeof(TrackSocketExtended);
         auto *t = (TrackSocketExtended *)((unsigned char *)r + 48);
         t->count = 100;
         // The header's last offset names this record too, so the dump also starts a walk here.
         img.hdr()->tlvLastOffset = QV_TLV_SEG_SIZE - 48 - 1000;  // walk starts there too
         img.skip_to(QV_TLV_FIRST_OFFSET);
         img.add(VX_TLV_EMPTY, QV_TLV_SEG_SIZE - 48 - 1000 - QV_TLV_FIRST_OFFSET - 56);
       },
       "\t\t\tflags: 0x0 count: 0x64\n"},
      {"odd length leaves the records unaligned",
       [](HostileImage &img) {
         // Length 13 puts every later record at an offset that is not a multiple of 8. No LOOPTOP
         // is written after them.
         unsigned char *pl = img.add(VX_TLV_PROC, 13);
         (void)pl;
         img.add(VX_TLV_FNAMES, 100);
         img.add(VX_TLV_EMPTY, 3);
       },
       "Corrupt TLV\n"},
      {"length that would wrap the offset",
       [](HostileImage &img) {
         unsigned char *pl = img.add(VX_TLV_SOCKETS, 64);
         uint64_t len = 0xFFFFFFFFFFFFFFC8ULL;  // 56 + length == 0
         // The header starts 48 bytes before the payload. With this length the next offset equals
         // the record's own, and the dump is expected to count it once and stop.
         memcpy(pl - 48 + offsetof(VX_TLV_TYPE, length), &len, sizeof len);
       },
       "TLV Count:  1\n"},
      {"LOOPTOP offset beyond the segment",
       [](HostileImage &img) {
         img.add(VX_TLV_PROC, sizeof(TrackProcess));
         // The dump prints this stored offset in its tlvLast line.
         img.hdr()->tlvLastOffset = 0xFFFFFFFFFFFFFFF0ULL;
       },
       "tlvLast:  0xfffffffffffffff0\n"},
      {"impossible type ends the walk", [](HostileImage &img) { img.add(77, 8); },
       "aborting dump due to tlv(4120) type=77/0x4d\ntlv details tlv issue\n"},
  };
  // Each case builds on a fresh image, so one case's bytes never reach the next. On failure the
  // case name and the dump's first 3000 characters are shown.
  for (const auto &c : cases) {
    HostileImage img;
    c.build(img);
    std::string d = dump_image(img);
    EXPECT_NE(d.find(c.expect), std::string::npos) << c.name << "\n" << d.substr(0, 3000);
  }
}

TEST(RawDump, RunsOfEqualLinesCollapse) {
  std::vector<unsigned char> data(16 * 1001, 0);
  // Worked run: 1001 lines, the first A to P, then zero lines at 0x10 through 0x3e80. The first
  // and last zero lines are printed and the 998 (0x3e6) between them are counted. Words print as
  // little-endian 64-bit values, so bytes 41..48 read 4847464544434241.
  for (int i = 0; i < 16; i++) data[i] = (unsigned char)(0x41 + i);
  std::string d = capture([&](FILE *f) { agent_utils::qv_raw_dump(f, "title", data.data(), data.size()); });
  std::string zero = "0000000000000000 : 0000000000000000 : ................\n";
  std::string want = "title\n0x00000000 (00000000) : 4847464544434241 : 504f4e4d4c4b4a49 : ABCDEFGHIJKLMNOP\n" +
                     std::string("0x00000010 (00000016) : ") + zero + "[0x0003e6]\n" +
                     "0x00003e80 (00016000) : " + zero;
  EXPECT_EQ(d, want);

  data.resize(16 * 1002);
  data[16 * 1001] = 0x7F;
  d = capture([&](FILE *f) { agent_utils::qv_raw_dump(f, nullptr, data.data(), data.size()); });
  EXPECT_NE(d.find("00000000 : ................\n[0x0003e7]\n0x00003e90 (00016016) : 000000000000007f : "
                   "0000000000000000 : \x7f..............."),
            std::string::npos)
      << d;

  // A single repeated line is printed, not counted; a short last line is
  // padded.
  unsigned char three[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,   1,
                           1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 'x', 'y'};
  d = capture([&](FILE *f) { agent_utils::qv_raw_dump(f, nullptr, three, sizeof three); });
  EXPECT_EQ(d,
            "0x00000000 (00000000) : 0101010101010101 : 0101010101010101 : ................\n"
            "0x00000010 (00000016) : 0101010101010101 : 0101010101010101 : ................\n"
            "0x00000020 (00000032) : 0202020202020202 : 0202020202020202 : ................\n"
            "0x00000030 (00000048) :             7978 :                  : xy              \n");
}

TEST(AddressText, StoredTextAddressOrPath) {
  SockAddr a = {};
  char one[64], two[64];
  // An all-zero SockAddr yields an empty text.
  EXPECT_STREQ(qv_ipaddr_fill(&a, one, sizeof one), "");
  a.addr.in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &a.addr.in6.sin6_addr);
  SockAddr b = {};
  b.addr.in4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &b.addr.in4.sin_addr);
  // Two texts alive at once: each call writes the caller's buffer.
  const char *x = qv_ipaddr_fill(&a, one, sizeof one);
  const char *y = qv_ipaddr_fill(&b, two, sizeof two);
  EXPECT_STREQ(x, "2001:db8::1");
  EXPECT_STREQ(y, "10.1.2.3");
  // Text stored in saddr is returned instead of formatting the address, though b still holds
  // 10.1.2.3.
  strcpy(b.saddr, "stored");
  EXPECT_STREQ(qv_ipaddr_fill(&b, two, sizeof two), "stored");
  SockAddr path = {};
  *(uint16_t *)&path.addr = 0xDEAD;
  // With a family that is neither AF_INET nor AF_INET6, the text written from byte 4 of addr comes
  // back as a path.
  strcpy((char *)&path.addr + 4, "/run/app.sock");
  EXPECT_STREQ(qv_ipaddr_fill(&path, one, sizeof one), "/run/app.sock");
}

TEST_F(ShmDump, OneShotOptionOfTheDaemon) {
  std::string out;
  // With no segment 'X' present, the one-shot dump still exits 0 and reports its absence.
  EXPECT_EQ(run({TAVRIXD_BIN, "-x", "shmem"}, &out), 0);
  EXPECT_NE(out.find("Dump timestamp : "), std::string::npos);
  EXPECT_NE(out.find("Extended shared memory segment not present\n"), std::string::npos);
  // The one-shot path never creates a segment.
  EXPECT_LT(shmget(qv_shm::qv_os_ftok('X'), 0, 0), 0);

  ASSERT_NE(qv_tlv_init(1), nullptr);
  // Once the test has made the segment, the long option dumps the fresh layout: LOOPTOP at
  // 0x9fffc8 and no records.
  EXPECT_EQ(run({TAVRIXD_BIN, "--xml_dump", "shmem"}, &out), 0);
  EXPECT_NE(out.find("\ttlv LOOPTOP  (0x9fffc8/"), std::string::npos);
  EXPECT_NE(out.find("TLV Count:  0\n"), std::string::npos);
}

}  // namespace
