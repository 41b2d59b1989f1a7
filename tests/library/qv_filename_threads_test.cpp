// Threads of one process recording file events at once: every entry is
// claimed exactly once, rename numbers are unique, and each thread finds its
// own descriptors' entries (through the cache and by search).
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv_filename.h"
#include "qv_shm_utils.h"
#include "qv_tlv.h"

using namespace qvi;

namespace {

// Eight threads run at once against one process record; each thread claims its own descriptors, so
// any entry that is shared, lost or doubled shows up in the counts afterwards.
TEST(FileNamesThreads, ConcurrentOpensRenamesAndCloses) {
  ASSERT_NE(qvi_tlv_init(1), nullptr);
  TrackProcess p = {};
  p.id.pid = getpid();
  p.id.ppid = getppid();
  p.id.starttime = 13400000000000000ULL;
  VX_TLV_TYPE *rec = qvi_tlv_create(VX_TLV_PROC, sizeof p, &p, p.id.pid, p.id.ppid, p.id.starttime);
  ASSERT_NE(rec, nullptr);
  // The record is flagged active before it is handed to qvi_tlv_proc_new; the file-name module is
  // given the payload, not the record header.
  qv_atomic_or(&rec->f, QV_TLVF_ACTIVE);
  qvi_tlv_proc_new(rec);
  qvi_filename_proc_new((TrackProcess *)qv_tlv_payload(rec));

  constexpr int kThreads = 8, kFds = 24, kRenames = 10;
  std::vector<std::thread> threads;
  std::vector<int> found(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &found] {
      // Descriptors below and above the cache range.
      for (int i = 0; i < kFds; i++) {
        // Odd i goes above the cache range and even i below it, and t*kFds+i keeps every thread's
        // numbers apart; for example thread 1 with i=3 gives 2000+24+3=2027, and with i=2 gives
        // 100+24+2=126.
        int fd = (i % 2 ? 2000 : 100) + t * kFds + i;
        std::string name = "/data/t" + std::to_string(t) + "/f" + std::to_string(i);
        _qvi_filename_open(fd, name.c_str(), QV_FF_OPEN_READ);
        _qvi_filename_written(fd);
      }
      // Every thread renames the same pair, so only the numbering can tell the 80 renames apart.
      for (int i = 0; i < kRenames; i++) _qvi_filename_rename("/tmp/x.part", "/tmp/x");
      for (int i = 0; i < kFds; i++) {
        int fd = (i % 2 ? 2000 : 100) + t * kFds + i;
        FileEntryHdr *e = qvi_filename_find_entry_by_fd(fd);
        std::string name = "/data/t" + std::to_string(t) + "/f" + std::to_string(i);
        // An entry counts only if the lookup returns it under this thread's name and with the
        // written flag that _qvi_filename_written set.
        if (e && name == qv_fnames_entry_name(e) && (e->flag & QV_FF_DATA_WRITTEN)) found[t]++;
        // Every third descriptor (i = 0, 3, …, 21, eight per thread) is closed after it has been
        // found.
        if (i % 3 == 0) _qvi_filename_close(fd);
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(found[t], kFds) << t;

  std::map<uint32_t, int> open_fds;
  std::map<uint64_t, std::set<std::string>> pairs;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (r->type != VX_TLV_FNAMES) continue;
    TrackFilesExtended_t *tab = qv_fnames_table(r);
    ASSERT_NE(tab, nullptr);
    for (uint64_t i = 0; i < tab->entrycount; i++) {
      FileEntryHdr *e = qv_fnames_entry(tab, i);
      // Free slots are skipped. A generated descriptor is a rename number and gathers the names
      // recorded under it; any other descriptor is a real one.
      if (e->fd == QV_FFD_FREE) continue;
      if (qv_ffd_generated(e->fd)) {
        pairs[qv_ffd_fd32(e->fd)].insert(qv_fnames_entry_name(e));
      } else {
        open_fds[qv_ffd_fd32(e->fd)]++;
      }
    }
  }
  // 8 threads × 24 descriptors = 192 distinct real descriptors, each held by exactly one entry.
  EXPECT_EQ(open_fds.size(), (size_t)(kThreads * kFds));
  for (auto [fd, n] : open_fds) EXPECT_EQ(n, 1) << fd;
  // 8 × 10 = 80 rename numbers, each with both names. globalFd must equal 80, so the counter moved
  // once per rename.
  EXPECT_EQ(pairs.size(), (size_t)(kThreads * kRenames));
  for (auto &[num, names] : pairs) EXPECT_EQ(names, (std::set<std::string>{"/tmp/x.part", "/tmp/x"})) << num;
  EXPECT_EQ(globalFd, (uint32_t)(kThreads * kRenames));

  // Teardown detaches the process record and the shared memory, then removes segment 'X' so that
  // later tests start without it.
  qvi_filename_proc_new(nullptr);
  qvi_tlv_proc_new(nullptr);
  qvi_shm_close();
  int id = shmget(qv_shm::qv_os_ftok('X'), 0, 0);
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

}  // namespace
