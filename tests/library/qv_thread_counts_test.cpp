// The count slots of a multi-threaded process in a real segment 'X': every
// thread's counts are in shared memory while it runs and after it ends, a
// slot given up is taken again, a reader in another thread never sees a
// torn or falling value, a new process record gets new slots, and a damaged
// COUNTS record is never read out of bounds. Runs in its own IPC namespace.
#include "qv_thread_counts.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qv_shm_utils.h"
#include "qv_tlv.h"

namespace {

class ThreadCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second thread for the whole test: the process is multi-threaded.
    keep_ = std::thread([this] {
      while (!stop_) usleep(1000);
    });
    qvi_tc_init();
    proc_ = new_record(5);
    ASSERT_NE(proc_, nullptr);
  }
  void TearDown() override {
    stop_ = true;
    keep_.join();
    qvi_shm_close();
    int id = shmget(qv_shm::qv_os_ftok('X'), 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  // A process record numbered `proc_id`; the library's own record changes.
  static TrackProcess *new_record(uint64_t proc_id) {
    VX_TLV_TYPE *r = qvi_tlv_create(VX_TLV_PROC, sizeof(TrackProcess), nullptr, (int32_t)getpid(), 1, 1);
    if (!r) return nullptr;
    TrackProcess *p = (TrackProcess *)qv_tlv_payload(r);
    p->id.pid = (int32_t)getpid();
    p->id.ppid = 1;
    p->id.starttime = 1;
    p->uname.fields.procCreateCount = proc_id;
    qvi_tc_record_changed();
    return p;
  }
  // Counts of `p` as the daemon reads them, and how many COUNTS records exist.
  static std::vector<uint64_t> sums(const TrackProcess *p, int *records = nullptr) {
    std::vector<uint64_t> c = {
        p->fio.bytesRd,           p->fio.bytesWr,          p->transactions.tio.bytesRd, p->transactions.tio.bytesWr,
        p->transactions.recv_num, p->transactions.send_num};
    int n = 0;
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
      if (qv_atomic_load(&r->type) == VX_TLV_COUNTS)
        n += qv_counts_add(r, p->uname.fields.procCreateCount, c.data()) > 0;
    if (records) *records = n;
    return c;
  }

  TrackProcess *proc_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread keep_;
};

// Threads add and stay; their counts are in the slots while they run. Then
// they end and as many new threads count on: they take the slots given up
// (no further record) and go on from their values.
TEST_F(ThreadCounts, SlotsHoldCountsOfLiveAndEndedThreadsAndAreTakenAgain) {
  constexpr int kThreads = 12;  // more than the first record's slots
  std::vector<uint64_t> expected(QV_CNT_KINDS, 0);
  int records_after_first_round = 0;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    pthread_barrier_t counted, stay;
    pthread_barrier_init(&counted, nullptr, kThreads + 1);
    pthread_barrier_init(&stay, nullptr, kThreads + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      for (int k = 0; k < QV_CNT_KINDS; k++) expected[k] += (uint64_t)(i + 1) * (k + 1) * 100 + round;
      threads.emplace_back([&, i] {
        for (int k = 0; k < QV_CNT_KINDS; k++) {
          qvi_tc_add(proc_, k, (uint64_t)(i + 1) * (k + 1) * 100);
          qvi_tc_add(proc_, k, (uint64_t)round);
        }
        pthread_barrier_wait(&counted);
        pthread_barrier_wait(&stay);
      });
    }
    pthread_barrier_wait(&counted);
    int records = 0;
    EXPECT_EQ(sums(proc_, &records), expected) << "threads still running";
    if (round == 0) records_after_first_round = records;
    EXPECT_EQ(records, records_after_first_round) << "slots given up are taken again";
    pthread_barrier_wait(&stay);
    for (auto &t : threads) t.join();
    EXPECT_EQ(sums(proc_), expected) << "threads ended";
    pthread_barrier_destroy(&counted);
    pthread_barrier_destroy(&stay);
  }
  EXPECT_GE(records_after_first_round, 2);
}

// 200 threads that count at the same time cost the segment about 64 bytes
// each, not tens of kilobytes.
TEST_F(ThreadCounts, TwoHundredThreadsTakeLittleOfTheSegment) {
  constexpr int kThreads = 200;
  pthread_barrier_t all;
  pthread_barrier_init(&all, nullptr, kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&] {
      qvi_tc_add(proc_, QV_CNT_SOCK_SND, 1);
      pthread_barrier_wait(&all);
    });
  for (auto &t : threads) t.join();
  pthread_barrier_destroy(&all);
  uint64_t bytes = 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r))
    if (qv_atomic_load(&r->type) == VX_TLV_COUNTS) bytes += QV_TLV_OVERHEAD + r->length;
  EXPECT_EQ(sums(proc_)[QV_CNT_SOCK_SND], (uint64_t)kThreads);
  EXPECT_LE(bytes, 16u * 1024u);
}

// Writers add amounts that carry into the high word on almost every call; a
// reader sums the slots over and over. Every value it reads is a whole
// number of amounts (no half-written word) and the sum never falls.
TEST_F(ThreadCounts, AReaderNeverSeesATornOrFallingValue) {
  constexpr uint64_t kAmount = 0xFFFFFFFFull + 2;
  constexpr int kWriters = 4;
  constexpr int kCalls = 200000;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; i++)
    writers.emplace_back([&] {
      for (int k = 0; k < kCalls; k++) qvi_tc_add(proc_, QV_CNT_FILE_WR, kAmount);
      done++;
    });
  uint64_t last = 0, torn = 0, fell = 0;
  while (done < kWriters) {
    for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
      if (qv_atomic_load(&r->type) != VX_TLV_COUNTS) continue;
      const TrackCounts *h = (const TrackCounts *)qv_tlv_payload(r);
      if (qv_atomic_load_acquire(&h->procId) == 0) continue;
      const TrackCountSlot *slot = (const TrackCountSlot *)((const unsigned char *)h + h->first);
      for (uint64_t j = 0; j < h->slots; j++) torn += qv_atomic_load(&slot[j].v[QV_CNT_FILE_WR]) % kAmount != 0;
    }
    uint64_t now = sums(proc_)[QV_CNT_FILE_WR];
    fell += now < last;
    last = now;
  }
  for (auto &t : writers) t.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(fell, 0u);
  EXPECT_EQ(sums(proc_)[QV_CNT_FILE_WR], kAmount * kWriters * kCalls);
}

// When the process's record changes, a thread's next count goes to a slot of
// the new record; the old record keeps what it had.
TEST_F(ThreadCounts, ANewRecordGetsNewSlots) {
  std::thread([&] {
    qvi_tc_add(proc_, QV_CNT_SOCK_WR, 40);
    TrackProcess *next = new_record(9);
    ASSERT_NE(next, nullptr);
    qvi_tc_add(next, QV_CNT_SOCK_WR, 2);
    EXPECT_EQ(sums(proc_)[QV_CNT_SOCK_WR], 40u);
    EXPECT_EQ(sums(next)[QV_CNT_SOCK_WR], 2u);
  }).join();
}

// The reader's bounds on a COUNTS record it did not write.
TEST(CountsRecord, ReaderKeepsToTheRecordAndItsOwner) {
  struct Case {
    const char *what;
    uint64_t length, proc_id, first, slots, asked;
    int result;
    uint64_t sum;  // of the first kind
  } cases[] = {
      {"whole", QV_COUNTS_LENGTH(2), 7, 64, 2, 7, 1, 3},
      {"not yet filled in", QV_COUNTS_LENGTH(2), 0, 64, 2, 7, 0, 0},
      {"of an older record (before an exec)", QV_COUNTS_LENGTH(2), 6, 64, 2, 7, -1, 0},
      {"of a newer record", QV_COUNTS_LENGTH(2), 8, 64, 2, 7, 0, 0},
      {"more slots than room", QV_COUNTS_LENGTH(2), 7, 64, 3, 7, 0, 0},
      {"slots start past the end", QV_COUNTS_LENGTH(2), 7, 4096, 1, 7, 0, 0},
      {"slots start in the head", QV_COUNTS_LENGTH(2), 7, 8, 1, 7, 0, 0},
      {"huge slot count", QV_COUNTS_LENGTH(2), 7, 64, 1ull << 60, 7, 0, 0},
      {"shorter than the head", 16, 7, 64, 2, 7, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> buf((QV_TLV_HDR_SIZE + QV_COUNTS_LENGTH(2)) / 8 + 1, 0);
    VX_TLV_TYPE *r = (VX_TLV_TYPE *)buf.data();
    r->type = VX_TLV_COUNTS;
    r->length = c.length;
    TrackCounts *h = (TrackCounts *)qv_tlv_payload(r);
    h->procId = c.proc_id;
    h->first = c.first;
    h->slots = c.slots;
    if (c.first == 64) {
      TrackCountSlot *s = (TrackCountSlot *)((unsigned char *)h + 64);
      s[0].v[0] = 1;
      s[1].v[0] = 2;
    }
    uint64_t sums[QV_CNT_KINDS] = {};
    EXPECT_EQ(qv_counts_add(r, c.asked, sums), c.result);
    EXPECT_EQ(sums[0], c.sum);
  }
}

}  // namespace
