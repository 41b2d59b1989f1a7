// Placeholders kept for patching a running process: each stores the
// arguments it was given and returns 0 after a run of no-operation
// instructions that a patch may overwrite. Nothing in the system calls them.
#include "lib_wrappers_impl.h"

#if defined(TAVRIX_PRELOAD_LIBRARY)

namespace {
// The arguments of the last call of any stub (six machine words cover every
// wrapped call).
long _stub_args[6];
}  // namespace

#define QV_STUB(name)                                                                                          \
  QV_EXPORT                                                                                                    \
  __attribute__((no_icf, noinline)) int qv_stub_##name(long a0, long a1, long a2, long a3, long a4, long a5) { \
    long *args = _stub_args;                                                                                   \
    qv_atomic_store(&args[0], a0);                                                                             \
    qv_atomic_store(&args[1], a1);                                                                             \
    qv_atomic_store(&args[2], a2);                                                                             \
    qv_atomic_store(&args[3], a3);                                                                             \
    qv_atomic_store(&args[4], a4);                                                                             \
    qv_atomic_store(&args[5], a5);                                                                             \
    __asm__ __volatile__(".rept 32\n\tnop\n\t.endr" ::: "memory");                                             \
    return 0;                                                                                                  \
  }

QV_STUB(unlink)
QV_STUB(unlinkat)
QV_STUB(rename)
QV_STUB(open)
QV_STUB(creat)
QV_STUB(openat)
QV_STUB(fopen)
QV_STUB(fclose)
QV_STUB(close)
QV_STUB(dup)
QV_STUB(dup2)
QV_STUB(read)
QV_STUB(write)
QV_STUB(fwrite)
QV_STUB(fread)
QV_STUB(readv)
QV_STUB(writev)
QV_STUB(pread)
QV_STUB(pwrite)
QV_STUB(fork)
QV_STUB(socket)
QV_STUB(bind)
QV_STUB(connect)
QV_STUB(listen)
QV_STUB(accept)
QV_STUB(accept4)
QV_STUB(send)
QV_STUB(recv)
QV_STUB(recvfrom)
QV_STUB(sendto)
QV_STUB(recvmsg)
QV_STUB(sendmsg)
QV_STUB(prctl)
QV_STUB(zone_enter)
QV_STUB(zone_enter_flags)
#if defined(TAVRIX_WORD_BITS) && TAVRIX_WORD_BITS == 32
QV_STUB(open64)
#endif

#endif  // TAVRIX_PRELOAD_LIBRARY
