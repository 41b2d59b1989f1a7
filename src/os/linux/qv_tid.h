// Per-thread cache of the kernel thread id, used by the daemon and by the
// preloaded library (no allocation, no libstdc++).
#pragma once

// The calling thread's id (gettid), asked of the kernel on the first call in
// each thread.
int qv_get_tid(void);

// Asks the kernel again and stores the answer; needed in a child after
// fork, whose cache still holds the parent thread's id. Returns the new id.
int qv_refresh_tid(void);
