// Reloads of the agent configuration while other threads read it: a reader
// never sees freed texts, lists or paths, nor a record mixed from two loads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config_fixture.h"
#include "qv_socket_filter.h"
#include "test_support.h"

namespace {

struct Variant {
  const char *tenant;
  const char *include;
  const char *exclude;
  const char *monitor;
  const char *url;
  const char *proc_list;
  const char *allowed_peer_port;
};

const Variant kVariants[] = {
    {"1.1", "alpha;beta", "gamma", "^/var/log/a.*$", "https://a.example/up", "p1;p2", "^80$"},
    {"2.22", "delta-long-include-text;epsilon;zeta;eta;theta", "iota-exclusion", "^/srv/b/[0-9]+\\.log$",
     "https://b.example/a/much/longer/upload/path", "q1", "^443$;^8443$"},
};

std::string text_of(const Variant &v) {
  return std::string("Tenant ") + v.tenant + "\nInclude " + v.include + "\nExclude " + v.exclude + "\nFileMonitor " +
         v.monitor + "\nURL " + v.url + "\nProcInfo false\nProcInfoList " + v.proc_list + "\nAllowedPeerPort " +
         v.allowed_peer_port + "\nDiskTypes nfs\n";
}

// The variant a record came from, by every text it holds; -1 when the texts
// of one record belong to different loads.
int variant_of(const collect_config &c) {
  for (int i = 0; i < 2; i++) {
    const Variant &v = kVariants[i];
    if (strcmp(c.Tenant, v.tenant) == 0 && strcmp(c.Include.str(), v.include) == 0 &&
        strcmp(c.Exclude.str(), v.exclude) == 0 && strcmp(c.FileMonitor.str(), v.monitor) == 0 &&
        strcmp(c.URL, v.url) == 0 && c.procInfo.bw_list && strcmp(c.procInfo.bw_list, v.proc_list) == 0)
      return i;
  }
  return -1;
}

TEST_F(ConfigTest, ThousandReloadsUnderReaders) {
  load(text_of(kVariants[0]));
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        qv_config_ptr c = qv_config.get();
        if (variant_of(*c) < 0) mixed++;
        // Use the texts and lists the way the collector does.
        agent_utils::qv_check_exclude("gamma-proc");
        qv_shm::qv_proc_included("alpha", c->Include.get(), c->Exclude.get(), c->procInfoValid, &c->procInfo);
        agent_utils::qv_source_peer_info("10.0.0.1", 40000, "10.0.0.2", 443);
        agent_utils::qv_gen_disk_known("nfs");
        volatile size_t n = strlen(c->port_thread_info.tempcfgfile) + strlen(c->hostname) +
                            (c->ns_params ? c->ns_params->launch_dir.size() : 0);
        (void)n;
        reads++;
      }
    });
  }
  // The reloads begin once the readers run, so they overlap even when the
  // scheduler is slow to start the threads.
  tavrix_test::wait_until([&] { return reads.load() > 0; }, 20);
  for (int i = 1; i <= 1000; i++) load(text_of(kVariants[i % 2]));
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(variant_of(*qv_config.get()), 0);
  EXPECT_EQ(agent_utils::qv_socket_filter_size(agent_utils::QV_ALLOWED_PEER_PORT), 1u);
}

// Values changed between loads (the reply handling's DataKeep, the host
// name) go through a copy as well.
TEST_F(ConfigTest, ModifyPublishesACopy) {
  load(text_of(kVariants[1]));
  qv_config_ptr before = qv_config.get();
  qv_config_modify([](collect_config &c) { c.DataKeep = 9; });
  qv_config_ptr after = qv_config.get();
  EXPECT_NE(before, after);
  EXPECT_EQ(before->DataKeep, 1);
  EXPECT_EQ(after->DataKeep, 9);
  EXPECT_EQ(variant_of(*after), 1);
  EXPECT_NE(before->Include.get(), after->Include.get());  // each record owns its texts
}

}  // namespace
