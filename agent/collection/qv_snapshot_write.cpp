/*
 * Writes single JSON values for snapshot and summary rows. Text goes out unescaped unless a byte
 * needs escaping. Numbers go out as unsigned 64-bit values.
 */
#include "qv_snapshot_write.h"

#include "qv_json_writer.h"

namespace {

bool needs_escape(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p < 0x20 || *p >= 0x7f || *p == '"' || *p == '\\') return true;
  return false;
}

}  // namespace

void qv_snap_put_s(jsonOutFile *writer, const char *text) {
  // A null text skips the scan and goes to the plain writer. The escaping writer is chosen only
  // when needs_escape finds a quote, a backslash, a control byte or a non-ASCII byte.
  if (text && needs_escape(text)) qv_jsonEscapeStringValue(writer, text);
  else qv_jsonStringValue(writer, text);
}

void qv_snap_put_e(jsonOutFile *writer, const char *text) { qv_jsonEscapeStringValue(writer, text); }

void qv_snap_put_n(jsonOutFile *writer, uint64_t value) { qv_jsonU64Value(writer, value); }

void qv_snap_put_empty_array(jsonOutFile *writer) {
  qv_jsonArrayOpen(writer);
  qv_jsonArrayClose(writer);
}
