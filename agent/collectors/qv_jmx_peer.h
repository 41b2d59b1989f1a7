// Who is at the other end of a connection to the JMX link: the real uid of
// the connecting process, learnt from the kernel rather than from anything
// the client says.
#pragma once

#include <sys/types.h>

// The uid of the peer of the accepted stream socket `socket`: SO_PEERCRED
// for a Unix-domain socket; for TCP over IPv4 (where SO_PEERCRED tells
// nothing) the owner of the /proc/net/tcp entry whose local address is the
// peer's address and whose remote address is this socket's. 1 and *uid on
// success; 0 with a constant text in *why when it cannot be told.
int qv_jmx_peer_uid(int socket, uid_t *uid, const char **why);
