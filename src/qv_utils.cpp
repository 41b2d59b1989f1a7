/*
 * Reads a process's PROC record (its uname part and the version of the library that wrote it) and
 * turns a stored socket address into text in a caller's buffer. Written text is cut to size-1
 * bytes and NUL-terminated.
 */
#include "qv_utils.h"

TrackUnameExtended_t *qv_adjust_uname(TrackProcess *proc) { return proc ? &proc->uname : nullptr; }

unsigned int qv_get_libver(const TrackProcess *proc) {
  if (!proc) return 0;
  uint64_t flags = qv_atomic_load(&proc->flags);
  unsigned int v = (unsigned int)((flags & QV_PROCF_LIBVER_MASK) >> QV_PROCF_LIBVER_SHIFT);
  // A nonzero version in the flags wins: v = 3 gives 113.
  if (v) return 110 + v;
  return (unsigned int)(uint32_t)qv_atomic_load(&proc->uname.fields.libver);
}

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

SockVersion qv_sock_to_saddr(const void *sin, char *strbuf, size_t size) {
  if (!sin || !strbuf || size == 0) return VX_SOCKVER_NONE;
  uint16_t family;
  memcpy(&family, sin, sizeof family);
  const unsigned char *rec = (const unsigned char *)sin;
  if (family == AF_INET || family == AF_INET6) {
    unsigned char addr[16];
    char text[INET6_ADDRSTRLEN];
    bool v4 = family == AF_INET;
    // Offsets 4 and 8 are where sin_addr and sin6_addr sit in the standard sockaddr_in and
    // sockaddr_in6 layouts.
    memcpy(addr, rec + (v4 ? 4 : 8), v4 ? 4 : 16);
    if (!inet_ntop(family, addr, text, sizeof text)) return VX_SOCKVER_NONE;
    size_t n = strnlen(text, sizeof text);
    if (n > size - 1) n = size - 1;
    memcpy(strbuf, text, n);
    strbuf[n] = '\0';
    return v4 ? VX_SOCK_IPV4 : VX_SOCK_IPV6;
  }
  // The path text (46 bytes from offset 4) is copied, but the result is still VX_SOCKVER_NONE, as
  // for an unknown family.
  if (family == QV_SOCK_FAMILY_PATH) {
    char text[46];
    memcpy(text, rec + 4, sizeof text);
    size_t n = strnlen(text, sizeof text);
    if (n > size - 1) n = size - 1;
    memcpy(strbuf, text, n);
    strbuf[n] = '\0';
  }
  return VX_SOCKVER_NONE;
}
