// Placement of the code on a new process's start path.
#pragma once

// Code every new process and every forked child runs under the preloaded
// library (its start, its first record, the fork handlers, its exit). A
// fresh process's page tables hold none of the library's code, and the
// kernel maps code at a fault in aligned 64 KiB blocks: gathered in one
// run of text, the path costs one or two page faults instead of one for
// every block it would otherwise reach. The linker places all .text.hot
// sections together, ahead of the rest of the text. The daemon, which
// links some of these functions too, is indifferent to the placement.
#define QV_START_TEXT __attribute__((section(".text.hot.qv_start")))

// The part of that path a forked child runs (the fork handlers, the take of
// the claims its parent made, the walk of its inherited descriptors). The
// child's page tables hold the text its parent ran, but each page it reaches
// is still a fault where the host shadows page tables, and the start path's
// text is some dozen pages. The linker sorts .text.sorted sections by name
// and places them in one run right after the .text.hot ones: the child's
// few pages of it stay together, still beside the rest of the start path.
#define QV_FORK_TEXT __attribute__((section(".text.sorted.qv_fork")))

// Small words the same path reads or writes, in the library's hot data (the
// section of qv_lib_attrs.h's QV_HOT_DATA): that page is written by the
// loader anyway, where a zero-filled page would be one more fault.
#define QV_START_DATA __attribute__((section(".data.qv_hot")))
