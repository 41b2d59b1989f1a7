// Network interfaces of the machine: one fixed-size record per interface
// for the system snapshot and the system description file. The kernel's TCP
// tables: who owns a connection's socket.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace qv_os {

enum { QV_IF_MAX_ADDRESSES = 16 };

// One socket address slot: IPv4 as its sockaddr_in, IPv6 as its
// sockaddr_in6, in 32 bytes either way.
union qv_if_address {
  struct sockaddr sa;
  struct sockaddr_in in;
  struct sockaddr_in6 in6;
  unsigned char raw[32];
};
static_assert(sizeof(qv_if_address) == 32, "address slot");

// One interface. The caller hands in zeroed records; a field whose source
// cannot be read keeps the caller's value.
struct ifList {
  int admin_state;  // 1 when IFF_UP is set
  uint64_t rx_bytes, tx_bytes;
  int speed;  // Mbit/s x 10 (ifspeed / 100000); 127 for loopback
  uint64_t rx_errors, tx_errors;
  uint64_t rx_discards, tx_discards;
  uint64_t rx_ucast, tx_ucast;
  char name[32];              // cut at its first ':'
  char physical_address[32];  // "%02X:...:%02X" for a 6-byte non-loopback address
  char oper_status[32];       // "up" with IFF_UP and IFF_RUNNING, else "down"
  int connector_present;      // 1 with "up"
  int type;                   // IANA ifType
  qv_if_address addresses[QV_IF_MAX_ADDRESSES];
  uint64_t rx_mcast, tx_mcast;
  uint64_t rx_bcast, tx_bcast;
  int address_count;  // filled slots of addresses
};

// The number of interfaces the system reports; with records and n > 0 it
// also fills the first min(count, n) records. Never fails as a whole: what
// cannot be read stays as the caller set it. Thread-safe; logs nothing.
int qv_get_if_info(ifList *records, int n);

// IANA interface type of an interface: from the kernel's ARPHRD number
// (arphrd < 0 when unknown), else from the name-prefix table; 1 (other)
// when neither gives one.
int qv_os_if_type(const char *name, int arphrd);

// One entry of /proc/net/tcp or /proc/net/tcp6. Addresses hold their bytes
// in network order (an IPv4 address in the first 4 of them); ports are in
// host order.
struct qv_tcp_entry {
  unsigned char local[16], remote[16];
  int address_bytes;  // 4 (tcp) or 16 (tcp6)
  unsigned local_port, remote_port;
  uid_t uid;
};

// Parses one line of a TCP table: len bytes at line, without the newline,
// not necessarily terminated, never read past. 1 and *entry for an entry in
// the kernel's shape ("sl: local:port remote:port st tx:rx tr:when retrnsmt
// uid ..."): addresses of 8 or 32 hexadecimal digits, both of one length,
// ports of 4, every other field of a bounded width, the uid decimal below
// 2^32 - 1. 0 for the header and for any other line.
int qv_os_tcp_parse_line(const char *line, size_t len, qv_tcp_entry *entry);

// The owner of the TCP socket whose local end is `local` and remote end
// `remote`: the entry of /proc/net/tcp, else that of /proc/net/tcp6 with
// both ends as IPv4-mapped addresses (an IPv6 socket connected to an IPv4
// address), under the /proc root. Lines are read in a bounded buffer; one
// longer than it is skipped. 1 and *uid when an entry matches; 0 when none
// does; -1 with errno when a table cannot be read (a missing tcp6 table,
// IPv6 switched off, is no error). Logs nothing.
int qv_os_tcp_owner(const struct sockaddr_in &local, const struct sockaddr_in &remote, uid_t *uid);

}  // namespace qv_os
