// Descriptors: one that closes itself, and reading and writing through
// descriptors in whole, past interruptions and short transfers.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace agent_utils {

// Owns one descriptor and closes it when it goes out of scope or is
// replaced. Move-only; -1 holds nothing. Closing keeps errno, so a failure
// read after the scope ends is the call's, not close's.
class qv_fd {
 public:
  qv_fd() = default;
  explicit qv_fd(int fd) : fd_(fd) {}
  qv_fd(qv_fd &&other) noexcept : fd_(other.release()) {}
  qv_fd &operator=(qv_fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  qv_fd(const qv_fd &) = delete;
  qv_fd &operator=(const qv_fd &) = delete;
  ~qv_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds fd instead.
  void reset(int fd = -1);
  // Closes the descriptor now, for a caller that must know that the close
  // worked (a written file); 0, or -1 with errno.
  int close();

 private:
  int fd_ = -1;
};

// The folder open as fd as a stream that takes the descriptor over (closed
// by closedir); null, with the descriptor closed, when it cannot be one.
DIR *qv_dir_stream(qv_fd fd);

// Reads into buf until n bytes are read or the file ends, repeating
// interrupted and short reads. Returns the count (below n only at the end),
// or -1 with errno.
ssize_t qv_read_full(int fd, void *buf, size_t n);

// Writes all n bytes, repeating short and interrupted writes; false on error.
bool qv_write_all(int fd, const void *buf, size_t n);

// Reads fd from where it stands to its end into *out. False with errno on a
// read error, or with EFBIG when there is more than limit bytes; *out is
// empty then.
bool qv_read_fd(int fd, size_t limit, std::string *out);

// Reads the whole file at path into *out: opened read-only, close-on-exec,
// without blocking or taking a terminal, with extra_flags added (O_NOFOLLOW
// for a fixed name). Only a regular file is read, so a pipe or device put
// there never hangs the caller. False with errno: as open's, EISDIR for a
// folder, EINVAL for another kind of file, EFBIG for more than limit bytes,
// or a read error.
bool qv_read_file(const char *path, size_t limit, std::string *out, int extra_flags = 0);

// Syncs the folder at path, so that names made, renamed or removed in it
// outlive a crash as the files' contents do; false with errno.
bool qv_sync_folder(const char *path);

// Syncs the folder that holds path ("." for a bare name).
bool qv_sync_folder_of(const std::string &path);

}  // namespace agent_utils
