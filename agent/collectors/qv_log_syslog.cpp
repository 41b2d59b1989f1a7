// The syslog receiver: per SYSLOG source, one thread takes UDP datagrams off
// the socket into a bounded queue and another turns them into log events of
// its upload file, published at second 0 of every minute (at once when a
// file fills and StreamLogs is set), so that a burst is taken while a file
// is being written. Without StreamLogs one file a minute is the quota: what
// comes after it filled is dropped, counted and logged once a minute. While no upload file can be made (the data
// directory unwritable, gone or full) the receiver takes nothing off the socket, and the datagrams of a file that could
// not be written whole are kept and written into the next one: a datagram read is never dropped for want of a file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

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
// While no upload file can be made, making one is tried again after a
// second, then after twice as long as the time before, up to 8 seconds (a
// full socket buffer holds more).
constexpr std::chrono::milliseconds kRetryFirst{1000};
constexpr std::chrono::milliseconds kRetryMax{8000};
// Drops the kernel counts while reading goes on are logged at most this
// often; those of a pause once, when it ends.
constexpr std::chrono::seconds kDropReport{60};

// Passes begun by the receiving and by the writing threads of every source:
// a whole pass begun after a change has looked at it.
std::atomic<uint64_t> g_receiver_passes{0};
std::atomic<uint64_t> g_writer_passes{0};
std::atomic<uint64_t> g_writer_idle_passes{0};
std::atomic<uint64_t> g_receiver_idle_passes{0};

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
  size_t used = 0;     // bytes of data filled
  size_t written = 0;  // bytes of data the writer has placed in files
  unsigned count = 0;  // datagrams in data
  bool taken = false;  // the writer is at it: nothing more is added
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
  // Set by the writer while no upload file can be made: the receiver then
  // leaves the datagrams in the socket.
  std::atomic<bool> blocked{false};
};

// The receiving side: drains the socket into the queue until the stop.
struct receiver {
  int fd;
  int port;
  int stop_fd;
  batch_queue *queue;
  uint32_t kernel_drops = 0;
  uint64_t total_drops = 0;     // counted since the socket was opened
  uint64_t unlogged_drops = 0;  // of those, not yet in a log line
  std::chrono::steady_clock::time_point drops_logged{};
  bool paused = false;  // the last pass left the datagrams in the socket
  std::unique_ptr<char[]> texts{new (std::nothrow) char[kBatch * kSlot]};

  void note_drops(uint32_t count) {
    // The kernel's count for this socket only grows (modulo 2^32).
    uint32_t added = count - kernel_drops;
    kernel_drops = count;
    total_drops += added;
    unlogged_drops += added;
  }

  // One line for the drops of an episode: a pause (what the kernel dropped
  // meanwhile shows with the first datagram after it), or an overflow while
  // reading, at most once a minute.
  void log_drops(bool pause_ended) {
    auto now = std::chrono::steady_clock::now();
    if (unlogged_drops == 0 || (!pause_ended && now - drops_logged < kDropReport)) return;
    qv_log(QV_LOG_WARN, 0,
           "syslog receiver on port %d: %llu datagrams dropped by the kernel (socket buffer full), %llu since it "
           "started",
           port, static_cast<unsigned long long>(unlogged_drops), static_cast<unsigned long long>(total_drops));
    unlogged_drops = 0;
    drops_logged = now;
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
        next.written = 0;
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
      g_receiver_passes.fetch_add(1, std::memory_order_release);
      if (queue->blocked.load(std::memory_order_acquire) || agent_utils::qv_log_uploads_paused()) {
        // No upload file can be made, or too many wait: datagrams wait in
        // the socket's buffer until that ends.
        paused = true;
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
        log_drops(paused);
        paused = false;
        if (!queue_texts(msgs, got)) break;
        continue;
      }
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        qv_log(QV_LOG_ERR, 3600, "failed to receive on syslog socket : %d", errno);
      // Nothing waits: sleep until a datagram or the stop comes. Without a
      // stop descriptor the flag is looked at every second.
      g_receiver_idle_passes.fetch_add(1, std::memory_order_release);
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
// every minute. The datagrams written into the open file are held (packed
// as in a batch) until it is exposed: a file that cannot be written whole
// or exposed is deleted, and what it held goes into the next file.
struct writer {
  log_data *source = nullptr;
  batch_queue *queue = nullptr;
  int port = 0;
  LogUploadFile *file = nullptr;
  uint64_t deadline = 0;  // monotonic ms of the next publication
  std::vector<char> held;
  unsigned held_count = 0;
  // While no file can be made: when to try again, and whether the last
  // failure was a write (then a new file waits for room on the disk).
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::milliseconds retry_after{0};
  bool need_room = false;
  char stale[sizeof LogUploadFile::path] = "";  // a failed file that could not be removed then
  // Datagrams dropped since the last publication because the open file was
  // full without StreamLogs, and whether the event limit filled it.
  uint64_t quota_drops = 0;
  bool quota_by_events = false;

  bool blocked() const { return queue->blocked.load(std::memory_order_relaxed); }

  // No file now: the receiver pauses until the next try works.
  void block(const char *why) {
    retry_after = blocked() ? std::min(retry_after * 2, kRetryMax) : kRetryFirst;
    retry_at = std::chrono::steady_clock::now() + retry_after;
    if (blocked()) return;
    queue->blocked.store(true, std::memory_order_release);
    qv_log(QV_LOG_WARN, 0, "syslog receiver on port %d: %s; datagrams wait in the socket until one can be made", port,
           why);
  }

  // Room for a whole upload file in the data directory.
  static bool room_for_file() {
    qv_config_ptr cfg = qv_config.get();
    struct statvfs st;
    if (statvfs(cfg->DataDir, &st) != 0) return false;
    uint64_t room = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return room >= static_cast<uint64_t>(std::max<int64_t>(cfg->MaxUploadSize, 0)) + kBatchBytes;
  }

  // Makes the file unless one is open; while none can be made, tries at
  // most once per kRetry unless `now`. False without a file.
  bool open_file(bool now = false) {
    if (file) return true;
    if (blocked() && !now && std::chrono::steady_clock::now() < retry_at) return false;
    if (need_room && !room_for_file()) {
      block("no room for an upload file");
      return false;
    }
    file = upload_file_create(source->id);
    if (!file) {
      qv_log(QV_LOG_ERR, 3600, "Couldn't create upload file for syslog_data_thread");
      block("no upload file can be made");
      return false;
    }
    if (!upload_file_set_log(file, source->id)) {
      qv_log(QV_LOG_ERR, 3600, "Couldn't set log for syslog_data_thread");
      upload_file_destroy(&file);
      block("no upload file can be made");
      return false;
    }
    upload_file_set_name(file, "syslog");
    need_room = false;
    if (blocked()) {
      queue->blocked.store(false, std::memory_order_release);
      qv_log(QV_LOG_INFO, 0,
             "syslog receiver on port %d: upload files can be made again; %u datagrams kept are written", port,
             held_count);
    }
    if (stale[0] && (unlink(stale) == 0 || errno == ENOENT)) stale[0] = '\0';
    replay();
    return true;
  }

  // Writes what the failed file held into the one just made.
  void replay() {
    if (held.empty()) return;
    std::vector<char> kept;
    kept.swap(held);
    held_count = 0;
    upload_file_begin_batch(file);
    bool stream = qv_config.get()->StreamLogs;
    size_t at = 0;
    while (at < kept.size()) {
      uint16_t n;
      memcpy(&n, kept.data() + at, sizeof n);
      if (!event(kept.data() + at + sizeof n, n, stream)) break;
      at += sizeof n + n + 1u;
    }
    // What found no file waits for the next one, ahead of the rest.
    if (at < kept.size()) {
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(at));
      for (size_t i = 0; i < kept.size();) {
        uint16_t n;
        memcpy(&n, kept.data() + i, sizeof n);
        i += sizeof n + n + 1u;
        ++held_count;
      }
      held.insert(held.begin(), kept.begin(), kept.end());
    }
  }

  // The open file failed: it goes, and its datagrams wait for the next.
  void lose_file(const char *path) {
    if (file) upload_file_destroy(&file);
    if (path && *path && access(path, F_OK) == 0 && unlink(path) != 0) snprintf(stale, sizeof stale, "%s", path);
    need_room = true;
    block("an upload file could not be written");
  }

  // Publishes the open file; false when it could not be exposed (its
  // datagrams are kept for the next file).
  bool publish_file() {
    if (!file) return true;
    if (file->discard || file->kind != 1) {
      // Written to nothing on purpose (KeepLogFilesCurrent at the disk
      // gate), or a back end without files.
      upload_file_publish(&file);
      held.clear();
      held_count = 0;
      return true;
    }
    // Sealed in place (the hidden name), then exposed: each step says
    // whether it worked, which publishing in one call does not.
    char hidden[sizeof file->path];
    memcpy(hidden, file->path, sizeof hidden);
    hidden[sizeof hidden - 1] = '\0';
    const char *name = strstr(hidden, ".tavrix-");
    try {
      // The prefix makes the sealed name the hidden one.
      std::string prefix(hidden, name ? static_cast<size_t>(name - hidden) : 0);
      prefix += '.';
      std::string item, sealed;
      // Nothing to expose: the back end published at once, or the file
      // went to /dev/null as configured.
      upload_seal how = upload_file_seal(&file, prefix, &item, &sealed);
      if (how == upload_seal::nothing ||
          (how == upload_seal::sealed && upload_file_expose_sealed(sealed.c_str(), item))) {
        held.clear();
        held_count = 0;
        return true;
      }
      lose_file(sealed.empty() ? hidden : sealed.c_str());
    } catch (const std::bad_alloc &) {
      // Under a memory limit: the file goes, its datagrams are kept.
      lose_file(hidden);
    }
    return false;
  }

  // One line a period for the datagrams the minute's quota dropped, with
  // what fills the file and how to lose none.
  void log_quota_drops() {
    if (quota_drops == 0) return;
    qv_config_ptr cfg = qv_config.get();
    char bound[96];
    if (quota_by_events) snprintf(bound, sizeof bound, "the source's limit of %d events", source->limit);
    else snprintf(bound, sizeof bound, "MaxUploadSize of %lld bytes", static_cast<long long>(cfg->MaxUploadSize));
    qv_log(QV_LOG_WARN, 0,
           "syslog receiver on port %d: %llu datagrams dropped: this minute's upload file was full (%s); with "
           "StreamLogs on, a full file is published at once and none is dropped",
           port, static_cast<unsigned long long>(quota_drops), bound);
    quota_drops = 0;
    quota_by_events = false;
  }

  bool publish() {
    log_quota_drops();
    bool done = publish_file();
    deadline = qv_time_monotonic_ms_aligned(kMinute);
    return done;
  }

  // Keeps a copy of a datagram of n bytes; false when memory runs out.
  bool hold(const char *text, size_t n) {
    try {
      auto len = static_cast<uint16_t>(n);
      const char *l = reinterpret_cast<const char *>(&len);
      held.insert(held.end(), l, l + sizeof len);
      held.insert(held.end(), text, text + n);
      held.push_back('\0');
    } catch (const std::bad_alloc &) { return false; }
    ++held_count;
    return true;
  }

  void unhold(size_t n) {
    held.resize(held.size() - (sizeof(uint16_t) + n + 1u));
    --held_count;
  }

  // One datagram of n bytes (terminated); false when it found no file (it
  // is to be offered again).
  bool event(const char *text, size_t n, bool stream) {
    if (n == 0 || !filter_allows_contents(source, text)) return true;
    if (!open_file()) return false;
    uint32_t limit = static_cast<uint32_t>(source->limit);
    if (!hold(text, n)) {
      // Without memory to keep it, it waits in the queue a while.
      block("no memory to keep datagrams");
      return false;
    }
    upload_offer got = upload_file_offer(file, limit, text, n);
    if (got == upload_offer::full && stream) {
      // The datagram starts the next file instead of being lost.
      unhold(n);
      if (!publish() || !open_file()) return false;
      upload_file_begin_batch(file);
      if (!hold(text, n)) return false;
      got = upload_file_offer(file, limit, text, n);
    }
    if (got != upload_offer::added) unhold(n);
    if (got == upload_offer::full) {
      // Without StreamLogs one file a minute is the quota: the rest of the
      // minute is dropped, counted and said at the publication.
      ++quota_drops;
      quota_by_events = quota_by_events || file->event_limit_reached;
    }
    if (got == upload_offer::too_big)
      qv_log(QV_LOG_WARN, 3600, "Syslog message of %zu bytes does not fit a log upload file: dropped", n);
    return true;
  }

  // Writes the batch from where it stopped; false when a datagram found no
  // file (the rest waits).
  bool write(batch *b) {
    if (!open_file()) return false;
    // One reading of the clock and of the configuration for the batch.
    upload_file_begin_batch(file);
    bool stream = qv_config.get()->StreamLogs;
    while (b->written < b->used) {
      uint16_t n;
      memcpy(&n, b->data + b->written, sizeof n);
      if (!event(b->data + b->written + sizeof n, n, stream)) return false;
      b->written += sizeof n + n + 1u;
    }
    // A write that failed (a full disk) shows here rather than at the
    // minute: no more is read into a file that will not be uploaded.
    if (file && file->writer && file->writer->write_failed) {
      char path[sizeof file->path];
      memcpy(path, file->path, sizeof path);
      lose_file(path);
    }
    return true;
  }

  // At the stop, while no file can be made: what is kept and queued is
  // lost with the process, and said.
  void abandon() {
    size_t lost = held_count;
    for (size_t i = 0; i < queue->count; ++i) {
      const batch &b = queue->slots[(queue->head + i) % kQueued];
      for (size_t at = b.written; at < b.used;) {
        uint16_t n;
        memcpy(&n, b.data + at, sizeof n);
        at += sizeof n + n + 1u;
        ++lost;
      }
    }
    if (lost)
      qv_log(QV_LOG_ERR, 0, "syslog receiver on port %d: stopped while no upload file can be made: %zu datagrams lost",
             port, lost);
  }

  // Writes batches as they come until the receiver has ended and the queue
  // is empty, publishing at every minute.
  void run() {
    for (;;) {
      g_writer_passes.fetch_add(1, std::memory_order_release);
      bool open = open_file();
      uint64_t now = qvi_time_monotonic_ms();
      if (now >= deadline) {
        // While too many upload files wait, the open file keeps growing
        // instead of adding one more.
        if (agent_utils::qv_log_uploads_paused()) deadline = now + 1000;
        else publish();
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
        if (!open) {
          // The queue keeps what it holds until a file can be made.
          if (queue->done) {
            hold.unlock();
            if (open_file(true)) continue;
            hold.lock();
            abandon();
            return;
          }
          queue->ready.wait_for(hold, std::chrono::milliseconds(std::min<uint64_t>(deadline - now, 200)));
          continue;
        }
        if (queue->count == 0 && !queue->done) {
          g_writer_idle_passes.fetch_add(1, std::memory_order_release);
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
      // The slot stays the writer's until it is given back; a batch not
      // written whole stays at the head.
      if (!write(b)) continue;
      {
        std::lock_guard<std::mutex> hold(queue->lock);
        queue->head = (queue->head + 1) % kQueued;
        --queue->count;
      }
      queue->room.notify_one();
    }
    if (!publish() && held_count)
      qv_log(QV_LOG_ERR, 0,
             "syslog receiver on port %d: stopped with an upload file that could not be written: %u "
             "datagrams lost",
             port, held_count);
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

uint64_t qv_log_syslog_receiver_passes() { return g_receiver_passes.load(std::memory_order_acquire); }

uint64_t qv_log_syslog_writer_passes() { return g_writer_passes.load(std::memory_order_acquire); }

uint64_t qv_log_syslog_receiver_idle_passes() { return g_receiver_idle_passes.load(std::memory_order_acquire); }

uint64_t qv_log_syslog_writer_idle_passes() { return g_writer_idle_passes.load(std::memory_order_acquire); }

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
    qv_log(QV_LOG_ERR, 0, "syslog receiver on port %d: cannot start its receiving thread: %s", rx.port, strerror(rc));
    close(fd);
    return nullptr;
  }
  writer w;
  w.source = source;
  w.queue = &queue;
  w.port = rx.port;
  w.deadline = qv_time_monotonic_ms_aligned(kMinute);
  w.run();
  pthread_join(receiving, nullptr);
  close(fd);
  return nullptr;
}
