// Placement attributes for the library's own data. Library only.
#pragma once

// The words a byte wrapper reads after its system call, when the kernel's
// page-table switch has emptied the TLB and every page touched costs a
// page walk, and the small words every process writes at start and exit:
// one section keeps them together in the library's small initialised data
// (a page the loader writes anyway) instead of spread over its zero-filled
// pages (which hold the large tables), each of which would cost a new
// process a page fault.
#define QV_HOT_DATA __attribute__((section(".data.qv_hot")))
