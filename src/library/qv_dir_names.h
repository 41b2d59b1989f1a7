// The names of the folders behind directory descriptors, kept per
// descriptor number so that a name given relative to a descriptor costs no
// system call: the kernel is asked once (a readlink through /proc), and the
// name is kept until the descriptor is closed or replaced by a call the
// wrappers see, or a rename by this process may have moved the folder.
// Library only.
#pragma once

#include <stddef.h>

// The absolute name of the folder `dirfd` stands for in the calling
// thread, written to `out` (QV_ABS_PATH_MAX bytes, NUL-terminated); its
// length, or 0 when there is none (no such descriptor, no directory
// behind it, a removed one, /proc not mounted). Allocates nothing;
// lock-free and async-signal-safe; no system call when the name is kept.
size_t qvi_dir_name(int dirfd, char *out);

// The kernel's name, asked every time (what qvi_dir_name keeps).
size_t qvi_dir_name_kernel(int dirfd, char *out);

// Descriptor `fd` was closed, or may now stand for another file (the
// result of an open or dup the wrappers saw, the target of dup2 or dup3).
// Only a load when no name is kept for it.
void qvi_dir_forget(int fd);

// Every descriptor from `first` to `last` was closed (close_range).
void qvi_dir_forget_range(unsigned first, unsigned last);

// A rename made by this process: a folder whose name is kept may lie below
// the one that moved.
void qvi_dir_names_renamed(void);

// A thread of this process got a descriptor table of its own
// (unshare(CLONE_FILES), clone with shared memory but not the table): one
// number may now stand for different folders in different threads, so from
// here on the kernel is asked at every call.
void qvi_dir_names_off(void);
