// The syslog receiver: per SYSLOG source, one thread takes UDP datagrams off
// the socket into a bounded queue and another turns them into log events of
// its upload file, published at second 0 of every minute (at once when a
// file fills and StreamLogs is set), so that a burst is taken while a file
// is being written.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "qv_disk_gate.h"
#include "qv_log.h"
#include "qv_log_threads.h"
#include "qv_time.h"

using agent_utils::LogUploadFile;

namespace {

// Datagrams taken per receive call, the queue between receiving and writing
// (batches of packed datagrams: 4 MiB, some 50,000 typical datagrams), and
// the receive buffer asked for: a burst waits in the kernel while the queue
// is full.
constexpr unsigned kBatch = 64;
constexpr size_t kSlot = QV_SYSLOG_MAX_EVENT + 1;
constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kQueued = 16;
// How long the writer lets datagrams gather after a pause.
constexpr std::chrono::milliseconds kGather{2};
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

// Datagrams packed one after the other: a 2-byte length, the text and a
// NUL.
struct batch {
  size_t used = 0;      // bytes of data filled
  unsigned count = 0;   // datagrams in data
  bool taken = false;   // the writer is at it: nothing more is added
  char data[kBatchBytes];
};

// Batches between the receiving thread and the writing one. The receiver
// adds datagrams to the newest batch the writer has not taken, and opens the
// next one when it is full; the writer takes the oldest. So the writer finds
// everything that came while it wrote the previous batch in one piece. When
// every batch is full the receiver waits, and the datagrams wait in the
// socket (where the kernel counts what it drops).
struct batch_queue {
  std::mutex lock;
  std::condition_variable ready;  // a batch was queued, or the receiver ended
  std::condition_variable room;   // a batch was given back
  std::unique_ptr<batch[]> slots{new (std::nothrow) batch[kQueued]};
  size_t head = 0;   // oldest batch in use
  size_t count = 0;  // batches in use
  bool writer_waiting = false;
  bool done = false;  // the receiver has ended: nothing more is queued
};

// The receiving side: drains the socket into the queue until the stop.
struct receiver {
  int fd;
  int port;
  int stop_fd;
  batch_queue *queue;
  uint32_t kernel_drops = 0;
  uint64_t reported_drops = 0;
  std::unique_ptr<char[]> texts{new (std::nothrow) char[kBatch * kSlot]};

  void note_drops(uint32_t count) {
    // The kernel's count for this socket only grows (modulo 2^32).
    uint32_t added = count - kernel_drops;
    kernel_drops = count;
    if (added == 0) return;
    reported_drops += added;
    qv_log(QV_LOG_WARN, 60, "syslog receiver on port %d: %llu datagrams dropped by the kernel so far", port,
           static_cast<unsigned long long>(reported_drops));
  }

  // A batch with room for n more bytes, under the queue's lock; null at the
  // stop.
  batch *room_for(std::unique_lock<std::mutex> &hold, size_t n) {
    batch_queue &q = *queue;
    for (;;) {
      if (q.count > 0) {
        batch &last = q.slots[(q.head + q.count - 1) % kQueued];
        if (!last.taken && kBatchBytes - last.used >= n) return &last;
      }
      if (q.count < kQueued) {
        batch &next = q.slots[(q.head + q.count) % kQueued];
        next.used = 0;
        next.count = 0;
        next.taken = false;
        ++q.count;
        return &next;
      }
      if (qv_log_should_thread_stop()) return nullptr;
      q.room.wait_for(hold, std::chrono::milliseconds(100));
    }
  }

  // Adds the datagrams received; false at the stop.
  bool queue_texts(const mmsghdr *msgs, int got) {
    bool wake;
    {
      std::unique_lock<std::mutex> hold(queue->lock);
      for (int i = 0; i < got; ++i) {
        // Longer datagrams arrive cut to the buffer (MSG_TRUNC set).
        auto n = static_cast<uint16_t>(std::min<size_t>(msgs[i].msg_len, QV_SYSLOG_MAX_EVENT));
        batch *b = room_for(hold, sizeof n + n + 1u);
        if (!b) return false;
        char *at = b->data + b->used;
        memcpy(at, &n, sizeof n);
        memcpy(at + sizeof n, &texts[static_cast<size_t>(i) * kSlot], n);
        at[sizeof n + n] = '\0';
        b->used += sizeof n + n + 1u;
        b->count++;
      }
      wake = queue->writer_waiting;
    }
    if (wake) queue->ready.notify_one();
    return true;
  }

  void run() {
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    alignas(cmsghdr) char controls[kBatch][CMSG_SPACE(sizeof(uint32_t))];
    while (!qv_log_should_thread_stop()) {
      if (agent_utils::qv_log_uploads_paused()) {
        // Too many upload files wait: datagrams wait in the socket's buffer
        // until the pause ends.
        pollfd p = {.fd = stop_fd, .events = POLLIN, .revents = 0};
        poll(&p, stop_fd >= 0 ? 1 : 0, 1000);
        continue;
      }
      for (unsigned i = 0; i < kBatch; ++i) {
        iovs[i] = {.iov_base = &texts[i * kSlot], .iov_len = QV_SYSLOG_MAX_EVENT};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i];
        msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
        msgs[i].msg_len = 0;
      }
      int got = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (got > 0) {
        for (int i = 0; i < got; ++i) {
          msghdr &h = msgs[i].msg_hdr;
          for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
              uint32_t dropped;
              memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
              note_drops(dropped);
            }
          }
        }
        if (!queue_texts(msgs, got)) break;
        continue;
      }
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        qv_log(QV_LOG_ERR, 3600, "failed to receive on syslog socket : %d", errno);
      // Nothing waits: sleep until a datagram or the stop comes. Without a
      // stop descriptor the flag is looked at every second.
      pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = stop_fd, .events = POLLIN, .revents = 0}};
      if (poll(p, stop_fd >= 0 ? 2 : 1, stop_fd >= 0 ? -1 : 1000) < 0 && errno != EINTR)
        qv_log(QV_LOG_ERR, 3600, "failed to select() on syslog socket : %d", errno);
    }
    {
      std::lock_guard<std::mutex> hold(queue->lock);
      queue->done = true;
    }
    queue->ready.notify_one();
  }
};

void *receive_thread(void *arg) {
  static_cast<receiver *>(arg)->run();
  return nullptr;
}

// The writing side: the source's upload file, published at second 0 of
// every minute.
struct writer {
  log_data *source;
  LogUploadFile *file = nullptr;
  uint64_t deadline;  // monotonic ms of the next publication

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

  // One datagram of n bytes (terminated).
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
      upload_file_begin_batch(file);
      got = file ? upload_file_offer(file, limit, text, n) : upload_offer::failed;
    }
    if (got == upload_offer::too_big)
      qv_log(QV_LOG_WARN, 3600, "Syslog message of %zu bytes does not fit a log upload file: dropped", n);
  }

  void write(batch *b) {
    open_file();
    // One reading of the clock and of the configuration for the batch.
    upload_file_begin_batch(file);
    bool stream = qv_config.get()->StreamLogs;
    for (size_t at = 0; at < b->used;) {
      uint16_t n;
      memcpy(&n, b->data + at, sizeof n);
      event(b->data + at + sizeof n, n, stream);
      at += sizeof n + n + 1u;
    }
  }

  // Writes batches as they come until the receiver has ended and the queue
  // is empty, publishing at every minute.
  void run(batch_queue *queue) {
    for (;;) {
      open_file();
      uint64_t now = qvi_time_monotonic_ms();
      if (now >= deadline) {
        // While too many upload files wait, the open file keeps growing
        // instead of adding one more.
        if (agent_utils::qv_log_uploads_paused())
          deadline = now + 1000;
        else
          publish();
        continue;
      }
      if (deadline - now > kMinute) {
        // The clock was set back: count the minute from now.
        deadline = qv_time_monotonic_ms_aligned(kMinute);
        continue;
      }
      batch *b;
      {
        std::unique_lock<std::mutex> hold(queue->lock);
        if (queue->count == 0 && !queue->done) {
          queue->writer_waiting = true;
          queue->ready.wait_for(hold, std::chrono::milliseconds(std::min<uint64_t>(deadline - now, 1000)));
          queue->writer_waiting = false;
          if (queue->count > 0 && !queue->done) {
            // Woken by the first datagrams after a pause: what follows them
            // shortly joins the same batch, so that a steady stream costs
            // no wake-up per receive call.
            hold.unlock();
            std::this_thread::sleep_for(kGather);
            hold.lock();
          }
        }
        if (queue->count == 0) {
          if (queue->done) break;
          continue;
        }
        b = &queue->slots[queue->head];
        b->taken = true;
      }
      // The slot stays the writer's until it is given back.
      write(b);
      {
        std::lock_guard<std::mutex> hold(queue->lock);
        queue->head = (queue->head + 1) % kQueued;
        --queue->count;
      }
      queue->room.notify_one();
    }
    publish();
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

  batch_queue queue;
  receiver rx{.fd = fd, .port = qv_syslog_port(source->source), .stop_fd = qv_log_stop_event_fd(), .queue = &queue};
  if (!queue.slots || !rx.texts) {
    qv_log(QV_LOG_ERR, 0, "syslog receiver on port %d: no memory for its queue", qv_syslog_port(source->source));
    close(fd);
    return nullptr;
  }
  pthread_t receiving;
  if (int rc = pthread_create(&receiving, nullptr, receive_thread, &rx); rc != 0) {
    qv_log(QV_LOG_ERR, 0, "syslog receiver on port %d: cannot start its receiving thread: %s", rx.port,
           strerror(rc));
    close(fd);
    return nullptr;
  }
  writer w{.source = source, .deadline = qv_time_monotonic_ms_aligned(kMinute)};
  w.run(&queue);
  pthread_join(receiving, nullptr);
  close(fd);
  return nullptr;
}
