// Process include/exclude decisions and the configuration tags the
// preloaded library reads itself. Compiled into the daemon and into both
// libraries, so it uses only the C library: no allocation except where a
// function says it returns a heap text, no exceptions, no static state.
#pragma once

#include <stddef.h>

// A black or white list of ';'-separated process-name tokens.
struct QV_BW_LIST_T {
  bool blacklist;  // true: tokens name processes to leave out; also the answer without tokens
  char *bw_list;   // token list (owned heap text) or null
};

// Tokens the library never intercepts and the daemon never reports unless
// the Include list names them: shells, compilers and package tools whose
// short, numerous processes would flood the segment.
#define QV_IMPLICIT_EXCLUDE "ssh;bash;gcc;rpm;system"

// The configuration tags the library reads from the configuration file.
#define QV_TAG_INCLUDE "Include"
#define QV_TAG_EXCLUDE "Exclude"

// Only this much of the configuration file is read by the library.
#define QV_TAG_WINDOW 4096

// 1 when a token of `list` matches `name`: with contains != 0 when the token
// occurs anywhere in the name, otherwise when the name begins with it.
// Empty tokens are skipped, tokens are not trimmed. 0 for a null or empty
// list or a null name. Neither text is changed.
int qv_proc_token_check(const char *list, const char *name, int contains);

namespace qv_shm {

// qv_proc_token_check in contains mode.
int qv_proc_contains_token(const char *list, const char *name);
// qv_proc_token_check in prefix mode.
int qv_proc_equals_token(const char *list, const char *name);

// Whether `id` passes the black or white list: without tokens the answer is
// `blacklist`; otherwise a black list passes names that match no token and a
// white list names that match one.
int qv_access_pass(const char *id, const QV_BW_LIST_T &bwlist);

// 1 when the process is to be monitored (library) or reported (daemon).
// The ProcInfo list is consulted only when procInfoValid is non-zero and
// procInfo is not null. Include overrides the implicit list, Exclude and a
// failed white list; a passing black list decides alone (apart from the
// implicit list).
int qv_proc_included(const char *proc_name, const char *include, const char *exclude, int procInfoValid,
                     const QV_BW_LIST_T *procInfo);

// 1 when the process named `proc_name` is to be intercepted, by the Include
// and Exclude tags of the configuration file open on `fd` (read from offset
// 0, the descriptor's position is not used). An empty file intercepts (1);
// an unreadable one returns -1 with errno set, and the caller intercepts too
// (fail open: a configuration we cannot read must not hide the process).
int qv_intercept_filter(int fd, const char *proc_name);

}  // namespace qv_shm

// Finds the value of configuration key `tag` in `text` (len bytes, need not
// be terminated) the way the daemon's key=value reader does: one key per
// line, leading blanks and tabs skipped, the key ending at the first blank,
// '#' starting a comment, keys compared without regard to case, the last
// occurrence winning. A final line that is not terminated by a newline is
// used only when `complete` is non-zero (the text is the whole file).
// Returns 1 and the value's start and length (trailing blanks, tabs and
// carriage returns removed) when the last occurrence has a value; 0 when
// the key is absent or its last occurrence has no value.
int qv_config_find_tag(const char *text, size_t len, int complete, const char *tag, const char **value,
                       size_t *value_len);

// Heap copy (malloc) of the value of `tag` in the first QV_TAG_WINDOW bytes
// of the file open on `fd`, or null when there is none or it cannot be read.
// The caller frees it.
char *qv_config_get_tag_fd(int fd, const char *tag);
