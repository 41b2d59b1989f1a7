// The mappings of a process (/proc/<pid>/maps) for the library's
// hot-patching code: protections, placement of trampoline pages and load
// addresses. Raw system calls only, no allocation, no logging; callable from
// the preloaded library.
#pragma once

#include <stdint.h>

struct qv_os_mapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;   // file offset of start
  int prot;          // PROT_READ | PROT_WRITE | PROT_EXEC
  const char *path;  // "" for anonymous mappings; valid only during the callback
  const char *line;  // the whole line as the kernel wrote it; valid only during the callback
};

// Calls fn for each mapping of process pid (0: this process) in address
// order until fn returns non-zero. A path longer than the line buffer is
// given as "" (no mapping is matched by a cut name). 1 when the list was
// walked (or stopped by fn), 0 with errno set when it cannot be read.
int qv_os_walk_maps(int pid, int (*fn)(const qv_os_mapping *m, void *ctx), void *ctx);
