#include "qv_jmx_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <strings.h>

#include "qv_os_roots.h"

namespace {

// Searches one of the kernel's TCP tables for the socket whose local end is
// `local` and remote end `remote` (address texts as the table prints them,
// ports in host order).
int _table_owner(const char *table, const std::string &local, unsigned lport, const std::string &remote, unsigned rport,
                 uid_t *uid) {
  char path[256];
  if (!qv_os::qv_os_path(path, sizeof path, qv_os::qv_os_proc_root(), "/net/%s", table)) return 0;
  FILE *f = fopen(path, "re");
  if (!f) return 0;
  char line[512];
  int found = 0;
  // Header line first; every entry is "sl: local rem st tx:rx tr:when retr uid ...".
  if (!fgets(line, sizeof line, f)) line[0] = '\0';
  while (!found && fgets(line, sizeof line, f)) {
    char la[33], ra[33];
    unsigned lp, rp;
    unsigned long owner;
    if (sscanf(line, " %*u: %32[0-9A-Fa-f]:%4x %32[0-9A-Fa-f]:%4x %*x %*x:%*x %*x:%*x %*x %lu", la, &lp, ra, &rp,
               &owner) != 5)
      continue;
    if (strcasecmp(la, local.c_str()) == 0 && lp == lport && strcasecmp(ra, remote.c_str()) == 0 && rp == rport) {
      *uid = static_cast<uid_t>(owner);
      found = 1;
    }
  }
  fclose(f);
  return found;
}

// The owner of the client socket whose local end is `local` and remote end
// `remote`: an IPv4 socket, or an IPv6 one (Java's default) connected to
// the IPv4-mapped address.
int _tcp_owner(const sockaddr_in &local, const sockaddr_in &remote, uid_t *uid, const char **why) {
  char l4[9], r4[9];
  snprintf(l4, sizeof l4, "%08X", local.sin_addr.s_addr);
  snprintf(r4, sizeof r4, "%08X", remote.sin_addr.s_addr);
  unsigned lp = ntohs(local.sin_port), rp = ntohs(remote.sin_port);
  // ::ffff:a.b.c.d as the table prints it: four address words in memory order.
  const std::string mapped = "0000000000000000FFFF0000";
  if (_table_owner("tcp", l4, lp, r4, rp, uid) || _table_owner("tcp6", mapped + l4, lp, mapped + r4, rp, uid)) return 1;
  *why = "no TCP table entry for the peer";
  return 0;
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
