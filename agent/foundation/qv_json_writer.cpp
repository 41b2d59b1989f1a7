#include "qv_json_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "agent_utils.h"
#include "qv_log.h"
#include "qv_safe_files.h"

namespace {

// A newline and 2 x 63 blanks: the indentation of the deepest container.
struct IndentText {
  char text[2 * (QV_JSON_WRITER_STACK - 1) + 1];
  constexpr IndentText() : text() {
    text[0] = '\n';
    for (size_t i = 1; i < sizeof text; ++i) text[i] = ' ';
  }
};
constexpr IndentText kIndent;

// Large enough for "%f" of the largest finite double (309 digits, the sign,
// the point and six decimals) and its quotes, so no number is ever cut.
constexpr size_t kNumberBuffer = 400;

void log_error(const char *message) { qv_log(QV_LOG_ERR, 0, "%s", message); }

// Writes n bytes unless an earlier write failed. The first failure is logged
// with `what` and sticks; later writes are skipped, since the file will be
// discarded anyway and one line is enough to say why.
bool write_through(jsonOutFile *w, const char *s, size_t n, const char *what) {
  // The writer belongs to one thread: the stream's lock is not taken.
  if (n == 0 || fwrite_unlocked(s, 1, n, w->file) == n) return true;
  w->write_failed = 1;
  w->write_errno = errno;
  log_error(what);
  return false;
}

// Hands the pending bytes to the stream.
bool flush_pending(jsonOutFile *w, const char *what) {
  if (w->write_failed) return false;
  size_t n = w->pending_len;
  w->pending_len = 0;
  return write_through(w, w->pending, n, what);
}

bool put(jsonOutFile *w, const char *s, size_t n, const char *what) {
  if (w->write_failed) return false;
  if (n > sizeof w->pending - w->pending_len) {
    if (!flush_pending(w, what)) return false;
    if (n >= sizeof w->pending) return write_through(w, s, n, what);
  }
  std::memcpy(w->pending + w->pending_len, s, n);
  w->pending_len += n;
  return true;
}

void indent(jsonOutFile *w, int depth) { put(w, kIndent.text, static_cast<size_t>(2 * depth + 1), "newline_indent"); }

// Bookkeeping before every value; an ordering error is reported, never
// repaired, and the value is written anyway.
void prologue(jsonOutFile *w) {
  int d = w->depth;
  auto &top = w->stack[d];
  if (d > 0) {
    if (top.kind == QV_JSON_KIND_OBJECT) {
      if (top.state == QV_JSON_STATE_NAMED) top.state = QV_JSON_STATE_FILLED;
      else log_error("Expected member name before value");
      return;
    }
    if (top.state == QV_JSON_STATE_FILLED) put(w, ",", 1, "comma");
    if (top.kind == QV_JSON_KIND_ARRAY && w->pretty) indent(w, d);
    top.state = QV_JSON_STATE_FILLED;
    return;
  }
  if (top.state != QV_JSON_STATE_EMPTY) log_error("Can not write a second root value");
  else if (top.kind == QV_JSON_KIND_OBJECT) log_error("Expected member name before value");
  else top.state = QV_JSON_STATE_FILLED;
}

void open_container(jsonOutFile *w, int kind) {
  if (!w) return;
  prologue(w);
  if (kind == QV_JSON_KIND_OBJECT) put(w, "{", 1, "qv_jsonObjectOpen");
  else put(w, "[", 1, "qv_jsonArrayOpen");
  if (w->depth > QV_JSON_WRITER_STACK - 2) {
    log_error("push failed.  Structure is too deeply nested.");
    return;
  }
  ++w->depth;
  w->stack[w->depth].kind = kind;
  w->stack[w->depth].state = QV_JSON_STATE_EMPTY;
}

void close_container(jsonOutFile *w, int kind) {
  if (!w) return;
  auto &top = w->stack[w->depth];
  if (top.kind != kind) {
    log_error(kind == QV_JSON_KIND_OBJECT ? "Object not open.  Close failed." : "Array not open.  Close failed.");
    return;
  }
  if (kind == QV_JSON_KIND_OBJECT && top.state == QV_JSON_STATE_NAMED) {
    log_error("Can't close object after member name.  Value is required.");
    return;
  }
  int state = top.state;
  if (w->depth < 1) {
    log_error("pop failed.  More pops than pushes.");
  } else {
    top.kind = 0;
    top.state = 0;
    --w->depth;
  }
  if (state == QV_JSON_STATE_FILLED && w->pretty) indent(w, w->depth);
  if (kind == QV_JSON_KIND_OBJECT) put(w, "}", 1, "qv_jsonObjectClose");
  else put(w, "]", 1, "qv_jsonArrayClose");
}

// One value that is already text: quoted or bare.
void put_value(jsonOutFile *w, const char *text, size_t n, bool quoted, const char *what) {
  prologue(w);
  if (quoted) put(w, "\"", 1, what);
  put(w, text, n, what);
  if (quoted) put(w, "\"", 1, what);
}

// Calls out(escaped, length) with text escaped. A short text (member names,
// most values) is escaped on the stack: a row writes dozens of them, and a
// heap copy each would cost more than the writing.
template <typename Out>
void with_escaped(const char *text, Out out) {
  size_t n = strlen(text);
  char local[1536];
  if (n <= sizeof local / QV_JSON_ESCAPE_GROWTH) {
    out(local, qv_json_escape_to(local, text, n));
    return;
  }
  char *escaped = qv_json_encode_string_value(text, 0);
  if (!escaped) log_error("json_encode_string_value failed");
  const char *s = escaped ? escaped : "";
  out(s, strlen(s));
  free(escaped);
}

void put_escaped_value(jsonOutFile *w, const char *text) {
  with_escaped(text ? text : "",
               [&](const char *s, size_t n) { put_value(w, s, n, true, "error qv_jsonWriteStringValue"); });
}

// A decimal number converted by to_chars into num.
void put_decimal(jsonOutFile *w, const char *num, const std::to_chars_result &r, const char *convert_error) {
  if (r.ec != std::errc()) {
    log_error(convert_error);
    put_value(w, "", 0, w->use_quotes != 0, "error qv_jsonWriteNumericValue");
    return;
  }
  put_value(w, num, static_cast<size_t>(r.ptr - num), w->use_quotes != 0, "error qv_jsonWriteNumericValue");
}

void put_hex(jsonOutFile *w, uint64_t value, bool upper, const char *convert_error) {
  char num[kNumberBuffer];
  int n = snprintf(num, sizeof num, upper ? "0x%02lX" : "0x%02lx", static_cast<unsigned long>(value));
  if (n < 0 || static_cast<size_t>(n) >= sizeof num) {
    log_error(convert_error);
    n = 0;
  }
  put_value(w, num, static_cast<size_t>(n), true, "error qv_jsonWriteStringValue");
}

}  // namespace

jsonOutFile *qv_openJsonOutfile(const char *path) {
  // Never through a link or into a pipe planted at the name; the one device
  // written to is the system's /dev/null, where discarded output goes.
  int fd = -1;
  if (path && strcmp(path, "/dev/null") == 0) fd = open(path, O_WRONLY | O_CLOEXEC);
  else if (path) fd = agent_utils::qv_open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, agent_utils::QV_DATA_FILE_MODE);
  if (fd < 0) {
    log_error("open failed");
    return nullptr;
  }
  jsonOutFile *w = qv_jsonOutfileFromFileDesc(fd);
  close(fd);
  return w;
}

jsonOutFile *qv_jsonOutfileFromFileDesc(int fd) {
  // The duplicate is close-on-exec: the daemon runs scripts, which must not
  // inherit its data files.
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FILE *file = dup_fd >= 0 ? fdopen(dup_fd, "w") : nullptr;
  if (!file && dup_fd >= 0) close(dup_fd);
  return qv_jsonOutfileFromFile(file);
}

jsonOutFile *qv_jsonOutfileFromFile(FILE *file) {
  if (!file) {
    log_error("dup failed");
    return nullptr;
  }
  auto *w = static_cast<jsonOutFile *>(calloc(1, sizeof(jsonOutFile)));
  if (!w) {
    log_error("calloc failed");
    fclose(file);
    return nullptr;
  }
  w->pretty = 1;
  w->use_quotes = 1;
  w->file = file;
  setvbuf(file, nullptr, _IOFBF, 4096);
  return w;
}

int qv_closeJsonOutfile(jsonOutFile *w) {
  if (!w || !w->file) return -1;
  if (w->depth != 0) log_error("Uneven number of object/array open/close operations");
  if (w->pretty) indent(w, w->depth);
  flush_pending(w, "close failed");
  // The stream's own error flag catches a buffer flush that failed inside an
  // earlier fwrite; fclose catches the last one.
  bool failed = w->write_failed || ferror(w->file);
  int err = w->write_failed ? w->write_errno : EIO;
  // A file that is exposed for upload right after must survive a crash, so
  // its bytes reach the disk before the caller renames anything.
  // (Pipes and terminals have nothing to sync.)
  struct stat st;
  if (!failed && (fflush(w->file) != 0 ||
                  (fstat(fileno(w->file), &st) == 0 && S_ISREG(st.st_mode) && fsync(fileno(w->file)) != 0))) {
    failed = true;
    err = errno;
  }
  if (fclose(w->file) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  if (failed && !w->write_failed) log_error("close failed");
  free(w);
  if (failed) errno = err;
  return failed ? -1 : 0;
}

void qv_jsonOutfileBufferSize(jsonOutFile *w, size_t size) {
  if (w && w->file && size > 0) setvbuf(w->file, nullptr, _IOFBF, size);
}

void qv_jsonOutfilePrettyPrint(jsonOutFile *w, int value) {
  if (w) w->pretty = value;
}

void qv_jsonOutfileUseQuotes(jsonOutFile *w, int value) {
  if (w) w->use_quotes = value;
}

void qv_jsonObjectOpen(jsonOutFile *w) { open_container(w, QV_JSON_KIND_OBJECT); }
void qv_jsonArrayOpen(jsonOutFile *w) { open_container(w, QV_JSON_KIND_ARRAY); }
void qv_jsonObjectClose(jsonOutFile *w) { close_container(w, QV_JSON_KIND_OBJECT); }
void qv_jsonArrayClose(jsonOutFile *w) { close_container(w, QV_JSON_KIND_ARRAY); }

void qv_jsonMemberName(jsonOutFile *w, const char *name) {
  if (!w) return;
  auto &top = w->stack[w->depth];
  if (top.kind != QV_JSON_KIND_OBJECT) {
    log_error("Can't add member name outside of an object");
    return;
  }
  if (top.state == QV_JSON_STATE_NAMED) {
    log_error("Two member names in a row.  A value must follow a member name.");
    return;
  }
  if (top.state == QV_JSON_STATE_FILLED) put(w, ",", 1, "comma");
  if (w->pretty) indent(w, w->depth);
  top.state = QV_JSON_STATE_NAMED;
  const char *text = name ? name : "";
  size_t n = strlen(text);
  char local[1536];
  if (n <= (sizeof local - 5) / QV_JSON_ESCAPE_GROWTH) {
    // A row writes dozens of names: quotes, name and colon in one piece.
    local[0] = '"';
    size_t m = 1 + qv_json_escape_to(local + 1, text, n);
    std::memcpy(local + m, "\" : ", 4);
    put(w, local, m + 4, "qv_jsonMemberName");
    return;
  }
  with_escaped(text, [&](const char *s, size_t len) {
    put(w, "\"", 1, "qv_jsonMemberName");
    put(w, s, len, "qv_jsonMemberName");
    put(w, "\" : ", 4, "qv_jsonMemberName");
  });
}

void qv_jsonStringValue(jsonOutFile *w, const char *text) {
  if (!w) return;
  const char *s = text ? text : "";
  put_value(w, s, strlen(s), true, "error qv_jsonWriteStringValue");
}

void qv_jsonEscapeStringValue(jsonOutFile *w, const char *text) {
  if (w) put_escaped_value(w, text);
}

void qv_jsonULValue(jsonOutFile *w, unsigned long value) {
  if (!w) return;
  char num[kNumberBuffer];
  put_decimal(w, num, std::to_chars(num, num + sizeof num, value), "convert unsigned long to str");
}

void qv_jsonU64Value(jsonOutFile *w, uint64_t value) {
  if (!w) return;
  char num[kNumberBuffer];
  put_decimal(w, num, std::to_chars(num, num + sizeof num, value), "convert uint64_t to str");
}

void qv_jsonSignedValue(jsonOutFile *w, int value) {
  if (!w) return;
  char num[kNumberBuffer];
  put_decimal(w, num, std::to_chars(num, num + sizeof num, value), "convert int to str");
}

void qv_jsonDoubleValue(jsonOutFile *w, double value) {
  if (!w) return;
  // JSON has no infinities or not-a-number; null keeps the text valid.
  if (!std::isfinite(value)) {
    put_value(w, "null", 4, false, "error qv_jsonWriteNumericValue");
    return;
  }
  char num[kNumberBuffer];
  put_decimal(w, num, std::to_chars(num, num + sizeof num, value, std::chars_format::fixed, 6),
              "convert double to str");
}

void qv_jsonHex64Value(jsonOutFile *w, uint64_t value) {
  if (w) put_hex(w, value, true, "convert uint64_t to str");
}

void qv_jsonHexValue(jsonOutFile *w, int value) {
  if (w) put_hex(w, static_cast<unsigned>(value), false, "convert int to str");
}

void qv_jsonJsonNode(jsonOutFile *w, const JsonNode *node) {
  if (!w || !node) return;
  char *text = qv_json_stringify(node, w->pretty ? "  " : nullptr);
  if (!text) {
    // Out of memory: null keeps the file valid where the tree was due.
    log_error("qv_jsonJsonObject");
    put_value(w, "null", 4, false, "qv_jsonJsonObject");
    return;
  }
  put_value(w, text, strlen(text), false, "qv_jsonJsonObject");
  free(text);
}

void qv_jsonRawValue(jsonOutFile *w, const char *text, size_t n) {
  if (w && text) put_value(w, text, n, false, "error qv_jsonRawValue");
}

void qv_jsonNamedStringValue(jsonOutFile *w, const char *name, const char *text) {
  qv_jsonMemberName(w, name);
  qv_jsonStringValue(w, text);
}

void qv_jsonNamedEscapeStringValue(jsonOutFile *w, const char *name, const char *text) {
  qv_jsonMemberName(w, name);
  qv_jsonEscapeStringValue(w, text);
}

void qv_jsonNamedU64Value(jsonOutFile *w, const char *name, uint64_t value) {
  qv_jsonMemberName(w, name);
  qv_jsonU64Value(w, value);
}

void qv_jsonNamedHexValue(jsonOutFile *w, const char *name, int value) {
  qv_jsonMemberName(w, name);
  qv_jsonHexValue(w, value);
}

void qv_jsonNamedHex64Value(jsonOutFile *w, const char *name, uint64_t value) {
  qv_jsonMemberName(w, name);
  qv_jsonHex64Value(w, value);
}

void qv_jsonNamedSignedValue(jsonOutFile *w, const char *name, int value) {
  qv_jsonMemberName(w, name);
  qv_jsonSignedValue(w, value);
}

void qv_jsonNamedJsonNode(jsonOutFile *w, const char *name, const JsonNode *node) {
  qv_jsonMemberName(w, name);
  qv_jsonJsonNode(w, node);
}
