// Temporary protection changes for patching code: each range changed is
// remembered with the protection it had, and put back by
// qv_mprotect_restore. Not thread-safe: the patcher serialises its users.
//
// Each range goes back to the protection it had (not always read+execute), so a
// data page is never left executable; the code page is writable only while one
// patch is written.
#pragma once

#include <stddef.h>

struct writeableMemElement {
  void *addr;  // page-aligned
  size_t len;
  int prot;  // protection before the change
};

#define QV_WRITEABLE_MEM_MAX 32

// Forgets every remembered range (without restoring them).
extern "C" void qv_mprotect_init(void);

// Changes the protection of the pages covering [addr, addr + len) to prot,
// remembering each mapping's previous protection. 1 on success; 0 (errno
// set, nothing changed) when the range is not wholly mapped, the list of 32
// ranges is full, or mprotect fails.
extern "C" int qv_mprotect(void *addr, size_t len, int prot);

// Puts back every remembered range, newest first, and empties the list. 1
// when every range was restored, 0 when one failed (errno set).
extern "C" int qv_mprotect_restore(void);
