// Switch-off step shared by socket and file-name tracking; the other steps
// live with the socket tables (qv_socket_lib.cpp) and the file-name tables
// (qv_filename.cpp).
#include "qv_lib_hooks.h"

#include "qv_filename.h"
#include "qv_socket.h"

void qvi_close_process_tables(TrackProcess *self) {
  qvi_close_process_sockets(self);
  qvi_close_process_files();
}
