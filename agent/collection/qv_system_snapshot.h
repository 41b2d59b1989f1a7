// The machine's figures for one collection (SystemSnapshot) and the rows of
// the polled-data and JMX results that finished since the previous one.
#pragma once

#include "qv_snapshot.h"

// Fills an empty SystemSnapshot: identity, processors, disks and disk I/O,
// load and process totals, memory and swap, network interfaces, uptime, and
// the time since the previous system collection, which it stamps into
// segment 'X' (0 for the first collection, or without the segment).
void qv_system_snapshot_collect(SystemSnapshot &snapshot);
