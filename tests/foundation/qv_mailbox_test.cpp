#include "qv_mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

void *payload(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Sentinel that shows whether a put wrote into displaced at all.
void *const kUntouched = payload(0xdead);

TEST(Mailbox, SingleThreadedSemantics) {
  qv_msg_slot box{nullptr};
  void *displaced = kUntouched;

  EXPECT_EQ(msg_exchange_msg_get(&box), nullptr) << "empty mailbox";
  EXPECT_EQ(box.load(), nullptr);

  EXPECT_EQ(msg_exchange_msg_set(&box, payload(1), &displaced), 1);
  EXPECT_EQ(displaced, kUntouched) << "a put into an empty mailbox displaces nothing";

  displaced = nullptr;
  EXPECT_EQ(msg_exchange_msg_set(&box, payload(2), &displaced), 1);
  EXPECT_EQ(displaced, payload(1)) << "the second put hands back the first payload";
  EXPECT_EQ(msg_exchange_msg_get(&box), payload(2));
  EXPECT_EQ(msg_exchange_msg_get(&box), nullptr);

  displaced = kUntouched;
  EXPECT_EQ(msg_exchange_msg_set(&box, nullptr, &displaced), 1);
  EXPECT_EQ(displaced, kUntouched);
  EXPECT_EQ(msg_exchange_msg_get(&box), nullptr) << "a null payload arrives as null";
  EXPECT_EQ(box.load(), nullptr) << "and leaves the mailbox empty";
}

TEST(Mailbox, NullArgumentsDoNothing) {
  void *displaced = kUntouched;
  EXPECT_EQ(msg_exchange_msg_set(nullptr, payload(1), &displaced), 0);
  EXPECT_EQ(displaced, kUntouched);
  EXPECT_EQ(msg_exchange_msg_get(nullptr), nullptr);

  // Without a place for a displaced payload a put could lose one: refused.
  qv_msg_slot box{nullptr};
  EXPECT_EQ(msg_exchange_msg_set(&box, payload(1), nullptr), 0);
  EXPECT_EQ(msg_exchange_msg_get(&box), nullptr);
}

TEST(Mailbox, DaemonMailboxesStartEmpty) {
  for (qv_msg_slot *box : {&pdr_xchange, &jmx_xchange, &monitor_xchange}) EXPECT_EQ(msg_exchange_msg_get(box), nullptr);
}

// Payloads 1..n per putter, encoded as putter * n + i. Each must end up
// either taken or displaced exactly once, and the taker must see every
// putter's payloads in increasing order (only ever the newest).
void run_handovers(int putters, uintptr_t n) {
  qv_msg_slot box{nullptr};
  const uintptr_t total = putters * n;
  std::vector<std::atomic<uint8_t>> seen(total + 1);
  std::atomic<int> putters_left{putters};

  auto count = [&](void *p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, total);
    seen[v].fetch_add(1);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < putters; ++t) {
    threads.emplace_back([&, t] {
      for (uintptr_t i = 1; i <= n; ++i) {
        void *displaced = nullptr;
        EXPECT_EQ(msg_exchange_msg_set(&box, payload(t * n + i), &displaced), 1);
        if (displaced) count(displaced);
      }
      putters_left.fetch_sub(1);
    });
  }
  std::vector<uintptr_t> last(putters, 0);
  bool in_order = true;
  auto take = [&](void *p) {
    count(p);
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    uintptr_t who = (v - 1) / n;
    if (v <= last[who]) in_order = false;
    last[who] = v;
  };
  while (putters_left.load() > 0) {
    if (void *p = msg_exchange_msg_get(&box)) take(p);
  }
  if (void *p = msg_exchange_msg_get(&box)) take(p);
  for (auto &th : threads) th.join();

  EXPECT_EQ(box.load(), nullptr);
  EXPECT_TRUE(in_order) << "the taker saw an older payload after a newer one";
  uintptr_t wrong = 0;
  for (uintptr_t v = 1; v <= total; ++v) wrong += seen[v].load() != 1;
  EXPECT_EQ(wrong, 0u) << "payloads not taken or displaced exactly once";
}

TEST(Mailbox, MillionHandOversBetweenTwoThreads) { run_handovers(1, 1000000); }

// Not a use the daemon makes, but a put racing another must lose nothing.
TEST(Mailbox, ConcurrentPuttersLoseNothing) { run_handovers(3, 100000); }

}  // namespace
