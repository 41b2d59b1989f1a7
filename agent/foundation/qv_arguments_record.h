// The record the daemon's command line fills. It heads the agent
// configuration record, so it lives below the command-line reader.
#pragma once

#include <cstddef>
#include <cstdint>

// Option letters in command-line order plus the values they carry. The
// start-up acts on the letters; the configuration loader takes `datadir`,
// the JMX daemon launch `logdir`.
struct arguments {
  int32_t opt_count;     // letters stored in `opts`
  int32_t pid;           // process id given to -e or -f
  int32_t dump_system;   // -x system
  int32_t dump_process;  // -x process
  int32_t dump_shmem;    // -x shmem
  int32_t debug;         // 1 for -d/--debug, N for -dN
  char container[260];   // argument of -c
  char diag_dir[260];    // bundle directory of -b ("./qv-diag" without one)
  int32_t preload;       // 1 while the preload may be installed; -l clears it
  char opts[30];         // option letters, NUL-terminated; '1'..'4' for the directory options
  char datadir[260];     // --datadir
  char logdir[260];      // --logdir
  char libdir[260];      // --libdir
  char piddir[260];      // --piddir
  char prefix[782];      // installation prefix; informational only
};

static_assert(offsetof(arguments, container) == 24 && offsetof(arguments, preload) == 544 &&
                  offsetof(arguments, opts) == 548 && offsetof(arguments, prefix) == 1618 && sizeof(arguments) == 2400,
              "the arguments record keeps its fixed layout");

// Longest text argument (directory, container, bundle directory) accepted.
inline constexpr size_t QV_ARG_TEXT_MAX = 259;
// Most option letters one command line may carry (`opts` keeps its NUL).
inline constexpr int QV_ARG_MAX_OPTIONS = 29;
