// The machine's figures for one collection (SystemSnapshot) and the rows of
// the polled-data and JMX results that finished since the previous one.
#pragma once

#include <vector>

#include "qv_snapshot.h"

struct pd_results_t;

// Fills an empty SystemSnapshot: identity, processors, disks and disk I/O,
// load and process totals, memory and swap, network interfaces, uptime, and
// the time since the previous system collection, which it stamps into
// segment 'X' (0 for the first collection, or without the segment).
void qv_system_snapshot_collect(SystemSnapshot &snapshot);

// Takes every finished polled-data and JMX result (pd_results_get), appends
// one row per result to `polled` or `jmx` in the order of the result chain,
// and frees the chain.
void qv_pd_and_jmx_collect(std::vector<PolledDataSnapshot> &polled, std::vector<JmxSnapshot> &jmx);

namespace qv_collection {
// Appends the row of one polled-data result; its collect_time is the
// result's time in UTC, "%04d:%02d:%02d:%02d:%02d:%02d:%06ld" (year, month,
// day, hour, minute, second, microseconds).
void _pd_snapshot_add(std::vector<PolledDataSnapshot> &polled, const pd_results_t *result);
}  // namespace qv_collection
