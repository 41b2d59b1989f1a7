/* A preloadable library whose write, read and fwrite forward to the C
 * library's and count the call when it returns: the least that any wrapper
 * recording a call's result must do. Its cost is the benchmark's floor.
 *
 * A wrapper that records after the real call returns through its own frame,
 * and on a virtual machine whose system calls clear the processor's return
 * predictions, that return, like the C library's own, is mispredicted after
 * every system call; a wrapper that only jumps to the real function (a tail
 * call) would not pay it, but then could record nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_read)(int, void *, size_t);
static size_t (*real_fwrite)(const void *, size_t, size_t, FILE *);
/* Per thread, so that threads calling at once do not share its line. */
static __thread __attribute__((tls_model("initial-exec"))) unsigned long calls;

__attribute__((constructor)) static void forward_init(void) {
  real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  real_read = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  real_fwrite = (size_t(*)(const void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fwrite");
}

ssize_t write(int fd, const void *buf, size_t n) {
  ssize_t r = real_write(fd, buf, n);
  calls++;
  return r;
}

ssize_t read(int fd, void *buf, size_t n) {
  ssize_t r = real_read(fd, buf, n);
  calls++;
  return r;
}

size_t fwrite(const void *buf, size_t size, size_t n, FILE *f) {
  size_t r = real_fwrite(buf, size, n, f);
  calls++;
  return r;
}
