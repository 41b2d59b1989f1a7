#include "qv_getline.h"

#include <cstring>

#include "qv_log.h"

namespace agent_utils {

char *qv_getline(char *buf, size_t size, FILE *stream) {
  if (!buf || size < 2 || !stream) return nullptr;
  for (;;) {
    if (!fgets(buf, (int)(size > 0x7fffffff ? 0x7fffffff : size), stream)) {
      if (ferror(stream)) qv_log(QV_LOG_WARN, 3600, "qv_getline: error reading stream");
      return nullptr;
    }
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
    // Only empty lines are skipped: a one-character final line or the last
    // piece of a long line still carries text.
    if (n > 0) return buf;
  }
}

}  // namespace agent_utils
