// Recognisers of SQL client traffic, HTTP request lines and MySQL replies.
// Pure functions over (buffer, length): they read only the `n` bytes they are
// given, allocate nothing and keep no state, so the capture steps of the
// socket wrappers can call them on every read and write of a database or web
// server. The bytes come from the network: every offset is checked against
// `n` before it is read.
//
// A request line cut right after " HTTP/1." is captured without reading past
// the buffer; captured text is cut at 2048 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// `EventType`: the `event` byte of a SQL or URL record.
enum EventType {
  EVENT_UNKNOWN = 0,
  EVENT_URL = 1,  // an HTTP request line
  EVENT_SQL_UNKNOWN = 2,
  EVENT_SQL_DATA = 3,        // a statement or other client data
  EVENT_SQL_LOGIN = 4,       // a login or start-up message
  EVENT_SQL_CONNECT = 5,     // a database switch or a connect packet
  EVENT_SQL_COMPLETION = 6,  // a summary of a MySQL reply
};

// `mysql_response_type`: what a MySQL server wrote.
enum mysql_response_type {
  QV_MYSQL_UNKNOWN_RESPONSE = 0,
  QV_MYSQL_GREETING_HANDSHAKE_PACKET = 1,
  QV_MYSQL_OK_PACKET = 2,
  QV_MYSQL_EOF_PACKET = 3,
  QV_MYSQL_ERR_PACKET = 4,
  QV_MYSQL_LOCAL_IN_FILE = 5,
  QV_MYSQL_RESULT_SET_STREAM = 6,
};

// Longest captured text in bytes; longer statements and request lines are
// cut here, so one record never takes more than this from a ring.
#define QV_CAPTURE_TEXT_MAX 2048u
// Longest user or host word kept of a login that can carry credentials.
#define QV_CAPTURE_LOGIN_WORD_MAX 64u

// Recogniser codes (the low four bits give the event: 1 data, 2 login,
// 4 connect).
#define QV_SQLC_PG_QUERY 0x81u
#define QV_SQLC_PG_STARTUP 0x102u
#define QV_SQLC_MYSQL_LOGIN 0x22u
#define QV_SQLC_MYSQL_USE 0x44u
#define QV_SQLC_MYSQL_QUERY 0x11u
#define QV_SQLC_ORA_CONNECT 0x1004u
#define QV_SQLC_ORA_DATA 0x401u
#define QV_SQLC_ORA_LOGIN 0x8002u
#define QV_SQLC_TDS_LOGIN 0x4002u
#define QV_SQLC_TDS_USE 0x8004u
#define QV_SQLC_TDS_LANG 0x2001u
#define QV_SQLC_TDS_OTHER 0x10001u

// One recognised capture: the text lies at `text` (inside the caller's buffer
// or inside `copy`), `len` bytes, never more than QV_CAPTURE_TEXT_MAX.
struct qv_sql_capture {
  uint32_t code;  // recogniser code, 0 = nothing to capture
  int event;      // EventType of the code
  size_t offset;  // where the recognised text starts in the buffer
  const char *text;
  size_t len;
  char copy[QV_CAPTURE_TEXT_MAX];  // text that had to be changed on the way
};

// Event of a recogniser code.
int qv_sql_code_event(uint32_t code);

// Finds the HTTP request line in `buf`: 1 with `*start` and `*len` set (the
// method through " HTTP/1." and its minor version digit, cut at `n` and at
// QV_CAPTURE_TEXT_MAX), else 0.
int qv_url_recognise(const unsigned char *buf, size_t n, size_t *start, size_t *len);

// Recognises SQL client traffic of application `app` (AppType). 1 with `out`
// filled, 0 when there is nothing to capture. Logins that can carry
// credentials (MySQL login request, Oracle authentication exchange, TDS login
// records) keep only the first word at the text offset (the user or host
// name), never the rest of the packet.
int qv_sql_recognise(int app, const unsigned char *buf, size_t n, qv_sql_capture *out);

// Value of a MySQL length-encoded integer of which `n` bytes are available;
// 0 when it is cut short or invalid.
uint64_t mysql_decode_length_encoded_integer(const unsigned char *bytes, size_t n);

// Kind of the MySQL reply in `buf`; for an OK packet `*rows` (when not null)
// gets the affected-row count.
int get_mysql_response_type(const unsigned char *buf, size_t n, uint64_t *rows);

// Summary text of a MySQL reply into `out` ("OK, %lu", "EOF", "ERR",
// "LOAD DATA LOCAL INFILE", "RESULT SET"); its length including the NUL, or 0
// when the reply gives no text. `size` must be at least 32.
size_t qv_mysql_completion_text(const unsigned char *buf, size_t n, char *out, size_t size);
