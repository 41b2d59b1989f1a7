// Whether the library's own system calls are safe under the process's
// seccomp filters. A process cannot read its filters, so the calls are
// tried in a short-lived child, which inherits them. Library only.
#pragma once

// How a filter is being installed: prctl(PR_SET_SECCOMP, ...) or the
// seccomp system call.
enum {
  QVI_SECCOMP_BY_PRCTL = 0,
  QVI_SECCOMP_BY_SYSCALL = 1,
};

// What a probe found.
enum {
  QVI_SECCOMP_SAFE = 0,          // every call the library makes returned
  QVI_SECCOMP_UNSAFE = 1,        // the child died (killed or trapped), or could not be run or waited for
  QVI_SECCOMP_NOT_INSTALLED = 2  // the child's install of the new filter failed
};

// Set in the calling thread while it probes, and so in the child: the
// child's own install is not probed again.
extern __thread int qvi_seccomp_probing;

// Start-up: SAFE when the process has no filter (one prctl) or a child
// under its filters made every call the library makes; UNSAFE otherwise.
int qvi_seccomp_start_verdict(void);

// Before the caller installs a filter (`by`, then the call's own
// arguments: prctl's mode and program, or seccomp's operation, flags and
// argument): a child installs the same filter over the process's own and
// makes the library's calls. Returns SAFE, UNSAFE or NOT_INSTALLED. Strict
// mode allows nothing the library needs: UNSAFE without a child.
int qvi_seccomp_install_verdict(int by, unsigned long op, unsigned long flags, const void *arg);

// True when (by, op) names a call that installs a filter or strict mode.
bool qvi_seccomp_is_install(int by, unsigned long op);
// True when it names strict mode, which binds the calling thread only.
bool qvi_seccomp_is_strict(int by, unsigned long op);
