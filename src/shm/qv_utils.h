// Small readers of a process's PROC record, shared by the daemon and the
// library.
#pragma once

#include "track.h"

// The `uname` part of the record, or null for null.
TrackUnameExtended_t *qv_adjust_uname(TrackProcess *proc);

// The library version that wrote the record: 0 for null; 110 plus the
// `libver` field of the flags when that is not 0; otherwise the low 32 bits
// of `uname.fields.libver`.
unsigned int qv_get_libver(const TrackProcess *proc);

#include <stddef.h>
#include <stdint.h>

// Writes v in decimal at out, with zeros in front up to `width` digits, and
// no NUL. Async-signal-safe: no stdio, no allocation, a few bytes of stack.
// Returns the number of characters written, or 0 (nothing written) when
// they do not fit in size.
size_t qv_put_decimal(char *out, size_t size, uint64_t v, unsigned width = 1);

// As qv_put_decimal, with a '-' in front of a negative value.
size_t qv_put_decimal_signed(char *out, size_t size, int64_t v);

// As qv_put_decimal (no padding), ending the text with a NUL within size:
// the text is empty when the digits and the NUL do not both fit, and
// nothing is written when size is 0. Returns the characters before the NUL.
size_t qv_put_decimal_terminated(char *out, size_t size, uint64_t v);

// Kind of address a socket record holds.
enum SockVersion { VX_SOCKVER_NONE = 0, VX_SOCK_IPV4 = 1, VX_SOCK_IPV6 = 2 };

// Family word of an address record that holds a path as text
// (`sockaddr_in_str`: family, port, then the text in 46 bytes).
#define QV_SOCK_FAMILY_PATH 0xDEAD

// Writes the address of an address record (a socket slot's or a detail
// line's, at least 32 bytes; 50 for a path record) as text into strbuf and
// returns its kind: AF_INET and AF_INET6 addresses through inet_ntop, a path
// record's text copied (VX_SOCKVER_NONE). Any other family writes nothing.
// The record may lie in shared memory: it is copied before it is read.
SockVersion qv_sock_to_saddr(const void *sin, char *strbuf, size_t size);
