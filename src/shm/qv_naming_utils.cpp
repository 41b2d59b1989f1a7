#include "qv_naming_utils.h"
#include "qv_placement.h"

#include <string.h>
#include <unistd.h>

namespace {

// Copies a + b into out when the whole text fits; 0 otherwise.
int _join(char *out, size_t size, const char *a, size_t alen, const char *b) {
  size_t blen = strlen(b);
  if (alen + blen + 1 > size) return 0;
  memmove(out, a, alen);
  memcpy(out + alen, b, blen + 1);
  return 1;
}

bool _exists(const char *path) { return access(path, F_OK) == 0; }

}  // namespace

QV_START_TEXT int qv_dirname(const char *path, char *out, size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  const char *dir = ".";
  size_t len = 1;
  if (path && *path) {
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/') n--;  // trailing slashes
    while (n > 0 && path[n - 1] != '/') n--;  // last component
    while (n > 1 && path[n - 1] == '/') n--;  // separating slashes
    if (n > 0) {
      dir = path;
      len = n;
    }
  }
  if (len + 1 > size) return 0;
  memmove(out, dir, len);
  out[len] = '\0';
  return 1;
}

QV_START_TEXT void qv_find_app_cfg(const char *abs_cfg, const char *libdir, char *app_cfg, size_t size,
                                   qv_path_exists_fn exists) {
  if (!app_cfg || size == 0) return;
  if (!exists) exists = _exists;
  if (!abs_cfg || !_join(app_cfg, size, abs_cfg, strlen(abs_cfg), "")) {
    app_cfg[0] = '\0';
    return;
  }
  if (exists(app_cfg) || !libdir || !*libdir) return;

  // Candidates are built in a scratch buffer no larger than the caller's,
  // so one that would not fit is skipped instead of being cut into some
  // other path.
  char candidate[4096];
  size_t limit = size < sizeof candidate ? size : sizeof candidate;
  if (!qv_dirname(libdir, candidate, limit)) return;
  size_t dlen = strlen(candidate);
  if (candidate[dlen - 1] != '/') {
    if (dlen + 2 > limit) return;
    candidate[dlen++] = '/';
    candidate[dlen] = '\0';
  }
  static const char *const relative[] = QV_APP_CFG_RELATIVE;
  for (const char *rel : relative) {
    if (!_join(candidate, limit, candidate, dlen, rel)) continue;
    if (exists(candidate)) {
      memcpy(app_cfg, candidate, strlen(candidate) + 1);
      return;
    }
  }
}

QV_START_TEXT void qv_get_app_cfg_from_libdir(const char *libdir, char *app_cfg, qv_path_exists_fn exists) {
  qv_find_app_cfg(QV_APP_CFG_ABS, libdir, app_cfg, QV_PATH_BUF, exists);
}
