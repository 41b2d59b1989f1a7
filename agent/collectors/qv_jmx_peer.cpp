#include "qv_jmx_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qv_os_roots.h"

namespace {

// The owner of the IPv4 TCP socket whose local end is `local` and remote end
// `remote`, from the kernel's table (addresses as the kernel prints them: the
// address word as stored, the port in host order).
int _tcp_owner(const sockaddr_in &local, const sockaddr_in &remote, uid_t *uid, const char **why) {
  char path[256];
  if (!agent_utils::qv_os_path(path, sizeof path, agent_utils::qv_os_proc_root(), "/net/tcp")) {
    *why = "path of the TCP table too long";
    return 0;
  }
  FILE *f = fopen(path, "re");
  if (!f) {
    *why = "TCP table unreadable";
    return 0;
  }
  char line[512];
  int found = 0;
  // Header line first; every entry is "sl: local rem st tx:rx tr:when retr uid ...".
  if (!fgets(line, sizeof line, f)) line[0] = '\0';
  while (!found && fgets(line, sizeof line, f)) {
    unsigned la, lp, ra, rp, st;
    unsigned long owner;
    if (sscanf(line, " %*u: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %lu", &la, &lp, &ra, &rp, &st, &owner) != 6)
      continue;
    if (la == local.sin_addr.s_addr && lp == ntohs(local.sin_port) && ra == remote.sin_addr.s_addr &&
        rp == ntohs(remote.sin_port)) {
      *uid = static_cast<uid_t>(owner);
      found = 1;
    }
  }
  fclose(f);
  if (!found) *why = "no TCP table entry for the peer";
  return found;
}

}  // namespace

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
  return _tcp_owner(peer, reinterpret_cast<const sockaddr_in &>(own), uid, why);
}
