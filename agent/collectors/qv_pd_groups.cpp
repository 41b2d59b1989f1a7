#include "qv_pd_groups.h"

#include <mutex>
#include <utility>

#include "qv_log.h"

namespace {

std::mutex g_groups_lock;
pd_group_table g_groups;

}  // namespace

void pd_groups_replace(pd_group_table table) {
  std::lock_guard<std::mutex> lock(g_groups_lock);
  g_groups.swap(table);
  // The old table is freed here, under the lock, which is short: a few
  // entries per configuration.
}

bool pd_groups_lookup(uint64_t group_id, pd_group_entry *entry) {
  std::lock_guard<std::mutex> lock(g_groups_lock);
  auto it = g_groups.find(group_id);
  if (it == g_groups.end()) return false;
  *entry = it->second;
  return true;
}

uint32_t pd_cmd_group_count_get(uint64_t group_id) {
  pd_group_entry entry;
  if (pd_groups_lookup(group_id, &entry)) return entry.count;
  qv_log(QV_LOG_ERR, 0, "error: groupid %llu, not found", static_cast<unsigned long long>(group_id));
  return 0;
}
