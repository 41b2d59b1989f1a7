// Rows of the system snapshot: the system itself, its processors, file
// systems, disks and network interfaces.
#include "qv_json_writer.h"
#include "qv_snapshot.h"
#include "qv_snapshot_write.h"

void ProcessorSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  if (!writer) return;
  if (format == DATAFILE_FORMAT_OBJECT) {
    qv_jsonObjectOpen(writer);
    qv_snap_named_s(writer, "Name", Name);
    qv_snap_named_n(writer, "KernelTime", KernelTime);
    qv_snap_named_n(writer, "UserTime", UserTime);
    qv_snap_named_n(writer, "IdleTime", IdleTime);
    qv_jsonObjectClose(writer);
    return;
  }
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, 0);
  qv_snap_put_n(writer, IdleTime);
  qv_snap_put_s(writer, Name);
  qv_snap_put_n(writer, KernelTime);
  qv_snap_put_n(writer, UserTime);
  qv_jsonArrayClose(writer);
}

void DiskSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  if (!writer) return;
  if (format == DATAFILE_FORMAT_OBJECT) {
    qv_jsonObjectOpen(writer);
    qv_snap_named_e(writer, "name", name);
    qv_snap_named_n(writer, "value", value);
    qv_snap_named_n(writer, "inodeMax", inodeMax);
    qv_snap_named_n(writer, "inodeUsed", inodeUsed);
    qv_jsonObjectClose(writer);
    return;
  }
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, 0);
  qv_snap_put_e(writer, name);
  qv_snap_put_n(writer, value);
  qv_snap_put_s(writer, "");
  qv_snap_put_n(writer, inodeMax);
  qv_snap_put_n(writer, inodeUsed);
  qv_jsonArrayClose(writer);
}

void DiskIOSnapshot::report(jsonOutFile *writer, DatafileFormatType format) const {
  if (!writer) return;
  if (format == DATAFILE_FORMAT_OBJECT) {
    qv_jsonObjectOpen(writer);
    qv_snap_named_e(writer, "Name", Name);
    qv_snap_named_n(writer, "IOTime", IOTime);
    qv_snap_named_n(writer, "WeightedIOTime", WeightedIOTime);
    qv_jsonObjectClose(writer);
    return;
  }
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, 0);
  qv_snap_put_e(writer, Name);
  qv_snap_put_n(writer, IOTime);
  qv_snap_put_n(writer, WeightedIOTime);
  qv_jsonArrayClose(writer);
}

void NetworkDeviceSnapshot::report(jsonOutFile *writer, DatafileFormatType format, int version) const {
  if (!writer) return;
  const uint64_t up = state == 1 ? 1 : 0;
  if (format == DATAFILE_FORMAT_OBJECT) {
    qv_jsonObjectOpen(writer);
    qv_snap_named_e(writer, "Name", Name);
    qv_snap_named_n(writer, "Recv", Recv);
    qv_snap_named_n(writer, "Sent", Sent);
    qv_snap_named_n(writer, "up", up);
    qv_snap_named_n(writer, "RxErrors", RxErrors);
    qv_snap_named_n(writer, "TxErrors", TxErrors);
    qv_snap_named_n(writer, "RxDiscards", RxDiscards);
    qv_snap_named_n(writer, "TxDiscards", TxDiscards);
    qv_snap_named_n(writer, "RxUcastPkts", RxUcastPkts);
    qv_snap_named_n(writer, "TxUcastPkts", TxUcastPkts);
    qv_jsonObjectClose(writer);
    return;
  }
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, static_cast<uint32_t>(version));
  qv_snap_put_e(writer, Name);
  qv_snap_put_n(writer, Recv);
  qv_snap_put_n(writer, Sent);
  qv_snap_put_n(writer, RxErrors);
  qv_snap_put_n(writer, TxErrors);
  qv_snap_put_n(writer, RxDiscards);
  qv_snap_put_n(writer, TxDiscards);
  qv_snap_put_n(writer, RxUcastPkts);
  qv_snap_put_n(writer, TxUcastPkts);
  qv_snap_put_n(writer, up);
  if (version > 0) {
    qv_snap_put_n(writer, RxMulticast);
    qv_snap_put_n(writer, TxMulticast);
    qv_snap_put_n(writer, RxBroadcast);
    qv_snap_put_n(writer, TxBroadcast);
  }
  qv_jsonArrayClose(writer);
}

void SystemSnapshot::report(jsonOutFile *writer, DatafileFormatType format, const jvl_output_t &jvl) const {
  if (!writer) return;
  if (format == DATAFILE_FORMAT_OBJECT) _report_old(writer);
  else _report_new(writer, jvl);
}

void SystemSnapshot::_report_old(jsonOutFile *writer) const {
  if (!writer) return;
  const DatafileFormatType obj = DATAFILE_FORMAT_OBJECT;
  qv_jsonMemberName(writer, "SystemInfo");
  qv_jsonObjectOpen(writer);
  qv_snap_named_e(writer, "CollectorID", CollectorID);  // set by the collector
  qv_snap_named_s(writer, "OS", OS);
  qv_snap_named_s(writer, "OSType", OSType);
  qv_snap_named_e(writer, "HostName", HostName);
  qv_snap_named_n(writer, "LastRxStatus", LastRxStatus);
  qv_snap_named_s(writer, "time", time);
  qv_snap_named_s(writer, "timezone", "GMT+0000");
  qv_snap_named_s(writer, "Version", Version);
  qv_snap_named_s(writer, "Build", Build);
  qv_jsonObjectClose(writer);

  qv_jsonMemberName(writer, "SystemSnapshot");
  qv_jsonObjectOpen(writer);
  qv_snap_named_s(writer, "Name", Name);
  qv_snap_named_n(writer, "CollectionDurationInUs", CollectionDurationInUs);
  qv_snap_named_n(writer, "Memory", Memory);
  qv_snap_named_n(writer, "SwapAndPhysicalUsed", SwapAndPhysicalUsed);
  qv_snap_named_n(writer, "Flags", Flags);
  qv_snap_named_n(writer, "KernelTime", KernelTime);
  qv_snap_named_n(writer, "UserTime", UserTime);
  qv_snap_named_n(writer, "IdleTime", IdleTime);
  qv_snap_named_n(writer, "Uptime", Uptime);
  qv_snap_named_n(writer, "ProcessorQDepth", ProcessorQDepth);
  qv_jsonMemberName(writer, "Processor");
  qv_snap_put_list(writer, processors, [&](const ProcessorSnapshot &p) { p.report(writer, obj); });
  qv_snap_named_s(writer, "LoadAverage", LoadAverage);
  qv_snap_named_n(writer, "ProcessCount", ProcessCount);
  qv_snap_named_n(writer, "ThreadCount", ThreadCount);
  qv_snap_named_n(writer, "ReadBytes", ReadBytes);
  qv_snap_named_n(writer, "WriteBytes", WriteBytes);
  qv_snap_named_n(writer, "PageFaults", PageFaults);
  qv_snap_named_n(writer, "ContextSwitches", ContextSwitches);
  qv_jsonMemberName(writer, "Disk");
  qv_snap_put_list(writer, disks, [&](const DiskSnapshot &d) { d.report(writer, obj); });
  qv_jsonMemberName(writer, "DiskIO");
  qv_snap_put_list(writer, disk_ios, [&](const DiskIOSnapshot &d) { d.report(writer, obj); });
  qv_jsonMemberName(writer, "NetworkDevice");
  qv_snap_put_list(writer, network_devices, [&](const NetworkDeviceSnapshot &n) { n.report(writer, obj, 0); });
  qv_jsonObjectClose(writer);
}

void SystemSnapshot::_report_new(jsonOutFile *writer, const jvl_output_t &jvl) const {
  if (!writer) return;
  const DatafileFormatType fmt = DATAFILE_FORMAT_JVL;
  const unsigned version = jvl.entry[JVL_SYSTEM_SNAPSHOT];
  const int net_version = jvl.entry[JVL_NETWORK_DEVICE_SNAPSHOT];
  qv_jsonArrayOpen(writer);
  qv_snap_put_n(writer, version);
  qv_snap_put_s(writer, Name);
  qv_snap_put_s(writer, OS);
  qv_snap_put_e(writer, HostName);
  qv_snap_put_n(writer, Memory);
  qv_snap_put_n(writer, KernelTime);
  qv_snap_put_n(writer, UserTime);
  qv_snap_put_n(writer, IdleTime);
  qv_snap_put_n(writer, 0);
  qv_snap_put_n(writer, 0);
  qv_snap_put_list(writer, processors, [&](const ProcessorSnapshot &p) { p.report(writer, fmt); });
  qv_snap_put_n(writer, ProcessCount);
  qv_snap_put_n(writer, ThreadCount);
  qv_snap_put_n(writer, ReadBytes);
  qv_snap_put_n(writer, WriteBytes);
  qv_snap_put_n(writer, PageFaults);
  qv_snap_put_n(writer, ContextSwitches);
  qv_snap_put_list(writer, disks, [&](const DiskSnapshot &d) { d.report(writer, fmt); });
  qv_snap_put_list(writer, disk_ios, [&](const DiskIOSnapshot &d) { d.report(writer, fmt); });
  qv_snap_put_list(writer, network_devices,
                   [&](const NetworkDeviceSnapshot &n) { n.report(writer, fmt, net_version); });
  qv_snap_put_empty_array(writer);  // no record kind fills this list
  qv_snap_put_n(writer, Uptime);
  qv_snap_put_n(writer, CollectionDurationInUs);
  qv_snap_put_e(writer, LoadAverage);
  if (version != 0) {
    qv_snap_put_n(writer, ProcessorQDepth);
    qv_snap_put_n(writer, SwapAndPhysicalUsed);
  }
  qv_jsonArrayClose(writer);
}
