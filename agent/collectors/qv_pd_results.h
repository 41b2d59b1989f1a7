// Results of polled-data commands (scripts run by the polled-data workers,
// JMX queries answered through the JMX link), gathered into result groups
// that the collector thread takes once per collection.
//
// A result with group id 0 is passed on at the next collection. Results of
// a group with an id are passed on together, one of each command of the
// group (the group table says how many commands it has); a group that
// stays incomplete for twice its longest interval (at least 10 minutes),
// or whose id is not in the group table, is dropped with a warning, since
// it would never complete.
#pragma once

#include <sys/time.h>

#include <cstdint>

struct pd_results_t {
  pd_results_t *next;
  char *name;     // command name
  char *vm_name;  // virtual-machine name of a JMX result, else null
  uint64_t pid;   // process id of a JMX result, 0 for scripts
  uint64_t group_id;
  char *output;
  int32_t error_code;
  struct timeval time;    // when the command ran, wall clock
  bool jmx;               // result of the JMX link
  bool output_truncated;  // the output was cut at the cap
};

// Adds one result (the texts are copied; vm_name may be null). True when it
// was stored; false for a null name, output or time, or when memory runs
// out. Any thread (workers, JMX link).
bool pd_results_process(const char *name, uint64_t group_id, const char *output, int32_t error_code,
                        const struct timeval *time, uint64_t pid, const char *vm_name, bool jmx,
                        bool output_truncated = false);

// Detaches every complete result group and returns their results as one
// chain (null when none); the caller owns it and frees it with
// pd_results_free. Also drops expired incomplete groups. Collector thread.
pd_results_t *pd_results_get();

// Frees a result chain with its texts; returns null.
pd_results_t *pd_results_free(pd_results_t *list);

// Frees every result group and its results (a new configuration).
void pd_results_cleanup();
