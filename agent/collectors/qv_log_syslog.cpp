// The syslog receiver: one thread per SYSLOG source turns UDP datagrams into
// log events and publishes its upload file at second 0 of every minute (at
// once when a file fills and StreamLogs is set).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv_disk_gate.h"
#include "qv_log.h"
#include "qv_log_threads.h"
#include "qv_time.h"

using agent_utils::LogUploadFile;

namespace {

// Datagrams taken per receive call, and the receive buffer asked for: a
// burst must wait in the kernel while the thread writes the previous batch.
constexpr unsigned kBatch = 64;
constexpr int kReceiveBuffer = 16 * 1024 * 1024;
constexpr uint64_t kMinute = 60000;

// The socket bound to the configured local address and the source's port;
// -1 after logging.
int open_socket(const log_data *source, const char *address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    qv_log(QV_LOG_ERR, 0, "failed to open syslog socket : %d", errno);
    return -1;
  }
  // Forced beyond the system's default maximum where the daemon may do so.
  int size = kReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    qv_log(QV_LOG_WARN, 0, "failed to enlarge the receive buffer of syslog socket : %d", errno);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
    qv_log(QV_LOG_WARN, 0, "failed to count drops on syslog socket : %d", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(qv_syslog_port(source->source)));
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
    qv_log(QV_LOG_ERR, 0, "failed to bind syslog socket : SyslogAddress \"%s\" is no IPv4 address", address);
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    qv_log(QV_LOG_ERR, 0, "failed to bind syslog socket : %d", errno);
    close(fd);
    return -1;
  }
  return fd;
}

struct receiver {
  log_data *source;
  int fd;
  LogUploadFile *file = nullptr;
  uint64_t deadline;  // monotonic ms of the next publication
  uint32_t kernel_drops = 0;
  uint64_t reported_drops = 0;

  void open_file() {
    if (file) return;
    file = upload_file_create(source->id);
    if (!file) {
      qv_log(QV_LOG_ERR, 3600, "Couldn't create upload file for syslog_data_thread");
      return;
    }
    if (!upload_file_set_log(file, source->id)) {
      qv_log(QV_LOG_ERR, 3600, "Couldn't set log for syslog_data_thread");
      upload_file_destroy(&file);
      return;
    }
    upload_file_set_name(file, "syslog");
  }

  void publish() {
    upload_file_publish(&file);
    deadline = qv_time_monotonic_ms_aligned(kMinute);
  }

  // One datagram of n bytes (already cut and terminated).
  void event(const char *text, size_t n, bool stream) {
    if (n == 0 || !filter_allows_contents(source, text)) return;
    open_file();
    if (!file) return;
    uint32_t limit = static_cast<uint32_t>(source->limit);
    upload_offer got = upload_file_offer(file, limit, text, n);
    if (got == upload_offer::full && stream) {
      // The datagram starts the next file instead of being lost.
      publish();
      open_file();
      got = file ? upload_file_offer(file, limit, text, n) : upload_offer::failed;
    }
    if (got == upload_offer::too_big)
      qv_log(QV_LOG_WARN, 3600, "Syslog message of %zu bytes does not fit a log upload file: dropped", n);
  }

  void note_drops(uint32_t count) {
    // The kernel's count for this socket only grows (modulo 2^32).
    uint32_t added = count - kernel_drops;
    kernel_drops = count;
    if (added == 0) return;
    reported_drops += added;
    qv_log(QV_LOG_WARN, 60, "syslog receiver on port %d: %llu datagrams dropped by the kernel so far",
           qv_syslog_port(source->source), static_cast<unsigned long long>(reported_drops));
  }
};

}  // namespace

int qv_syslog_port(const char *source) {
  if (!source || !*source) return QV_SYSLOG_DEFAULT_PORT;
  char *end = nullptr;
  errno = 0;
  long v = strtol(source, &end, 10);
  if (errno != 0 || end == source || *end != '\0' || v < 1 || v > 65535) return QV_SYSLOG_DEFAULT_PORT;
  return static_cast<int>(v);
}

void *qv_log_syslog_thread(void *arg) {
  auto *source = static_cast<log_data *>(arg);
  if (!source) {
    qv_log(QV_LOG_ERR, 0, "invalid param");
    return nullptr;
  }
  int fd;
  {
    qv_config_ptr cfg = qv_config.get();
    fd = open_socket(source, cfg->SyslogAddress[0] ? cfg->SyslogAddress : "127.0.0.1");
  }
  if (fd < 0) return nullptr;

  receiver rx{.source = source, .fd = fd, .deadline = qv_time_monotonic_ms_aligned(kMinute)};
  int stop_fd = qv_log_stop_event_fd();

  std::vector<char> bufs(kBatch * (QV_SYSLOG_MAX_EVENT + 1));
  std::vector<char> controls(kBatch * CMSG_SPACE(sizeof(uint32_t)));
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);

  while (!qv_log_should_thread_stop()) {
    if (agent_utils::qv_log_uploads_paused()) {
      // Datagrams wait in the socket's buffer; the open file keeps what it
      // holds until the pause ends.
      pollfd p = {.fd = stop_fd, .events = POLLIN, .revents = 0};
      poll(&p, stop_fd >= 0 ? 1 : 0, 1000);
      continue;
    }
    rx.open_file();
    uint64_t now = qvi_time_monotonic_ms();
    if (now >= rx.deadline) {
      rx.publish();
      continue;
    }
    if (rx.deadline - now > kMinute) {
      // The clock was set back: count the minute from now.
      rx.deadline = qv_time_monotonic_ms_aligned(kMinute);
      continue;
    }
    pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}};
    // Without a stop descriptor the flag is looked at every second.
    uint64_t wait = rx.deadline - now;
    if (stop_fd < 0 && wait > 1000) wait = 1000;
    int ready = poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(wait));
    if (ready < 0) {
      if (errno != EINTR) qv_log(QV_LOG_ERR, 3600, "failed to select() on syslog socket : %d", errno);
      continue;
    }
    // A timeout is the deadline, handled at the top of the loop.
    if (ready == 0 || !(p[0].revents & POLLIN)) continue;

    bool stream = qv_config.get()->StreamLogs;
    // Drain what waits, a batch at a time, but look at the deadline and the
    // stop flag between batches.
    for (int round = 0; round < 64; ++round) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iovs[i] = {.iov_base = &bufs[i * (QV_SYSLOG_MAX_EVENT + 1)], .iov_len = QV_SYSLOG_MAX_EVENT};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = &controls[i * CMSG_SPACE(sizeof(uint32_t))];
        msgs[i].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint32_t));
        msgs[i].msg_len = 0;
      }
      int got = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      for (int i = 0; i < got; ++i) {
        msghdr &h = msgs[i].msg_hdr;
        for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t count;
            memcpy(&count, CMSG_DATA(c), sizeof count);
            rx.note_drops(count);
          }
        }
        // Longer datagrams arrive cut to the buffer (MSG_TRUNC set).
        size_t n = msgs[i].msg_len > QV_SYSLOG_MAX_EVENT ? QV_SYSLOG_MAX_EVENT : msgs[i].msg_len;
        char *text = &bufs[i * (QV_SYSLOG_MAX_EVENT + 1)];
        text[n] = '\0';
        rx.event(text, n, stream);
      }
      if (static_cast<unsigned>(got) < kBatch || qv_log_should_thread_stop() ||
          qvi_time_monotonic_ms() >= rx.deadline)
        break;
    }
  }
  rx.publish();
  close(fd);
  return nullptr;
}
