// Entry point of the daemon.
#include <cstdio>
#include <cstring>

#include "qv_version.h"

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "-V") == 0) {
    std::printf("Quelvar Agent Version %s Build %s%s (Package: %s )\n", QV_AGENT_VERSION, QV_AGENT_BUILD,
                QV_AGENT_BUILD_SUFFIX, QV_AGENT_PACKAGE);
    return 0;
  }
  std::fprintf(stderr, "tavrixd: the daemon's start-up is not built yet\n");
  return 1;
}
