// Entry point of the daemon.
#include <cstdio>

#include "qv_arguments.h"
#include "qv_shm_dump.h"
#include "qv_shm_utils.h"

namespace {
arguments g_arguments;
}

int main(int argc, char **argv) {
  read_arguments(argc, argv, &g_arguments);
  // Attach an existing segment 'X' only: a one-shot action never creates one.
  qv_shm_init(0);
  for (const char *o = g_arguments.opts; *o; o++) {
    if (*o != 'x' || !g_arguments.dump_shmem) continue;
    // Without a segment the dump says "Extended shared memory segment not
    // present".
    qv_shmem_dump(stdout, 0, nullptr);
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "tavrixd: the daemon's start-up is not built yet\n");
  return 1;
}
