// Network interfaces of the machine: one fixed-size record per interface
// for the system snapshot and the system description file.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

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

}  // namespace qv_os
