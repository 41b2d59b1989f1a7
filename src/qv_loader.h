// The real system functions the library stands in for, found with
// dlsym(RTLD_NEXT, ...) through one table. Library only.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

// How a missing function is treated: the library cannot record without a
// REQUIRED one, a LOGGED one is reported but not needed, a SILENT one is
// optional (accept4, and the zone calls Linux does not have).
#define QV_REAL_REQUIRED 0
#define QV_REAL_LOGGED 1
#define QV_REAL_SILENT 2

// X(name, symbol looked up, class, result type, parameter list), in the
// order they are resolved.
#define QV_REAL_FUNCS_COMMON(X)                                                                    \
  X(dup, "dup", QV_REAL_REQUIRED, int, (int))                                                      \
  X(dup2, "dup2", QV_REAL_REQUIRED, int, (int, int))                                               \
  X(fwrite, "fwrite", QV_REAL_REQUIRED, size_t, (const void *, size_t, size_t, FILE *))            \
  X(writev, "writev", QV_REAL_REQUIRED, ssize_t, (int, const struct iovec *, int))                 \
  X(readv, "readv", QV_REAL_REQUIRED, ssize_t, (int, const struct iovec *, int))                   \
  X(fork, "fork", QV_REAL_REQUIRED, pid_t, (void))                                                 \
  X(unlink, "unlink", QV_REAL_REQUIRED, int, (const char *))                                       \
  X(unlinkat, "unlinkat", QV_REAL_LOGGED, int, (int, const char *, int))                           \
  X(rename, "rename", QV_REAL_REQUIRED, int, (const char *, const char *))                         \
  X(open, "open", QV_REAL_REQUIRED, int, (const char *, int, ...))
#define QV_REAL_FUNCS_OPEN64(X) X(open64, "open64", QV_REAL_REQUIRED, int, (const char *, int, ...))
#define QV_REAL_FUNCS_REST(X)                                                                      \
  X(creat, "creat", QV_REAL_LOGGED, int, (const char *, mode_t))                                   \
  X(openat, "openat", QV_REAL_LOGGED, int, (int, const char *, int, ...))                          \
  X(fopen, "fopen", QV_REAL_REQUIRED, FILE *, (const char *, const char *))                        \
  X(fclose, "fclose", QV_REAL_REQUIRED, int, (FILE *))                                             \
  X(close, "close", QV_REAL_REQUIRED, int, (int))                                                  \
  X(read, "read", QV_REAL_REQUIRED, ssize_t, (int, void *, size_t))                                \
  X(write, "write", QV_REAL_REQUIRED, ssize_t, (int, const void *, size_t))                        \
  X(pwrite, "pwrite", QV_REAL_REQUIRED, ssize_t, (int, const void *, size_t, off_t))               \
  X(pread, "pread", QV_REAL_REQUIRED, ssize_t, (int, void *, size_t, off_t))                       \
  X(fread, "fread", QV_REAL_REQUIRED, size_t, (void *, size_t, size_t, FILE *))                    \
  X(socket, "socket", QV_REAL_REQUIRED, int, (int, int, int))                                      \
  X(bind, "bind", QV_REAL_REQUIRED, int, (int, const struct sockaddr *, socklen_t))                \
  X(accept, "accept", QV_REAL_REQUIRED, int, (int, struct sockaddr *, socklen_t *))                \
  X(accept4, "accept4", QV_REAL_SILENT, int, (int, struct sockaddr *, socklen_t *, int))           \
  X(connect, "connect", QV_REAL_REQUIRED, int, (int, const struct sockaddr *, socklen_t))          \
  X(listen, "listen", QV_REAL_REQUIRED, int, (int, int))                                           \
  X(send, "send", QV_REAL_REQUIRED, ssize_t, (int, const void *, size_t, int))                     \
  X(recv, "recv", QV_REAL_REQUIRED, ssize_t, (int, void *, size_t, int))                           \
  X(sendto, "sendto", QV_REAL_REQUIRED, ssize_t,                                                   \
    (int, const void *, size_t, int, const struct sockaddr *, socklen_t))                          \
  X(recvfrom, "recvfrom", QV_REAL_REQUIRED, ssize_t,                                               \
    (int, void *, size_t, int, struct sockaddr *, socklen_t *))                                    \
  X(sendmsg, "sendmsg", QV_REAL_REQUIRED, ssize_t, (int, const struct msghdr *, int))              \
  X(recvmsg, "recvmsg", QV_REAL_REQUIRED, ssize_t, (int, struct msghdr *, int))                    \
  X(zone_enter, "zone_enter", QV_REAL_SILENT, int, (int))                                          \
  X(zone_enter_flags, "zone_enter_flags", QV_REAL_SILENT, int, (int, int))

#if defined(TAVRIX_WORD_BITS) && TAVRIX_WORD_BITS == 32
#define QV_REAL_FUNCS(X) QV_REAL_FUNCS_COMMON(X) QV_REAL_FUNCS_OPEN64(X) QV_REAL_FUNCS_REST(X)
#else
#define QV_REAL_FUNCS(X) QV_REAL_FUNCS_COMMON(X) QV_REAL_FUNCS_REST(X)
#endif

// The exported pointers qv_libc_<name>.
#define QV_DECLARE_REAL(name, sym, cls, ret, params) extern "C" ret(*qv_libc_##name) params;
QV_REAL_FUNCS(QV_DECLARE_REAL)
#undef QV_DECLARE_REAL

// Index of each function in the table.
enum qv_real_index {
#define QV_REAL_ENUM(name, sym, cls, ret, params) QV_REAL_##name,
  QV_REAL_FUNCS(QV_REAL_ENUM)
#undef QV_REAL_ENUM
  QV_REAL_COUNT
};

// Resolves every function of the table. Returns 1 when every required one
// was found, 0 otherwise (each missing one is logged as "dlsym:<name>").
// All names are looked up either way, so that a wrapper can still forward
// to whatever the system has.
int qv_funcs_populate(void);

// The real function of entry `idx`, resolved now when start-up has not
// reached it yet (a thread that lost the race for the initialiser); null
// when the system has none. Wrappers fail such a call with ENOSYS.
void *qvi_real_fn(int idx);

// Typed access for a wrapper: QV_REAL(fork) is the real fork or null.
#define QV_REAL(name) ((decltype(qv_libc_##name))qvi_real_fn(QV_REAL_##name))
