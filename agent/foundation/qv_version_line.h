// The agent's version line, as -V prints it and the start banner logs it.
#pragma once

#include <cstdio>

namespace agent_utils {

// "Quelvar Agent Version <version> Build <build><suffix> (Package: <package> )",
// built once in a static buffer; never null. Safe to call from any thread.
const char *qv_version_string();

// Writes the version line and a newline, one notice line and an empty line
// to `stream`.
void qv_print_version(FILE *stream);

}  // namespace agent_utils
