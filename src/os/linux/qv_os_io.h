// Raw file reads for everything under the daemon's foundation. Inside the
// preloaded library the C library's open, read and pread are the library's
// own wrappers, so these go to the kernel directly. Every read is retried
// when a signal interrupts it; -1 leaves errno as the kernel set it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

namespace qv_os {

// open(path, O_RDONLY | O_CLOEXEC | extra_flags); the descriptor or -1.
int qv_os_open_read(const char *path, int extra_flags = 0);
// Closes fd, keeping errno.
void qv_os_close(int fd);

// One read (pread at byte offset off) of up to n bytes; the bytes read,
// 0 at end of file, -1 on error.
ssize_t qv_os_read(int fd, void *buf, size_t n);
ssize_t qv_os_pread(int fd, void *buf, size_t n, uint64_t off);

// Reads from offset off until n bytes or end of file; the bytes read
// (fewer than n only at end of file), -1 on error.
ssize_t qv_os_pread_full(int fd, void *buf, size_t n, uint64_t off);

// Reads a one-record /proc file (stat, io, loadavg) from its start into
// buf, at most size - 1 bytes, and terminates it; the bytes read or -1.
// The kernel hands such a file out whole at the first read, so a read that
// leaves room in the buffer has reached the end and no second read is spent
// to hear so. Works on a descriptor kept open across calls.
ssize_t qv_os_read_record(int fd, char *buf, size_t size);
// The same, opening and closing path.
ssize_t qv_os_read_record_file(const char *path, char *buf, size_t size);

// Reads the file at path from its start to EOF, at most size - 1 bytes,
// and terminates it; the number of bytes read, or -1 when it cannot be
// opened or read (buf then holds "").
int qv_os_read_text(const char *path, char *buf, int size);

}  // namespace qv_os
