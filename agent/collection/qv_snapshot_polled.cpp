// Rows of polled-data and JMX results.
#include "qv_json_writer.h"
#include "qv_snapshot.h"
#include "qv_snapshot_fields.h"

namespace {

// Each table lists its fields in array order; the number after a member
// name is the member's place in the object form.
using Pd = PolledDataSnapshot;
using PdF = qv_snap<Pd>;
constexpr auto POLLED = qv_snap_make_table<Pd>({
    PdF::version(),
    PdF::e<&Pd::name>("name", 0),
    PdF::e<&Pd::value>("value", 1),
    PdF::number(qv_snap_kind::SIGNED, "ec", 2, &PdF::member_number<&Pd::ec>),
    PdF::s<&Pd::collect_time>("collect_time", 3),
    PdF::n<&Pd::groupid>("groupid", 4).from_version(1),
});
static_assert(POLLED.places_valid);

using Jx = JmxSnapshot;
using JxF = qv_snap<Jx>;
// A negative error code comes out as its 64-bit two's complement.
constexpr auto JMX = qv_snap_make_table<Jx>({
    JxF::version(),
    JxF::e<&Jx::name>(),
    JxF::n<&Jx::group_id>(),
    JxF::n<&Jx::pid>(),
    JxF::e<&Jx::vm_name>(),
    JxF::n<&Jx::time>(),
    JxF::n<&Jx::error_code>(),
    JxF::e<&Jx::value>(),
});
static_assert(JMX.places_valid);

}  // namespace

void PolledDataSnapshot::report(jsonOutFile *writer, DatafileFormatType format, const jvl_output_t &jvl) const {
  qv_snap_write(POLLED, *this, writer, format, jvl.entry[JVL_POLLED_DATA_SNAPSHOT]);
}

void JmxSnapshot::report(jsonOutFile *writer, const jvl_output_t &jvl) const {
  qv_snap_write(JMX, *this, writer, DATAFILE_FORMAT_JVL, jvl.entry[QV_JVL_JMX_SNAPSHOT]);
}
