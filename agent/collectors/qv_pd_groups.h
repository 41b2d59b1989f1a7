// The polled-data group table: how many commands of the configuration in
// force share each group id, and the longest interval among them. Rebuilt
// by every configuration with "commands" (main thread); read by the workers,
// the JMX link and the result groups. The table is replaced as a whole
// under its lock, so a reader sees the old or the new table, never a mix.
#pragma once

#include <cstdint>
#include <map>

struct pd_group_entry {
  uint32_t count = 0;               // commands with this group id
  uint64_t longest_interval_s = 0;  // 0 when every one runs once
};

using pd_group_table = std::map<uint64_t, pd_group_entry>;

// Replaces the table.
void pd_groups_replace(pd_group_table table);

// Entry of group_id; false when the id is not in the table.
bool pd_groups_lookup(uint64_t group_id, pd_group_entry *entry);

// Number of configured commands with that group id; 0 and the error
// "error: groupid %u, not found" when the id is not in the table.
uint32_t pd_cmd_group_count_get(uint64_t group_id);
