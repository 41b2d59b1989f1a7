// Line reader for the daemon's text inputs (/proc files, command output).
//
// A one-character last line (or last piece of a long line) is kept; only empty
// lines are skipped.
#pragma once

#include <cstddef>
#include <cstdio>

namespace agent_utils {

// Reads the next non-empty line of `stream` into buf (size bytes) without
// its newline and returns buf; a line longer than size - 1 characters comes
// back in pieces on successive calls. Null at end of input or on a read
// error (logged at warning level, at most once an hour).
char *qv_getline(char *buf, size_t size, FILE *stream);

}  // namespace agent_utils
