#include "qv_version.h"

namespace {
// The middle number of a "MAJOR.MINOR.PATCH" string, or -1.
constexpr int qv_minor_of(const char *v) {
  while (*v >= '0' && *v <= '9') ++v;
  if (*v++ != '.') return -1;
  int n = 0;
  for (; *v >= '0' && *v <= '9'; ++v) n = n * 10 + (*v - '0');
  return *v == '.' ? n : -1;
}
}  // namespace

// The package version and the record's library number must not drift apart.
static_assert(qv_minor_of(QV_AGENT_VERSION) == QV_LIBVER, "QV_LIBVER must be the middle number of QV_AGENT_VERSION");

extern "C" const char *qv_version_words(void) { return QV_AGENT_VERSION " " QV_AGENT_BUILD; }
