// Value writers shared by the snapshot and summary rows: one per value kind.
#pragma once

#include <cstdint>
#include <string>

#include "qv_json_writer.h"

// Kind s: a text of the system's own (ids, times, version and status words),
// written between quotes as it is. A text that holds a quote, a backslash, a
// control character or a byte of 0x80 or above is escaped instead, so even a
// bad value cannot break the JSON; for every other text both forms are the
// same bytes.
void qv_snap_put_s(jsonOutFile *writer, const char *text);
inline void qv_snap_put_s(jsonOutFile *writer, const std::string &text) { qv_snap_put_s(writer, text.c_str()); }

// Kind e: a text from outside, JSON-escaped.
void qv_snap_put_e(jsonOutFile *writer, const char *text);
inline void qv_snap_put_e(jsonOutFile *writer, const std::string &text) { qv_snap_put_e(writer, text.c_str()); }

// Kind n: unsigned decimal (32-bit fields are widened without sign).
void qv_snap_put_n(jsonOutFile *writer, uint64_t value);

// An empty array.
void qv_snap_put_empty_array(jsonOutFile *writer);

// One array holding report(row) for each row of `list`, in list order.
template <typename List, typename Report>
void qv_snap_put_list(jsonOutFile *writer, const List &list, Report report) {
  qv_jsonArrayOpen(writer);
  for (const auto &row : list) report(row);
  qv_jsonArrayClose(writer);
}
