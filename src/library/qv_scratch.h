// Buffers for the recording steps that need room for a name or a detail
// line, kept off the caller's stack: a wrapper may run on a signal handler's
// small alternate stack. Library only.
#pragma once

#include <stddef.h>

#define QVI_SCRATCH_SIZE 4096u

// A free buffer of QVI_SCRATCH_SIZE bytes, or null when every one is taken
// (more steps at once than there are buffers); the caller then goes without.
// Lock-free and async-signal-safe.
char *qvi_scratch_take(void);
// Gives back a buffer from qvi_scratch_take (null is ignored).
void qvi_scratch_give(char *buf);
// In a forked child: the buffers other threads of the parent held are free.
void qvi_scratch_fork_child(void);

// One buffer for the length of a block.
class qvi_scratch {
 public:
  qvi_scratch() : buf_(qvi_scratch_take()) {}
  ~qvi_scratch() { qvi_scratch_give(buf_); }
  qvi_scratch(const qvi_scratch &) = delete;
  qvi_scratch &operator=(const qvi_scratch &) = delete;
  char *get() const { return buf_; }

 private:
  char *buf_;
};
