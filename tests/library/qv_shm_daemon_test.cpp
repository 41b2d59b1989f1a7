// The daemon's side of the shared segments: it creates the detail rings when
// a ring feature is switched on or tested while on, and merges free records.
// Linked against the daemon's build of the shared sources.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "qv_atomic.h"
#include "qv_shm_utils.h"
#include "qv_tlv.h"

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
