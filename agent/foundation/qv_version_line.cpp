#include "qv_version_line.h"

#include "qv_version.h"

namespace agent_utils {

namespace {

struct VersionLine {
  char text[260];
  VersionLine() {
    std::snprintf(text, sizeof text, "Quelvar Agent Version %s Build %s%s (Package: %s )", QV_AGENT_VERSION,
                  QV_AGENT_BUILD, QV_AGENT_BUILD_SUFFIX, QV_AGENT_PACKAGE);
  }
};

}  // namespace

const char *qv_version_string() {
  // A function-local static is built exactly once even when several
  // threads ask first at the same time.
  static const VersionLine line;
  return line.text;
}

void qv_print_version(FILE *stream) {
  std::fprintf(stream, "%s\n", qv_version_string());
  std::fprintf(stream, "Host monitoring agent for Linux x86-64 (daemon and preloaded interception library).\n");
  std::fprintf(stream, "\n");
}

}  // namespace agent_utils
