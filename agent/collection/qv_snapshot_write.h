// Value writers shared by the snapshot rows: one per value kind, each with a
// named form for the object format.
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
void qv_snap_named_s(jsonOutFile *writer, const char *name, const char *text);
inline void qv_snap_named_s(jsonOutFile *writer, const char *name, const std::string &text) {
  qv_snap_named_s(writer, name, text.c_str());
}

// Kind e: a text from outside, JSON-escaped.
void qv_snap_put_e(jsonOutFile *writer, const std::string &text);
void qv_snap_named_e(jsonOutFile *writer, const char *name, const std::string &text);

// Kind n: unsigned decimal (32-bit fields are widened without sign).
void qv_snap_put_n(jsonOutFile *writer, uint64_t value);
void qv_snap_named_n(jsonOutFile *writer, const char *name, uint64_t value);

// An empty array, as a value or as a member.
void qv_snap_put_empty_array(jsonOutFile *writer);
void qv_snap_named_empty_array(jsonOutFile *writer, const char *name);

// One array holding report(row) for each row of `list`, in list order.
template <typename List, typename Report>
void qv_snap_put_list(jsonOutFile *writer, const List &list, Report report) {
  qv_jsonArrayOpen(writer);
  for (const auto &row : list) report(row);
  qv_jsonArrayClose(writer);
}
