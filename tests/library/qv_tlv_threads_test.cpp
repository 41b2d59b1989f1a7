// Threads of one monitored process allocate, fill and free records while
// another thread merges free space: the same lock-free protocol as between
// processes, here visible to the thread sanitizer.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qv_shm_utils.h"
#include "qv_tlv.h"

namespace {

constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;

// One thread's work: returns the number of records it saw damaged.
int churn(uint32_t id, int iterations) {
  std::vector<VX_TLV_TYPE *> held;
  int damaged = 0;
  uint32_t rnd = id * 2654435761u + 1;
  auto next = [&] {
    rnd ^= rnd << 13;
    rnd ^= rnd >> 17;
    rnd ^= rnd << 5;
    return rnd;
  };
  auto check_and_free = [&](VX_TLV_TYPE *r) {
    auto *w = reinterpret_cast<uint64_t *>(qv_tlv_payload(r));
    uint64_t n = __atomic_load_n(&r->length, __ATOMIC_RELAXED) / 8;
    for (uint64_t k = 0; k < n; k++)
      if (__atomic_load_n(&w[k], __ATOMIC_RELAXED) != ((uint64_t{id} << 32 | k) ^ kMix)) {
        damaged++;
        break;
      }
    qv_tlv_delete(r);
  };
  for (int i = 0; i < iterations; i++) {
    if (held.size() < 16 && (held.empty() || next() % 3 != 0)) {
      size_t len = 8 * (1 + next() % 64);
      VX_TLV_TYPE *r = qvi_tlv_create(VX_TLV_SOCKETS, len, nullptr, static_cast<int32_t>(getpid()), 1, 1);
      if (!r) continue;
      // Even the own record's words are read atomically: walkers with an old
      // view of the chain may take them for header words of theirs.
      auto *w = reinterpret_cast<uint64_t *>(qv_tlv_payload(r));
      uint64_t n = __atomic_load_n(&r->length, __ATOMIC_RELAXED) / 8;
      for (uint64_t k = 0; k < n; k++) __atomic_store_n(&w[k], (uint64_t{id} << 32 | k) ^ kMix, __ATOMIC_RELAXED);
      held.push_back(r);
      continue;
    }
    size_t k = next() % held.size();
    check_and_free(held[k]);
    held[k] = held.back();
    held.pop_back();
  }
  for (VX_TLV_TYPE *r : held) check_and_free(r);
  return damaged;
}

TEST(TlvThreads, AllocateFreeAndMergeConcurrently) {
  ASSERT_TRUE(qvi_shm_init(1));
  std::atomic<bool> stop{false};
  std::thread merger([&] {
    while (!stop.load()) qv_tlv_defrag();
  });
  std::vector<std::thread> workers;
  std::atomic<int> damaged{0};
  for (uint32_t t = 1; t <= 6; t++) workers.emplace_back([&, t] { damaged += churn(t, 4000); });
  for (auto &w : workers) w.join();
  stop = true;
  merger.join();
  EXPECT_EQ(damaged.load(), 0);

  // Everything was freed: one merge makes it all free pieces again.
  qv_tlv_defrag();
  uint64_t covered = 0;
  for (VX_TLV_TYPE *r = qv_tlv_next(nullptr); r; r = qv_tlv_next(r)) {
    if (r->type == VX_TLV_LOOPTOP) break;
    EXPECT_EQ(r->type, VX_TLV_EMPTY);
    EXPECT_LE(r->length, uint64_t{QV_TLV_FREE_MAX});
    covered += 56 + r->length;
  }
  EXPECT_EQ(covered, 10481528u + 56u);
  qvi_shm_close();
}

// Threads of a process that attach at the same moment share one mapping; a
// thread that meets an attach in progress sees no segment rather than
// waiting for it.
TEST(TlvThreads, OneAttachPerProcess) {
  std::atomic<int> go{0};
  std::vector<tlvSharedSegType_t *> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++)
    threads.emplace_back([&, i] {
      while (go.load() == 0) {}
      got[i] = qvi_tlv_init(1);
    });
  go = 1;
  for (auto &t : threads) t.join();
  tlvSharedSegType_t *seg = qv_tlv_segment_get();
  ASSERT_NE(seg, nullptr);
  for (tlvSharedSegType_t *g : got) {
    if (g) { EXPECT_EQ(g, seg); }
  }
  EXPECT_EQ(qvi_tlv_init(1), seg);
  EXPECT_EQ(seg->tlvLastOffset, 0x9FFFC8u);
  qvi_shm_close();
}

}  // namespace
