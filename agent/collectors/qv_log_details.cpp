// The detail-ring reader: one thread per ring turns the library's event, SQL
// and URL records into log events.
#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qv_atomic.h"
#include "qv_detail_ring_reader.h"
#include "qv_disk_gate.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_log_threads.h"
#include "qv_shm_utils.h"
#include "qv_time.h"
#include "qv_utils.h"

using agent_utils::LogUploadFile;

namespace {

// One reader state per ring; the mutex keeps a second reader off the ring.
struct ring_slot {
  std::mutex lock;
  qv_ring_reader reader;
  bool ready = false;
  // One line a minute per kind of fault: its numbers come from the ring.
  qv_log_gate fault_gates[static_cast<int>(qv_ring_fault::stuck) + 1];
};
ring_slot g_rings[detailInstanceCount];
std::atomic<bool> g_ring_thread[detailInstanceCount];

int ring_of(int32_t type) {
  switch (type) {
    case QV_LOG_SOURCE_EVENT_DETAILS: return VX_DETAIL_ID_EVENT;
    case QV_LOG_SOURCE_SQL_DETAILS: return VX_DETAIL_ID_SQL;
    case QV_LOG_SOURCE_URL_DETAILS: return VX_DETAIL_ID_URL;
    default: return -1;
  }
}

const char *event_name(uint8_t event) {
  switch (event) {
    case 3: return "Data";
    case 4: return "Login";
    case 5: return "Connect";
    case 6: return "Completion";
    default: return "";
  }
}

const char *app_name(uint8_t app) {
  switch (app) {
    case 1: return "PostgreSQL";
    case 2: return "MySQL";
    case 3: return "Oracle";
    case 4: return "Apache";
    case 5: return "Nginx";
    case 6: return "Sybase";
    default: return "";
  }
}

// Seconds and microseconds of a capture time in either library build's
// form: the 64-bit build stores two 64-bit words, the 32-bit build two 32-bit
// words and 8 zero bytes (the 64-bit form's seconds stay below 2^32 and its
// microseconds below 10^6, so the forms cannot be confused).
void capture_time(const unsigned char *p, int64_t *sec, int64_t *usec) {
  uint64_t w0, w1;
  memcpy(&w0, p, 8);
  memcpy(&w1, p + 8, 8);
  if (w1 == 0 && (w0 >> 32) != 0 && (w0 >> 32) < 1000000) {
    *sec = static_cast<uint32_t>(w0);
    *usec = static_cast<int64_t>(w0 >> 32);
  } else {
    *sec = static_cast<int64_t>(w0);
    *usec = static_cast<int64_t>(w1);
  }
}

// "text:port" of a detailLogAddr held in the (copied) payload.
void address_of(const unsigned char *p, char *text, size_t size, unsigned *port) {
  memset(text, 0, size);
  qv_sock_to_saddr(p, text, size);
  text[size - 1] = '\0';
  uint16_t raw;
  memcpy(&raw, p + 2, 2);
  *port = ntohs(raw);
}

// The record's address is printed as a number: an offset from the ring may
// lie anywhere, and no pointer is ever formed from it. The numbers are a
// writer's to choose, so the line is held by the ring's gate of its kind,
// not by its text.
void log_fault(ring_slot &slot, detailSegType *seg) {
  const qv_ring_reader &r = slot.reader;
  unsigned long long left_out = 0;
  if (!qv_log_gate_pass(&slot.fault_gates[static_cast<int>(r.fault)], 60, &left_out)) return;
  char more[64] = "";
  if (left_out) snprintf(more, sizeof more, " (%llu more like it in the last minute)", left_out);
  uintptr_t rec = reinterpret_cast<uintptr_t>(seg) + sizeof(detailSegType) + static_cast<uintptr_t>(r.fault_off);
  switch (r.fault) {
    case qv_ring_fault::bad_type:
      qv_log(QV_LOG_ERR, 0, "Unknown event type in shared memory: %" PRIx64 " tlv: 0x%" PRIxPTR "%s", r.fault_type, rec,
             more);
      break;
    case qv_ring_fault::short_payload:
    case qv_ring_fault::past_end:
      qv_log(QV_LOG_ERR, 0, "Bounds error in details.  tailOff = %" PRIu64 ", tlv length = %" PRIu64 ", for pid %d%s",
             r.fault_off, r.fault_length, r.fault_pid, more);
      break;
    default:
      qv_log(QV_LOG_ERR, 0, "tlv 0x%" PRIxPTR " is not within range of segment %p or is not valid. (%s)%s", rec,
             static_cast<void *>(seg), qv_ring_fault_text(r.fault), more);
      break;
  }
}

// A header whose offsets describe no data area: logged, then laid out
// afresh so that recording goes on. The text is fixed per ring, so the
// throttle holds it to a line a minute however often a writer damages it.
void reset_damaged(qv_ring_reader &r, detailSegType *seg) {
  qv_log(QV_LOG_ERR, 60, "Detail ring of %s records has a damaged header: reset",
         r.ring == VX_DETAIL_ID_SQL   ? "SQL"
         : r.ring == VX_DETAIL_ID_URL ? "URL"
                                      : "event");
  qv_ring_reset(&r, seg);
}

}  // namespace

bool qv_detail_event_line(uint64_t type, const unsigned char *payload, uint64_t length, std::string *line) {
  if (length < sizeof(detailLogType) || !line) return false;
  const unsigned char *h = payload;
  int32_t pid, ppid, fd;
  memcpy(&pid, h + offsetof(detailLogType, id.pid), 4);
  memcpy(&ppid, h + offsetof(detailLogType, id.ppid), 4);
  memcpy(&fd, h + offsetof(detailLogType, ev.fd), 4);
  uint8_t event = h[offsetof(detailLogType, ev.event)];
  uint8_t app = h[offsetof(detailLogType, ev.app)];
  int64_t sec, usec;
  capture_time(h + offsetof(detailLogType, tv), &sec, &usec);
  char local[64], peer[64];
  unsigned local_port, peer_port;
  address_of(h + offsetof(detailLogType, local), local, sizeof local, &local_port);
  address_of(h + offsetof(detailLogType, peer), peer, sizeof peer, &peer_port);

  size_t text_len = static_cast<size_t>(length - sizeof(detailLogType));
  const char *text = reinterpret_cast<const char *>(payload + sizeof(detailLogType));
  char *escaped = text_len ? qv_json_encode_string_value(text, text_len) : strdup("");
  if (!escaped) {
    qv_log(QV_LOG_WARN, 60, "json_encode_string_value failed");
    return false;
  }
  const char *fmt = "[\"%s\", \"%s\", \"%s\", %ld.%06ld, %lu, %lu, %lu, \"%s:%d\", \"%s:%d\", \"%s\"]";
  const char *kind = type == VX_TLV_DETAILS_URL ? "0" : "2";
  auto format = [&](char *buf, size_t size) {
    return snprintf(buf, size, fmt, event_name(event), kind, app_name(app), static_cast<long>(sec),
                    static_cast<long>(usec), static_cast<unsigned long>(static_cast<uint32_t>(pid)),
                    static_cast<unsigned long>(static_cast<uint32_t>(ppid)),
                    static_cast<unsigned long>(static_cast<uint32_t>(fd)), local, static_cast<int>(local_port), peer,
                    static_cast<int>(peer_port), escaped);
  };
  int n = format(nullptr, 0);
  bool ok = n >= 0;
  if (ok) {
    line->resize(static_cast<size_t>(n) + 1);
    ok = format(line->data(), line->size()) == n;
    line->resize(static_cast<size_t>(n));
  }
  if (!ok) qv_log(QV_LOG_ERR, 60, "snprintf() error %d, errno %d", n, errno);
  free(escaped);
  return ok;
}

void read_events_from_shm(LogUploadFile *file, log_data *source, int *full) {
  if (!file || !source || !full || *full) return;
  int ring = ring_of(source->type);
  if (ring < 0) return;
  detailSegType *seg = qv_atomic_load_acquire(&qv_detailSeg[ring]);
  if (!seg) return;
  ring_slot &slot = g_rings[ring];
  std::unique_lock<std::mutex> held(slot.lock, std::try_to_lock);
  if (!held.owns_lock()) return;
  if (!slot.ready) {
    qv_ring_reader_init(&slot.reader, ring);
    slot.ready = true;
  }
  qv_ring_reader &r = slot.reader;
  std::string line;
  for (;;) {
    qv_ring_record rec;
    qv_ring_step step = qv_ring_take(&r, seg, Timer::now(), &rec);
    if (step == qv_ring_step::wrapped) continue;
    if (step == qv_ring_step::broken) {
      log_fault(slot, seg);
      continue;
    }
    if (step == qv_ring_step::unusable) {
      reset_damaged(r, seg);
      return;
    }
    if (step != qv_ring_step::record) return;

    const char *text;
    size_t len;
    if (rec.type == VX_TLV_DETAILS_SOCK || rec.type == VX_TLV_DETAILS_FILE) {
      text = reinterpret_cast<const char *>(rec.payload);
      len = strnlen(text, static_cast<size_t>(rec.length));
      line.assign(text, len);
    } else if (!qv_detail_event_line(rec.type, rec.payload, rec.length, &line)) {
      qv_ring_consume(&r, seg, &rec);
      continue;
    }
    text = line.c_str();
    len = line.size();
    if (filter_allows_contents(source, text)) {
      upload_offer got = upload_file_offer(file, static_cast<uint32_t>(source->limit), text, len);
      if (got == upload_offer::full) {
        *full = 1;
        return;
      }
      if (got == upload_offer::too_big)
        qv_log(QV_LOG_WARN, 3600, "Detail event of %zu bytes does not fit a log upload file: dropped", len);
    }
    qv_ring_consume(&r, seg, &rec);
  }
}

void *qv_log_details_thread(void *arg) {
  auto *source = static_cast<log_data *>(arg);
  if (!source || ring_of(source->type) < 0) {
    qv_log(QV_LOG_ERR, 0, "Bad arguments to qv_log_details_thread");
    return nullptr;
  }
  if (qv_config.get()->EventPollingInterval == 0) {
    qv_log(QV_LOG_INFO, 0, "shm detail data collection off");
    return nullptr;
  }
  int ring = ring_of(source->type);
  if (g_ring_thread[ring].exchange(true)) {
    qv_log(QV_LOG_ERR, 0, "Detail source \"%s\" (type %d) not started: its ring already has a reader", source->source,
           source->type);
    return nullptr;
  }
  qv_sleep_set_thread_stop_flag(qv_log_stop_flag());

  uint64_t period_end = qvi_time_monotonic_ms() + 60000;
  int published = 0;
  LogUploadFile *file = nullptr;
  while (!qv_log_should_thread_stop()) {
    qv_config_ptr cfg = qv_config.get();
    if (!file) {
      file = upload_file_create(source->id);
      if (!file) {
        qv_log(QV_LOG_ERR, 3600, "Couldn't create upload file for shm detail data thread");
      } else if (!upload_file_set_log(file, source->id)) {
        qv_log(QV_LOG_ERR, 3600, "Couldn't set log for shm detail data thread");
        upload_file_destroy(&file);
      } else {
        upload_file_set_name(file, source->source);
      }
    }
    int full = 0;
    // While too many log files wait, records stay in the ring.
    bool paused = agent_utils::qv_log_uploads_paused();
    if (file && !paused) {
      int old_state;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
      read_events_from_shm(file, source, &full);
      pthread_setcancelstate(old_state, nullptr);
    }
    bool period_over = qvi_time_monotonic_ms() >= period_end;
    if (file && !paused && (full || period_over)) {
      if (cfg->StreamLogs || published == 0) {
        upload_file_publish(&file);
        published++;
      } else {
        // At most one file per period without StreamLogs: the ring is still
        // drained so that it does not fill, but these events are dropped.
        upload_file_destroy(&file);
      }
    }
    if (period_over) {
      period_end = qvi_time_monotonic_ms() + 60000;
      published = 0;
    }
    if (!full) qv_sleep_ms(static_cast<uint64_t>(cfg->EventPollingInterval > 0 ? cfg->EventPollingInterval : 1000));
  }
  // Records already taken from the ring are in this file: publish it.
  upload_file_publish(&file);
  qv_sleep_set_thread_stop_flag(nullptr);
  g_ring_thread[ring].store(false);
  return nullptr;
}
