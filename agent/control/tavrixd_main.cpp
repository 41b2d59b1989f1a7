// Entry point of the daemon.
#include <cstdio>

#include "qv_arguments.h"

namespace {
arguments g_arguments;
}

int main(int argc, char **argv) {
  read_arguments(argc, argv, &g_arguments);
  std::fprintf(stderr, "tavrixd: the daemon's start-up is not built yet\n");
  return 1;
}
