/*
 * Formats numbers and socket addresses as text with no stdio or heap, so that code running in a
 * signal handler can use them. It also reads two fields of a PROC record. The address helpers in
 * the unnamed namespace write into a local buffer, and qv_sock_to_saddr then copies the result,
 * truncated, into the caller's buffer.
 */
#include "qv_utils.h"
#include "qv_placement.h"
#include "qv_shm_utils.h"

TrackUnameExtended_t *qv_adjust_uname(TrackProcess *proc) { return proc ? &proc->uname : nullptr; }

unsigned int qv_get_libver(const TrackProcess *proc) {
  if (!proc) return 0;
  uint64_t flags = qv_atomic_load(&proc->flags);
  // A nonzero version field in the flags wins over the `uname` field: a field value of 3 gives
  // 113.
  unsigned int v = (unsigned int)((flags & QV_PROCF_LIBVER_MASK) >> QV_PROCF_LIBVER_SHIFT);
  if (v) return 110 + v;
  return (unsigned int)(uint32_t)qv_atomic_load(&proc->uname.fields.libver);
}

size_t qv_put_decimal(char *out, size_t size, uint64_t v, unsigned width) {
  char digits[20];  // 2^64 - 1 has 20
  size_t n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  // Padding only lengthens the text. For v=7 and width=3: n=1, len=3, and "007" is written. For
  // v=12345 and width=3, all five digits are written.
  size_t len = n > width ? n : width;
  if (!out || len > size) return 0;
  size_t at = 0;
  while (at < len - n) out[at++] = '0';
  while (n) out[at++] = digits[--n];
  return len;
}

QV_START_TEXT size_t qv_put_decimal_signed(char *out, size_t size, int64_t v) {
  if (v >= 0) return qv_put_decimal(out, size, (uint64_t)v);
  if (!out || size < 2) return 0;
  // The negation is done in unsigned arithmetic, so INT64_MIN gives 2^63 without signed overflow.
  size_t n = qv_put_decimal(out + 1, size - 1, 0 - (uint64_t)v);
  if (n == 0) return 0;
  out[0] = '-';
  return n + 1;
}

QV_FORK_TEXT size_t qv_put_decimal_terminated(char *out, size_t size, uint64_t v) {
  if (!out || size == 0) return 0;
  // The last byte is kept for the NUL. When the digits do not fit, n is 0 and out[0] becomes the
  // NUL.
  size_t n = qv_put_decimal(out, size - 1, v);
  out[n] = 0;
  return n;
}

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

// The address text is written without stdio: the library fills it inside
// recording steps, which may run in a signal handler.
namespace {

char *_put_ipv4(char *p, const unsigned char *a) {
  for (int i = 0; i < 4; i++) {
    if (i) *p++ = '.';
    // An octet is at most 255, so its three digits always fit.
    p += qv_put_decimal(p, 3, a[i]);
  }
  return p;
}

char *_put_hex16(char *p, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    // Leading zero digits are skipped, but the last digit is always written, so a zero group
    // prints as "0".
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
  // The extra step at i == 8 closes a run of zeros that reaches the last group.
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
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && w[5] == 0xFFFF))) return _put_ipv4(p, a + 12);
    p = _put_hex16(p, w[i]);
  }
  // A run that ends the address needs a second colon, as in "1::".
  if (best >= 0 && best + best_len == 8) *p++ = ':';
  return p;
}

}  // namespace

SockVersion qv_sock_to_saddr(const void *sin, char *strbuf, size_t size) {
  if (!sin || !strbuf || size == 0) return VX_SOCKVER_NONE;
  uint16_t family;
  // The record may be unaligned, so the family is copied out instead of read in place.
  memcpy(&family, sin, sizeof family);
  const unsigned char *rec = (const unsigned char *)sin;
  if (family == AF_INET || family == AF_INET6) {
    bool v4 = family == AF_INET;
    unsigned char addr[16];
    // The offsets are those of sin_addr and sin6_addr in sockaddr_in and sockaddr_in6.
    memcpy(addr, rec + (v4 ? 4 : 8), v4 ? 4 : 16);
    char text[64];
    char *end = v4 ? _put_ipv4(text, addr) : _put_ipv6(text, addr);
    size_t n = (size_t)(end - text);
    // Text longer than the buffer is cut, and the NUL always fits.
    if (n > size - 1) n = size - 1;
    memcpy(strbuf, text, n);
    strbuf[n] = '\0';
    return v4 ? VX_SOCK_IPV4 : VX_SOCK_IPV6;
  }
  if (family == QV_SOCK_FAMILY_PATH) {
    char text[46];
    memcpy(text, rec + 4, sizeof text);
    // The path may have no NUL, so its length is bounded by the 46 copied bytes.
    size_t n = qv_strnlen(text, sizeof text);
    if (n > size - 1) n = size - 1;
    memcpy(strbuf, text, n);
    strbuf[n] = '\0';
  }
  return VX_SOCKVER_NONE;
}
