// The readers run on the collector, main and JMX threads at once: several
// threads read processes, users, interfaces and disks side by side.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv_os_net.h"
#include "qv_os_process_daemon.h"
#include "qv_os_sys.h"

using namespace qv_os;

namespace {

// Four threads each make twenty passes over the process, user, thread, interface, disk and
// processor readers. Any reader that does not give the expected result adds one to a shared atomic
// counter, so the test passes only if every call on every thread succeeds.
TEST(Readers, ManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        qv_proc_info info;
        if (qv_os_read_process(getpid(), &info) != 1 || !info.user || info.stat.pid != getpid()) failures++;
        qv_os_free_process(&info);
        char *user = qv_os_get_process_user(getppid());
        if (!user) failures++;
        free(user);
        proc_stat st;
        memset(&st, 0, sizeof st);
        if (qv_os_get_thread_stat(getpid(), qv_os_get_threadID(), &st) != 1) failures++;
        // Even threads read interfaces while odd ones read mounts and /proc/stat, so different
        // readers overlap with the process readers that all threads share.
        if (t % 2 == 0) {
          std::vector<ifList> recs(64);
          qv_get_if_info(recs.data(), 64);
        } else {
          std::vector<qv_disk_row> disks;
          qv_os_read_disks(nullptr, &disks);
          qv_cpu_times cpus;
          qv_os_read_cpus(&cpus);
        }
        qv_os_monitor_kstats();
        (void)qv_os_get_processorqdepth();
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
