#include "qv_jmx_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "qv_os_net.h"

int qv_jmx_peer_uid(int socket, uid_t *uid, const char **why) {
  sockaddr_storage own{};
  socklen_t len = sizeof own;
  if (getsockname(socket, reinterpret_cast<sockaddr *>(&own), &len) != 0) {
    *why = "getsockname failed";
    return 0;
  }
  if (own.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof cred) {
      *why = "SO_PEERCRED failed";
      return 0;
    }
    *uid = cred.uid;
    return 1;
  }
  if (own.ss_family != AF_INET) {
    *why = "address family not supported";
    return 0;
  }
  sockaddr_in peer{};
  len = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET) {
    *why = "getpeername failed";
    return 0;
  }
  // The client's own socket: its local end is our peer, its remote end us.
  // Java's default is an IPv6 socket connected to the IPv4-mapped address.
  int found = qv_os::qv_os_tcp_owner(peer, reinterpret_cast<const sockaddr_in &>(own), uid);
  if (found < 0) *why = "the TCP tables cannot be read";
  if (found == 0) *why = "no TCP table entry for the peer";
  return found > 0;
}
