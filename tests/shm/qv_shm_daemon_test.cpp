// The daemon's side of the shared segments: it creates the detail rings when
// a ring feature is switched on or tested while on, and merges free records.
// Linked against the daemon's build of the shared sources.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qv_atomic.h"
#include "qv_shm_utils.h"
#include "qv_tlv.h"
#include "test_support.h"

namespace {

static_assert(!QV_LIBRARY_SIDE, "this test drives the daemon's build of the shared sources");

bool segment_exists(int proj) { return shmget(qv_shm::qv_os_ftok(proj), 0, 0) >= 0; }

// Each case starts as a new daemon in a new IPC namespace would: nothing
// attached, no segment. The program runs in a private IPC namespace, so
// every segment there is this program's own.
void fresh_ipc() {
  qv_shm::_tlv_detach_handle();
  for (auto &slot : qv_detailSeg) {
    detailSegType *ring = qv_atomic_exchange_acq_rel(&slot, (detailSegType *)nullptr);
    if (ring) shmdt(ring);
  }
  struct shm_info info;
  int top = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
  for (int i = 0; i <= top; i++) {
    struct shmid_ds ds;
    int id = shmctl(i, SHM_STAT, &ds);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
}

class DaemonShm : public ::testing::Test {
 protected:
  void SetUp() override { fresh_ipc(); }
};

struct RingCase {
  int feature;
  int ring;  // detailIdType
  int proj;
};

const RingCase kRings[] = {
    {VX_CONTROL_SOCK_DETAIL, VX_DETAIL_ID_EVENT, 'S'},
    {VX_CONTROL_FILE_DETAIL, VX_DETAIL_ID_EVENT, 'S'},
    {VX_CONTROL_LOG_URL, VX_DETAIL_ID_URL, 'U'},
    {VX_CONTROL_LOG_SQL, VX_DETAIL_ID_SQL, 'T'},
};

class DaemonRings : public ::testing::TestWithParam<RingCase> {
 protected:
  void SetUp() override { fresh_ipc(); }
};

TEST_P(DaemonRings, CreatedWhenTheFeatureIsOn) {
  const RingCase &c = GetParam();
  ASSERT_TRUE(qv_shm_init(1));

  // Bit clear: off, and no ring is made.
  EXPECT_FALSE(qv_control_is_enabled(c.feature));
  EXPECT_FALSE(segment_exists(c.proj));

  // Bit set without a ring: testing creates the ring with a fresh header.
  ASSERT_TRUE(qv_setFeatureBit(c.feature, 1));
  EXPECT_TRUE(qv_control_is_enabled(c.feature));
  ASSERT_TRUE(segment_exists(c.proj));
  detailSegType *ring = qv_detailSeg[c.ring];
  ASSERT_NE(ring, nullptr);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(shmget(qv_shm::qv_os_ftok(c.proj), 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 0x200000u);
  EXPECT_EQ(ring->u.reserved, 3u);
  EXPECT_EQ(ring->headOff, 0u);
  EXPECT_EQ(ring->tailOff, 0u);
  EXPECT_EQ(ring->minOff, 0u);
  EXPECT_EQ(ring->maxOff, 0x1FFFA0u);

  // Switching off keeps the ring; switching on again reports it attached.
  EXPECT_TRUE(qv_control_set_enabled(c.feature, 0));
  EXPECT_FALSE(qv_control_is_enabled(c.feature));
  EXPECT_TRUE(qv_control_set_enabled(c.feature, 1));
  EXPECT_TRUE(qv_control_is_enabled(c.feature));
  EXPECT_EQ(qv_detailSeg[c.ring], ring);
}

INSTANTIATE_TEST_SUITE_P(Features, DaemonRings, ::testing::ValuesIn(kRings),
                         [](const auto &info) { return std::to_string(info.param.feature); });

TEST_F(DaemonShm, SwitchingOnCreatesTheRingAndSetsTheBit) {
  ASSERT_TRUE(qv_shm_init(1));
  EXPECT_TRUE(qv_control_set_enabled(VX_CONTROL_LOG_URL, 1));
  EXPECT_TRUE(segment_exists('U'));
  EXPECT_TRUE(qv_testFeatureBit(VX_CONTROL_LOG_URL));
  EXPECT_FALSE(segment_exists('S'));
  EXPECT_FALSE(segment_exists('T'));
}

// A ring segment of the wrong size left by someone else is not used, and the
// feature reports off although its bit is set.
TEST_F(DaemonShm, ForeignRingOfTheWrongSizeIsRefused) {
  ASSERT_TRUE(qv_shm_init(1));
  ASSERT_GE(shmget(qv_shm::qv_os_ftok('T'), 4096, IPC_CREAT | 0666), 0);
  EXPECT_FALSE(qv_control_set_enabled(VX_CONTROL_LOG_SQL, 1));
  EXPECT_TRUE(qv_testFeatureBit(VX_CONTROL_LOG_SQL));
  EXPECT_FALSE(qv_control_is_enabled(VX_CONTROL_LOG_SQL));
  EXPECT_EQ(qv_detailSeg[VX_DETAIL_ID_SQL], nullptr);
}

// With the daemon's owner rule, a ring left in place by another user, or of
// another size or mode, is removed and made afresh (and reported); a sound
// ring of the daemon's own is attached as it is.
std::vector<std::string> g_reported;
void record_report(int proj, const qv_shm_faults *f, int result) {
  g_reported.push_back(std::string(1, (char)proj) + " " + std::to_string(result) + ": " + f->why);
}

TEST_F(DaemonShm, OwnerRuleMakesForeignRingsAfresh) {
  struct Case {
    const char *what;
    int feature, ring, proj;
    size_t size;
    int mode;
    uid_t owner;
    const char *reported;  // null: the old segment is kept
  } cases[] = {
      {"owned by nobody", VX_CONTROL_SOCK_DETAIL, VX_DETAIL_ID_EVENT, 'S', QV_DETAIL_SEG_SIZE, 0666, 65534,
       "S 2: owned by another user"},
      {"4 KiB", VX_CONTROL_LOG_URL, VX_DETAIL_ID_URL, 'U', 4096, 0666, 0, "U 2: of another size"},
      {"mode 0600", VX_CONTROL_LOG_SQL, VX_DETAIL_ID_SQL, 'T', QV_DETAIL_SEG_SIZE, 0600, 0, "T 2: of another mode"},
      {"sound", VX_CONTROL_LOG_SQL, VX_DETAIL_ID_SQL, 'T', QV_DETAIL_SEG_SIZE, 0666, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_ipc();
    g_reported.clear();
    ASSERT_TRUE(qv_shm_init(1));
    int old = shmget(qv_shm::qv_os_ftok(c.proj), c.size, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_GE(old, 0);
    if (c.owner != 0) {
      struct shmid_ds ds;
      ASSERT_EQ(shmctl(old, IPC_STAT, &ds), 0);
      ds.shm_perm.uid = c.owner;
      ASSERT_EQ(shmctl(old, IPC_SET, &ds), 0);
    }
    qv_shm_set_owner_rule(0, record_report);
    bool on = qv_control_set_enabled(c.feature, 1);
    qv_shm_clear_owner_rule();
    EXPECT_TRUE(on);
    ASSERT_NE(qv_detailSeg[c.ring], nullptr);
    int now = shmget(qv_shm::qv_os_ftok(c.proj), 0, 0);
    ASSERT_GE(now, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(now, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, 0u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
    EXPECT_EQ(ds.shm_segsz, QV_DETAIL_SEG_SIZE);
    if (c.reported) {
      EXPECT_NE(now, old);
      ASSERT_EQ(g_reported.size(), 1u);
      EXPECT_EQ(g_reported[0], c.reported);
      EXPECT_EQ(qv_detailSeg[c.ring]->maxOff, QV_DETAIL_MAX_OFF);
    } else {
      EXPECT_EQ(now, old);
      EXPECT_TRUE(g_reported.empty());
    }
  }
}

// The segment mapped at `addr` in this process, from /proc/self/maps (the
// inode of a System V mapping is its id); -1 when none is.
int attached_id(const void *addr) {
  FILE *maps = fopen("/proc/self/maps", "re");
  if (!maps) return -1;
  char line[512];
  int id = -1;
  while (fgets(line, sizeof line, maps)) {
    unsigned long start = 0, inode = 0;
    if (sscanf(line, "%lx-%*x %*s %*s %*s %lu", &start, &inode) == 2 && start == (unsigned long)addr &&
        strstr(line, "/SYSV")) {
      id = (int)inode;
      break;
    }
  }
  fclose(maps);
  return id;
}

// Another user (nobody) that puts a segment of its own under each key, with
// the expected size and mode, whenever the key is free, and hands it to root
// (the creator stays nobody). Stopped by the destructor.
class Racer {
 public:
  Racer(const std::vector<std::pair<int, size_t>> &segments) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
      bool told = false;
      for (;;) {
        bool all = true;
        for (const auto &seg : segments) {
          int id = shmget(qv_shm::qv_os_ftok(seg.first), seg.second, IPC_CREAT | IPC_EXCL | 0666);
          if (id >= 0) {
            struct shmid_ds ds;
            if (shmctl(id, IPC_STAT, &ds) == 0) {
              ds.shm_perm.uid = 0;
              shmctl(id, IPC_SET, &ds);
            }
          } else if (errno != EEXIST) {
            all = false;
          }
        }
        if (all && !told) {
          told = write(ready[1], "r", 1) == 1;
          close(ready[1]);
        }
      }
    }
    close(ready[1]);
    char c;
    started_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~Racer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }

  // Waits until the key holds one of the racer's segments again.
  static bool holds(int proj) {
    return tavrix_test::wait_until([proj] {
      struct shmid_ds ds;
      int id = shmget(qv_shm::qv_os_ftok(proj), 0, 0);
      return id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.cuid == 65534;
    });
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

struct Outcome {
  int result = -1;
  unsigned removed = 0;
  bool kept = false;
  int reports = 0;
};
Outcome g_outcome;
void record_outcome(int, const qv_shm_faults *f, int result) {
  g_outcome.result = result;
  g_outcome.removed = f->removed;
  g_outcome.kept = f->kept;
  g_outcome.reports++;
}

// The segment attached at `addr` obeys the rule, and one reported as made
// afresh was made by this process.
void expect_trusted(const void *addr, int result) {
  int id = attached_id(addr);
  ASSERT_GE(id, 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.cuid, 0u);
  EXPECT_EQ(ds.shm_perm.uid, 0u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
  if (result == 2) { EXPECT_EQ(ds.shm_cpid, getpid()); }
}

// A user re-creating the keys in a loop while the daemon opens them: every
// open either attaches a segment root made (the daemon itself, when it says
// "made afresh"), or gives up after its rounds, never keeping nobody's.
TEST_F(DaemonShm, RacingCreatorNeverGetsItsSegmentAttached) {
  Racer racer(
      {{'X', QV_TLV_SEG_SIZE}, {'S', QV_DETAIL_SEG_SIZE}, {'T', QV_DETAIL_SEG_SIZE}, {'U', QV_DETAIL_SEG_SIZE}});
  if (!racer.started()) GTEST_SKIP() << "skipped: acting as another user needs root";
  const struct {
    int feature, ring, proj;
  } rings[] = {{VX_CONTROL_SOCK_DETAIL, VX_DETAIL_ID_EVENT, 'S'},
               {VX_CONTROL_LOG_SQL, VX_DETAIL_ID_SQL, 'T'},
               {VX_CONTROL_LOG_URL, VX_DETAIL_ID_URL, 'U'}};
  int attached = 0, given_up = 0;
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    fresh_ipc();
    ASSERT_TRUE(Racer::holds('X'));
    g_outcome = Outcome();
    bool ok = qv_shm_init_daemon(0, record_outcome);
    ASSERT_EQ(g_outcome.reports, 1);
    EXPECT_GE(g_outcome.removed, 1u);
    EXPECT_FALSE(g_outcome.kept);
    EXPECT_EQ(ok, g_outcome.result != 0);
    if (!ok) {
      EXPECT_LE(g_outcome.removed, unsigned(QV_SHM_OPEN_ROUNDS));
      given_up++;
      continue;
    }
    attached++;
    expect_trusted(qv_tlv_segment_get(), g_outcome.result);
    qv_shm_set_owner_rule(0, record_outcome);
    for (const auto &r : rings) {
      SCOPED_TRACE(r.proj);
      ASSERT_TRUE(Racer::holds(r.proj));
      g_outcome = Outcome();
      bool on = qv_control_set_enabled(r.feature, 1);
      ASSERT_EQ(g_outcome.reports, 1);
      EXPECT_GE(g_outcome.removed, 1u);
      EXPECT_EQ(on, g_outcome.result != 0);
      if (on) {
        expect_trusted(qv_detailSeg[r.ring], g_outcome.result);
      } else {
        EXPECT_LE(g_outcome.removed, unsigned(QV_SHM_OPEN_ROUNDS));
        EXPECT_EQ(qv_detailSeg[r.ring], nullptr);
      }
    }
    qv_shm_clear_owner_rule();
  }
  std::printf("segment 'X' attached %d times, given up %d times\n", attached, given_up);
}

TEST_F(DaemonShm, FlagsAndHarvestWord) {
  EXPECT_FALSE(qv_shm_flag_svc_verbose());
  ASSERT_TRUE(qv_shm_init(1));
  for (int f : {VX_CONTROL_SVC_VERBOSE, VX_CONTROL_LIB_LOG, VX_CONTROL_TSC_NOGOOD})
    EXPECT_TRUE(qv_control_set_enabled(f, 1));
  EXPECT_TRUE(qv_shm_flag_svc_verbose());
  EXPECT_TRUE(qv_shm_flag_lib_log());
  EXPECT_TRUE(qv_shm_flag_tsc_no_good());
  EXPECT_EQ(qv_tlv_segment_get()->control.feature_bits[0], 0x16u);
  uint64_t *h = qv_lastAgentShmHarvestTimeAddr();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(h) - reinterpret_cast<unsigned char *>(qv_tlv_segment_get()), 40);
}

}  // namespace
