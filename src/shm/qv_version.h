// Version words of the agent, shared by the daemon and the library.
#pragma once

#define QV_AGENT_VERSION "0.182.0"
#define QV_AGENT_BUILD "98a03621"
#define QV_AGENT_BUILD_SUFFIX ""
#define QV_AGENT_PACKAGE "tavrixd"

// Library version number written into every PROC record: the middle number
// of QV_AGENT_VERSION (checked in qv_version.cpp).
#define QV_LIBVER 182

// Numeric library version kept in process records (see qv_get_libver).
extern "C" const char *qv_version_words(void);
