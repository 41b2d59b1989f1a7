#include "qv_sql_recognise.h"

#include <string.h>

#include "qv_intercept.h"
#include "qv_utils.h"

namespace {

bool _is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool _is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
unsigned char _lower(unsigned char c) { return _is_upper(c) ? (unsigned char)(c + ('a' - 'A')) : c; }

// First position at or after `from` where `pat` (plen bytes) occurs within
// the n bytes; `ci` compares letters in any case. n when none.
size_t _find(const unsigned char *buf, size_t n, size_t from, const char *pat, size_t plen, bool ci) {
  if (plen == 0 || n < plen) return n;
  for (size_t i = from; i + plen <= n; i++) {
    size_t k = 0;
    while (k < plen) {
      unsigned char a = buf[i + k], b = (unsigned char)pat[k];
      if (ci ? _lower(a) != _lower(b) : a != b) break;
      k++;
    }
    if (k == plen) return i;
  }
  return n;
}

// The two bytes at o are letters (both within n).
bool _letters_at(const unsigned char *buf, size_t n, size_t o) {
  return o + 2 <= n && _is_letter(buf[o]) && _is_letter(buf[o + 1]);
}

// Codes whose packets can carry a password or a password hash: only the word
// at the text offset is kept of them.
bool _carries_credentials(uint32_t code) {
  return code == QV_SQLC_MYSQL_LOGIN || code == QV_SQLC_ORA_LOGIN || code == QV_SQLC_TDS_LOGIN;
}

// Oracle: the first i >= 12 where bytes i..i+2 are letters; n when none.
size_t _oracle_text_offset(const unsigned char *buf, size_t n) {
  for (size_t i = 12; i + 3 <= n; i++) {
    if (_is_letter(buf[i]) && _is_letter(buf[i + 1]) && _is_letter(buf[i + 2])) return i;
  }
  return n;
}

// Recogniser code and text offset of the buffer; 0 for nothing.
uint32_t _sql_code(int app, const unsigned char *buf, size_t n, size_t *o) {
  *o = 0;
  if (n == 0) return 0;
  switch (app) {
    case APPTYPE_POSTGRESQL:
      if (n > 5 && buf[0] == 'Q' && buf[5] != 0) {
        *o = 5;
        return QV_SQLC_PG_QUERY;
      }
      if (n > 8 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && (buf[3] == 'P' || buf[3] == '?' || buf[3] == ')') &&
          buf[4] == 0 && buf[5] == 3 && buf[8] != 0) {
        *o = 8;
        return QV_SQLC_PG_STARTUP;
      }
      return 0;
    case APPTYPE_MYSQL:
      if (buf[0] == 0x85) {
        *o = 32;
        return QV_SQLC_MYSQL_LOGIN;
      }
      if (buf[0] == 3) {
        *o = 1;
        return _find(buf, n, 1, "use ", 4, true) < n ? QV_SQLC_MYSQL_USE : QV_SQLC_MYSQL_QUERY;
      }
      return 0;
    case APPTYPE_ORACLE: {
      if (n < 5) return 0;
      uint32_t code = 0;
      if (buf[4] == 1) code = QV_SQLC_ORA_CONNECT;
      else if (buf[4] == 6) code = QV_SQLC_ORA_DATA;
      if (n >= 12 && (buf[10] == 3 || buf[10] == 0x11)) {
        unsigned char f = buf[11];
        if (f == 'v' || f == 'R' || f == 's' || f == 'Q') code = QV_SQLC_ORA_LOGIN;
        else if (f == 5) code = 0;
      }
      if (code == 0) return 0;
      *o = _oracle_text_offset(buf, n);
      return *o < n ? code : 0;
    }
    case APPTYPE_SYBASE:
      if (buf[0] == 2) {
        *o = 8;
        return QV_SQLC_TDS_LOGIN;
      }
      // A TDS 7 login record carries the (merely obfuscated) password; it is
      // never captured.
      if (buf[0] == 0x10) return 0;
      if (buf[0] == 15) {
        *o = 14;
        return _find(buf, n, 14, "use ", 4, true) < n ? QV_SQLC_TDS_USE : QV_SQLC_TDS_LANG;
      }
      return QV_SQLC_TDS_OTHER;
    default: return 0;
  }
}

}  // namespace

int qv_sql_code_event(uint32_t code) {
  switch (code & 0xF) {
    case 1: return EVENT_SQL_DATA;
    case 2: return EVENT_SQL_LOGIN;
    case 4: return EVENT_SQL_CONNECT;
    default: return EVENT_SQL_UNKNOWN;
  }
}

int qv_url_recognise(const unsigned char *buf, size_t n, size_t *start, size_t *len) {
  static const char kProto[] = " HTTP/1.";
  const size_t plen = sizeof(kProto) - 1;
  if (buf == nullptr) return 0;
  size_t pos = _find(buf, n, 0, kProto, plen, false);
  if (pos >= n) return 0;
  // Back over the request target to the blank in front of it, then over the
  // upper-case letters of the method.
  size_t i = pos;
  while (i > 0 && buf[i - 1] != ' ') i--;
  if (i > 0) i--;
  size_t m = i;
  while (m > 0 && _is_upper(buf[m - 1])) m--;
  if (!_is_upper(buf[m])) return 0;
  // Through the minor version digit, which a line cut at the protocol lacks.
  size_t end = pos + plen + 1;
  if (end > n) end = n;
  size_t l = end - m;
  if (l > QV_CAPTURE_TEXT_MAX) l = QV_CAPTURE_TEXT_MAX;
  *start = m;
  *len = l;
  return 1;
}

int qv_sql_recognise(int app, const unsigned char *buf, size_t n, qv_sql_capture *out) {
  out->code = 0;
  out->len = 0;
  out->text = nullptr;
  if (buf == nullptr) return 0;
  size_t o = 0;
  uint32_t code = _sql_code(app, buf, n, &o);
  if (code == 0 || o >= n) return 0;
  if (code != QV_SQLC_TDS_OTHER && !_letters_at(buf, n, o)) return 0;

  const unsigned char *t = buf + o;
  size_t tl = n - o;
  out->code = code;
  out->event = qv_sql_code_event(code);
  out->offset = o;

  if (_carries_credentials(code)) {
    // The user (MySQL, Oracle) or host (TDS) name: printable bytes up to the
    // first blank, NUL or control byte. What follows it holds the secret.
    size_t w = 0;
    while (w < tl && w < QV_CAPTURE_LOGIN_WORD_MAX && t[w] > 0x20 && t[w] < 0x7F) w++;
    out->text = (const char *)t;
    out->len = w;
    return 1;
  }
  if (code == QV_SQLC_ORA_CONNECT || code == QV_SQLC_ORA_DATA) {
    const void *nul = memchr(t, 0, tl);
    if (nul != nullptr) tl = (size_t)((const unsigned char *)nul - t);
  }
  if (tl > QV_CAPTURE_TEXT_MAX) tl = QV_CAPTURE_TEXT_MAX;

  if (code == QV_SQLC_PG_STARTUP || code == QV_SQLC_TDS_OTHER) {
    // Parameters separated by single NULs read as words separated by blanks;
    // a double NUL ends the list and is kept as it is.
    memcpy(out->copy, t, tl);
    for (size_t k = 0; k < tl; k++) {
      if (out->copy[k] != 0) continue;
      if (k + 1 < tl && out->copy[k + 1] != 0) {
        out->copy[k] = ' ';
      } else {
        break;
      }
    }
    out->text = out->copy;
  } else {
    out->text = (const char *)t;
  }
  out->len = tl;
  return 1;
}

uint64_t mysql_decode_length_encoded_integer(const unsigned char *bytes, size_t n) {
  if (bytes == nullptr || n == 0) return 0;
  unsigned char c = bytes[0];
  size_t width = 0;
  if (c <= 250) return c;
  if (c == 252 && n > 2) width = 2;
  else if (c == 253 && n > 3) width = 3;
  else if (c == 254 && n > 8) width = 8;
  else return 0;
  uint64_t v = 0;
  for (size_t k = 0; k < width; k++) v |= (uint64_t)bytes[1 + k] << (8 * k);
  return v;
}

int get_mysql_response_type(const unsigned char *buf, size_t n, uint64_t *rows) {
  if (buf == nullptr || n <= 4) return QV_MYSQL_UNKNOWN_RESPONSE;
  uint64_t L = ((uint64_t)buf[0] | (uint64_t)buf[1] << 8 | (uint64_t)buf[2] << 16) + 4;
  if (n != L) {
    // Several packets: a result set streams with consecutive sequence ids.
    uint64_t off = L;
    unsigned seq = buf[3];
    int walked = 0;
    while (off + 4 < n) {
      if (buf[off + 3] != (unsigned char)(seq + 1)) return QV_MYSQL_UNKNOWN_RESPONSE;
      seq = buf[off + 3];
      off += ((uint64_t)buf[off] | (uint64_t)buf[off + 1] << 8 | (uint64_t)buf[off + 2] << 16) + 4;
      walked++;
    }
    return walked > 0 ? QV_MYSQL_RESULT_SET_STREAM : QV_MYSQL_UNKNOWN_RESPONSE;
  }
  unsigned char kind = buf[4];
  if (buf[3] == 0 && kind > 9) return QV_MYSQL_GREETING_HANDSHAKE_PACKET;
  if (kind == 0 && n > 6) {
    if (rows != nullptr) *rows = mysql_decode_length_encoded_integer(buf + 5, n - 5);
    return QV_MYSQL_OK_PACKET;
  }
  if (kind == 254 && n <= 9) return QV_MYSQL_EOF_PACKET;
  if (kind == 251) return QV_MYSQL_LOCAL_IN_FILE;
  if (kind == 255 && n > 6) return QV_MYSQL_ERR_PACKET;
  return QV_MYSQL_UNKNOWN_RESPONSE;
}

size_t qv_mysql_completion_text(const unsigned char *buf, size_t n, char *out, size_t size) {
  if (out == nullptr || size < 32) return 0;
  uint64_t rows = 0;
  const char *fixed = nullptr;
  switch (get_mysql_response_type(buf, n, &rows)) {
    case QV_MYSQL_OK_PACKET: {
      // "OK, %lu" without stdio: the wrappers' recording steps must not use it.
      memcpy(out, "OK, ", 4);
      size_t k = 4 + qv_put_decimal_terminated(out + 4, size - 4, rows);
      return k + 1;
    }
    case QV_MYSQL_EOF_PACKET: fixed = "EOF"; break;
    case QV_MYSQL_ERR_PACKET: fixed = "ERR"; break;
    case QV_MYSQL_LOCAL_IN_FILE: fixed = "LOAD DATA LOCAL INFILE"; break;
    case QV_MYSQL_RESULT_SET_STREAM: fixed = "RESULT SET"; break;
    default: return 0;
  }
  size_t l = strlen(fixed);
  memcpy(out, fixed, l + 1);
  return l + 1;
}
