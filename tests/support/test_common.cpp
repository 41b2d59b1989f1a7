/*
 * Picks free loopback ports and reads the kernel's UDP table. spawn_piped starts a child through
 * posix_spawnp, wired to two pipes.
 */
#include "test_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

extern char **environ;

namespace tavrix_test {

// Binds port 0 on loopback so the kernel picks a port, and reads it back; the socket is closed
// before returning.
int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

UdpSocket udp_socket(int port) {
  std::ifstream in("/proc/net/udp");
  std::string l;
  std::getline(in, l);
  char want[8];
  // The kernel prints the port as four upper-case hex digits after a colon, so port 8080 gives
  // ":1F90". It is matched against the end of the local address field.
  snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, l)) {
    std::istringstream s(l);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, pointer;
    uint64_t drops = 0;
    s >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> pointer >> drops;
    if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    UdpSocket u;
    u.found = true;
    u.local = local;
    // The queues field reads "tx:rx" in hex; only the part after the colon is kept.
    u.rx_queue = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    u.drops = drops;
    return u;
  }
  return {};
}

PipedChild spawn_piped(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env) {
  PipedChild c;
  int in[2], out[2];
  if (argv.empty() || pipe(in) != 0) return c;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child closes its copies of the parent's pipe ends; otherwise the child would hold the
  // write end of its own standard input and never see end of file there.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> strings(argv), env(extra_env);
  for (char **e = environ; *e; e++) env.push_back(*e);
  std::vector<char *> args, envp;
  for (auto &a : strings) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends, so `from` reaches end of file once every writer is gone.
  close(in[0]);
  close(out[1]);
  c.to = in[1];
  c.from = out[0];
  return c;
}

}  // namespace tavrix_test
