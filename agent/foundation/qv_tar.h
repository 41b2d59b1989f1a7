// Tar archives: a small stream module (mtar_*) that writes and reads the
// classic tar record format, and the packing of a directory tree into one
// archive next to it (qv_tar_create), used for the diagnostics bundle.
//
// Packing never changes the working directory (the daemon is multi-threaded):
// it walks with directory descriptors and the *at calls; the archive path comes
// back in a per-thread buffer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

// Error codes of the mtar_* functions.
enum {
  MTAR_SUCCESS = 0,
  MTAR_FAILURE = -1,
  MTAR_OPEN_FAILED = -2,
  MTAR_READ_FAILED = -3,
  MTAR_WRITE_FAILED = -4,
  MTAR_SEEK_FAILED = -5,
  MTAR_BAD_CHECKSUM = -6,
  MTAR_NULL_RECORD = -7,
  MTAR_NOT_FOUND = -8,
};

// Member types.
enum { MTAR_TYPE_FILE = '0', MTAR_TYPE_DIR = '5' };

struct mtar_t {
  int (*read)(mtar_t *tar, void *data, unsigned size);
  int (*write)(mtar_t *tar, const void *data, unsigned size);
  int (*seek)(mtar_t *tar, unsigned pos);
  int (*close)(mtar_t *tar);
  FILE *stream;
  unsigned pos;             // bytes written or read so far
  unsigned remaining_data;  // bytes of the current member's data still to go
  unsigned last_header;     // position of the last header read
};

struct mtar_header_t {
  unsigned mode;  // permission bits (07777) of the file status
  unsigned owner;
  unsigned group;
  unsigned size;
  unsigned mtime;  // seconds since 1970
  unsigned type;   // MTAR_TYPE_FILE or MTAR_TYPE_DIR; 0 is written as '0'
  char name[100];
  char linkname[100];
};

// Text of an error code ("unknown error" for anything else).
const char *mtar_strerror(int err);

// Zeroes *tar and opens path: "rb" when mode contains 'r', "wb" for 'w',
// "ab" for 'a'. MTAR_OPEN_FAILED when the file cannot be opened; in read mode
// the first header is read and checked as well (its error is returned and
// the file closed).
int mtar_open(mtar_t *tar, const char *path, const char *mode);
// Closes the file; MTAR_WRITE_FAILED when buffered data could not be flushed.
int mtar_close(mtar_t *tar);

// Writing. Each returns 0 or an error code; a failed write gives
// MTAR_WRITE_FAILED. Names longer than 99 characters are carried by a
// preceding GNU long-name member ("././@LongLink", type 'L'), which GNU tar
// and Python's tarfile both understand.
int mtar_write_header(mtar_t *tar, const mtar_header_t *h);
int mtar_write_file_header(mtar_t *tar, const char *name, const struct stat *st);
int mtar_write_dir_header(mtar_t *tar, const char *name, const struct stat *st);
// Writes member data; once the member's recorded size is reached it pads to
// the next 512-byte record. More data than the header announced is refused
// (MTAR_FAILURE) and nothing is written.
int mtar_write_data(mtar_t *tar, const void *data, unsigned size);
// Writes the end of the archive: two zero records.
int mtar_finalize(mtar_t *tar);

// Reading. mtar_read_header leaves the position on the header it read;
// MTAR_NULL_RECORD for a record without checksum (the end of the archive),
// MTAR_BAD_CHECKSUM for a damaged one.
int mtar_read_header(mtar_t *tar, mtar_header_t *h);
int mtar_next(mtar_t *tar);
// From the start, positions on the member called name; MTAR_NOT_FOUND when
// there is none. h (may be null) receives its header.
int mtar_find(mtar_t *tar, const char *name, mtar_header_t *h);
// Reads data of the member at the current header, continuing on later calls.
int mtar_read_data(mtar_t *tar, void *data, unsigned size);
int mtar_rewind(mtar_t *tar);
int mtar_seek(mtar_t *tar, unsigned pos);

// Packs the tree at dir into dir + ".tar" (trailing '/' of dir ignored), with
// member names that begin with dir's last component. Symbolic links and
// other special files are never followed and not packed; an entry that
// cannot be read is logged and left out, so every member in the archive
// holds exactly the bytes its header records. Returns the archive path in a
// per-thread buffer of 260 bytes (valid until the thread's next call), or
// null after logging when dir is not an accessible directory (a link to one
// is not followed either) of at most 255
// characters or the archive cannot be written completely (no archive is
// left behind then). The working directory is never changed.
const char *qv_tar_create(const char *dir);

// Adds the entry `name` of the directory open at at_fd, as member `member`
// with the status st (taken without following links). Returns 0 when the
// entry was added or deliberately left out (logged); MTAR_OPEN_FAILED,
// MTAR_READ_FAILED or MTAR_FAILURE when the file was left out after an error
// (the archive stays consistent); MTAR_WRITE_FAILED or MTAR_SEEK_FAILED when
// the archive itself could not be written and must be abandoned.
int qv_tar_add_dir(mtar_t *tar, int at_fd, const char *name, const char *member, const struct stat *st);
int qv_tar_add_file(mtar_t *tar, int at_fd, const char *name, const char *member, const struct stat *st);

// Test seam: the read call used to copy file data (null restores read(2)).
using qv_tar_read_fn = ssize_t (*)(int fd, void *buf, size_t count);
void qv_tar_set_test_read(qv_tar_read_fn fn);
