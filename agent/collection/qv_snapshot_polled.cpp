// Rows of polled-data and JMX results.
#include "qv_json_writer.h"
#include "qv_snapshot.h"
#include "qv_snapshot_write.h"

void PolledDataSnapshot::report(jsonOutFile *writer, DatafileFormatType format, const jvl_output_t &jvl) const {
  if (!writer) return;
  if (format == DATAFILE_FORMAT_OBJECT) {
    qv_jsonObjectOpen(writer);
    qv_snap_named_e(writer, "name", name);
    qv_snap_named_e(writer, "value", value);
    qv_jsonNamedSignedValue(writer, "ec", ec);
    qv_snap_named_s(writer, "collect_time", collect_time);
    qv_snap_named_n(writer, "groupid", groupid);
    qv_jsonObjectClose(writer);
    return;
  }
  const unsigned version = jvl.entry[JVL_POLLED_DATA_SNAPSHOT];
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, version);
  qv_snap_put_e(writer, name);
  qv_snap_put_e(writer, value);
  qv_jsonSignedValue(writer, ec);
  qv_snap_put_s(writer, collect_time);
  if (version != 0) qv_snap_put_n(writer, groupid);
  qv_jsonArrayClose(writer);
}

void JmxSnapshot::report(jsonOutFile *writer, const jvl_output_t &jvl) const {
  if (!writer) return;
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, jvl.entry[QV_JVL_JMX_SNAPSHOT]);
  qv_snap_put_e(writer, name);
  qv_snap_put_n(writer, group_id);
  qv_snap_put_n(writer, pid);
  qv_snap_put_e(writer, vm_name);
  qv_snap_put_n(writer, time);
  qv_snap_put_n(writer, static_cast<uint64_t>(error_code));
  qv_snap_put_e(writer, value);
  qv_jsonArrayClose(writer);
}
