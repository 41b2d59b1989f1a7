#include "qv_regex_guard.h"

#include <cstdio>
#include <cstring>

namespace {

// The end of the bracket expression that starts at p ('['), or null when it
// does not end.
const char *bracket_end(const char *p) {
  ++p;
  if (*p == '^') ++p;
  if (*p == ']') ++p;  // a leading ']' is literal
  while (*p && *p != ']') {
    if (p[0] == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
      char kind = p[1];
      const char *close = p + 2;
      while (*close && !(close[0] == kind && close[1] == ']')) ++close;
      if (!*close) return nullptr;
      p = close + 2;
      continue;
    }
    ++p;
  }
  return *p ? p : nullptr;
}

}  // namespace

bool qv_regex_has_backreference(const char *pattern) {
  if (!pattern) return false;
  for (const char *p = pattern; *p; ++p) {
    if (*p == '\\') {
      if (p[1] >= '1' && p[1] <= '9') return true;
      if (!p[1]) return false;
      ++p;
    } else if (*p == '[') {
      const char *end = bracket_end(p);
      if (!end) return false;  // regcomp refuses it anyway
      p = end;
    }
  }
  return false;
}

int qv_regcomp_guarded(regex_t *regex, const char *pattern, int flags, char *message, size_t message_size) {
  if (qv_regex_has_backreference(pattern)) {
    if (message && message_size) snprintf(message, message_size, "back-references are not accepted");
    return REG_ESUBREG;
  }
  int rc = regcomp(regex, pattern, flags);
  if (rc != 0 && message && message_size) regerror(rc, regex, message, message_size);
  return rc;
}
