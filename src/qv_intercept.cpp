// Entry point of the preloaded library. The start-up logic lives in its own
// module; this file only holds the initialiser the loader runs.
#include "qv_version.h"

extern "C" __attribute__((visibility("default"))) void qvi_library_init(void) {}

__attribute__((constructor)) static void _qvi_constructor(void) { qvi_library_init(); }
