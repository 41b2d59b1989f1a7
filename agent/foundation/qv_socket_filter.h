// Which harvested sockets are reported: ordered lists of POSIX extended
// regular expressions over the source and peer addresses and ports, built
// from the agent configuration on every load.
//
// A load builds the lists as a new set and publishes it by swapping a shared
// pointer, so the collector never matches against freed patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace agent_utils {

// The eight lists, in the order the configuration loader builds them.
enum qv_socket_filter_id {
  QV_BLOCKED_SOURCE_IP,
  QV_ALLOWED_SOURCE_IP,
  QV_BLOCKED_SOURCE_PORT,
  QV_ALLOWED_SOURCE_PORT,
  QV_BLOCKED_PEER_IP,
  QV_ALLOWED_PEER_IP,
  QV_BLOCKED_PEER_PORT,
  QV_ALLOWED_PEER_PORT,
  QV_SOCKET_FILTER_COUNT
};

// Configuration key of a list ("BlockedSourceIP", ...).
const char *qv_socket_filter_key(int id);

// Used for BlockedPeerIP whenever its key is absent or empty: peers
// 0.0.0.0, :: and any 127.0.0.x.
#define QV_BLOCKED_PEER_IP_DEFAULT "^0\\.0\\.0\\.0$;^::$;^127\\.0\\.0\\."

// Value of a configuration key, or null when the key is absent or has no
// value (the key=value reader's lookup).
using qv_cfg_value_fn = std::function<const char *(const char *key)>;

// Rebuilds all eight lists from the configuration and makes them the ones
// qv_source_peer_info uses. Each value is split at ';' and every token
// compiled with REG_EXTENDED; a token that does not compile is logged and
// left out. The previous lists stay valid for a reader that is using them
// at that moment, so the collector thread needs no lock.
void qv_init_socket_filters(const qv_cfg_value_fn &value_of);

// Number of compiled patterns in list `id` (0 before the first load).
size_t qv_socket_filter_size(int id);

// 1 when the socket passes the filters and is reported, 0 when it is
// dropped. The first non-empty Allowed list (peer address, peer port,
// source address, source port) decides alone; without one, a match in any
// Blocked list drops the socket.
int qv_source_peer_info(const char *src_ip, uint16_t src_port, const char *peer_ip, uint16_t peer_port);

}  // namespace agent_utils
