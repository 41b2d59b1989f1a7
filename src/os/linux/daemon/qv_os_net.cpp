// Interfaces come from if_nameindex, flags from SIOCGIFFLAGS, addresses from
// getifaddrs, and the hardware address, type, speed and counters from
// /sys/class/net/<if>, whose counters are 64 bits wide. The TCP tables are
// read with the raw reads of qv_os_io a buffer at a time.
#include "qv_os_net.h"

#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qv_os_io.h"
#include "qv_os_roots.h"

namespace qv_os {

namespace {

struct PrefixType {
  const char *prefix;
  int type;
};

// Tested in this order; the first prefix that matches wins.
const PrefixType kPrefixTypes[] = {
    {"lo", 24}, {"ath", 71}, {"net", 6}, {"fa", 37},  {"qe", 6}, {"qa", 37}, {"qf", 6}, {"ib", 199}, {"ip", 131},
    {"hme", 6}, {"eri", 6},  {"be", 6},  {"dmfe", 6}, {"ge", 6}, {"ce", 6},  {"le", 6}, {"la", 37},
};

struct ArpType {
  int arphrd;
  int type;
};

// The kernel's link types (ARPHRD_*) as IANA ifType numbers.
const ArpType kArpTypes[] = {
    {ARPHRD_ETHER, 6},
    {ARPHRD_IEEE802, 6},
    {ARPHRD_LOOPBACK, 24},
    {ARPHRD_ATM, 37},
    {ARPHRD_FDDI, 15},
    {ARPHRD_INFINIBAND, 199},
    {ARPHRD_PPP, 23},
    {ARPHRD_SLIP, 28},
    {ARPHRD_TUNNEL, 131},
    {ARPHRD_TUNNEL6, 131},
    {ARPHRD_SIT, 131},
    {ARPHRD_IPGRE, 131},
    {823 /* ARPHRD_IP6GRE */, 131},
    {ARPHRD_IEEE80211, 71},
    {ARPHRD_IEEE80211_RADIOTAP, 71},
};

// A kernel interface name is one path component; refuse anything else
// before it goes into a /sys path.
bool safe_name(const char *name) {
  if (!name || !name[0] || strchr(name, '/')) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strlen(name) < IFNAMSIZ;
}

bool read_sys_text(const char *ifname, const char *leaf, char *buf, int size) {
  char path[512];
  if (!qv_os_path(path, sizeof path, qv_os_sys_root(), "/class/net/%s/%s", ifname, leaf)) return false;
  int n = qv_os_read_text(path, buf, size);
  if (n <= 0) return false;
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = '\0';
  return n > 0;
}

bool read_sys_u64(const char *ifname, const char *leaf, uint64_t *out) {
  char text[64];
  if (!read_sys_text(ifname, leaf, text, sizeof text)) return false;
  if (text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

bool read_sys_long(const char *ifname, const char *leaf, long long *out) {
  char text[64];
  if (!read_sys_text(ifname, leaf, text, sizeof text)) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 0);
  if (errno || end == text || *end) return false;
  *out = v;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" as six bytes; false for any other length or form.
bool parse_mac(const char *text, unsigned char mac[6]) {
  for (int i = 0; i < 6; ++i) {
    const char *p = text + i * 3;
    int hi = hex_digit(p[0]);
    int lo = hi < 0 ? -1 : hex_digit(p[1]);
    if (lo < 0) return false;
    mac[i] = (unsigned char)(hi << 4 | lo);
    char sep = p[2];
    if (i < 5 ? sep != ':' : sep != '\0') return false;
  }
  return true;
}

void copy_cut(char *dst, size_t size, const char *src) {
  size_t i = 0;
  for (; i + 1 < size && src[i] && src[i] != ':'; ++i) dst[i] = src[i];
  dst[i] = '\0';
}

// Same interface when the address's name, without its label (":" and what
// follows), equals the interface name.
bool same_interface(const char *addr_name, const char *ifname) {
  size_t n = strlen(ifname);
  return strncmp(addr_name, ifname, n) == 0 && (addr_name[n] == '\0' || addr_name[n] == ':');
}

void fill_addresses(ifList *rec, const char *ifname, const struct ifaddrs *list) {
  int count = 0;
  for (const struct ifaddrs *a = list; a && count < QV_IF_MAX_ADDRESSES; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name || !(a->ifa_flags & IFF_UP)) continue;
    if (!same_interface(a->ifa_name, ifname)) continue;
    qv_if_address *slot = &rec->addresses[count];
    if (a->ifa_addr->sa_family == AF_INET) {
      memset(slot, 0, sizeof *slot);
      memcpy(&slot->in, a->ifa_addr, sizeof(struct sockaddr_in));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      memset(slot, 0, sizeof *slot);
      memcpy(&slot->in6, a->ifa_addr, sizeof(struct sockaddr_in6));
    } else {
      continue;
    }
    ++count;
  }
  rec->address_count = count;
}

void fill_counters(ifList *rec, const char *ifname, bool loopback) {
  uint64_t v = 0;
  if (read_sys_u64(ifname, "statistics/rx_bytes", &v)) rec->rx_bytes = v;
  if (read_sys_u64(ifname, "statistics/tx_bytes", &v)) rec->tx_bytes = v;
  if (read_sys_u64(ifname, "statistics/rx_errors", &v)) rec->rx_errors = v;
  if (read_sys_u64(ifname, "statistics/tx_errors", &v)) rec->tx_errors = v;
  if (read_sys_u64(ifname, "statistics/rx_dropped", &v)) rec->rx_discards = v;
  if (read_sys_u64(ifname, "statistics/tx_dropped", &v)) rec->tx_discards = v;
  // The kernel counts received multicast only, and no broadcast at all:
  // unicast is what remains of the packets.
  uint64_t mcast = 0;
  if (read_sys_u64(ifname, "statistics/multicast", &mcast)) rec->rx_mcast = mcast;
  if (read_sys_u64(ifname, "statistics/rx_packets", &v)) rec->rx_ucast = v >= mcast ? v - mcast : 0;
  if (read_sys_u64(ifname, "statistics/tx_packets", &v)) rec->tx_ucast = v;
  if (loopback) {
    rec->speed = 127;
    return;
  }
  // Mbit/s; -1 (no link) or an unreadable file mean an unknown speed.
  long long mbit = 0;
  if (!read_sys_long(ifname, "speed", &mbit) || mbit < 0 || mbit > 200000000) mbit = 0;
  rec->speed = (int)(mbit * 10);
}

void fill_record(ifList *rec, const char *ifname, int sock, const struct ifaddrs *list) {
  long long arphrd = -1;
  if (!read_sys_long(ifname, "type", &arphrd)) arphrd = -1;
  rec->type = qv_os_if_type(ifname, (int)arphrd);

  bool loopback = arphrd == ARPHRD_LOOPBACK;
  struct ifreq req;
  memset(&req, 0, sizeof req);
  snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname);
  if (sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
    unsigned flags = (unsigned short)req.ifr_flags;
    rec->admin_state = (flags & IFF_UP) ? 1 : 0;
    bool up = (flags & IFF_UP) && (flags & IFF_RUNNING);
    snprintf(rec->oper_status, sizeof rec->oper_status, "%s", up ? "up" : "down");
    rec->connector_present = up ? 1 : 0;
    loopback = (flags & IFF_LOOPBACK) != 0;
    char text[64];
    unsigned char mac[6];
    if (!loopback && read_sys_text(ifname, "address", text, sizeof text) && parse_mac(text, mac)) {
      snprintf(rec->physical_address, sizeof rec->physical_address, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1],
               mac[2], mac[3], mac[4], mac[5]);
    }
  }
  fill_addresses(rec, ifname, list);
  copy_cut(rec->name, sizeof rec->name, ifname);
  fill_counters(rec, ifname, loopback);
}

}  // namespace

int qv_os_if_type(const char *name, int arphrd) {
  for (const ArpType &t : kArpTypes) {
    if (t.arphrd == arphrd) return t.type;
  }
  if (!name) return 1;
  for (const PrefixType &p : kPrefixTypes) {
    if (strncmp(name, p.prefix, strlen(p.prefix)) == 0) return p.type;
  }
  return 1;
}

int qv_get_if_info(ifList *records, int n) {
  struct if_nameindex *names = if_nameindex();
  if (!names) return 0;
  int count = 0;
  while (names[count].if_index != 0 && names[count].if_name) ++count;
  if (records && n > 0) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) list = nullptr;
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int limit = count < n ? count : n;
    int filled = 0;
    for (int i = 0; i < count && filled < limit; ++i) {
      if (!safe_name(names[i].if_name)) continue;
      fill_record(&records[filled++], names[i].if_name, sock, list);
    }
    if (sock >= 0) close(sock);
    if (list) freeifaddrs(list);
  }
  if_freenameindex(names);
  return count;
}

namespace {

// A read position inside one line; nothing reads at or past `end`.
struct LineCursor {
  const char *p, *end;

  bool at(char c) const { return p < end && *p == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p;
    return true;
  }
  // One or more blanks (or, with `optional`, none).
  bool blanks(bool optional = false) {
    const char *start = p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return optional || p > start;
  }
  // The value of one digit of the base (10 or 16) at p, or -1.
  int digit(int base) const {
    if (p >= end) return -1;
    if (*p >= '0' && *p <= '9') return *p - '0';
    if (base == 16 && *p >= 'A' && *p <= 'F') return *p - 'A' + 10;
    if (base == 16 && *p >= 'a' && *p <= 'f') return *p - 'a' + 10;
    return -1;
  }
  // Between min and max digits of the base into *value (max is at most 16,
  // so the value fits); false when fewer or more follow.
  bool number(int base, int min, int max, uint64_t *value) {
    uint64_t v = 0;
    int n = 0;
    for (int d; (d = digit(base)) >= 0; ++p, ++n) {
      if (n == max) return false;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *value = v;
    return n >= min;
  }
  // Exactly 8 hexadecimal digits, whatever follows them.
  bool word(uint32_t *value) {
    uint32_t v = 0;
    for (int n = 0, d; n < 8; ++n, ++p) {
      if ((d = digit(16)) < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
  }
  // "hex:hex", each of 1 to 16 digits (queues, timers).
  bool hex_pair() {
    uint64_t v;
    return number(16, 1, 16, &v) && take(':') && number(16, 1, 16, &v);
  }
  // "address:port": 8 or 32 hexadecimal digits, printed by the kernel as
  // 32-bit words of the address in the machine's byte order, and 4 digits
  // of port. Stores the address bytes in network order and their count.
  bool endpoint(unsigned char *address, int *bytes, unsigned *port) {
    int digits = 0;
    while (p + digits < end && digits <= 32 && isxdigit(static_cast<unsigned char>(p[digits]))) ++digits;
    if (digits != 8 && digits != 32) return false;
    for (int i = 0; i < digits / 8; ++i) {
      uint32_t w;
      if (!word(&w)) return false;
      memcpy(address + 4 * i, &w, sizeof w);
    }
    uint64_t v;
    if (!take(':') || !number(16, 4, 4, &v)) return false;
    *bytes = digits / 2;
    *port = static_cast<unsigned>(v);
    return true;
  }
};

// Searches one TCP table for the entry with these ends; 1 and *uid when
// found, 0 when not, -1 with errno when it cannot be read.
int table_owner(const char *table, const qv_tcp_entry &want, uid_t *uid) {
  char path[256];
  if (!qv_os_path(path, sizeof path, qv_os_proc_root(), "/net/%s", table)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = qv_os_open_read(path);
  if (fd < 0) return -1;
  auto matches = [&](const char *line, size_t len) {
    qv_tcp_entry e;
    if (!qv_os_tcp_parse_line(line, len, &e) || e.address_bytes != want.address_bytes ||
        e.local_port != want.local_port || e.remote_port != want.remote_port ||
        memcmp(e.local, want.local, static_cast<size_t>(want.address_bytes)) != 0 ||
        memcmp(e.remote, want.remote, static_cast<size_t>(want.address_bytes)) != 0)
      return false;
    *uid = e.uid;
    return true;
  };
  // Whole lines are taken from the buffer; an unfinished one moves to its
  // start. A line that fills the buffer is no entry and is skipped to its end.
  char buf[8192];
  size_t have = 0;
  bool overlong = false;
  int found = 0;
  while (!found) {
    ssize_t r = qv_os_read(fd, buf + have, sizeof buf - have);
    if (r < 0) {
      found = -1;
      break;
    }
    size_t end = have + static_cast<size_t>(r), start = 0;
    while (!found && start < end) {
      const char *nl = static_cast<const char *>(memchr(buf + start, '\n', end - start));
      if (!nl) break;
      size_t len = static_cast<size_t>(nl - (buf + start));
      if (!overlong && matches(buf + start, len)) found = 1;
      overlong = false;
      start += len + 1;
    }
    if (found) break;
    if (r == 0) {
      if (!overlong && start < end && matches(buf + start, end - start)) found = 1;
      break;
    }
    have = end - start;
    if (have == sizeof buf) {
      overlong = true;
      have = 0;
    } else {
      memmove(buf, buf + start, have);
    }
  }
  qv_os_close(fd);
  return found;
}

}  // namespace

int qv_os_tcp_parse_line(const char *line, size_t len, qv_tcp_entry *entry) {
  if (!line || !entry) return 0;
  LineCursor c{line, line + len};
  qv_tcp_entry e;
  memset(&e, 0, sizeof e);
  uint64_t v, uid;
  int remote_bytes = 0;
  if (!c.blanks(true) || !c.number(10, 1, 10, &v) || !c.take(':') || !c.blanks() ||
      !c.endpoint(e.local, &e.address_bytes, &e.local_port) || !c.blanks() ||
      !c.endpoint(e.remote, &remote_bytes, &e.remote_port) || remote_bytes != e.address_bytes || !c.blanks() ||
      !c.number(16, 1, 2, &v) || !c.blanks() || !c.hex_pair() || !c.blanks() || !c.hex_pair() || !c.blanks() ||
      !c.number(16, 1, 16, &v) || !c.blanks() || !c.number(10, 1, 10, &uid) || uid >= UINT32_MAX ||
      (c.p < c.end && !c.blanks()))
    return 0;
  e.uid = static_cast<uid_t>(uid);
  *entry = e;
  return 1;
}

int qv_os_tcp_owner(const struct sockaddr_in &local, const struct sockaddr_in &remote, uid_t *uid) {
  qv_tcp_entry want;
  memset(&want, 0, sizeof want);
  want.address_bytes = 4;
  memcpy(want.local, &local.sin_addr, 4);
  memcpy(want.remote, &remote.sin_addr, 4);
  want.local_port = ntohs(local.sin_port);
  want.remote_port = ntohs(remote.sin_port);
  int found = table_owner("tcp", want, uid);
  if (found != 0) return found;
  // ::ffff:a.b.c.d
  qv_tcp_entry mapped = want;
  mapped.address_bytes = 16;
  memset(mapped.local, 0, 10);
  memset(mapped.remote, 0, 10);
  mapped.local[10] = mapped.local[11] = mapped.remote[10] = mapped.remote[11] = 0xff;
  memcpy(mapped.local + 12, &local.sin_addr, 4);
  memcpy(mapped.remote + 12, &remote.sin_addr, 4);
  found = table_owner("tcp6", mapped, uid);
  if (found < 0 && errno == ENOENT) return 0;
  return found;
}

}  // namespace qv_os
