#include "qv_log_reader.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "qv_log.h"
#include "qv_log_open.h"
#include "qv_time.h"

using agent_utils::LogUploadFile;
using qv_log_follow::kRefused;
using qv_log_follow::open_followed;

namespace {

constexpr size_t kLineMax = 4096;  // with its NUL
constexpr size_t kScanBufferSize = 1 << 20;
constexpr int kDeadlineEvery = 50;

// See set_final_read.
bool g_final_read = false;

class input {
 public:
  ~input() { close(); }

  bool open(const char *path) {
    struct stat st;
    fd_ = open_followed(path, &st);
    // A refused path or one too costly to reach is logged once already;
    // one cut short by the pass's budget waits for the next pass.
    if (fd_ == kRefused || (fd_ < 0 && (errno == ELOOP || errno == ETIMEDOUT))) fd_ = -1;
    else if (fd_ < 0) qv_log(QV_LOG_ERR, 3600, "scan_file: fopen: %s: %s", path, strerror(errno));
    return fd_ >= 0;
  }

  // The first three bytes decide the kind; false when there are fewer.
  bool detect(const char *path) {
    unsigned char m[3];
    if (pread(fd_, m, 3, 0) != 3) return false;
    if (m[0] == 0x1f && m[1] == 0x8b) {
      gz_ = gzdopen(fd_, "rb");
      if (!gz_) {
        qv_log(QV_LOG_ERR, 3600, "scan_file: gzip: %s: cannot read", path);
        return false;
      }
      fd_ = -1;
      gzbuffer(gz_, 256 * 1024);
    } else if (m[0] == 'B' && m[1] == 'Z' && m[2] == 'h') {
      bzf_ = fdopen(fd_, "rb");
      if (!bzf_) return false;
      fd_ = -1;
      int err = BZ_OK;
      bz_ = BZ2_bzReadOpen(&err, bzf_, 0, 0, nullptr, 0);
      if (err != BZ_OK) {
        qv_log(QV_LOG_ERR, 3600, "scan_file: bzip2: %s: cannot read", path);
        return false;
      }
    }
    return true;
  }

  bool plain() const { return fd_ >= 0; }

  // The size of a plain file now; -1 for a compressed one (its data's
  // length is known only once read).
  int64_t plain_size() const {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
    return st.st_size;
  }

  // Moves to offset: a seek for a plain file, decompressed bytes skipped
  // otherwise. False when the data end before offset.
  bool skip(uint64_t offset) {
    if (offset == 0) return true;
    if (plain()) {
      struct stat st;
      if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < offset) return false;
      return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
    }
    std::vector<char> sink(64 * 1024);
    while (offset > 0) {
      ssize_t n = read(sink.data(), std::min<uint64_t>(offset, sink.size()));
      if (n <= 0) return false;
      offset -= static_cast<uint64_t>(n);
    }
    return true;
  }

  // Bytes read, 0 at the end, -1 on error.
  ssize_t read(char *buf, size_t size) {
    if (fd_ >= 0) {
      for (;;) {
        ssize_t n = ::read(fd_, buf, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    }
    if (gz_) {
      int n = gzread(gz_, buf, static_cast<unsigned>(size));
      return n;
    }
    if (bz_) return read_bz(buf, size);
    return -1;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (gz_) gzclose(gz_);
    gz_ = nullptr;
    if (bz_) {
      int err;
      BZ2_bzReadClose(&err, bz_);
    }
    bz_ = nullptr;
    if (bzf_) fclose(bzf_);
    bzf_ = nullptr;
  }

 private:
  // Concatenated streams (parallel compressors write them) are read on.
  ssize_t read_bz(char *buf, size_t size) {
    if (bz_end_) return 0;
    int err = BZ_OK;
    int n = BZ2_bzRead(&err, bz_, buf, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (err == BZ_OK) return n;
    if (err != BZ_STREAM_END) return -1;
    void *unused = nullptr;
    int n_unused = 0;
    BZ2_bzReadGetUnused(&err, bz_, &unused, &n_unused);
    std::vector<char> rest(static_cast<const char *>(unused), static_cast<const char *>(unused) + n_unused);
    BZ2_bzReadClose(&err, bz_);
    bz_ = nullptr;
    int c = fgetc(bzf_);
    if (rest.empty() && c == EOF) {
      bz_end_ = true;
      return n;
    }
    if (c != EOF) ungetc(c, bzf_);
    bz_ = BZ2_bzReadOpen(&err, bzf_, 0, 0, rest.empty() ? nullptr : rest.data(), static_cast<int>(rest.size()));
    if (err != BZ_OK) {
      bz_end_ = true;
      return n > 0 ? n : -1;
    }
    return n;
  }

  int fd_ = -1;
  gzFile gz_ = nullptr;
  FILE *bzf_ = nullptr;
  BZFILE *bz_ = nullptr;
  bool bz_end_ = false;
};

// The calling thread's read buffer, made once: a pass looks at thousands of
// small files, and a buffer made and cleared for each cost more than
// reading them.
char *scan_buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kScanBufferSize]);
  return buf.get();
}

}  // namespace

namespace qv_log_follow {

uint64_t tail_hash_of(const char *path, uint64_t offset) {
  if (offset == 0) return 0;
  struct stat st;
  int fd = open_followed(path, &st);
  if (fd < 0) return 0;
  unsigned char bytes[64];
  size_t want = offset < sizeof bytes ? static_cast<size_t>(offset) : sizeof bytes;
  ssize_t n = pread(fd, bytes, want, static_cast<off_t>(offset - want));
  close(fd);
  if (n != static_cast<ssize_t>(want)) return 0;
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < want; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h ? h : 1;
}

void set_final_read(bool on) { g_final_read = on; }

bool final_read() { return g_final_read; }

}  // namespace qv_log_follow

qv_scan_result qv_log_scan_file(LogUploadFile *file, const char *path, const log_data *source, log_position *entry,
                                int *full, uint64_t deadline_ms, bool whole_tail) {
  if (!file || !path || !source || !entry || !full) return QV_SCAN_FAILED;
  input in;
  if (!in.open(path)) return QV_SCAN_FAILED;
  // Too short to tell a compressed file from a plain one: the next pass.
  if (!in.detect(path)) return QV_SCAN_AT_END;
  const uint64_t start_offset = entry->byte_offset, start_line = entry->line_number;
  if (!in.skip(entry->byte_offset)) return QV_SCAN_AT_END;
  qv_log(QV_LOG_INFO, 0, "LogData : [%s] Continuing from position %llu", path,
         static_cast<unsigned long long>(entry->byte_offset));

  const bool keep_current = qv_config.get()->KeepLogFilesCurrent;
  const uint32_t limit = static_cast<uint32_t>(source->limit);
  char *buf = scan_buffer();
  char line[kLineMax];
  size_t pos = 0, end = 0;
  bool eof = false, skipping = false, stopped = false, failed = false, no_room = false;
  uint64_t lines = 0;
  for (;;) {
    size_t avail = end - pos;
    const char *p = buf + pos;
    const char *nl = static_cast<const char *>(memchr(p, '\n', std::min(avail, kLineMax)));
    size_t len, consumed;
    if (nl) {
      len = static_cast<size_t>(nl - p);
      consumed = len + 1;
    } else if (avail >= kLineMax - 1) {
      len = consumed = kLineMax - 1;  // a longer line arrives in pieces
    } else if (!eof) {
      if (pos > 0) {
        memmove(buf, p, avail);
        pos = 0;
        end = avail;
      }
      ssize_t n = in.read(buf + end, kScanBufferSize - end);
      if (n < 0) {
        qv_log(QV_LOG_ERR, 3600, "scan_file: read: %s: %s", path, strerror(errno));
        failed = true;
        break;
      }
      if (n == 0) eof = true;
      end += static_cast<size_t>(n);
      continue;
    } else if (avail > 0 && whole_tail) {
      len = consumed = avail;
    } else {
      break;  // the end, or a last line that waits for its newline
    }
    if (!skipping && lines % kDeadlineEvery == 0) {
      // The lines up to the next look at the time are one batch.
      upload_file_begin_batch(file);
      if (qvi_time_monotonic_ms() > deadline_ms) {
        qv_log(QV_LOG_ERR, 0, "_scan_file(): out of time, %llu", static_cast<unsigned long long>(lines + 1));
        stopped = true;
      } else if (qv_log_should_thread_stop() && !g_final_read) {
        stopped = true;
      } else if (file->writer && file->writer->write_failed) {
        // The file will not be exposed (a full disk): what is read for it
        // now is read again after it.
        stopped = true;
      }
      if (stopped) {
        if (!keep_current || (qv_log_should_thread_stop() && !g_final_read)) break;
        skipping = true;
      }
    }
    if (!skipping && len > 0) {
      memcpy(line, p, len);
      line[len] = '\0';
      if (filter_allows_contents(source, line)) {
        upload_offer got = upload_file_offer(file, limit, line, len);
        if (got == upload_offer::full) {
          *full = 1;
          // Full is the file's own bound, not the disk's: a full disk shows
          // when the file is written ("is incomplete and not uploaded").
          if (file->event_limit_reached)
            qv_log(QV_LOG_ERR, 3600, "_scan_file(): log section reached its event limit of %u", limit);
          else
            qv_log(QV_LOG_ERR, 3600, "_scan_file(): upload file reached MaxUploadSize (%llu bytes)",
                   static_cast<unsigned long long>(file->max_size));
          stopped = true;
          if (!keep_current) {
            no_room = true;
            break;
          }
          skipping = true;
        } else if (got == upload_offer::failed) {
          stopped = true;
          break;
        } else if (got == upload_offer::too_big) {
          qv_log(QV_LOG_WARN, 3600, "LogData : [%s] line does not fit a log upload file: dropped", path);
        }
      }
    }
    pos += consumed;
    entry->byte_offset += consumed;
    if (len > 0) {
      ++entry->line_number;
      ++lines;
    }
  }
  const int64_t size = no_room ? in.plain_size() : -1;
  in.close();
  const auto read_bytes = static_cast<unsigned long long>(entry->byte_offset - start_offset);
  const auto read_lines = static_cast<unsigned long long>(entry->line_number - start_line);
  if (!no_room) {
    qv_log(QV_LOG_INFO, 0, "LogData : [%s] Read %llu bytes (%llu lines)", path, read_bytes, read_lines);
  } else {
    // The pass's upload file is full: what the file holds beyond the
    // position waits for the next pass, which goes on from there.
    char waiting[96];
    if (size >= 0)
      snprintf(waiting, sizeof waiting, "%llu bytes wait",
               static_cast<unsigned long long>(std::max<int64_t>(size - static_cast<int64_t>(entry->byte_offset), 0)));
    else
      snprintf(waiting, sizeof waiting, "the compressed data from byte %llu wait",
               static_cast<unsigned long long>(entry->byte_offset));
    if (read_lines == 0)
      qv_log(QV_LOG_INFO, 0, "LogData : [%s] No room left in this pass's upload file: %s for the next pass", path,
             waiting);
    else
      qv_log(QV_LOG_INFO, 0,
             "LogData : [%s] Read %llu bytes (%llu lines), then no room left in this pass's upload file: %s for "
             "the next pass",
             path, read_bytes, read_lines, waiting);
  }
  if (failed) return QV_SCAN_FAILED;
  return stopped && !skipping ? QV_SCAN_STOPPED : QV_SCAN_AT_END;
}
