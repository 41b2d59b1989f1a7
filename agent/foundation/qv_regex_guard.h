// Compiling regular expressions that the collector supplies and that are
// matched against text a local user controls (log lines, syslog datagrams,
// file paths, socket peers).
//
// Accepted: POSIX extended expressions, within bounds that keep the C
// library's compile time and memory bounded. Refused:
// - back-references (\1 to \9 outside a bracket expression), the one
//   construct for which the C library's matcher backtracks and can run for
//   unbounded time on a short input; every other ERE construct matches in
//   time bounded by the input;
// - a repetition bound above QV_REGEX_MAX_BOUND;
// - an expression that, with every bounded repetition written out (its body
//   as many times as its upper bound; nested repetitions multiply), holds
//   more than QV_REGEX_MAX_ITEMS items, or more than QV_REGEX_MAX_OPTIONAL
//   optional items (each * + ? and |, and each optional copy of a bounded
//   repetition): the compiler builds that written-out form, and its time
//   grows with the square of the optional items.
#pragma once

#include <regex.h>
#include <stddef.h>
#include <stdint.h>

constexpr unsigned QV_REGEX_MAX_BOUND = 255;
constexpr uint64_t QV_REGEX_MAX_ITEMS = 8192;
constexpr uint64_t QV_REGEX_MAX_OPTIONAL = 256;

// True when pattern holds a back-reference outside a bracket expression.
bool qv_regex_has_backreference(const char *pattern);

// Why the pattern is refused before it is compiled (written into
// message[message_size]), as a regcomp error code: REG_ESUBREG for a
// back-reference, REG_BADBR for a bound above QV_REGEX_MAX_BOUND, REG_ESIZE
// for too many items written out; 0 when it may be compiled. Syntax errors
// are left to regcomp.
int qv_regex_refusal(const char *pattern, char *message, size_t message_size);

// regcomp(regex, pattern, flags) after qv_regex_refusal. 0 on success, else
// a regcomp error code (a refused pattern leaves nothing to free).
// *message, when given, receives the reason.
int qv_regcomp_guarded(regex_t *regex, const char *pattern, int flags, char *message, size_t message_size);
