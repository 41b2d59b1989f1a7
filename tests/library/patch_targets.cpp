/*
 * Defines, in one top-level assembly block, the int(int) functions the patching tests call, each
 * starting with a chosen instruction sequence. Each function is aligned to 16 bytes, and two are
 * shifted off that boundary by 0xcc filler bytes.
 */
#include "patch_targets.h"

// QVT_FUNC makes the name a global function symbol and opens its label; QVT_END sets the symbol's
// size to the bytes emitted since that label.
#define QVT_FUNC(name) ".globl " #name "\n.type " #name ", @function\n" #name ":\n"
#define QVT_END(name) ".size " #name ", .-" #name "\n"

// qvt_value holds 40, which qvt_rip_load adds to x. After .p2align 4, .skip 4 starts
// qvt_wide_unaligned at offset 4, so its 5-byte mov spans offsets 4 to 8 across an 8-byte
// boundary; .skip 5 does the same for qvt_signal_target. qvt_double stays a local label, and
// qvt_after_tiny starts on the byte right after qvt_tiny's ret.
asm(".data\n.p2align 2\nqvt_value: .long 40\n"
    ".text\n"
    ".p2align 4\n" QVT_FUNC(qvt_push_frame)
    "  push %rbp\n  mov %rsp,%rbp\n  lea 1(%rdi),%eax\n  pop %rbp\n  ret\n" QVT_END(qvt_push_frame)
    ".p2align 4\n" QVT_FUNC(qvt_endbr)
    "  endbr64\n  lea 2(%rdi),%eax\n  ret\n" QVT_END(qvt_endbr)
    ".p2align 4\n" QVT_FUNC(qvt_short_branch)
    "  test %edi,%edi\n  js 1f\n  lea 3(%rdi),%eax\n  ret\n1:\n  mov $-1,%eax\n  ret\n" QVT_END(qvt_short_branch)
    ".p2align 4\n" QVT_FUNC(qvt_rip_load)
    "  mov qvt_value(%rip),%eax\n  add %edi,%eax\n  ret\n" QVT_END(qvt_rip_load)
    ".p2align 4\n" QVT_FUNC(qvt_wide_first)
    "  mov $7,%eax\n  add %edi,%eax\n  ret\n" QVT_END(qvt_wide_first)
    ".p2align 4\n.skip 4, 0xcc\n" QVT_FUNC(qvt_wide_unaligned)
    "  mov $9,%eax\n  add %edi,%eax\n  ret\n" QVT_END(qvt_wide_unaligned)
    ".p2align 4\nqvt_double:\n  lea (%rdi,%rdi),%eax\n  ret\n"
    ".p2align 4\n" QVT_FUNC(qvt_call_first)
    "  call qvt_double\n  add $1,%eax\n  ret\n" QVT_END(qvt_call_first)
    ".p2align 4\n" QVT_FUNC(qvt_nop_entry)
    "  .byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n  lea 4(%rdi),%eax\n  ret\n" QVT_END(qvt_nop_entry)
    ".p2align 4\n" QVT_FUNC(qvt_loop_into_entry)
    "  xor %eax,%eax\n1:\n  add $1,%eax\n  cmp %edi,%eax\n  jl 1b\n  ret\n" QVT_END(qvt_loop_into_entry)
    ".p2align 4\n" QVT_FUNC(qvt_tiny)
    "  ret\n" QVT_END(qvt_tiny)
    QVT_FUNC(qvt_after_tiny)
    "  lea 5(%rdi),%eax\n  ret\n" QVT_END(qvt_after_tiny)
    ".p2align 4\n" QVT_FUNC(qvt_by_name)
    "  mov $11,%eax\n  add %edi,%eax\n  ret\n" QVT_END(qvt_by_name)
    ".p2align 4\n" QVT_FUNC(qvt_spare)
    "  mov $13,%eax\n  add %edi,%eax\n  ret\n" QVT_END(qvt_spare)
    ".p2align 4\n.skip 5, 0xcc\n" QVT_FUNC(qvt_signal_target)
    "  mov $15,%eax\n  add %edi,%eax\n  ret\n" QVT_END(qvt_signal_target)
    ".previous\n");
