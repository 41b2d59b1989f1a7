// Ring stress: 8 processes of 4 threads each append sequence-numbered lines
// to one ring while a live reader consumes it. No record may be torn or
// overlap another, every line a writer reports written must arrive once and
// in order, and written plus dropped must equal attempted.
//
// The work is bounded by what the property needs, not by a count: writers
// stop once the reader has seen the ring wrap the times asserted and each
// writer thread has made its least number of lines. A fast build does
// the same proof as one under a sanitizer on two busy cores, where a fixed
// count of lines takes minutes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qv_details.h"
#include "ring_support.h"
#include "test_support.h"

namespace {

constexpr int kProcs = 8;
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 25000;    // at most
constexpr int kMinLinesPerThread = 2000;  // at least, so that every writer contends

struct WriterStats {
  uint64_t attempted, written, dropped;
};

struct Shared {
  WriterStats w[kProcs][kThreads];
  int finished;  // writer processes done (atomic; shared across fork)
  int enough;    // the reader has seen enough wraps (atomic)
};

// "P<p> T<t> S<seq> L<len> " then filler up to len bytes (with the NUL).
std::string make_line(int p, int t, int seq) {
  std::string head = "P" + std::to_string(p) + " T" + std::to_string(t) + " S" + std::to_string(seq) + " L";
  size_t len = 40 + (size_t)(seq * 7 + p * 13 + t) % 211;
  std::string line = head + std::to_string(len) + " ";
  line.append(len - 1 - line.size(), (char)('a' + seq % 26));
  line.push_back('\0');
  return line;
}

void writer_process(int p, Shared *sh, int pause_us) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([p, t, sh, pause_us] {
      WriterStats &st = sh->w[p][t];
      for (int seq = 0; seq < kLinesPerThread; seq++) {
        if (seq >= kMinLinesPerThread && __atomic_load_n(&sh->enough, __ATOMIC_RELAXED)) break;
        std::string line = make_line(p, t, seq);
        st.attempted++;
        if (qv_details_put(VX_DETAIL_ID_EVENT, VX_TLV_DETAILS_SOCK, line.size(), 1000 + p, t, line.data()))
          st.written++;
        else st.dropped++, pause_us ? usleep(pause_us) : sched_yield();
        if (seq % 256 == 0) sched_yield();
      }
    });
  }
  for (auto &th : threads) th.join();
  __atomic_add_fetch(&sh->finished, 1, __ATOMIC_RELEASE);
}

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Saturated: writers outrun the reader and most lines are dropped. Paced:
// writers pause when the ring is full, so the ring wraps many times. In one
// process: the same writers run as threads of the reader's process, where
// ThreadSanitizer can follow the ring's release/acquire pairs (it cannot see
// synchronisation between processes).
struct Pace {
  const char *name;
  int pause_us;
  uint64_t min_wraps;
  bool fork_writers;
};

void PrintTo(const Pace &p, std::ostream *os) { *os << p.name; }

class RingStress : public ::testing::TestWithParam<Pace> {};

TEST_P(RingStress, EightProcessesFourThreadsLiveReader) {
  const Pace pace = GetParam();
#if defined(__SANITIZE_THREAD__)
  if (pace.fork_writers) GTEST_SKIP() << "synchronisation between processes is invisible to ThreadSanitizer";
#endif
  ring_test::ShmRing ring(VX_DETAIL_ID_EVENT);
  ASSERT_NE(ring.seg(), nullptr);
  auto *sh = (Shared *)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(sh, MAP_FAILED);
  memset(sh, 0, sizeof *sh);

  std::vector<pid_t> children;
  std::vector<std::thread> writer_threads;
  for (int p = 0; p < kProcs; p++) {
    if (!pace.fork_writers) {
      writer_threads.emplace_back(writer_process, p, sh, pace.pause_us);
      continue;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writer_process(p, sh, pace.pause_us);
      _exit(0);
    }
    children.push_back(pid);
  }

  int64_t next_seq[kProcs][kThreads];
  uint64_t received[kProcs][kThreads] = {};
  for (auto &row : next_seq)
    for (auto &v : row) v = 0;
  uint64_t wraps = 0, records = 0;
  ring_test::Reader reader(VX_DETAIL_ID_EVENT);
  // Far beyond what the case needs, well inside CTest's timeout (three
  // times longer for a 32-bit build under the emulator).
  double pending_since = 0, deadline = now_s() + (tavrix_test::emulated_32bit() ? 300 : 100);
  std::string failure;

  while (failure.empty()) {
    ring_test::Record r;
    std::string why;
    ring_test::Step s = reader.take(ring.seg(), &r, &why);
    if (s == ring_test::Step::kBroken) {
      failure = why;
      break;
    }
    if (s == ring_test::Step::kWrapped) {
      if (++wraps >= pace.min_wraps) __atomic_store_n(&sh->enough, 1, __ATOMIC_RELAXED);
      continue;
    }
    if (now_s() > deadline) {
      failure = "timed out after " + std::to_string(records) + " records and " + std::to_string(wraps) + " wraps";
      break;
    }
    if (s == ring_test::Step::kPending) {
      // A claimed record is finished by its writer within moments.
      if (pending_since == 0) pending_since = now_s();
      if (now_s() - pending_since > 5) {
        uint64_t t = ring.seg()->tailOff, h = ring.seg()->headOff;
        ring_test::Record z = ring_test::read_record(ring.seg(), t);
        failure = "record never finished: tail " + std::to_string(t) + " head " + std::to_string(h) + " type " +
                  std::to_string(z.type) + " len " + std::to_string(z.length) + " records " + std::to_string(records);
      }
      continue;
    }
    pending_since = 0;
    if (s == ring_test::Step::kEmpty) {
      if (__atomic_load_n(&sh->finished, __ATOMIC_ACQUIRE) == kProcs && ring.seg()->tailOff == ring.seg()->headOff)
        break;
      continue;
    }
    records++;
    int p = -1, t = -1, seq = -1;
    size_t len = 0;
    if (sscanf(r.payload.c_str(), "P%d T%d S%d L%zu", &p, &t, &seq, &len) != 4 || p < 0 || p >= kProcs || t < 0 ||
        t >= kThreads) {
      failure = "unparsable record at " + std::to_string(r.offset);
      break;
    }
    if (r.payload != make_line(p, t, seq) || r.length != len || r.pid != 1000 + p || r.ppid != t) {
      failure = "torn or overlapping record at " + std::to_string(r.offset);
      break;
    }
    if (seq < next_seq[p][t]) {
      failure = "record out of order or repeated";
      break;
    }
    next_seq[p][t] = seq + 1;
    received[p][t]++;
  }
  if (!failure.empty())
    for (pid_t c : children) kill(c, SIGKILL);
  for (pid_t c : children) {
    int status = 0;
    waitpid(c, &status, 0);
    if (failure.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) failure = "writer process failed";
  }
  for (auto &th : writer_threads) th.join();
  ASSERT_EQ(failure, "");

  uint64_t dropped = 0;
  for (int p = 0; p < kProcs; p++)
    for (int t = 0; t < kThreads; t++) {
      const WriterStats &st = sh->w[p][t];
      EXPECT_GE(st.attempted, (uint64_t)kMinLinesPerThread) << p << "/" << t;
      EXPECT_LE(st.attempted, (uint64_t)kLinesPerThread) << p << "/" << t;
      EXPECT_EQ(st.written + st.dropped, st.attempted) << p << "/" << t;
      EXPECT_EQ(received[p][t], st.written) << p << "/" << t;
      dropped += st.dropped;
    }
  // The lines add up to many times the ring's size.
  EXPECT_GE(wraps, pace.min_wraps) << records << " records, " << dropped << " dropped";
  RecordProperty("records", (int)records);
  RecordProperty("dropped", (int)dropped);
  munmap(sh, sizeof *sh);
}

INSTANTIATE_TEST_SUITE_P(Paces, RingStress,
                         ::testing::Values(Pace{"saturated", 0, 2, true}, Pace{"paced", 50, 5, true},
                                           Pace{"threads", 50, 3, false}),
                         [](const ::testing::TestParamInfo<Pace> &i) { return std::string(i.param.name); });

}  // namespace
