// Patching functions of this test program: several entry shapes reach
// their interceptor and the trampoline still runs the original; entries
// that cannot be moved are refused and left untouched.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>
#include <sys/mman.h>

#include "patch_targets.h"
#include "qv_mprotect.h"
#include "qv_os_maps.h"
#include "qv_patch.h"

namespace {

using IntFn = int (*)(int);

struct Hook {
  qv_trampoline_t *trampoline = nullptr;
  int hits = 0;
};
Hook g_hooks[10];

// Counts the call first, then runs the original through the trampoline, so the result matches the
// unpatched function and hits shows the call went through the patched entry.
template <int I>
int intercept(int x) {
  g_hooks[I].hits++;
  return reinterpret_cast<IntFn>(g_hooks[I].trampoline->trampoline_func)(x);
}
// Index i pairs interceptor i with g_hooks[i]. Ten instances limit the shape table to ten entries,
// which the first test asserts.
const IntFn k_interceptors[] = {intercept<0>, intercept<1>, intercept<2>, intercept<3>, intercept<4>,
                                intercept<5>, intercept<6>, intercept<7>, intercept<8>, intercept<9>};

// Calls through a volatile pointer, so that no call is folded away.
int call(IntFn f, int x) {
  IntFn volatile p = f;
  return p(x);
}

// Counts mappings that are readable, writable and executable together. A nonzero count means some
// patch step left a page open for both writing and execution.
int count_rwx_mappings() {
  int n = 0;
  qv_os_walk_maps(
      0,
      [](const qv_os_mapping *m, void *ctx) {
        if (m->prot == (PROT_READ | PROT_WRITE | PROT_EXEC)) ++*static_cast<int *>(ctx);
        return 0;
      },
      &n);
  return n;
}

// Returns the protection of the mapping whose half-open range [start, end) holds addr, or -1 if no
// mapping holds it. The callback returns 1 on the matching mapping.
int prot_of(const void *addr) {
  struct Find {
    uint64_t a;
    int prot;
  } f{reinterpret_cast<uint64_t>(addr), -1};
  qv_os_walk_maps(
      0,
      [](const qv_os_mapping *m, void *ctx) {
        Find *f = static_cast<Find *>(ctx);
        if (f->a >= m->start && f->a < m->end) {
          f->prot = m->prot;
          return 1;
        }
        return 0;
      },
      &f);
  return f.prot;
}

struct Shape {
  const char *name;
  IntFn fn;
  int (*expect)(int);
};

// Each expect recomputes the original's result on its own, so it can be compared with calls made
// before patching, through the patched entry and through the trampoline. For example, the short
// branch gives -1 for -5 and 8 for 5.
const Shape k_shapes[] = {
    {"push rbp frame", qvt_push_frame, [](int x) { return x + 1; }},
    {"endbr64 first", qvt_endbr, [](int x) { return x + 2; }},
    {"short conditional branch", qvt_short_branch, [](int x) { return x < 0 ? -1 : x + 3; }},
    {"RIP-relative load", qvt_rip_load, [](int x) { return x + 40; }},
    {"5-byte first instruction", qvt_wide_first, [](int x) { return x + 7; }},
    {"entry across an 8-byte word", qvt_wide_unaligned, [](int x) { return x + 9; }},
    {"call first", qvt_call_first, [](int x) { return 2 * x + 1; }},
};

TEST(Patch, EntryShapesReachTheInterceptorAndTheTrampolineRunsTheOriginal) {
  ASSERT_LE(sizeof k_shapes / sizeof k_shapes[0], sizeof g_hooks / sizeof g_hooks[0]);
  int i = 0;
  for (const Shape &s : k_shapes) {
    SCOPED_TRACE(s.name);
    Hook &h = g_hooks[i];
    const int inputs[] = {5, -5, 0, 1000};
    // Checks the formulas against the unpatched code first, so a later mismatch can only come from
    // the patch.
    for (int x : inputs) ASSERT_EQ(call(s.fn, x), s.expect(x)) << "before patching";
    h.trampoline =
        qv_install_call_patch_copy_call(reinterpret_cast<void *>(s.fn), reinterpret_cast<void *>(k_interceptors[i]));
    ASSERT_NE(h.trampoline, nullptr);
    EXPECT_EQ(h.trampoline->orig_func, reinterpret_cast<void *>(s.fn));
    // 0xE9 is jmp rel32, so the entry now starts with a jump.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(s.fn)[0], 0xE9);
    int calls = 0;
    for (int x : inputs) {
      EXPECT_EQ(call(s.fn, x), s.expect(x)) << "patched, x=" << x;
      // Each patched call adds exactly one hit, so over the four inputs hits goes 1, 2, 3, 4.
      EXPECT_EQ(h.hits, ++calls);
      EXPECT_EQ(call(reinterpret_cast<IntFn>(h.trampoline->trampoline_func), x), s.expect(x)) << "original";
      EXPECT_EQ(h.hits, calls) << "the trampoline must not reach the interceptor";
    }
    // The code pages are back to what they were; nothing is left writable
    // and executable at once.
    EXPECT_EQ(prot_of(reinterpret_cast<void *>(s.fn)), PROT_READ | PROT_EXEC);
    EXPECT_EQ(prot_of(h.trampoline), PROT_READ | PROT_EXEC);
    EXPECT_EQ(count_rwx_mappings(), 0);
    i++;
  }
}

TEST(Patch, RefusesEntriesThatCannotBeMoved) {
  struct Case {
    const char *name;
    IntFn fn;
    int x, expect;
  } cases[] = {
      {"loop back into the patched bytes", qvt_loop_into_entry, 10, 10},
      {"function shorter than the patch", qvt_tiny, 3, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshots the first 8 entry bytes. Comparing them after the refused install shows nothing
    // was written.
    uint8_t before[8];
    memcpy(before, reinterpret_cast<const void *>(c.fn), sizeof before);
    // intercept<7> is paired with no shape, since the seven shapes use slots 0 to 6. Its hit count
    // stays 0 unless a refused entry was patched after all.
    EXPECT_EQ(qv_install_call_patch_copy_call(reinterpret_cast<void *>(c.fn), reinterpret_cast<void *>(intercept<7>)),
              nullptr);
    EXPECT_EQ(memcmp(before, reinterpret_cast<const void *>(c.fn), sizeof before), 0);
  }
  EXPECT_EQ(call(qvt_loop_into_entry, 10), 10);
  EXPECT_EQ(call(qvt_after_tiny, 1), 6);
  EXPECT_EQ(g_hooks[7].hits, 0);
  EXPECT_EQ(count_rwx_mappings(), 0);
}

TEST(Patch, NoOperationEntryIsSkippedNotCopied) {
  // an entry of real instructions is not a no-operation area
  EXPECT_EQ(qv_install_call_patch(reinterpret_cast<void *>(qvt_short_branch), reinterpret_cast<void *>(intercept<8>)),
            nullptr);
  Hook &h = g_hooks[8];
  h.trampoline = qv_install_call_patch(reinterpret_cast<void *>(qvt_nop_entry), reinterpret_cast<void *>(intercept<8>));
  ASSERT_NE(h.trampoline, nullptr);
  // the trampoline holds only the jump back
  EXPECT_EQ(static_cast<uint8_t>(h.trampoline->trampoline_code[0]), 0xE9);
  // 6 goes through intercept<8> and then the original, giving one hit.
  EXPECT_EQ(call(qvt_nop_entry, 6), 10);
  EXPECT_EQ(h.hits, 1);
}

TEST(Patch, InstallByNameThroughTheDynamicLinker) {
  qv_trampoline_t *t = nullptr;
  // An unknown symbol gives 0 and leaves the out pointer null.
  EXPECT_EQ(qv_install_patch(RTLD_DEFAULT, "qvt_no_such_function", reinterpret_cast<void *>(intercept<0>), &t), 0);
  EXPECT_EQ(t, nullptr);
  // the trampoline must be in place before the first call can arrive
  ASSERT_EQ(
      qv_install_patch(RTLD_DEFAULT, "qvt_by_name", reinterpret_cast<void *>(intercept<9>), &g_hooks[9].trampoline), 1);
  EXPECT_EQ(call(qvt_by_name, 1), 12);
  EXPECT_EQ(g_hooks[9].hits, 1);
}

TEST(Patch, AsmcpyRelocatesAndRefuses) {
  // call rel32; jne rel8 (widened); mov eax,[rip+d32]
  alignas(16) uint8_t src[32] = {0xE8, 0x10, 0, 0, 0, 0x75, 0x10, 0x8B, 0x05, 0x20, 0, 0, 0, 0xC3};
  uint8_t dst[32];
  const intptr_t shift = 0x1000;
  size_t n = asmcpy(dst, src, 13, shift, sizeof dst);
  ASSERT_EQ(n, 5u + 6u + 6u);
  int32_t rel;
  memcpy(&rel, dst + 1, 4);
  EXPECT_EQ(rel, 0x10 - shift) << "call target kept";
  EXPECT_EQ(dst[5], 0x0F);
  EXPECT_EQ(dst[6], 0x85);
  memcpy(&rel, dst + 7, 4);
  // In the source, jne ends at offset 7, so its target is 7 + 0x10. In the copy it ends at shift +
  // 11, and rel must land on the same spot.
  EXPECT_EQ(shift + 5 + 6 + rel, 7 + 0x10) << "jne target kept";
  memcpy(&rel, dst + 13, 4);
  // The mov ends at 13 in the source and at shift + 17 in the copy. Both must reach 13 + 0x20.
  EXPECT_EQ(7 + 6 + 0x20, shift + 11 + 6 + rel) << "RIP-relative target kept";
  // no room
  EXPECT_EQ(asmcpy(dst, src, 13, shift, 12), 0u);
  // a branch into the copied bytes
  const uint8_t loop[16] = {0x31, 0xC0, 0x75, 0xFC, 0x90, 0x90};
  // xor eax,eax, then jne -4 at offset 2. jne ends at 4, so it jumps back to offset 0, inside the
  // 5 bytes being moved.
  EXPECT_EQ(asmcpy(dst, loop, 5, shift, sizeof dst), 0u);
  // loop rel8 has no 32-bit form
  const uint8_t lp[16] = {0xE2, 0x10, 0x90, 0x90, 0x90};
  EXPECT_EQ(asmcpy(dst, lp, 5, shift, sizeof dst), 0u);
}

TEST(Patch, MprotectRestoresEachRangesOwnProtection) {
  long ps = sysconf(_SC_PAGESIZE);
  // Three pages: read-write, then read-only in the middle, then read-write.
  auto *p = static_cast<uint8_t *>(mmap(nullptr, 3 * ps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  ASSERT_EQ(mprotect(p + ps, ps, PROT_READ), 0);
  qv_mprotect_init();
  // The range runs from p + 10 to p + 2 * ps + 10, so it touches all three pages once rounded to
  // page bounds.
  ASSERT_EQ(qv_mprotect(p + 10, 2 * ps, PROT_READ | PROT_WRITE | PROT_EXEC), 1);
  EXPECT_EQ(prot_of(p + ps), PROT_READ | PROT_WRITE | PROT_EXEC);
  // Each page gets back the protection it had before, not one shared value.
  ASSERT_EQ(qv_mprotect_restore(), 1);
  EXPECT_EQ(prot_of(p), PROT_READ | PROT_WRITE);
  EXPECT_EQ(prot_of(p + ps), PROT_READ);
  EXPECT_EQ(prot_of(p + 2 * ps), PROT_READ | PROT_WRITE);
  // a range that is not wholly mapped changes nothing
  ASSERT_EQ(munmap(p + 2 * ps, ps), 0);
  EXPECT_EQ(qv_mprotect(p, 3 * ps, PROT_READ), 0);
  EXPECT_EQ(prot_of(p), PROT_READ | PROT_WRITE);
  // Restore succeeds even after the refused call.
  EXPECT_EQ(qv_mprotect_restore(), 1);
  // The third page is already unmapped, so only the first two remain to free.
  munmap(p, 2 * ps);
}

}  // namespace
