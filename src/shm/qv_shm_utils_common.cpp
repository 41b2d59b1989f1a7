#include <errno.h>
#include <stdarg.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include "qv_placement.h"
#include "qv_shm_utils.h"

namespace qv_shm {
key_t qv_os_ftok(int proj) {
  if (proj == 0) proj = QV_SHM_ID_DEFAULT;
  return (key_t)(int32_t)(QV_SHM_KEY_BASE | ((uint32_t)proj & 0xFFu));
}
}  // namespace qv_shm

// Attaches segment `id` when its size is exactly `len` (when `len` is set).
namespace {
void *_shm_attach_checked(int id, size_t len) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return nullptr;
  if (len != 0 && (size_t)ds.shm_segsz != len) return nullptr;
  void *addr = shmat(id, nullptr, 0);
  if (addr == (void *)-1) return nullptr;
  return addr;
}

uint64_t _shm_version_for(int proj) {
  if (proj == QV_TLV_SEG_ID) return QV_TLV_SEG_VERSION;
  if (proj >= 'S' && proj <= 'U') return QV_DETAIL_SEG_VERSION;
  return QV_OTHER_SEG_VERSION;
}
}  // namespace

#if !QV_LIBRARY_SIDE
namespace {
// Set by the daemon's start-up: from then on every segment the daemon opens
// is checked (qv_shm_open_trusted).
bool g_owner_rule;
uid_t g_trusted_uid;
qv_shm_report_fn g_report;
}  // namespace

const char *qv_shm_segment_unusable(int id, uid_t trusted_uid, size_t len) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return "unreadable";
  auto foreign = [trusted_uid](uid_t u) { return u != 0 && u != trusted_uid; };
  if (foreign(ds.shm_perm.uid) || foreign(ds.shm_perm.cuid)) return "owned by another user";
  if (len != 0 && (size_t)ds.shm_segsz != len) return "of another size";
  if ((ds.shm_perm.mode & 0777) != QV_SHM_MODE) return "of another mode";
  return nullptr;
}

void qv_shm_set_owner_rule(uid_t trusted_uid, qv_shm_report_fn report) {
  g_trusted_uid = trusted_uid;
  g_report = report;
  g_owner_rule = true;
}

void qv_shm_clear_owner_rule(void) {
  g_owner_rule = false;
  g_report = nullptr;
}

int qv_shm_open_trusted(int proj, int create, void **start_addr, size_t len, uid_t trusted_uid,
                        const char *(*attached_fault)(const void *addr), qv_shm_faults *faults) {
  *faults = qv_shm_faults{};
  if (!start_addr) return 0;
  *start_addr = nullptr;
  if (proj == 0) proj = QV_SHM_ID_DEFAULT;
  key_t key = qv_shm::qv_os_ftok(proj);
  // Another user may put a segment under the key again after each removal:
  // the rule is checked on the segment attached, by its id, every round.
  for (int round = 0; round < QV_SHM_OPEN_ROUNDS; round++) {
    bool made = false;
    int id = shmget(key, 0, 0);
    if (id < 0) {
      if (errno != ENOENT || !create || len == 0) return 0;
      id = shmget(key, len, IPC_CREAT | IPC_EXCL | QV_SHM_MODE);
      if (id < 0) {
        if (errno == EEXIST) continue;
        return 0;
      }
      made = true;
    }
    void *addr = shmat(id, nullptr, 0);
    const char *bad = addr == (void *)-1 ? "unreadable" : qv_shm_segment_unusable(id, trusted_uid, len);
    if (!bad && !made && attached_fault) bad = attached_fault(addr);
    if (!bad) {
      if (made) qv_atomic_store((uint64_t *)addr, _shm_version_for(proj));
      *start_addr = addr;
      return made ? 2 : 1;
    }
    if (addr != (void *)-1) shmdt(addr);
    // Processes still attached keep the old segment; the key is free at once.
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
      if (errno == EINVAL || errno == EIDRM) continue;  // gone meanwhile
      faults->why = bad;
      faults->kept = true;
      return 0;
    }
    if (!faults->why) faults->why = bad;
    faults->removed++;
  }
  return 0;
}
#endif

QV_START_TEXT int qv_shm_open_size(int proj, int create, void **start_addr, size_t len) {
#if !QV_LIBRARY_SIDE
  if (g_owner_rule) {
    qv_shm_faults faults;
    int r = qv_shm_open_trusted(proj, create, start_addr, len, g_trusted_uid, nullptr, &faults);
    if (faults.why && g_report) g_report(proj ? proj : QV_SHM_ID_DEFAULT, &faults, r);
    return r;
  }
#endif
  if (!start_addr) return 0;
  *start_addr = nullptr;
  if (proj == 0) proj = QV_SHM_ID_DEFAULT;
  key_t key = qv_shm::qv_os_ftok(proj);
  if (key == (key_t)-1) return 0;

  // Two rounds: a creator that loses the exclusive creation to another
  // process attaches the winner's segment instead of laying out its own.
  for (int round = 0; round < 2; round++) {
    int id = shmget(key, 0, 0666);
    if (id >= 0) {
      void *addr = _shm_attach_checked(id, len);
      if (!addr) return 0;
      *start_addr = addr;
      return 1;
    }
    if (errno != ENOENT || !create || len == 0) return 0;
    id = shmget(key, len, IPC_CREAT | IPC_EXCL | QV_SHM_MODE);
    if (id < 0) {
      if (errno == EEXIST) continue;
      return 0;
    }
    void *addr = shmat(id, nullptr, 0);
    if (addr == (void *)-1) return 0;
    qv_atomic_store((uint64_t *)addr, _shm_version_for(proj));
    *start_addr = addr;
    return 2;
  }
  return 0;
}

int qv_shm_get_addr_size(int shmSegNum, int createNew, size_t len, void **startAddr) {
  return qv_shm_open_size(shmSegNum, createNew, startAddr, len);
}
