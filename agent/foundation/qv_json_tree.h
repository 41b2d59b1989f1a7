// JSON tree: every JSON text the daemon reads (collector replies,
// configurations, JMX frames) is parsed strictly into JsonNode records,
// searched with the lookups below and freed as a whole. The same module
// turns a tree back into text and escapes strings for the streaming writer.
//
// Every heap text returned here is malloc'ed; the caller frees it with free().
// A tree belongs to one thread; no function keeps state between calls.
//
// Numbers are read and written in the C locale whatever the process locale;
// doubles are written in the shortest form that reads back to the same value
// (0.1 stays 0.1).
#pragma once

#include <cstddef>

enum {
  QV_JSON_NULL = 0,
  QV_JSON_BOOL = 1,
  QV_JSON_STRING = 2,
  QV_JSON_NUMBER = 3,
  QV_JSON_ARRAY = 4,
  QV_JSON_OBJECT = 5,
};

// Containers nested deeper than this make a text invalid: replies and JMX
// frames come from outside, and parsing recurses once per level.
constexpr int QV_JSON_MAX_DEPTH = 1000;

struct JsonNode {
  JsonNode *parent;  // containing array or object, null at the root
  JsonNode *prev;    // siblings in document order
  JsonNode *next;
  char *key;  // owned member name when the parent is an object, else null
  int tag;    // QV_JSON_*
  union {
    int bool_;      // 0 false, anything else true (the parser stores 0 or 1)
    char *string_;  // owned NUL-terminated UTF-8
    double number_;
    struct {
      JsonNode *head;  // first and last child
      JsonNode *tail;
    } children;
  };
};

// The tree of the `length` bytes at `text`, or null when they are not, after
// leading whitespace, exactly one value followed only by whitespace (a NUL
// byte anywhere among them included), or memory runs out.
JsonNode *qv_json_decode(const char *text, size_t length);

// 1 when qv_json_decode(text, strlen(text)) would succeed, built without allocating; 0 for
// an invalid or null text.
int qv_json_validate(const char *text);

// Unlinks `node` from its parent and frees it with its key, string and all
// children. Null is ignored.
void qv_json_delete(JsonNode *node);

// Compact text of the tree (heap), null when memory runs out.
char *qv_json_encode(const JsonNode *node);

// Null indent: the compact text; otherwise the text with one child per line
// and `indent` repeated once per level (heap). Null when memory runs out.
char *qv_json_stringify(const JsonNode *node, const char *indent);

// `text` escaped and between double quotes (heap), null when memory runs out.
char *qv_json_encode_string(const char *text, size_t length);

// `text` escaped, without quotes (heap), null when memory runs out.
// length 0: up to the NUL. A NUL inside the length ends the text; a byte that
// does not start valid UTF-8 becomes U+FFFD, so the result is always valid.
char *qv_json_encode_string_value(const char *text, size_t length);

// The most bytes the escaped form takes per byte of text.
constexpr size_t QV_JSON_ESCAPE_GROWTH = 6;
// The first n bytes of text escaped as qv_json_encode_string_value does
// (a NUL ends the text), into out, which has room for
// n * QV_JSON_ESCAPE_GROWTH bytes; no NUL is added. Returns the bytes
// written. Allocates nothing.
size_t qv_json_escape_to(char *out, const char *text, size_t n);

// For a string node with non-empty text and a non-null `out`: *out gets a heap
// copy and 1 is returned (a failed copy sets *out to null and returns 0).
// 0 otherwise, and *out is left alone.
int qv_json_decode_string(const JsonNode *node, char **out);

// 1 when `node` is a string node with non-empty text.
int json_is_valid(const JsonNode *node);

// First child of an array or object, else null (also for a null node).
JsonNode *qv_json_first_child(const JsonNode *node);

// Element `index` (0-based) of an array node; null when not an array or out
// of range.
JsonNode *qv_json_find_element(const JsonNode *node, int index);

// First member of an object node whose key equals `name` byte for byte; null
// otherwise.
JsonNode *qv_json_find_member(const JsonNode *node, const char *name);

// New unlinked nodes; null when memory runs out. mkstring copies the text
// (null text: the empty string).
JsonNode *qv_json_mknull();
JsonNode *qv_json_mkbool(int b);
JsonNode *qv_json_mkstring(const char *text);
JsonNode *qv_json_mknumber(double x);
JsonNode *qv_json_mkarray();
JsonNode *qv_json_mkobject();

// Link `child` at the end / front of `array`; return `array`. Nothing is
// linked when either is null.
JsonNode *qv_json_append_element(JsonNode *array, JsonNode *child);
JsonNode *qv_json_prepend_element(JsonNode *array, JsonNode *child);

// Copy `key` into `child` and link it at the end / front of `object`; return
// `object`. When the key cannot be copied (or an argument is null) the child
// is not linked.
JsonNode *qv_json_append_member(JsonNode *object, const char *key, JsonNode *child);
JsonNode *qv_json_prepend_member(JsonNode *object, const char *key, JsonNode *child);

// Unlink `node` from its parent, free its key and clear parent, prev, next
// and key. A node without a parent is left unchanged.
void qv_json_remove_from_parent(JsonNode *node);

// Structural self-test of the tree below `node`: 1 when consistent, else 0
// with the reason copied into `message` (256 bytes) when it is not null.
int qv_json_check(const JsonNode *node, char *message);
