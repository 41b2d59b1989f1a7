#include "qv_read_as.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace agent_utils {
namespace {

// The judging thread does little beyond a few system calls.
constexpr size_t kJudgeStack = 256 * 1024;

struct judge_job {
  const std::vector<qv_reader> *readers;
  const std::vector<int> *folders;
  int file;
  int result = -1;
  int err = 0;
};

// Sets this thread's effective capabilities to all it is permitted, or to
// none.
bool effective_capabilities(bool all) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (auto &d : data) d.effective = all ? d.permitted : 0;
  return syscall(SYS_capset, &header, data) == 0;
}

// Gives this thread (only) the file-system identity of r and no
// capability, so that nothing but r's own rights is left to the kernel's
// checks. The C library's setters would change every thread of the daemon.
bool take_identity(const qv_reader &r) {
  if (!effective_capabilities(true)) return false;
  gid_t fsgid = r.groups.empty() ? r.no_group : r.groups[0];
  if (syscall(SYS_setgroups, r.groups.size(), r.groups.data()) != 0) return false;
  // Both calls answer the identity held before; asking again with an
  // invalid id tells whether the change was made.
  syscall(SYS_setfsgid, fsgid);
  syscall(SYS_setfsuid, r.uid);
  if (static_cast<gid_t>(syscall(SYS_setfsgid, -1)) != fsgid || static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != r.uid)
    return errno = EPERM, false;
  return effective_capabilities(false);
}

// 1 when the identity taken may search every folder and read the file, 0
// when the kernel refuses one, -1 on another failure.
int may_read(const std::vector<int> &folders, int file) {
  auto denied = [] { return errno == EACCES || errno == EPERM; };
  for (int folder : folders) {
    // A look-up in the folder, as every step of the path took one.
    int fd = openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return denied() ? 0 : -1;
    close(fd);
  }
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", file);
  int fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return denied() ? 0 : -1;
  close(fd);
  return 1;
}

void *judge(void *arg) {
  auto *job = static_cast<judge_job *>(arg);
  // A file-system context of its own: the ending thread's reference to the
  // caller's would otherwise outlive the join for a moment, and the
  // caller's setns or unshare of its mount namespace would fail meanwhile.
  unshare(CLONE_FS);
  job->result = 1;
  for (const qv_reader &r : *job->readers) {
    if (r.uid == 0) continue;
    if (!take_identity(r)) {
      job->result = -1;
      job->err = errno;
      break;
    }
    int verdict = may_read(*job->folders, job->file);
    if (verdict != 1) {
      job->result = verdict;
      job->err = errno;
      break;
    }
  }
  // The thread ends here, and its identity with it.
  return nullptr;
}

}  // namespace

int qv_all_may_read(const std::vector<qv_reader> &readers, const std::vector<int> &folders, int file) {
  bool anyone = false;
  for (const qv_reader &r : readers) anyone = anyone || r.uid != 0;
  if (!anyone) return 1;
  judge_job job{&readers, &folders, file};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return errno = ENOMEM, -1;
  pthread_attr_setstacksize(&attr, kJudgeStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, judge, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return errno = rc, -1;
  pthread_join(thread, nullptr);
  if (job.result < 0) errno = job.err;
  return job.result;
}

}  // namespace agent_utils
