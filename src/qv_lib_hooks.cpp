// Empty until socket and file-name tracking land; see qv_lib_hooks.h.
#include "qv_lib_hooks.h"

void qv_os_add_socks_from_kernel(TrackProcess *) {}
void stlv_cache_clean(int) {}
void qvi_sd_caches_clear(void) {}
void qvi_socklist_clear(void) {}
void qvi_close_process_tables(TrackProcess *) {}
