// Row versions of the JVL data-file format, one byte per record kind, as the
// JVLDataFormat configuration value sets them. Held in the agent
// configuration record; read by the snapshot and summary writers.
#pragma once

#include <cstdint>

// Byte positions inside jvl_output_t. Only QV_JVL_FORMAT, QV_JVL_SYSTEM,
// QV_JVL_NETWORK_DEVICE, QV_JVL_POLLED_DATA and the two summary bytes ever
// take a value from the configuration; the others stay 0.
enum jvl_output_index {
  QV_JVL_FORMAT = 0,  // 1: the data files use the JVL (array) format
  QV_JVL_SYSTEM = 1,
  QV_JVL_PROCESSOR = 2,
  QV_JVL_DISK = 3,
  QV_JVL_DISK_IO = 4,
  QV_JVL_NETWORK_DEVICE = 5,
  QV_JVL_LOG_MESSAGE = 6,
  QV_JVL_NAGIOS_SCRIPT = 7,
  QV_JVL_POLLED_DATA = 8,
  QV_JVL_JMX = 9,
  QV_JVL_PROCESS = 10,
  QV_JVL_STATSD = 11,
  QV_JVL_THREAD = 12,
  QV_JVL_TRANSACTION = 13,
  QV_JVL_TVT = 14,
  QV_JVL_SYSTEM_SUMMARY = 16,
  QV_JVL_NETWORK_DEVICES_SUMMARY = 17,
  QV_JVL_OUTPUT_SIZE = 18,
};

struct jvl_output_t {
  uint8_t version[QV_JVL_OUTPUT_SIZE];

  uint8_t operator[](jvl_output_index i) const { return version[i]; }
  uint8_t &operator[](jvl_output_index i) { return version[i]; }
};

static_assert(sizeof(jvl_output_t) == 18, "jvl_output_t is eighteen bytes");
