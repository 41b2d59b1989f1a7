// Start-up, fork and exit steps; the socket steps live with the socket
// tables (qv_socket_lib.cpp), the file-name steps with the file-name tables
// (qv_filename.cpp).
#include "qv_lib_hooks.h"

#include "qv_socket.h"

void qvi_close_process_tables(TrackProcess *self) { qvi_close_process_sockets(self); }
