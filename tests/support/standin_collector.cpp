#include "standin_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "test_support.h"

extern char **environ;

namespace tavrix_test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string> &argv, const std::string &log_path) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The dup2 runs after the open of descriptor 1, so standard error shares the log's open file and
  // its append offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status;
  // Once reaped, the pid is forgotten, so the destructor never signals a pid that may have been
  // reused.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The child gets one second to end on SIGTERM before SIGKILL.
  if (wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 1)) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
}

// Binds port 0 on loopback so the kernel picks a port, then closes the listener; another process
// may take the port before the caller uses it.
int free_loopback_port() {
  int port = -1;
  int fd = loopback_listener(&port, 1);
  if (fd < 0) return -1;
  close(fd);
  return port;
}

bool wait_for_port(const char *addr, int port, double seconds) {
  return wait_until(
      [&] {
        // Each poll opens a fresh socket and closes it at once, whether or not the connect
        // succeeded.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &sa.sin_addr);
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        return up;
      },
      seconds);
}

StandinCollector::StandinCollector(const std::string &dir, const std::string &bind) : dir_(dir), bind_(bind) {
  mkdir(dir_.c_str(), 0755);
  proc_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"python3", source_dir() + "/tools/standin_collector.py", "--dir", dir_, "--bind", bind_,
                               "--script", dir_ + "/script.json", "--quiet"},
      dir_ + "/standin.out");
  // The ready file appears once the certificates exist and the port is bound.
  wait_until(
      [&] {
        std::string info = read_file(dir_ + "/standin.json");
        size_t at = info.find("\"port\":");
        // The port is the number after the 7 characters of "port":, so {"port": 8443} gives 8443,
        // because atoi skips the space.
        if (at != std::string::npos) port_ = std::atoi(info.c_str() + at + 7);
        return at != std::string::npos || !proc_->running();
      },
      30);
}

std::string StandinCollector::url(const std::string &path) const { return "https://" + front() + path; }

std::string StandinCollector::front() const { return bind_ + ":" + std::to_string(port_); }

void StandinCollector::script(const std::string &json) const {
  // Replaced by rename, so the stand-in never reads half a script.
  std::string tmp = dir_ + "/script.json.tmp";
  write_file(tmp, json);
  // The rename replaces script.json in one step, because the temporary file sits in the same
  // folder.
  rename(tmp.c_str(), (dir_ + "/script.json").c_str());
}

std::vector<std::string> StandinCollector::requests() const {
  std::vector<std::string> lines;
  // A missing log reads as empty and gives no lines; blank lines are dropped.
  std::istringstream in(read_file(dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace tavrix_test
