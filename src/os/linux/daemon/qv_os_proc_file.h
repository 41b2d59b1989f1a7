// The daemon's one way to open a /proc file as a stdio stream, below the
// /proc root that tests re-root (qv_os_roots.h). The library never uses
// stdio; its readers go through qv_os_io.h.
#pragma once

#include <stdio.h>

namespace qv_os {

// Opens the /proc root + rest (printf style) for reading, close-on-exec; the
// stream, or null with errno set (ENAMETOOLONG when the path does not fit,
// so that a cut path never names another file).
FILE *qv_os_fopen_proc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv_os
