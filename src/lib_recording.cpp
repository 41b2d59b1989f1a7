// The wrappers' recording steps. Empty until socket tracking, file-name
// tracking and capture are linked in; see qv_lib_hooks.h.
#include <stdint.h>

#include "qv_lib_hooks.h"

int qvi_rec_is_socket(int) { return 0; }
void qvi_rec_socket(TrackProcess *, int, int, int) {}
void qvi_rec_bind(TrackProcess *, int, const struct sockaddr *) {}
void qvi_rec_connect(TrackProcess *, int, const struct sockaddr *) {}
void qvi_rec_listen(TrackProcess *, int) {}
void qvi_rec_accept(TrackProcess *, int, const struct sockaddr *) {}
void qvi_rec_sock_rx(TrackProcess *, int, int64_t, const struct sockaddr *) {}
void qvi_rec_sock_tx(TrackProcess *, int, int64_t, const struct sockaddr *) {}
void qvi_rec_sock_peer(TrackProcess *, int, const struct sockaddr *) {}
void qvi_rec_sock_close(TrackProcess *, int) {}
void qvi_rec_dup(TrackProcess *, int, int) {}
void qvi_rec_capture_rx(TrackProcess *, int, const void *, int64_t) {}
void qvi_rec_capture_tx(TrackProcess *, int, const void *, int64_t) {}
void qvi_rec_file_open(TrackProcess *, int, const char *, uint64_t) {}
void qvi_rec_file_close(TrackProcess *, int) {}
void qvi_rec_file_read(TrackProcess *, int) {}
void qvi_rec_file_written(TrackProcess *, int) {}
void qvi_rec_file_delete(TrackProcess *, const char *, int) {}
void qvi_rec_file_rename(TrackProcess *, const char *, const char *) {}
