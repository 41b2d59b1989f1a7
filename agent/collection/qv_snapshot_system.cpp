// Rows of the system snapshot: the system itself, its processors, file
// systems, disks and network interfaces.
#include "qv_json_writer.h"
#include "qv_snapshot.h"
#include "qv_snapshot_fields.h"

namespace {

// Each table lists its fields in array order; the number after a member
// name is the member's place in the object form.
using Pc = ProcessorSnapshot;
using PcF = qv_snap<Pc>;
// Name uses the S kind (the system's own "Processor%d" text), unlike names read from outside; the
// array puts IdleTime before Name.
constexpr auto PROCESSOR = qv_snap_make_table<Pc>({
    PcF::version(),
    PcF::n<&Pc::IdleTime>("IdleTime", 3),
    PcF::s<&Pc::Name>("Name", 0),
    PcF::n<&Pc::KernelTime>("KernelTime", 1),
    PcF::n<&Pc::UserTime>("UserTime", 2),
});
static_assert(PROCESSOR.places_valid);

using Dk = DiskSnapshot;
using DkF = qv_snap<Dk>;
// The unnamed text field puts an empty string between value and inodeMax in the array only, giving
// [version, name, value, "", inodeMax, inodeUsed], while the object has four members.
constexpr auto DISK = qv_snap_make_table<Dk>({
    DkF::version(),
    DkF::e<&Dk::name>("name", 0),
    DkF::n<&Dk::value>("value", 1),
    DkF::text(qv_snap_kind::S, nullptr, QV_SNAP_NOT_IN_OBJECT, [](const Dk &, char *) { return ""; }),
    DkF::n<&Dk::inodeMax>("inodeMax", 2),
    DkF::n<&Dk::inodeUsed>("inodeUsed", 3),
});
static_assert(DISK.places_valid);

using Io = DiskIOSnapshot;
using IoF = qv_snap<Io>;
constexpr auto DISK_IO = qv_snap_make_table<Io>({
    IoF::version(),
    IoF::e<&Io::Name>("Name", 0),
    IoF::n<&Io::IOTime>("IOTime", 1),
    IoF::n<&Io::WeightedIOTime>("WeightedIOTime", 2),
});
static_assert(DISK_IO.places_valid);

using Nd = NetworkDeviceSnapshot;
using NdF = qv_snap<Nd>;
// up turns state 1 into 1 and any other state into 0; it is array element 10 but object place 3,
// after Sent. The four from_version(1) counters have no object place, so a version 0 array has 11
// elements, a version 1 array 15, and the object never holds them.
constexpr auto NETWORK_DEVICE = qv_snap_make_table<Nd>({
    NdF::version(),
    NdF::e<&Nd::Name>("Name", 0),
    NdF::n<&Nd::Recv>("Recv", 1),
    NdF::n<&Nd::Sent>("Sent", 2),
    NdF::n<&Nd::RxErrors>("RxErrors", 4),
    NdF::n<&Nd::TxErrors>("TxErrors", 5),
    NdF::n<&Nd::RxDiscards>("RxDiscards", 6),
    NdF::n<&Nd::TxDiscards>("TxDiscards", 7),
    NdF::n<&Nd::RxUcastPkts>("RxUcastPkts", 8),
    NdF::n<&Nd::TxUcastPkts>("TxUcastPkts", 9),
    NdF::number(qv_snap_kind::N, "up", 3, [](const Nd &n) -> uint64_t { return n.state == 1 ? 1 : 0; }),
    NdF::n<&Nd::RxMulticast>().from_version(1),
    NdF::n<&Nd::TxMulticast>().from_version(1),
    NdF::n<&Nd::RxBroadcast>().from_version(1),
    NdF::n<&Nd::TxBroadcast>().from_version(1),
});
static_assert(NETWORK_DEVICE.places_valid);

// Nested rows take the format of the system row; the network rows' version
// has its own byte (none in the object form).
unsigned network_version(const qv_snap_ctx &c) {
  // The byte is JVL_NETWORK_DEVICE_SNAPSHOT, not the system row's own, so a system row of version
  // 0 can carry network rows of version 1. The object form, or a null jvl, gives 0.
  return c.format == DATAFILE_FORMAT_OBJECT || !c.jvl ? 0 : c.jvl->entry[JVL_NETWORK_DEVICE_SNAPSHOT];
}

using Sy = SystemSnapshot;
using SyF = qv_snap<Sy>;
// The object form writes two members, "SystemInfo" and "SystemSnapshot", into
// the object the caller has open.
constexpr auto SYSTEM = qv_snap_make_table<Sy>({
    SyF::version(),
    SyF::s<&Sy::Name>("Name", 12),
    SyF::s<&Sy::OS>("OS", 2),
    SyF::e<&Sy::HostName>("HostName", 4),
    SyF::n<&Sy::Memory>("Memory", 14),
    SyF::n<&Sy::KernelTime>("KernelTime", 17),
    SyF::n<&Sy::UserTime>("UserTime", 18),
    SyF::n<&Sy::IdleTime>("IdleTime", 19),
    SyF::zero(),
    SyF::zero(),
    SyF::list("Processor", 22,
              [](const Sy &s, const qv_snap_ctx &c) { qv_snap_write_list(PROCESSOR, s.processors, c); }),
    SyF::n<&Sy::ProcessCount>("ProcessCount", 24),
    SyF::n<&Sy::ThreadCount>("ThreadCount", 25),
    SyF::n<&Sy::ReadBytes>("ReadBytes", 26),
    SyF::n<&Sy::WriteBytes>("WriteBytes", 27),
    SyF::n<&Sy::PageFaults>("PageFaults", 28),
    SyF::n<&Sy::ContextSwitches>("ContextSwitches", 29),
    SyF::list("Disk", 30, [](const Sy &s, const qv_snap_ctx &c) { qv_snap_write_list(DISK, s.disks, c); }),
    SyF::list("DiskIO", 31, [](const Sy &s, const qv_snap_ctx &c) { qv_snap_write_list(DISK_IO, s.disk_ios, c); }),
    SyF::list("NetworkDevice", 32,
              [](const Sy &s, const qv_snap_ctx &c) {
                // Only this list passes a version; processor, disk and disk-I/O rows nested here
                // are always version 0.
                qv_snap_write_list(NETWORK_DEVICE, s.network_devices, c, network_version(c));
              }),
    SyF::empty_list(),  // no record kind fills this list
    SyF::n<&Sy::Uptime>("Uptime", 20),
    SyF::n<&Sy::CollectionDurationInUs>("CollectionDurationInUs", 13),
    SyF::e<&Sy::LoadAverage>("LoadAverage", 23),
    SyF::n<&Sy::ProcessorQDepth>("ProcessorQDepth", 21).from_version(1),
    SyF::n<&Sy::SwapAndPhysicalUsed>("SwapAndPhysicalUsed", 15).from_version(1),
    // Object form only.
    SyF::open("SystemInfo", 0),
    SyF::e<&Sy::CollectorID>("CollectorID", 1).only_object(),  // set by the collector
    SyF::s<&Sy::OSType>("OSType", 3).only_object(),
    SyF::n<&Sy::LastRxStatus>("LastRxStatus", 5).only_object(),
    SyF::s<&Sy::time>("time", 6).only_object(),
    SyF::text(qv_snap_kind::S, "timezone", 7, [](const Sy &, char *) { return "GMT+0000"; }).only_object(),
    SyF::s<&Sy::Version>("Version", 8).only_object(),
    SyF::s<&Sy::Build>("Build", 9).only_object(),
    SyF::close(10),
    SyF::open("SystemSnapshot", 11),
    SyF::n<&Sy::Flags>("Flags", 16).only_object(),
    SyF::close(33),
});
// This check covers the OPEN and CLOSE markers too, at places 0, 10, 11 and 33. SystemInfo
// therefore holds places 1 to 9 and SystemSnapshot places 12 to 32, so a member's place decides
// its group.
static_assert(SYSTEM.places_valid);

}  // namespace

void ProcessorSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  qv_snap_write(PROCESSOR, *this, writer, format);
}

void DiskSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  qv_snap_write(DISK, *this, writer, format);
}

void DiskIOSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  qv_snap_write(DISK_IO, *this, writer, format);
}

// A caller writing this row alone must pass the network version itself; the object form ignores
// it.
void NetworkDeviceSnapshot::report(jsonOutFile *writer, DatafileFormatType format, unsigned version) const {
  qv_snap_write(NETWORK_DEVICE, *this, writer, format, version);
}

// Every format other than the object one takes the JVL path, as the enum's rule says.
void SystemSnapshot::report(jsonOutFile *writer, DatafileFormatType format, const jvl_output_t &jvl) const {
  if (format == DATAFILE_FORMAT_OBJECT) _report_old(writer);
  else _report_new(writer, jvl);
}

void SystemSnapshot::_report_old(jsonOutFile *writer) const {
  // The writer is checked here because qv_snap_write_object itself does not check it. The context
  // is built by hand since qv_snap_write always opens its own object; own_object false writes both
  // groups into the caller's object. The null jvl gives network rows version 0.
  if (!writer) return;
  qv_snap_ctx c;
  c.writer = writer;
  c.format = DATAFILE_FORMAT_OBJECT;
  c.version = 0;
  c.jvl = nullptr;
  qv_snap_write_object(SYSTEM, *this, c, false);
}

// &jvl reaches the nested NetworkDevice list through the context; without it network_version would
// give 0.
void SystemSnapshot::_report_new(jsonOutFile *writer, const jvl_output_t &jvl) const {
  qv_snap_write(SYSTEM, *this, writer, DATAFILE_FORMAT_JVL, jvl.entry[JVL_SYSTEM_SNAPSHOT], &jvl);
}
