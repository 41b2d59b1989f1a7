// Text dump of segment 'X' for support and diagnosis: the control block, one
// block of lines per record with process, socket and file-name payloads
// decoded, a summary per record type and per process, and a hexadecimal
// image. The dump reads the segment without any claim and never changes it.
//
// Every local user can write the segment, so the dump treats it as hostile:
// it reads only inside [segment, segment + 10 MiB), copies each header and
// payload structure out before decoding it (records may lie at any offset),
// bounds every count by its record's length and prints every text with a
// precision no larger than its field.
//
// The walk stops at a length that would not move it forward; file-name geometry
// is compared without overflow; per-process totals are kept in a map (not a 768
// MiB table indexed by pid); a socket slot's address text is written into a
// buffer the caller owns, so both addresses of a line print.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qv_socket.h"
#include "track.h"

// The full dump of the attached segment 'X' (attached by the caller with
// qv_shm_init): "Dump timestamp : ...", the record listing, the hexadecimal
// window. argc/argv select the window (argv[2] offset, argv[3] length, both
// decimal); callers pass 0 and null.
void qv_shmem_dump(FILE *stream, int argc, char **argv);

// The record listing and summary of a 10 MiB segment image at `segment`
// (null: "Extended shared memory segment not present"). With `brief` only
// the walk and the "TLV Count:" line.
void qv_shm_dump_tlv_details(FILE *stream, const void *segment, int brief);

// The control-block lines.
void qv_shm_dump_control(FILE *stream, const ControlBlockTLV *control);

// The feature bits 0 to 9 as names: verbose, one "\t%s = %s\n" line each;
// otherwise "%s " for each set bit.
void qv_shm_dump_control_decode(FILE *stream, uint64_t bits, int verbose);

// The hexadecimal window of the segment (see qv_shmem_dump); nothing when
// `segment` is null.
void qv_shm_dump_mem(FILE *stream, int argc, char **argv, const void *segment);

// Text of a socket slot address into `buf` (always terminated when size >=
// 1): the stored text when there is one, else the address itself (IPv4,
// IPv6, or the stored path text of family 0xDEAD), else "". Returns buf.
// The caller owns the buffer, so two addresses can be formatted for one line.
const char *qv_ipaddr_fill(const SockAddr *addr, char *buf, size_t size);

namespace agent_utils {
// Hexadecimal and character image of `length` bytes, 16 to a line, with runs
// of equal lines collapsed; `title` (when not null) first. A last line of
// fewer than 16 bytes is padded with blanks.
void qv_raw_dump(FILE *stream, const char *title, const void *data, size_t length);
}  // namespace agent_utils
