// Helpers that need neither GoogleTest nor the agent, shared by the tests
// and the benchmarks: loopback ports, the kernel's UDP table and children
// driven through pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrix_test {

// A UDP port on 127.0.0.1 that was free a moment ago.
int free_udp_port();

// The UDP socket of this network namespace bound to `port`, as
// /proc/net/udp shows it; found is false when there is none.
struct UdpSocket {
  bool found = false;
  std::string local;  // hex address:port as the kernel prints it
  uint64_t rx_queue = 0;
  uint64_t drops = 0;
};
UdpSocket udp_socket(int port);

// A child whose standard input is the write end `to` and whose standard
// output is the read end `from` of two pipes; the caller closes both and
// reaps pid.
struct PipedChild {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};
// Starts argv[0] (searched in PATH when it has no slash) with `extra_env`
// ahead of this process's environment. When the child cannot be started,
// pid is -1 and `from` still gives end of file, so a caller reading a reply
// fails plainly; to and from are -1 when the pipes cannot be made.
PipedChild spawn_piped(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {});

}  // namespace tavrix_test
