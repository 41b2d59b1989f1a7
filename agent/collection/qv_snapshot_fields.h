// Snapshot rows described once: each row kind has one table of its fields,
// and that one table writes both forms of the row. A field carries its member
// name and place in the object form, whether the array form holds it (and
// from which row version on), and how its value is read and written. The
// array form writes the fields in table order; the object form in the order
// of their object places, which the table computes when it is built.
//
// Adding a field is one line in its row's table, so the two forms can no
// longer drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qv_json_writer.h"
#include "qv_snapshot.h"
#include "qv_snapshot_write.h"

// Room for a text a field builds while it is written (a time text).
constexpr size_t QV_SNAP_SCRATCH_SIZE = 64;

// What one report call hands to every field of a row. Nested rows get their
// own context, so a field's scratch text lives until its value is written.
struct qv_snap_ctx {
  jsonOutFile *writer;
  DatafileFormatType format;
  unsigned version;  // row version of the array form
  const jvl_output_t *jvl;
  char scratch[QV_SNAP_SCRATCH_SIZE];
};

enum class qv_snap_kind : uint8_t {
  S,        // qv_snap_put_s: the system's own text
  E,        // qv_snap_put_e: a text from outside
  N,        // qv_snap_put_n: unsigned decimal
  HEX,      // qv_jsonHex64Value
  SIGNED,   // qv_jsonSignedValue of the low 32 bits
  VERSION,  // the row version, first element of the array form
  LIST,     // nested rows, or an empty list
  OPEN,     // object form only: a named object holding the next fields...
  CLOSE,    // ...up to here
};

constexpr int QV_SNAP_NOT_IN_OBJECT = -1;

template <typename Row>
struct qv_snap_field {
  qv_snap_kind kind;
  const char *name = nullptr;          // member name in the object form
  int object = QV_SNAP_NOT_IN_OBJECT;  // place in the object form
  bool array = true;                   // held by the array form
  unsigned since = 0;                  // array form: lowest row version holding it
  uint64_t (*number)(const Row &) = nullptr;
  const char *(*text)(const Row &, char *scratch) = nullptr;
  void (*list)(const Row &, const qv_snap_ctx &) = nullptr;
  bool (*when)(const Row &) = nullptr;  // object form: the member is written only when true

  constexpr qv_snap_field only_object() const {
    qv_snap_field f = *this;
    f.array = false;
    return f;
  }
  constexpr qv_snap_field from_version(unsigned v) const {
    qv_snap_field f = *this;
    f.since = v;
    return f;
  }
  constexpr qv_snap_field only_when(bool (*test)(const Row &)) const {
    qv_snap_field f = *this;
    f.when = test;
    return f;
  }
};

// Field makers for one row kind. A field read straight from a member names
// the member; a computed one takes a captureless lambda.
template <typename Row>
struct qv_snap {
  using Field = qv_snap_field<Row>;
  using Number = uint64_t (*)(const Row &);
  using Text = const char *(*)(const Row &, char *);
  using List = void (*)(const Row &, const qv_snap_ctx &);

  template <auto M>
  static uint64_t member_number(const Row &r) {
    return static_cast<uint64_t>(r.*M);
  }
  template <auto M>
  static const char *member_text(const Row &r, char *) {
    return (r.*M).c_str();
  }

  template <auto M>
  static constexpr Field n(const char *name = nullptr, int object = QV_SNAP_NOT_IN_OBJECT) {
    return {.kind = qv_snap_kind::N, .name = name, .object = object, .number = &member_number<M>};
  }
  template <auto M>
  static constexpr Field s(const char *name = nullptr, int object = QV_SNAP_NOT_IN_OBJECT) {
    return {.kind = qv_snap_kind::S, .name = name, .object = object, .text = &member_text<M>};
  }
  template <auto M>
  static constexpr Field e(const char *name = nullptr, int object = QV_SNAP_NOT_IN_OBJECT) {
    return {.kind = qv_snap_kind::E, .name = name, .object = object, .text = &member_text<M>};
  }
  static constexpr Field number(qv_snap_kind kind, const char *name, int object, Number get) {
    return {.kind = kind, .name = name, .object = object, .number = get};
  }
  static constexpr Field text(qv_snap_kind kind, const char *name, int object, Text get) {
    return {.kind = kind, .name = name, .object = object, .text = get};
  }
  static constexpr Field list(const char *name, int object, List put) {
    return {.kind = qv_snap_kind::LIST, .name = name, .object = object, .list = put};
  }
  static constexpr Field version() { return {.kind = qv_snap_kind::VERSION}; }
  // A list no record kind fills.
  static constexpr Field empty_list(const char *name = nullptr, int object = QV_SNAP_NOT_IN_OBJECT) {
    return list(name, object, [](const Row &, const qv_snap_ctx &c) { qv_snap_put_empty_array(c.writer); });
  }
  // A 0 the array form holds where no field fills the place.
  static constexpr Field zero() {
    return {.kind = qv_snap_kind::N, .number = [](const Row &) -> uint64_t { return 0; }};
  }
  static constexpr Field open(const char *name, int object) {
    return Field{.kind = qv_snap_kind::OPEN, .name = name, .object = object}.only_object();
  }
  static constexpr Field close(int object) {
    return Field{.kind = qv_snap_kind::CLOSE, .object = object}.only_object();
  }
};

// A row kind's fields with the object order worked out at compile time.
template <typename Row, size_t N>
struct qv_snap_table {
  std::array<qv_snap_field<Row>, N> fields{};
  std::array<uint8_t, N> object_order{};
  size_t object_count = 0;
  bool places_valid = true;  // object places 0, 1, 2... each used once
};

template <typename Row, size_t N>
constexpr qv_snap_table<Row, N> qv_snap_make_table(const qv_snap_field<Row> (&fields)[N]) {
  static_assert(N < 256);
  qv_snap_table<Row, N> t;
  for (size_t i = 0; i < N; i++) {
    t.fields[i] = fields[i];
    if (fields[i].object != QV_SNAP_NOT_IN_OBJECT) t.object_count++;
  }
  for (size_t place = 0; place < t.object_count; place++) {
    size_t found = 0;
    for (size_t i = 0; i < N; i++) {
      if (fields[i].object != static_cast<int>(place)) continue;
      t.object_order[place] = static_cast<uint8_t>(i);
      found++;
    }
    if (found != 1) t.places_valid = false;
  }
  return t;
}

template <typename Row>
inline void qv_snap_put_field(const qv_snap_field<Row> &f, const Row &row, qv_snap_ctx &c) {
  switch (f.kind) {
    case qv_snap_kind::S: qv_snap_put_s(c.writer, f.text(row, c.scratch)); break;
    case qv_snap_kind::E: qv_snap_put_e(c.writer, f.text(row, c.scratch)); break;
    case qv_snap_kind::N: qv_snap_put_n(c.writer, f.number(row)); break;
    case qv_snap_kind::HEX: qv_jsonHex64Value(c.writer, f.number(row)); break;
    case qv_snap_kind::SIGNED: qv_jsonSignedValue(c.writer, static_cast<int32_t>(f.number(row))); break;
    case qv_snap_kind::VERSION: qv_snap_put_n(c.writer, c.version); break;
    case qv_snap_kind::LIST: f.list(row, c); break;
    case qv_snap_kind::OPEN: qv_jsonObjectOpen(c.writer); break;
    case qv_snap_kind::CLOSE: qv_jsonObjectClose(c.writer); break;
  }
}

// The object form; own_object false writes the members into the object the
// caller has open.
template <typename Row, size_t N>
void qv_snap_write_object(const qv_snap_table<Row, N> &table, const Row &row, qv_snap_ctx &c, bool own_object = true) {
  if (own_object) qv_jsonObjectOpen(c.writer);
  for (size_t k = 0; k < table.object_count; k++) {
    const qv_snap_field<Row> &f = table.fields[table.object_order[k]];
    if (f.when && !f.when(row)) continue;
    if (f.kind != qv_snap_kind::CLOSE) qv_jsonMemberName(c.writer, f.name);
    qv_snap_put_field(f, row, c);
  }
  if (own_object) qv_jsonObjectClose(c.writer);
}

template <typename Row, size_t N>
void qv_snap_write_array(const qv_snap_table<Row, N> &table, const Row &row, qv_snap_ctx &c) {
  qv_jsonArrayOpen(c.writer);
  for (const qv_snap_field<Row> &f : table.fields)
    if (f.array && c.version >= f.since) qv_snap_put_field(f, row, c);
  qv_jsonArrayClose(c.writer);
}

// One row in the form `format` selects.
template <typename Row, size_t N>
void qv_snap_write(const qv_snap_table<Row, N> &table, const Row &row, jsonOutFile *writer, DatafileFormatType format,
                   unsigned version = 0, const jvl_output_t *jvl = nullptr) {
  if (!writer) return;
  qv_snap_ctx c;  // scratch is written before it is read
  c.writer = writer;
  c.format = format;
  c.version = version;
  c.jvl = jvl;
  if (format == DATAFILE_FORMAT_OBJECT) qv_snap_write_object(table, row, c);
  else qv_snap_write_array(table, row, c);
}

// One array of rows of one kind, each in the form of the enclosing row.
template <typename Row, size_t N, typename Items>
void qv_snap_write_list(const qv_snap_table<Row, N> &table, const Items &items, const qv_snap_ctx &parent,
                        unsigned version = 0) {
  qv_jsonArrayOpen(parent.writer);
  for (const Row &row : items) qv_snap_write(table, row, parent.writer, parent.format, version, parent.jvl);
  qv_jsonArrayClose(parent.writer);
}
