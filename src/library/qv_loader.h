// The real system functions the library stands in for, through one table.
// Each is the definition dlsym(RTLD_NEXT, ...) would give, found at start-up
// by one walk of the GNU hash tables of the objects loaded after this
// library; dlsym itself answers only what those tables cannot tell.
// Library only.
#pragma once

#include <dirent.h>
#include <spawn.h>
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
#define QV_REAL_FUNCS_COMMON(X)                                                         \
  X(dup, "dup", QV_REAL_REQUIRED, int, (int))                                           \
  X(dup2, "dup2", QV_REAL_REQUIRED, int, (int, int))                                    \
  X(fwrite, "fwrite", QV_REAL_REQUIRED, size_t, (const void *, size_t, size_t, FILE *)) \
  X(writev, "writev", QV_REAL_REQUIRED, ssize_t, (int, const struct iovec *, int))      \
  X(readv, "readv", QV_REAL_REQUIRED, ssize_t, (int, const struct iovec *, int))        \
  X(fork, "fork", QV_REAL_REQUIRED, pid_t, (void))                                      \
  X(unlink, "unlink", QV_REAL_REQUIRED, int, (const char *))                            \
  X(unlinkat, "unlinkat", QV_REAL_LOGGED, int, (int, const char *, int))                \
  X(rename, "rename", QV_REAL_REQUIRED, int, (const char *, const char *))              \
  X(open, "open", QV_REAL_REQUIRED, int, (const char *, int, ...))
#define QV_REAL_FUNCS_OPEN64(X) X(open64, "open64", QV_REAL_REQUIRED, int, (const char *, int, ...))
#define QV_REAL_FUNCS_REST(X)                                                                                          \
  X(creat, "creat", QV_REAL_LOGGED, int, (const char *, mode_t))                                                       \
  X(openat, "openat", QV_REAL_LOGGED, int, (int, const char *, int, ...))                                              \
  X(fopen, "fopen", QV_REAL_REQUIRED, FILE *, (const char *, const char *))                                            \
  X(fclose, "fclose", QV_REAL_REQUIRED, int, (FILE *))                                                                 \
  X(close, "close", QV_REAL_REQUIRED, int, (int))                                                                      \
  X(read, "read", QV_REAL_REQUIRED, ssize_t, (int, void *, size_t))                                                    \
  X(write, "write", QV_REAL_REQUIRED, ssize_t, (int, const void *, size_t))                                            \
  X(pwrite, "pwrite", QV_REAL_REQUIRED, ssize_t, (int, const void *, size_t, off_t))                                   \
  X(pread, "pread", QV_REAL_REQUIRED, ssize_t, (int, void *, size_t, off_t))                                           \
  X(fread, "fread", QV_REAL_REQUIRED, size_t, (void *, size_t, size_t, FILE *))                                        \
  X(socket, "socket", QV_REAL_REQUIRED, int, (int, int, int))                                                          \
  X(bind, "bind", QV_REAL_REQUIRED, int, (int, const struct sockaddr *, socklen_t))                                    \
  X(accept, "accept", QV_REAL_REQUIRED, int, (int, struct sockaddr *, socklen_t *))                                    \
  X(accept4, "accept4", QV_REAL_SILENT, int, (int, struct sockaddr *, socklen_t *, int))                               \
  X(connect, "connect", QV_REAL_REQUIRED, int, (int, const struct sockaddr *, socklen_t))                              \
  X(listen, "listen", QV_REAL_REQUIRED, int, (int, int))                                                               \
  X(send, "send", QV_REAL_REQUIRED, ssize_t, (int, const void *, size_t, int))                                         \
  X(recv, "recv", QV_REAL_REQUIRED, ssize_t, (int, void *, size_t, int))                                               \
  X(sendto, "sendto", QV_REAL_REQUIRED, ssize_t, (int, const void *, size_t, int, const struct sockaddr *, socklen_t)) \
  X(recvfrom, "recvfrom", QV_REAL_REQUIRED, ssize_t, (int, void *, size_t, int, struct sockaddr *, socklen_t *))       \
  X(sendmsg, "sendmsg", QV_REAL_REQUIRED, ssize_t, (int, const struct msghdr *, int))                                  \
  X(recvmsg, "recvmsg", QV_REAL_REQUIRED, ssize_t, (int, struct msghdr *, int))                                        \
  X(zone_enter, "zone_enter", QV_REAL_SILENT, int, (int))                                                              \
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

// What dlsym(RTLD_NEXT, name) gives, from the GNU hash tables of the
// objects loaded after this library (the default version of a versioned
// name). *known is 0 when the tables cannot tell (an object without such a
// table, an IFUNC); start-up then asks dlsym.
void *qvi_next_symbol(const char *name, int *known);

// Resolves every function of the table (and every alias). Returns 1 when every required one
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

// The other names under which Linux programs reach the wrapped operations
// (large-file, fortified and unlocked variants, newer system calls), and the
// process-creation calls whose children share the caller's memory, and the
// exec family. Their
// pointers are the library's own (not exported); all are optional.
// X(name, symbol looked up, result type, parameter list).
#define QV_ALIAS_FUNCS_OPEN64(X) X(open64, "open64", int, (const char *, int, ...))
#define QV_ALIAS_FUNCS_REST(X)                                                                                     \
  X(openat64, "openat64", int, (int, const char *, int, ...))                                                      \
  X(creat64, "creat64", int, (const char *, mode_t))                                                               \
  X(fopen64, "fopen64", FILE *, (const char *, const char *))                                                      \
  X(pread64, "pread64", ssize_t, (int, void *, size_t, off64_t))                                                   \
  X(pwrite64, "pwrite64", ssize_t, (int, const void *, size_t, off64_t))                                           \
  X(__open_2, "__open_2", int, (const char *, int))                                                                \
  X(__open64_2, "__open64_2", int, (const char *, int))                                                            \
  X(__openat_2, "__openat_2", int, (int, const char *, int))                                                       \
  X(__openat64_2, "__openat64_2", int, (int, const char *, int))                                                   \
  X(__read_chk, "__read_chk", ssize_t, (int, void *, size_t, size_t))                                              \
  X(__recv_chk, "__recv_chk", ssize_t, (int, void *, size_t, size_t, int))                                         \
  X(__recvfrom_chk, "__recvfrom_chk", ssize_t, (int, void *, size_t, size_t, int, struct sockaddr *, socklen_t *)) \
  X(__fread_chk, "__fread_chk", size_t, (void *, size_t, size_t, size_t, FILE *))                                  \
  X(fread_unlocked, "fread_unlocked", size_t, (void *, size_t, size_t, FILE *))                                    \
  X(fwrite_unlocked, "fwrite_unlocked", size_t, (const void *, size_t, size_t, FILE *))                            \
  X(dup3, "dup3", int, (int, int, int))                                                                            \
  X(closedir, "closedir", int, (DIR *))                                                                            \
  X(close_range, "close_range", int, (unsigned int, unsigned int, int))                                            \
  X(closefrom, "closefrom", void, (int))                                                                           \
  X(unshare, "unshare", int, (int))                                                                                \
  X(clone, "clone", int, (int (*)(void *), void *, int, void *, ...))                                              \
  X(renameat, "renameat", int, (int, const char *, int, const char *))                                             \
  X(renameat2, "renameat2", int, (int, const char *, int, const char *, unsigned int))                             \
  X(copy_file_range, "copy_file_range", ssize_t, (int, off64_t *, int, off64_t *, size_t, unsigned int))           \
  X(sendfile, "sendfile", ssize_t, (int, int, off_t *, size_t))                                                    \
  X(sendfile64, "sendfile64", ssize_t, (int, int, off64_t *, size_t))                                              \
  X(splice, "splice", ssize_t, (int, loff_t *, int, loff_t *, size_t, unsigned int))                               \
  X(vfork, "vfork", pid_t, (void))                                                                                 \
  X(posix_spawn, "posix_spawn", int,                                                                               \
    (pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *, char *const *,          \
     char *const *))                                                                                               \
  X(posix_spawnp, "posix_spawnp", int,                                                                             \
    (pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *, char *const *,          \
     char *const *))                                                                                               \
  X(execve, "execve", int, (const char *, char *const *, char *const *))                                           \
  X(execv, "execv", int, (const char *, char *const *))                                                            \
  X(execvp, "execvp", int, (const char *, char *const *))                                                          \
  X(execvpe, "execvpe", int, (const char *, char *const *, char *const *))                                         \
  X(fexecve, "fexecve", int, (int, char *const *, char *const *))                                                  \
  X(execveat, "execveat", int, (int, const char *, char *const *, char *const *, int))                             \
  X(prctl, "prctl", int, (int, ...))                                                                               \
  X(syscall, "syscall", long, (long, ...))

#if defined(TAVRIX_WORD_BITS) && TAVRIX_WORD_BITS == 32
#define QV_ALIAS_FUNCS(X) QV_ALIAS_FUNCS_REST(X)
#else
#define QV_ALIAS_FUNCS(X) QV_ALIAS_FUNCS_OPEN64(X) QV_ALIAS_FUNCS_REST(X)
#endif

#define QV_DECLARE_ALIAS(name, sym, ret, params) extern "C" ret(*qvi_alias_##name) params;
QV_ALIAS_FUNCS(QV_DECLARE_ALIAS)
#undef QV_DECLARE_ALIAS

enum qv_alias_index {
#define QV_ALIAS_ENUM(name, sym, ret, params) QV_ALIAS_##name,
  QV_ALIAS_FUNCS(QV_ALIAS_ENUM)
#undef QV_ALIAS_ENUM
      QV_ALIAS_COUNT
};

// Resolves every alias (none is required).
void qvi_alias_populate(void);
// The real function behind alias `idx`, resolved now when needed; null when
// the system has none.
void *qvi_alias_fn(int idx);

#define QV_REAL_ALIAS(name) ((decltype(qvi_alias_##name))qvi_alias_fn(QV_ALIAS_##name))
