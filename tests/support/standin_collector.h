// The stand-in collector (tools/standin_collector.py) run by a test: an
// HTTPS server on loopback with a certificate of its own CA, that logs every
// request as one JSON line and answers as the test scripts it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tavrix_test {

// A program started in the background by argument vector, its standard
// output and error sent to `log_path`; stopped (SIGTERM, then SIGKILL) and
// reaped when the object goes away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string> &argv, const std::string &log_path);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess &) = delete;
  BackgroundProcess &operator=(const BackgroundProcess &) = delete;
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// True once something accepts TCP connections on addr:port (polls up to `seconds`).
bool wait_for_port(const char *addr, int port, double seconds);

class StandinCollector {
 public:
  // Starts the stand-in in `dir` (created) listening on `bind` (a loopback
  // address) and waits until it serves. `ok()` tells whether it came up.
  explicit StandinCollector(const std::string &dir, const std::string &bind = "127.0.0.1");
  StandinCollector(const StandinCollector &) = delete;
  StandinCollector &operator=(const StandinCollector &) = delete;
  bool ok() const { return port_ > 0; }

  int port() const { return port_; }
  // "https://<bind>:<port>" + path
  std::string url(const std::string &path = "/") const;
  // "<bind>:<port>", the value of the agent's URLfront
  std::string front() const;
  std::string ca_file() const { return dir_ + "/tls/ca.crt"; }
  const std::string &dir() const { return dir_; }

  // Replaces the scripted replies (a JSON object keyed by endpoint name; see
  // the stand-in's own help). "{}" restores the normal replies.
  void script(const std::string &json) const;
  // Every request line logged so far (one JSON text each).
  std::vector<std::string> requests() const;

 private:
  std::string dir_;
  std::string bind_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

}  // namespace tavrix_test
