#include "qv_proc_filter.h"
#include "qv_os_io.h"
#include "qv_os_rawsys.h"
#include "qv_placement.h"
#include "qv_shm_utils.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int _token_matches(const char *name, size_t name_len, const char *tok, size_t n, int contains) {
  if (n > name_len) return 0;
  if (contains) return memmem(name, name_len, tok, n) != nullptr;
  return memcmp(name, tok, n) == 0;
}

int _implicit_exclude(const char *proc_name) { return qv_shm::qv_proc_contains_token(QV_IMPLICIT_EXCLUDE, proc_name); }

bool _is_blank(char c) { return c == ' ' || c == '\t'; }

// First `c` in [b, e), or null.
const char *_find(const char *b, const char *e, char c) {
  for (; b < e; b++)
    if (*b == c) return b;
  return nullptr;
}

// Reads the first QV_TAG_WINDOW bytes of the file into buf (which has room
// for one more byte). Returns the length of the text (up to the first NUL)
// and whether it is the whole file, 0 for an empty file, -1 on error.
ssize_t _read_window(int fd, char *buf, int *complete) {
  // By the raw call: the C library's fstat lies on a page of its code that
  // a short program need never touch, one page fault at every start.
  qv_os::qv_kstat st;
  long r = qv_os::qv_fstat_raw(fd, &st);
  if (r != 0) {
    errno = (int)-r;
    return -1;
  }
  if (st.st_size <= 0) return 0;
  size_t want = st.st_size < QV_TAG_WINDOW ? (size_t)st.st_size : QV_TAG_WINDOW;
  // A file that shrank under us ends early: what we have is all of it.
  ssize_t n = qv_os::qv_os_pread_full(fd, buf, want, 0);
  if (n < 0) return -1;
  size_t got = (size_t)n;
  buf[got] = '\0';
  *complete = !(st.st_size > QV_TAG_WINDOW && got == QV_TAG_WINDOW);
  return (ssize_t)qv_strnlen(buf, got);
}

}  // namespace

QV_START_TEXT int qv_proc_token_check(const char *list, const char *name, int contains) {
  if (!list || !*list || !name) return 0;
  size_t name_len = strlen(name);
  const char *p = list;
  for (;;) {
    const char *end = strchr(p, ';');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n && _token_matches(name, name_len, p, n, contains)) return 1;
    if (!end) return 0;
    p = end + 1;
  }
}

namespace qv_shm {

QV_START_TEXT int qv_proc_contains_token(const char *list, const char *name) {
  return qv_proc_token_check(list, name, 1);
}

int qv_proc_equals_token(const char *list, const char *name) { return qv_proc_token_check(list, name, 0); }

int qv_access_pass(const char *id, const QV_BW_LIST_T &bwlist) {
  if (!bwlist.bw_list) return bwlist.blacklist;
  int m = qv_proc_contains_token(bwlist.bw_list, id);
  return m ^ (bwlist.blacklist ? 1 : 0);
}

QV_START_TEXT int qv_proc_included(const char *proc_name, const char *include, const char *exclude, int procInfoValid,
                                   const QV_BW_LIST_T *procInfo) {
  int result = 1;
  if (procInfoValid && procInfo) {
    result = qv_access_pass(proc_name, *procInfo);
    // A passing black list decides alone: only the implicit list can still
    // keep the process out.
    if (result && procInfo->blacklist) return _implicit_exclude(proc_name) ? 0 : 1;
  }
  if (include && qv_proc_contains_token(include, proc_name)) return 1;
  if (_implicit_exclude(proc_name)) return 0;
  if (exclude && qv_proc_contains_token(exclude, proc_name)) return 0;
  return result;
}

QV_START_TEXT int qv_intercept_filter(int fd, const char *proc_name) {
  char buf[QV_TAG_WINDOW + 1];
  int complete = 0;
  ssize_t len = _read_window(fd, buf, &complete);
  if (len < 0) return -1;  // errno from the read
  if (len == 0) return 1;
  const char *inc = nullptr, *exc = nullptr;
  size_t inc_len = 0, exc_len = 0;
  int has_inc = qv_config_find_tag(buf, (size_t)len, complete, QV_TAG_INCLUDE, &inc, &inc_len);
  int has_exc = qv_config_find_tag(buf, (size_t)len, complete, QV_TAG_EXCLUDE, &exc, &exc_len);
  // The two values lie on different lines of our private copy, so each can
  // be terminated in place without touching the other.
  if (has_inc) buf[inc - buf + inc_len] = '\0';
  if (has_exc) buf[exc - buf + exc_len] = '\0';
  return qv_proc_included(proc_name, has_inc ? inc : nullptr, has_exc ? exc : nullptr, 0, nullptr);
}

}  // namespace qv_shm

QV_START_TEXT int qv_config_find_tag(const char *text, size_t len, int complete, const char *tag, const char **value,
                                     size_t *value_len) {
  if (!text || !tag || !*tag) return 0;
  size_t tag_len = strlen(tag);
  int found = 0;
  const char *end = text + len;
  const char *ls = text;
  while (ls < end) {
    const char *nl = _find(ls, end, '\n');
    // A line cut off by the read window is not a line we can trust.
    if (!nl && !complete) break;
    const char *le = nl ? nl : end;
    const char *next = nl ? nl + 1 : end;
    const char *e = le;
    const char *hash = _find(ls, e, '#');
    if (hash) e = hash;
    const char *cr = _find(ls, e, '\r');
    if (cr) e = cr;
    const char *k = ls;
    while (k < e && _is_blank(*k)) k++;
    const char *sep = _find(k, e, ' ');
    const char *ke = sep ? sep : e;
    while (ke > k && _is_blank(ke[-1])) ke--;
    if ((size_t)(ke - k) == tag_len && strncasecmp(k, tag, tag_len) == 0) {
      found = sep != nullptr;
      if (found) {
        const char *v = sep + 1;
        while (v < e && _is_blank(*v)) v++;
        const char *ve = e;
        while (ve > v && _is_blank(ve[-1])) ve--;
        *value = v;
        *value_len = (size_t)(ve - v);
      }
    }
    ls = next;
  }
  return found;
}

char *qv_config_get_tag_fd(int fd, const char *tag) {
  char buf[QV_TAG_WINDOW + 1];
  int complete = 0;
  ssize_t len = _read_window(fd, buf, &complete);
  if (len <= 0) return nullptr;
  const char *v = nullptr;
  size_t vlen = 0;
  if (!qv_config_find_tag(buf, (size_t)len, complete, tag, &v, &vlen)) return nullptr;
  char *out = static_cast<char *>(malloc(vlen + 1));
  if (!out) return nullptr;
  memcpy(out, v, vlen);
  out[vlen] = '\0';
  return out;
}
