// Address text of a socket address, shared by the library's detail lines and
// the daemon's harvest. Written without stdio so that the library can call it
// inside a recording step, which may run in a signal handler.
#include <string.h>

#include "qv_details.h"

namespace {

// Appends the decimal text of v; returns the new end.
char *_put_dec(char *p, unsigned v) {
  char tmp[12];
  int n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = tmp[--n];
  return p;
}

char *_put_ipv4(char *p, const unsigned char *a) {
  for (int i = 0; i < 4; i++) {
    if (i) *p++ = '.';
    p = _put_dec(p, a[i]);
  }
  return p;
}

char *_put_hex16(char *p, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    if (d || started || shift == 0) {
      *p++ = kHex[d];
      started = true;
    }
  }
  return p;
}

// The notation of RFC 5952 as the C library writes it: the longest run of two
// or more zero groups (the first of equal runs) becomes "::", and the
// IPv4-compatible and IPv4-mapped forms end in dotted decimal.
char *_put_ipv6(char *p, const unsigned char *a) {
  unsigned w[8];
  for (int i = 0; i < 8; i++) w[i] = (unsigned)a[2 * i] << 8 | a[2 * i + 1];
  int best = -1, best_len = 0, cur = -1, cur_len = 0;
  for (int i = 0; i <= 8; i++) {
    if (i < 8 && w[i] == 0) {
      if (cur < 0) cur = i, cur_len = 0;
      cur_len++;
    } else if (cur >= 0) {
      if (cur_len > best_len) best = cur, best_len = cur_len;
      cur = -1;
    }
  }
  if (best_len < 2) best = -1;
  for (int i = 0; i < 8; i++) {
    if (best >= 0 && i >= best && i < best + best_len) {
      if (i == best) *p++ = ':';
      continue;
    }
    if (i) *p++ = ':';
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && w[5] == 0xFFFF)))
      return _put_ipv4(p, a + 12);
    p = _put_hex16(p, w[i]);
  }
  if (best >= 0 && best + best_len == 8) *p++ = ':';
  return p;
}

}  // namespace

int qv_sock_to_saddr(const void *sin, char *strbuf, size_t size) {
  if (!sin || !strbuf || size == 0) return VX_SOCKVER_NONE;
  uint16_t family;
  memcpy(&family, sin, sizeof family);
  char text[64];
  char *end;
  int version;
  if (family == AF_INET) {
    unsigned char a[4];
    memcpy(a, (const char *)sin + offsetof(struct sockaddr_in, sin_addr), 4);
    end = _put_ipv4(text, a);
    version = VX_SOCK_IPV4;
  } else if (family == AF_INET6) {
    unsigned char a[16];
    memcpy(a, (const char *)sin + offsetof(struct sockaddr_in6, sin6_addr), 16);
    end = _put_ipv6(text, a);
    version = VX_SOCK_IPV6;
  } else if (family == QV_DETAIL_ADDR_PATH_FAMILY) {
    const char *src = (const char *)sin + offsetof(detailLogAddr, str.str_addr);
    size_t n = strnlen(src, sizeof(((detailLogAddr *)nullptr)->str.str_addr));
    if (n > size - 1) n = size - 1;
    memcpy(strbuf, src, n);
    strbuf[n] = 0;
    return VX_SOCKVER_NONE;
  } else {
    return VX_SOCKVER_NONE;
  }
  size_t n = (size_t)(end - text);
  if (n > size - 1) n = size - 1;
  memcpy(strbuf, text, n);
  strbuf[n] = 0;
  return version;
}
