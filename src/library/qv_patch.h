// Hot-patching of x86-64 functions: the first instructions of a function
// are replaced by a jump to an interceptor, and a trampoline runs the moved
// instructions and then the rest of the function, so the interceptor can
// still call the original. Built into libtavrix64 only.
//
// A function is patched only when its first instruction covers the 5 bytes or
// the process has no other thread (a thread stopped inside them would resume
// mid-jump); signals are blocked while the two-byte guard is in place; every
// step is followed by a core-serialising barrier (membarrier). A function is
// refused when its first instructions cannot be moved: a branch into the
// patched bytes or back to the entry, a call returning into them,
// loop/jrcxz/xbegin among them, a function shorter than them or of unknown
// size, a target out of 32-bit reach. The variant that does not copy them is
// taken only for an entry of no-operation instructions. qv_install_patch hands
// out the trampoline before the patch goes live.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One patched function, kept in its trampoline slot.
typedef struct qv_trampoline {
  void *orig_func;                 // the patched function
  intptr_t ifunc_addr;             // reserved; 0
  void *trampoline_func;           // callable: runs the original
  void *jmp_to_intercept_func;     // where the patched function now jumps
  char jmp_to_intercept_code[32];  // absolute jump to the interceptor
  char trampoline_code[32];        // moved instructions, then a jump back
} qv_trampoline_t;

static_assert(sizeof(qv_trampoline_t) == 96, "trampoline record");

// The number of bytes the patch overwrites at the function's entry.
#define QV_PATCH_LEN 5

// Copies the whole instructions at src that cover n bytes to dst, where the
// copy will run at src + displacement, rewriting relative branches and
// RIP-relative operands so that they still reach their targets (short
// branches are widened). Returns the bytes written, or 0 when an
// instruction cannot be moved: undecodable, a branch into the copied bytes,
// a loop/jrcxz/xbegin, a target out of 32-bit reach, or more than dst_size
// bytes needed.
extern "C" size_t asmcpy(void *dst, const void *src, size_t n, intptr_t displacement, size_t dst_size);

// Writes an absolute indirect jump to target at dst (14 bytes), making the
// page writable first; the protection change is remembered for
// qv_mprotect_restore. 1 on success, 0 on failure.
extern "C" int populate_call_stub(void *dst, void *target);

// Patch func so that calls reach interceptor; the returned trampoline's
// trampoline_func runs the original (its moved instructions copied).
// Null when the function is refused: its first instructions cannot be
// moved, it is too short, another thread could be inside the patched bytes,
// or no trampoline slot could be had.
extern "C" qv_trampoline_t *qv_install_call_patch_copy_call(void *func, void *interceptor);

// Like qv_install_call_patch_copy_call for a function whose first 5 bytes
// are no-operation instructions (a patchable entry): they are only skipped
// by the trampoline, not copied. Null when they are not no-operations.
extern "C" qv_trampoline_t *qv_install_call_patch(void *func, void *interceptor);

// Looks name up in lib (a dlopen handle, or RTLD_DEFAULT) and patches it
// as qv_install_call_patch_copy_call does. *out (when given) receives the
// trampoline with release ordering before the patch goes live, so an
// interceptor reading it with acquire ordering always finds it; it is reset
// to null on failure. 1 on success, 0 on failure.
extern "C" int qv_install_patch(void *lib, const char *name, void *interceptor, qv_trampoline_t **out);
