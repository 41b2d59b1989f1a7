// Compiled with the include directories of one layer: the daemon's
// configuration header must be found from the daemon's foundation and not
// from the operating-system layer below it.
#include "qv_config.h"
