// Start-up, fork and exit steps of file-name tracking, which does nothing
// yet; the socket steps live with the socket tables (qv_socket_lib.cpp).
#include "qv_lib_hooks.h"

#include "qv_socket.h"

void qvi_close_process_tables(TrackProcess *self) { qvi_close_process_sockets(self); }
void qvi_filename_proc_new(TrackProcess *) {}
