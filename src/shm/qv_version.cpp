#include "qv_version.h"

extern "C" const char *qv_version_words(void) { return QV_AGENT_VERSION " " QV_AGENT_BUILD; }
