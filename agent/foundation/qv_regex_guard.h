// Compiling regular expressions that the collector supplies and that are
// matched against text a local user controls (log lines, syslog datagrams,
// file paths, socket peers).
//
// Accepted: POSIX extended expressions. Refused: back-references (\1 to \9
// outside a bracket expression), the one construct for which the C
// library's matcher backtracks and can run for unbounded time on a short
// input; every other ERE construct matches in time bounded by the input.
#pragma once

#include <regex.h>

// True when pattern holds a back-reference outside a bracket expression.
bool qv_regex_has_backreference(const char *pattern);

// regcomp(regex, pattern, flags) after refusing a back-reference. 0 on
// success, else a regcomp error code (REG_ESUBREG for a refused pattern,
// with nothing to free). *message, when given, receives the reason.
int qv_regcomp_guarded(regex_t *regex, const char *pattern, int flags, char *message, size_t message_size);
