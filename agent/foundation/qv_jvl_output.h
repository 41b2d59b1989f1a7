// Row versions of the JVL data-file format, one byte per record kind, as the
// JVLDataFormat configuration value sets them. Held in the agent
// configuration record; read by the snapshot and summary writers.
#pragma once

#include <cstdint>

// Format versions of the data-file records, one byte each (0 or 1), set from
// the JSON value of JVLDataFormat.
struct jvl_output_t {
  uint8_t entry[18];
};
// Bytes that take a value from the configuration; every other byte stays 0.
enum jvl_output_index {
  JVL_VALID = 0,  // JVLDataFormat held valid JSON: the data files use the array format
  JVL_SYSTEM_SNAPSHOT = 1,
  JVL_NETWORK_DEVICE_SNAPSHOT = 5,
  JVL_POLLED_DATA_SNAPSHOT = 8,
  JVL_SYSTEM_SUMMARY = 16,
  JVL_NETWORK_DEVICES_SUMMARY = 17,
};
