// Streaming JSON writer: every JSON text the daemon writes (data files,
// summaries, the system description, log upload files, the JMX bean list)
// goes through it. The caller opens containers, writes member names and
// values in order and closes what it opened; the writer adds the commas,
// quotes and, when asked, newlines and indentation.
//
// A call in the wrong order is logged at error level and the writer goes on:
// it costs a malformed file, never a crash. A failed write is sticky: the
// writer stops writing and qv_closeJsonOutfile reports it, so the caller can
// discard the file instead of exposing a truncated one.
//
// Texts from outside (process names, command lines, paths, host names, log
// lines, configuration values) must go through the Escape operations; the
// plain string operations are for the system's own constant texts only.
//
// A writer belongs to one thread.
//
// Member names are escaped like values. An infinity or not-a-number is written
// as null and every double whole. The first failed write is logged once.
// Descriptors are close-on-exec, so scripts do not inherit data files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qv_json_tree.h"

enum {
  QV_JSON_KIND_TOP = 0,
  QV_JSON_KIND_ARRAY = 4,
  QV_JSON_KIND_OBJECT = 5,
};

enum {
  QV_JSON_STATE_EMPTY = 0,   // nothing written yet in this container
  QV_JSON_STATE_NAMED = 1,   // a member name was written, its value is due
  QV_JSON_STATE_FILLED = 2,  // at least one item written; the next needs a comma
};

constexpr int QV_JSON_WRITER_STACK = 64;

struct jsonOutFile {
  struct {
    int kind;                     // QV_JSON_KIND_*
    int state;                    // QV_JSON_STATE_*
  } stack[QV_JSON_WRITER_STACK];  // entry 0 is the top level
  int depth;                      // open containers, 0 to 63
  int pretty;                     // 1: newlines and indentation
  int use_quotes;                 // 1: decimal numbers written as quoted texts
  FILE *file;                     // owned
  int write_failed;               // a write to `file` failed; nothing more is written
  int write_errno;                // errno of the first failure
  // Bytes not yet handed to `file`: a row is dozens of pieces of a few
  // bytes, each of which would otherwise be a call into the stream.
  size_t pending_len;
  char pending[8192];
};

// Creates or truncates `path` (mode 0660) and returns a writer on it; null
// (logged) when it cannot be opened.
jsonOutFile *qv_openJsonOutfile(const char *path);

// A writer on a duplicate of `fd`; the caller keeps its descriptor. Null
// (logged) on failure.
jsonOutFile *qv_jsonOutfileFromFileDesc(int fd);

// A writer that owns `file` (fully buffered, 4096 bytes), pretty and quoting
// numbers. Null (logged) for a null stream or when memory is short; the
// stream is then closed.
jsonOutFile *qv_jsonOutfileFromFile(FILE *file);

// Finishes (final newline when pretty), closes the stream and frees the
// writer. Returns 0 when every byte reached the stream and it closed cleanly,
// -1 when any write or the close failed (or for a null writer): the file is
// then incomplete and must not be exposed; errno tells the first failure
// (ENOSPC for a full disk).
int qv_closeJsonOutfile(jsonOutFile *writer);

// The stream's buffer, before anything is written (4096 bytes otherwise).
void qv_jsonOutfileBufferSize(jsonOutFile *writer, size_t size);
void qv_jsonOutfilePrettyPrint(jsonOutFile *writer, int value);
void qv_jsonOutfileUseQuotes(jsonOutFile *writer, int value);

void qv_jsonObjectOpen(jsonOutFile *writer);
void qv_jsonArrayOpen(jsonOutFile *writer);
void qv_jsonObjectClose(jsonOutFile *writer);
void qv_jsonArrayClose(jsonOutFile *writer);

// Member name inside an object. The name is escaped, so a name taken from
// outside cannot break the text.
void qv_jsonMemberName(jsonOutFile *writer, const char *name);

// `text` between quotes as it is (null: ""). Constant texts only.
void qv_jsonStringValue(jsonOutFile *writer, const char *text);
// `text` escaped between quotes (null: ""); always valid JSON.
void qv_jsonEscapeStringValue(jsonOutFile *writer, const char *text);

// n bytes that are already a whole JSON value (the caller built and escaped
// it), written as one piece after the comma the position needs.
void qv_jsonRawValue(jsonOutFile *writer, const char *text, size_t n);

// Decimal numbers, quoted when use_quotes is 1. Doubles use six decimals
// ("%f" in the C locale); an infinity or not-a-number is written as null.
void qv_jsonULValue(jsonOutFile *writer, unsigned long value);
void qv_jsonU64Value(jsonOutFile *writer, uint64_t value);
void qv_jsonSignedValue(jsonOutFile *writer, int value);
void qv_jsonDoubleValue(jsonOutFile *writer, double value);

// "0x%02lX" / "0x%02x", always quoted.
void qv_jsonHex64Value(jsonOutFile *writer, uint64_t value);
void qv_jsonHexValue(jsonOutFile *writer, int value);

// The tree's text as one value (indented with two blanks when pretty).
// Null writer or tree: nothing happens.
void qv_jsonJsonNode(jsonOutFile *writer, const JsonNode *node);

// qv_jsonMemberName followed by the matching value operation.
void qv_jsonNamedStringValue(jsonOutFile *writer, const char *name, const char *text);
void qv_jsonNamedEscapeStringValue(jsonOutFile *writer, const char *name, const char *text);
void qv_jsonNamedU64Value(jsonOutFile *writer, const char *name, uint64_t value);
void qv_jsonNamedHexValue(jsonOutFile *writer, const char *name, int value);
void qv_jsonNamedHex64Value(jsonOutFile *writer, const char *name, uint64_t value);
void qv_jsonNamedSignedValue(jsonOutFile *writer, const char *name, int value);
void qv_jsonNamedJsonNode(jsonOutFile *writer, const char *name, const JsonNode *node);
