/*
 * Writes and reads tar archives record by record and packs a directory tree into one archive
 * beside it. Each mtar_* call goes through the function pointers of mtar_t and keeps pos,
 * remaining_data and last_header in step with the stream; a member is a header followed by
 * mtar_write_data calls until its recorded size is reached. qv_tar_create opens the parent
 * directory, calls qv_tar_add_dir, which recurses through directory descriptors and calls
 * qv_tar_add_file for other entries, then finalizes the archive, truncates it at the current
 * position and removes it on any failure. Errors that concern one entry leave it out; write and
 * seek errors abandon the whole archive.
 */
#include "qv_tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_utils.h"
#include "qv_log.h"
#include "qv_paths.h"

namespace {

// Size of one header record and the unit that member data is padded to.
constexpr unsigned kRecord = 512;

// Byte layout of one header record.
struct raw_header_t {
  char name[100];
  char mode[8];
  char owner[8];
  char group[8];
  char size[12];
  char mtime[12];
  char checksum[8];
  char type;
  char linkname[100];
  // The rest of the record; mtar_write_header zeroes the whole record first and never fills these
  // bytes.
  char unused[255];
};
// The fields add up to exactly one record, so a header is moved with a single read or write call.
static_assert(sizeof(raw_header_t) == kRecord);

// Read call used by _read_chunk when set through qv_tar_set_test_read; null means read(2).
qv_tar_read_fn g_test_read = nullptr;

// Rounds n up to a multiple of incr: 700 and 512 give 700 + (512 - 188) % 512 = 1024, while 1024
// stays 1024 because the outer modulo turns the 512 into 0.
unsigned _round_up(unsigned n, unsigned incr) { return n + (incr - n % incr) % incr; }

// Sum of all header bytes with the checksum field counted as eight spaces (8 * ' '), which is the
// value stored in and compared with the checksum field.
unsigned _checksum(const raw_header_t *rh) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(rh);
  unsigned sum = 8 * ' ';
  for (unsigned i = 0; i < offsetof(raw_header_t, checksum); i++) sum += p[i];
  for (unsigned i = offsetof(raw_header_t, type); i < sizeof(*rh); i++) sum += p[i];
  return sum;
}

// Octal with a terminating NUL when it fits the field; otherwise the
// base-256 form (first byte 0x80, big-endian value) that GNU tar and
// Python's tarfile read, so large user or group ids are never cut.
void _put_number(char *field, size_t width, unsigned value) {
  char text[24];
  int n = snprintf(text, sizeof text, "%o", value);
  // An octal text fits when its digits leave room for the NUL: an 8-byte field takes at most 7
  // digits, up to 07777777 (2097151), so a uid of 3000000 goes to the base-256 form.
  if (n > 0 && static_cast<size_t>(n) < width) {
    memcpy(field, text, static_cast<size_t>(n) + 1);
    return;
  }
  memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  // Only the low four bytes carry the value, last byte least significant; 0x12345678 in an 8-byte
  // field gives 0x80, three zeros, then 0x12 0x34 0x56 0x78.
  for (size_t i = 0; i < 4; i++) field[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

unsigned _get_number(const char *field, size_t width) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(field);
  unsigned long long v = 0;
  // Base-256 form: every byte after the marker is shifted in, most significant first.
  if (p[0] & 0x80) {
    for (size_t i = 1; i < width; i++) v = (v << 8) | p[i];
    return static_cast<unsigned>(v);
  }
  size_t i = 0;
  while (i < width && p[i] == ' ') i++;
  // Leading spaces are skipped and parsing stops at the first byte that is not an octal digit,
  // such as the NUL or space that ends the field.
  for (; i < width && p[i] >= '0' && p[i] <= '7'; i++) v = v * 8 + (p[i] - '0');
  return static_cast<unsigned>(v);
}

int _file_read(mtar_t *tar, void *data, unsigned size) {
  return fread(data, 1, size, tar->stream) == size ? MTAR_SUCCESS : MTAR_READ_FAILED;
}
int _file_write(mtar_t *tar, const void *data, unsigned size) {
  return fwrite(data, 1, size, tar->stream) == size ? MTAR_SUCCESS : MTAR_WRITE_FAILED;
}
// The position is an unsigned byte offset, so archives are addressed only up to UINT_MAX bytes.
int _file_seek(mtar_t *tar, unsigned pos) {
  return fseeko(tar->stream, static_cast<off_t>(pos), SEEK_SET) == 0 ? MTAR_SUCCESS : MTAR_SEEK_FAILED;
}
int _file_close(mtar_t *tar) {
  int rc = fclose(tar->stream);
  tar->stream = nullptr;
  return rc == 0 ? MTAR_SUCCESS : MTAR_WRITE_FAILED;
}

// pos advances by the requested size even when the read fails.
int _tread(mtar_t *tar, void *data, unsigned size) {
  int err = tar->read(tar, data, size);
  tar->pos += size;
  return err;
}

int _twrite(mtar_t *tar, const void *data, unsigned size) {
  int err = tar->write(tar, data, size);
  tar->pos += size;
  return err;
}

// Writes n zero bytes in chunks of at most one record through _twrite, so pos follows.
int _write_zeros(mtar_t *tar, unsigned n) {
  static const char zeros[kRecord] = {};
  while (n > 0) {
    unsigned k = n < kRecord ? n : kRecord;
    int err = _twrite(tar, zeros, k);
    if (err) return err;
    n -= k;
  }
  return MTAR_SUCCESS;
}

int _raw_to_header(mtar_header_t *h, const raw_header_t *rh) {
  // A record whose checksum field starts with NUL is taken as a zero record, the end of the
  // archive.
  if (rh->checksum[0] == '\0') return MTAR_NULL_RECORD;
  if (_get_number(rh->checksum, sizeof rh->checksum) != _checksum(rh)) return MTAR_BAD_CHECKSUM;
  h->mode = _get_number(rh->mode, sizeof rh->mode);
  h->owner = _get_number(rh->owner, sizeof rh->owner);
  h->group = _get_number(rh->group, sizeof rh->group);
  h->size = _get_number(rh->size, sizeof rh->size);
  h->mtime = _get_number(rh->mtime, sizeof rh->mtime);
  h->type = static_cast<unsigned char>(rh->type);
  // At most 99 name bytes are taken, so the copy is always terminated; a name that fills all 100
  // bytes loses its last byte.
  memcpy(h->name, rh->name, sizeof h->name - 1);
  h->name[sizeof h->name - 1] = '\0';
  memcpy(h->linkname, rh->linkname, sizeof h->linkname - 1);
  h->linkname[sizeof h->linkname - 1] = '\0';
  return MTAR_SUCCESS;
}

// Writes h under `name`, which may exceed the 99 characters of the name
// field: the full name then goes first as the data of a long-name member.
int _write_named_header(mtar_t *tar, const char *name, mtar_header_t *h) {
  size_t len = strlen(name);
  if (len >= sizeof h->name) {
    // The long-name data is the name plus its NUL and must fit the unsigned size.
    if (len + 1 > UINT_MAX) return MTAR_FAILURE;
    mtar_header_t ln = {};
    ln.type = 'L';
    ln.size = static_cast<unsigned>(len + 1);
    // The long-name member's data (name plus NUL) is padded to a full record by mtar_write_data
    // once ln.size bytes are written, and h then follows with its name cut to 99 characters.
    strcpy(ln.name, "././@LongLink");
    int err = mtar_write_header(tar, &ln);
    if (!err) err = mtar_write_data(tar, name, ln.size);
    if (err) return err;
  }
  snprintf(h->name, sizeof h->name, "%s", name);
  return mtar_write_header(tar, h);
}

void _fill_from_stat(mtar_header_t *h, const struct stat *st) {
  // Permission bits only: the member type is in the type field, and a mode
  // that also carried the file-type bits would read as 0100644 in Python's
  // tarfile but as 0644 in GNU tar.
  h->mode = static_cast<unsigned>(st->st_mode) & 07777;
  h->owner = static_cast<unsigned>(st->st_uid);
  h->group = static_cast<unsigned>(st->st_gid);
  h->mtime = static_cast<unsigned>(st->st_mtime);
}

// Failures of the archive itself; any other code means only one entry was left out and packing
// goes on.
bool _fatal(int err) { return err == MTAR_WRITE_FAILED || err == MTAR_SEEK_FAILED; }

// Forgets a member whose data could not be copied completely: the archive
// goes back to where the member began, so the next member (or the end of the
// archive) overwrites it.
int _drop_member(mtar_t *tar, off_t start) {
  // Cleared so the next header starts a new member rather than counting as data of the dropped
  // one.
  tar->remaining_data = 0;
  // Seeks the stream directly and then sets pos, because start comes from ftello and is an off_t.
  if (fseeko(tar->stream, start, SEEK_SET) != 0) return MTAR_SEEK_FAILED;
  tar->pos = static_cast<unsigned>(start);
  return MTAR_SUCCESS;
}

ssize_t _read_chunk(int fd, void *buf, size_t count) {
  for (;;) {
    ssize_t n = g_test_read ? g_test_read(fd, buf, count) : read(fd, buf, count);
    // Retries only on EINTR; end of file (0) and other errors go back to the caller.
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

const char *mtar_strerror(int err) {
  switch (err) {
    case MTAR_SUCCESS: return "success";
    case MTAR_FAILURE: return "failure";
    case MTAR_OPEN_FAILED: return "could not open";
    case MTAR_READ_FAILED: return "could not read";
    case MTAR_WRITE_FAILED: return "could not write";
    case MTAR_SEEK_FAILED: return "could not seek";
    case MTAR_BAD_CHECKSUM: return "bad checksum";
    case MTAR_NULL_RECORD: return "null record";
    case MTAR_NOT_FOUND: return "file not found";
  }
  return "unknown error";
}

int mtar_open(mtar_t *tar, const char *path, const char *mode) {
  memset(tar, 0, sizeof *tar);
  tar->read = _file_read;
  tar->write = _file_write;
  tar->seek = _file_seek;
  tar->close = _file_close;
  // 'r' wins over 'w', and 'w' over 'a'; only the first letter of the chosen text is used below.
  const char *how = strchr(mode, 'r') ? "rbe" : strchr(mode, 'w') ? "wbe" : strchr(mode, 'a') ? "abe" : nullptr;
  if (!how) return MTAR_OPEN_FAILED;
  // A regular file only, never through a link: archives are made in the
  // data folder, which others may write.
  const char text[2] = {how[0], '\0'};
  int fd = agent_utils::qv_open(path, text, 0664);
  tar->stream = fd >= 0 ? fdopen(fd, how[0] == 'r' ? "rb" : how[0] == 'w' ? "wb" : "ab") : nullptr;
  if (!tar->stream) {
    if (fd >= 0) close(fd);
    return MTAR_OPEN_FAILED;
  }
  if (how[0] == 'r') {
    mtar_header_t h;
    // Read mode checks the first header at once; mtar_read_header leaves the position back at 0.
    int err = mtar_read_header(tar, &h);
    if (err) {
      mtar_close(tar);
      return err;
    }
  }
  return MTAR_SUCCESS;
}

int mtar_close(mtar_t *tar) { return tar->close(tar); }

int mtar_write_header(mtar_t *tar, const mtar_header_t *h) {
  raw_header_t rh;
  memset(&rh, 0, sizeof rh);
  memcpy(rh.name, h->name, sizeof rh.name - 1);
  _put_number(rh.mode, sizeof rh.mode, h->mode);
  _put_number(rh.owner, sizeof rh.owner, h->owner);
  _put_number(rh.group, sizeof rh.group, h->group);
  _put_number(rh.size, sizeof rh.size, h->size);
  _put_number(rh.mtime, sizeof rh.mtime, h->mtime);
  // A type of 0 is stored as a regular file.
  rh.type = static_cast<char>(h->type ? h->type : static_cast<unsigned>(MTAR_TYPE_FILE));
  memcpy(rh.linkname, h->linkname, sizeof rh.linkname - 1);
  // Six octal digits and a NUL fill seven bytes, and the eighth becomes a space; the largest
  // possible sum, 512 * 255, still fits in six digits.
  snprintf(rh.checksum, sizeof rh.checksum, "%06o", _checksum(&rh));
  rh.checksum[7] = ' ';
  // A header with size 0, such as a directory, needs no data calls and no padding, since the
  // header itself is a full record.
  tar->remaining_data = h->size;
  return _twrite(tar, &rh, sizeof rh);
}

int mtar_write_file_header(mtar_t *tar, const char *name, const struct stat *st) {
  // Sizes that the unsigned size field cannot hold are refused before anything is written.
  if (st->st_size < 0 || static_cast<unsigned long long>(st->st_size) > UINT_MAX) return MTAR_FAILURE;
  mtar_header_t h = {};
  _fill_from_stat(&h, st);
  h.size = static_cast<unsigned>(st->st_size);
  h.type = MTAR_TYPE_FILE;
  return _write_named_header(tar, name, &h);
}

int mtar_write_dir_header(mtar_t *tar, const char *name, const struct stat *st) {
  mtar_header_t h = {};
  _fill_from_stat(&h, st);
  h.type = MTAR_TYPE_DIR;
  return _write_named_header(tar, name, &h);
}

int mtar_write_data(mtar_t *tar, const void *data, unsigned size) {
  // Checked before writing, so an oversized call writes nothing and remaining_data is unchanged.
  if (size > tar->remaining_data) return MTAR_FAILURE;
  int err = _twrite(tar, data, size);
  if (err) return err;
  tar->remaining_data -= size;
  // Pads the member to the record boundary once complete: a 512-byte header plus 700 data bytes
  // leaves pos at 1212, so 1536 - 1212 = 324 zero bytes follow.
  if (tar->remaining_data == 0) return _write_zeros(tar, _round_up(tar->pos, kRecord) - tar->pos);
  return MTAR_SUCCESS;
}

int mtar_finalize(mtar_t *tar) { return _write_zeros(tar, 2 * kRecord); }

int mtar_seek(mtar_t *tar, unsigned pos) {
  int err = tar->seek(tar, pos);
  // pos takes the new value even when the seek failed.
  tar->pos = pos;
  return err;
}

int mtar_rewind(mtar_t *tar) {
  tar->remaining_data = 0;
  tar->last_header = 0;
  return mtar_seek(tar, 0);
}

int mtar_read_header(mtar_t *tar, mtar_header_t *h) {
  raw_header_t rh;
  // After reading, the position returns to the header, so repeated reads see the same member.
  tar->last_header = tar->pos;
  int err = _tread(tar, &rh, sizeof rh);
  if (err) return err;
  err = mtar_seek(tar, tar->last_header);
  if (err) return err;
  return _raw_to_header(h, &rh);
}

int mtar_next(mtar_t *tar) {
  mtar_header_t h;
  int err = mtar_read_header(tar, &h);
  if (err) return err;
  // Skips one header record plus the data rounded up to whole records; a 700-byte member moves 512
  // + 1024 bytes.
  return mtar_seek(tar, tar->pos + kRecord + _round_up(h.size, kRecord));
}

int mtar_find(mtar_t *tar, const char *name, mtar_header_t *h) {
  mtar_header_t header;
  int err = mtar_rewind(tar);
  if (err) return err;
  // Any error other than MTAR_NULL_RECORD ends the search with that error.
  while ((err = mtar_read_header(tar, &header)) == MTAR_SUCCESS) {
    if (strcmp(header.name, name) == 0) {
      if (h) *h = header;
      return MTAR_SUCCESS;
    }
    err = mtar_next(tar);
    if (err) return err;
  }
  return err == MTAR_NULL_RECORD ? MTAR_NOT_FOUND : err;
}

int mtar_read_data(mtar_t *tar, void *data, unsigned size) {
  // The first call of a member reads its header and moves past it; later calls continue in its
  // data.
  if (tar->remaining_data == 0) {
    mtar_header_t h;
    int err = mtar_read_header(tar, &h);
    if (err) return err;
    err = mtar_seek(tar, tar->pos + kRecord);
    if (err) return err;
    tar->remaining_data = h.size;
  }
  if (size > tar->remaining_data) return MTAR_FAILURE;
  int err = _tread(tar, data, size);
  if (err) return err;
  tar->remaining_data -= size;
  // Once all data is read, the position returns to the member's header.
  if (tar->remaining_data == 0) return mtar_seek(tar, tar->last_header);
  return MTAR_SUCCESS;
}

void qv_tar_set_test_read(qv_tar_read_fn fn) { g_test_read = fn; }

int qv_tar_add_file(mtar_t *tar, int at_fd, const char *name, const char *member, const struct stat *st) {
  // A link is never followed and a device or pipe could block or never end.
  if (!S_ISREG(st->st_mode)) {
    qv_log(QV_LOG_INFO, 0, "not a regular file, left out: %s", member);
    return MTAR_SUCCESS;
  }
  // O_NONBLOCK keeps the open from hanging if a pipe has replaced the file since the status was
  // taken.
  agent_utils::qv_fd fd(openat(at_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "opening file: %s", member);
    return MTAR_OPEN_FAILED;
  }
  // The header records what the open file holds now, not the earlier status.
  struct stat fst;
  if (fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    qv_log(QV_LOG_ERR, 0, "opening file: %s", member);
    return MTAR_OPEN_FAILED;
  }
  if (static_cast<unsigned long long>(fst.st_size) > UINT_MAX) {
    qv_log(QV_LOG_ERR, 0, "file too large for the archive, left out: %s", member);
    return MTAR_FAILURE;
  }
  // Position before any header, including a long-name member, so _drop_member removes the entire
  // member.
  off_t start = ftello(tar->stream);
  if (start < 0) {
    qv_log(QV_LOG_ERR, 0, "issue writing tar");
    return MTAR_SEEK_FAILED;
  }
  int err = mtar_write_file_header(tar, member, &fst);
  if (err) {
    qv_log(QV_LOG_ERR, 0, "qv_tar_add_file:mtar_write_file_header");
    return err;
  }
  // Exactly the recorded size is copied: a file that grows meanwhile (a log
  // being written) is cut there; one that shrinks or fails to read is taken
  // out again rather than stored with made-up or missing bytes.
  char buf[1024];
  unsigned left = static_cast<unsigned>(fst.st_size);
  while (left > 0) {
    // Never asks for more than is left, so data appended after fstat is not read.
    ssize_t n = _read_chunk(fd.get(), buf, left < sizeof buf ? left : sizeof buf);
    if (n <= 0) {
      if (n < 0) qv_log(QV_LOG_ERR, 0, "issue reading %s: %s", member, strerror(errno));
      else qv_log(QV_LOG_ERR, 0, "file shrank while packed, left out: %s", member);
      if (_drop_member(tar, start) != MTAR_SUCCESS) {
        qv_log(QV_LOG_ERR, 0, "issue writing tar");
        return MTAR_SEEK_FAILED;
      }
      return MTAR_READ_FAILED;
    }
    err = mtar_write_data(tar, buf, static_cast<unsigned>(n));
    if (err) {
      qv_log(QV_LOG_ERR, 0, "issue writing tar");
      // A failure here comes from the archive stream, and the caller abandons the archive.
      return err;
    }
    left -= static_cast<unsigned>(n);
  }
  return MTAR_SUCCESS;
}

int qv_tar_add_dir(mtar_t *tar, int at_fd, const char *name, const char *member, const struct stat *st) {
  // The header goes first, so a directory that cannot be opened or listed still appears, empty,
  // and the walk carries on.
  int err = mtar_write_dir_header(tar, member, st);
  if (err) {
    qv_log(QV_LOG_ERR, 0, "qv_tar_add_dir:mtar_write_dir_header");
    return err;
  }
  agent_utils::qv_fd dfd(openat(at_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.valid()) {
    qv_log(QV_LOG_ERR, 0, "unable to open directory %s", member);
    return MTAR_SUCCESS;
  }
  struct dirent **list = nullptr;
  // Entries are sorted with alphasort, so the member order is stable between runs.
  int count = scandirat(dfd.get(), ".", &list, nullptr, alphasort);
  if (count < 0) {
    qv_log(QV_LOG_ERR, 0, "unable to open directory %s", member);
    return MTAR_SUCCESS;
  }
  err = MTAR_SUCCESS;
  for (int i = 0; i < count; i++) {
    const char *entry = list[i]->d_name;
    // After a fatal error the remaining entries are skipped, but every entry is still freed.
    if (!_fatal(err) && strcmp(entry, ".") != 0 && strcmp(entry, "..") != 0) {
      std::string child = agent_utils::qv_path_join(member, entry);
      struct stat cst;
      if (fstatat(dfd.get(), entry, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        qv_log(QV_LOG_ERR, 0, "unable to stat %s", child.c_str());
      } else {
        // Directories recurse with dfd as the new base, so the whole walk stays on descriptors and
        // *at calls.
        int rc = S_ISDIR(cst.st_mode) ? qv_tar_add_dir(tar, dfd.get(), entry, child.c_str(), &cst)
                                      : qv_tar_add_file(tar, dfd.get(), entry, child.c_str(), &cst);
        if (_fatal(rc)) err = rc;
      }
    }
    free(list[i]);
  }
  free(list);
  return err;
}

const char *qv_tar_create(const char *dir) {
  static thread_local char archive[260];
  std::string path(dir ? dir : "");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  // lstat, so a link to a directory is not a directory here and is refused.
  if (path.empty() || lstat(path.c_str(), &st) != 0) {
    qv_log(QV_LOG_ERR, 0, "unable to stat %s", path.c_str());
    return nullptr;
  }
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // "a" gives parent ".", "/a" gives "/", and "x/a" gives "x".
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!S_ISDIR(st.st_mode) || base.empty() || base == "." || base == "..") {
    qv_log(QV_LOG_ERR, 0, "not a directory that can be packed: %s", path.c_str());
    return nullptr;
  }
  // path plus ".tar" and the NUL must fit 260 bytes: 255 characters give 260, 256 are refused.
  if (path.size() + 4 >= sizeof archive) {
    qv_log(QV_LOG_ERR, 0, "path too long to pack: %s", path.c_str());
    return nullptr;
  }
  agent_utils::qv_fd pfd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd.valid()) {
    qv_log(QV_LOG_ERR, 0, "unable to open directory %s", parent.c_str());
    return nullptr;
  }
  snprintf(archive, sizeof archive, "%s.tar", path.c_str());
  mtar_t tar;
  if (mtar_open(&tar, archive, "w") != MTAR_SUCCESS) {
    qv_log(QV_LOG_ERR, 0, "unable to create %s (%d)", archive, errno);
    return nullptr;
  }
  // The walk has logged its own failures; only the end is reported here.
  int err = qv_tar_add_dir(&tar, pfd.get(), base.c_str(), base.c_str(), &st);
  pfd.reset();
  // Fatal errors were logged inside the walk, so they are not logged again and finalizing is
  // skipped.
  bool logged = _fatal(err);
  if (!logged) err = mtar_finalize(&tar);
  // A member taken out at the end may have left bytes past the new end.
  if (!err && (fflush(tar.stream) != 0 || ftruncate(fileno(tar.stream), ftello(tar.stream)) != 0))
    err = MTAR_WRITE_FAILED;
  int cerr = mtar_close(&tar);
  if (err || cerr) {
    if (!logged) qv_log(QV_LOG_ERR, 0, "issue writing tar %s: %s", archive, mtar_strerror(err ? err : cerr));
    // A partly written archive is removed rather than left behind.
    unlink(archive);
    return nullptr;
  }
  return archive;
}
