/*
 * Parses JSON text into a tree of linked JsonNode records, or only checks the text without
 * building anything, and writes trees back as compact or indented text. It also escapes strings
 * for other writers and builds, links, unlinks, searches and checks nodes. Parser walks the text
 * recursively and counts nesting depth, while emit and qv_json_delete walk a tree by its parent
 * and sibling links instead of recursing. All produced text goes through TextBuf, where one failed
 * allocation makes the whole result null. Escaping goes through qv_json_escape_to, which copies
 * runs of plain bytes eight at a time and turns bytes that start no valid UTF-8 into U+FFFD.
 */
#include "qv_json_tree.h"

#include <locale.h>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_container(const JsonNode *n) { return n->tag == QV_JSON_ARRAY || n->tag == QV_JSON_OBJECT; }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Needs NUL-terminated text: the NUL is not whitespace, so the scan stops at the end.
const char *skip_ws(const char *p) {
  while (is_ws(*p)) ++p;
  return p;
}

// Length of the one valid UTF-8 sequence at s (at most `avail` bytes), or 0.
// Overlong forms, surrogates (ED A0..BF) and code points above U+10FFFF are
// invalid.
size_t utf8_sequence(const unsigned char *s, size_t avail) {
  if (avail == 0) return 0;
  unsigned char c = s[0];
  // True only when index i is inside `avail` and that byte has the form 10xxxxxx.
  auto cont = [&](size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // After E0 a second byte below A0 would be an overlong three-byte form; `avail > 1` is tested
  // before s[1] is read.
  if (c == 0xE0) return (avail > 1 && s[1] >= 0xA0 && s[1] <= 0xBF && cont(2)) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // ED followed by A0..BF would encode U+D800..U+DFFF.
    if (c == 0xED && s[1] >= 0xA0) return 0;
    return 3;
  }
  if (c == 0xF0) return (avail > 1 && s[1] >= 0x90 && s[1] <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  // cont(1) is checked before s[1] is compared, so s[1] is read only inside `avail`; a second byte
  // below 90 keeps the code point at or below U+10FFFF.
  if (c == 0xF4) return (cont(1) && s[1] < 0x90 && cont(2) && cont(3)) ? 4 : 0;
  // Lone continuation bytes, C0, C1 and F5..FF.
  return 0;
}

// Checks the text sequence by sequence up to its NUL; the empty text is valid.
bool utf8_valid(const char *text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  size_t n = strlen(text);
  for (size_t i = 0; i < n;) {
    size_t len = utf8_sequence(s + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Growable heap text. Any failed allocation makes the whole text fail, so a
// caller never sees a text with a piece missing.
struct TextBuf {
  char *start = nullptr;
  size_t len = 0;
  size_t cap = 0;
  bool failed = false;

  // Makes sure that strictly more than `more` bytes are free, so finish always has room for the
  // NUL. Example: cap 0, len 0, more 5 allocates 17 bytes; later growth doubles the capacity.
  bool reserve(size_t more) {
    if (failed) return false;
    if (cap - len > more) return true;
    size_t want = cap ? cap : 17;
    while (want - len <= more) {
      // Stops before doubling would overflow size_t.
      if (want > (SIZE_MAX >> 1)) {
        failed = true;
        return false;
      }
      want *= 2;
    }
    char *grown = static_cast<char *>(realloc(start, want));
    if (!grown) {
      failed = true;
      return false;
    }
    start = grown;
    cap = want;
    return true;
  }
  void put(const char *s, size_t n) {
    if (!reserve(n)) return;
    memcpy(start + len, s, n);
    len += n;
  }
  void put(const char *s) { put(s, strlen(s)); }
  void put(char c) { put(&c, 1); }
  // The NUL-terminated text (ownership passes to the caller), or null.
  char *finish() {
    // reserve(0) also allocates when nothing was ever put, so empty text comes back as "" and not
    // as null.
    if (!reserve(0)) {
      free(start);
      start = nullptr;
      return nullptr;
    }
    start[len] = '\0';
    char *out = start;
    // Cleared so the destructor does not free the text that is handed out.
    start = nullptr;
    return out;
  }
  ~TextBuf() { free(start); }
};

// Expects a code point that is not a surrogate and is at most U+10FFFF, which is all the parser
// produces. Example: U+00E9 gives 0xC0|(0xE9>>6) = C3 and 0x80|(0xE9&0x3F) = A9.
void put_utf8(TextBuf &b, unsigned cp) {
  char u[4];
  size_t n;
  if (cp < 0x80) {
    u[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    u[0] = static_cast<char>(0xC0 | (cp >> 6));
    u[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    u[0] = static_cast<char>(0xE0 | (cp >> 12));
    u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    u[0] = static_cast<char>(0xF0 | (cp >> 18));
    u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  b.put(u, n);
}

void put_escaped(TextBuf &b, const char *text, size_t n) {
  // The escaped text is at most 6 bytes for each byte of the text.
  if (n > (SIZE_MAX - 1) / QV_JSON_ESCAPE_GROWTH || !b.reserve(n * QV_JSON_ESCAPE_GROWTH)) {
    b.failed = true;
    return;
  }
  // Bypasses put: the bytes are written in place and only the length is advanced.
  b.len += qv_json_escape_to(b.start + b.len, text, n);
}

// Shortest text that reads back to the same double; not locale dependent.
// JSON has no infinities or not-a-number: those become null.
void put_number(TextBuf &b, double x) {
  if (!std::isfinite(x)) {
    b.put("null", 4);
    return;
  }
  char num[64];
  // to_chars without a format gives the shortest text that reads back to the same double.
  auto r = std::to_chars(num, num + sizeof num, x);
  if (r.ec != std::errc()) {
    b.put("null", 4);
    return;
  }
  b.put(num, static_cast<size_t>(r.ptr - num));
}

void put_indent(TextBuf &b, const char *indent, int level) {
  b.put('\n');
  for (int i = 0; i < level; ++i) b.put(indent);
}

// Walks the tree by its parent and sibling links rather than recursing, so a
// hand-built tree of any depth is written without exhausting the stack.
char *emit(const JsonNode *root, const char *indent) {
  if (!root) return nullptr;
  TextBuf b;
  const JsonNode *node = root;
  int level = 0;
  for (;;) {
    // Only nodes whose parent is an object get a "key": prefix. The root's key is never written,
    // and a null key is written as "".
    if (node != root && node->parent && node->parent->tag == QV_JSON_OBJECT) {
      b.put('"');
      if (node->key) put_escaped(b, node->key, strlen(node->key));
      b.put(indent ? "\": " : "\":");
    }
    bool descended = false;
    switch (node->tag) {
      case QV_JSON_NULL: b.put("null", 4); break;
      case QV_JSON_BOOL: node->bool_ ? b.put("true", 4) : b.put("false", 5); break;
      case QV_JSON_STRING:
        b.put('"');
        if (node->string_) put_escaped(b, node->string_, strlen(node->string_));
        b.put('"');
        break;
      case QV_JSON_NUMBER: put_number(b, node->number_); break;
      case QV_JSON_ARRAY:
      case QV_JSON_OBJECT:
        b.put(node->tag == QV_JSON_ARRAY ? '[' : '{');
        // Only a container with children raises the level, so an empty one is written as [] or {}
        // with no line break.
        if (node->children.head) {
          ++level;
          if (indent) put_indent(b, indent, level);
          node = node->children.head;
          descended = true;
        } else {
          b.put(node->tag == QV_JSON_ARRAY ? ']' : '}');
        }
        break;
      default: b.put("null", 4); break;
    }
    // On a failed allocation the TextBuf destructor frees the partial text.
    if (b.failed) return nullptr;
    if (descended) continue;
    // Finished `node`: move to its next sibling, closing containers on the way up.
    for (;;) {
      // The walk ends at the root, so the root's own siblings are never written.
      if (node == root) return b.finish();
      if (node->next) {
        b.put(',');
        if (indent) put_indent(b, indent, level);
        node = node->next;
        break;
      }
      // Example [1,[2]] compact: after 2 there is no next, so the walk climbs to the inner array
      // and writes ']'. That array has no next either, so the walk climbs to the outer array,
      // writes ']' and stops at the root.
      node = node->parent;
      --level;
      if (indent) put_indent(b, indent, level);
      b.put(node->tag == QV_JSON_ARRAY ? ']' : '}');
    }
  }
}

locale_t c_locale() {
  // Created on the first call and kept for the process. If newlocale fails this is null, and
  // number falls back to strtod.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

JsonNode *mknode(int tag) {
  // calloc zeroes the links, the key and the union, so a new node is unlinked, has no key and has
  // an empty child list.
  auto *n = static_cast<JsonNode *>(calloc(1, sizeof(JsonNode)));
  if (n) n->tag = tag;
  return n;
}

// Overwrites child's parent, prev and next without touching any list the child was in, so the
// child must be unlinked first.
void link_child(JsonNode *parent, JsonNode *child, bool at_end) {
  child->parent = parent;
  if (at_end) {
    child->prev = parent->children.tail;
    child->next = nullptr;
    if (parent->children.tail) parent->children.tail->next = child;
    else parent->children.head = child;
    parent->children.tail = child;
  } else {
    child->prev = nullptr;
    child->next = parent->children.head;
    if (parent->children.head) parent->children.head->prev = child;
    else parent->children.tail = child;
    parent->children.head = child;
  }
}

JsonNode *link_member(JsonNode *object, const char *key, JsonNode *child, bool at_end) {
  if (!object || !child || !key) return object;
  // The key is copied before the old key is freed, so when strdup fails the child keeps its old
  // key and stays unlinked.
  char *copy = strdup(key);
  if (!copy) return object;
  free(child->key);
  child->key = copy;
  link_child(object, child, at_end);
  return object;
}

// Recursive-descent parser. With `build` false it only checks the text, so
// validation allocates nothing.
struct Parser {
  // Points into NUL-terminated text. Each method moves it past what it accepted, and depth counts
  // the containers open at that point.
  const char *p;
  bool build;
  int depth = 0;

  // A NUL fails as a non-hex digit before anything past it is read; p advances only on success.
  bool hex4(unsigned *out) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = p[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    p += 4;
    *out = v;
    return true;
  }

  // At the opening quote. *out gets the decoded text when building.
  bool string(char **out) {
    // Skips the opening quote.
    ++p;
    TextBuf b;
    for (;;) {
      auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        break;
      }
      if (c == '\\') {
        ++p;
        // When e is the NUL, p has stepped past it, but the default case returns at once without
        // reading further.
        char e = *p++;
        switch (e) {
          case '"':
          case '/':
          case '\\':
            if (build) b.put(e);
            break;
          case 'b':
            if (build) b.put('\b');
            break;
          case 'f':
            if (build) b.put('\f');
            break;
          case 'n':
            if (build) b.put('\n');
            break;
          case 'r':
            if (build) b.put('\r');
            break;
          case 't':
            if (build) b.put('\t');
            break;
          case 'u': {
            unsigned cp;
            if (!hex4(&cp) || cp == 0) return false;
            // A low surrogate with no high surrogate before it is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              unsigned low;
              if (p[0] != '\\' || p[1] != 'u') return false;
              p += 2;
              if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF));
            }
            if (build) put_utf8(b, cp);
            break;
          }
          default: return false;  // includes the end of the text
        }
        continue;
      }
      if (c < 0x20) return false;  // raw control byte, or the end of the text
      size_t len = utf8_sequence(reinterpret_cast<const unsigned char *>(p), 4);
      // utf8_sequence may look up to 4 bytes ahead; a NUL stops it as an
      // invalid continuation byte before it reads past the terminator.
      if (len == 0) return false;
      // Valid raw sequences are copied unchanged.
      if (build) b.put(p, len);
      p += len;
    }
    // When only checking, b was never written, so nothing was allocated.
    if (build) {
      *out = b.finish();
      if (!*out) return false;
    }
    return true;
  }

  // Follows the JSON grammar: an optional minus, no leading zeros, and digits required after '.'
  // and after the exponent mark. For "01" it stops after the 0, and the caller then rejects the
  // '1'.
  bool number(JsonNode **out) {
    const char *start = p;
    if (*p == '-') ++p;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (*p >= '0' && *p <= '9') ++p;
    } else {
      return false;
    }
    if (*p == '.') {
      ++p;
      if (!(*p >= '0' && *p <= '9')) return false;
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == 'e' || *p == 'E') {
      ++p;
      if (*p == '+' || *p == '-') ++p;
      if (!(*p >= '0' && *p <= '9')) return false;
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (!build) return true;
    char *end = nullptr;
    locale_t loc = c_locale();
    // The C locale makes '.' the decimal point whatever LC_NUMERIC says. end must equal p, so
    // strtod must take exactly the text scanned above.
    double v = loc ? strtod_l(start, &end, loc) : strtod(start, &end);
    if (end != p) return false;
    *out = qv_json_mknumber(v);
    return *out != nullptr;
  }

  bool word(const char *w) {
    size_t n = strlen(w);
    // strncmp stops at the NUL, so a cut-off word such as "tru" fails without reading past the
    // end. A following byte, as in "trueX", is rejected by the caller.
    if (strncmp(p, w, n) != 0) return false;
    p += n;
    return true;
  }

  bool scalar(JsonNode **out, int tag, int b) {
    if (!build) return true;
    *out = tag == QV_JSON_BOOL ? qv_json_mkbool(b) : qv_json_mknull();
    return *out != nullptr;
  }

  bool value(JsonNode **out) {
    switch (*p) {
      case '"': {
        char *s = nullptr;
        // When only checking, string gets null and nothing is decoded.
        if (!string(build ? &s : nullptr)) return false;
        if (!build) return true;
        *out = mknode(QV_JSON_STRING);
        // A failed node allocation frees the text already decoded.
        if (!*out) {
          free(s);
          return false;
        }
        (*out)->string_ = s;
        return true;
      }
      case '[':
      case '{': return container(out, *p == '[' ? QV_JSON_ARRAY : QV_JSON_OBJECT);
      case 't': return word("true") && scalar(out, QV_JSON_BOOL, 1);
      case 'f': return word("false") && scalar(out, QV_JSON_BOOL, 0);
      case 'n': return word("null") && scalar(out, QV_JSON_NULL, 0);
      // Handles '-' and digits; any other byte, the NUL included, fails there.
      default: return number(out);
    }
  }

  bool container(JsonNode **out, int tag) {
    if (++depth > QV_JSON_MAX_DEPTH) return false;
    const char close = tag == QV_JSON_ARRAY ? ']' : '}';
    JsonNode *node = nullptr;
    if (build) {
      node = mknode(tag);
      if (!node) return false;
    }
    bool ok = members(node, tag, close);
    --depth;
    if (!ok) {
      // When building, this frees the partial container with every child linked so far. When only
      // checking, node is null, which qv_json_delete ignores.
      qv_json_delete(node);
      return false;
    }
    if (build) *out = node;
    return true;
  }

  bool members(JsonNode *node, int tag, char close) {
    // p is at the opening bracket.
    p = skip_ws(p + 1);
    if (*p == close) {
      ++p;
      return true;
    }
    for (;;) {
      char *key = nullptr;
      if (tag == QV_JSON_OBJECT) {
        // A key must be a quoted string. Because a comma must be followed by a key or a value,
        // "[1,]" and {"a":1,} fail.
        if (*p != '"' || !string(build ? &key : nullptr)) return false;
        p = skip_ws(p);
        if (*p != ':') {
          free(key);
          return false;
        }
        p = skip_ws(p + 1);
      }
      JsonNode *child = nullptr;
      if (!value(build ? &child : nullptr)) {
        free(key);
        return false;
      }
      if (build) {
        // The child takes over the key; array elements get a null key.
        child->key = key;  // the parser hands its own copy over
        // Appending keeps the text's order, and duplicate keys are all kept.
        link_child(node, child, true);
      }
      p = skip_ws(p);
      if (*p == close) {
        ++p;
        return true;
      }
      if (*p != ',') return false;
      p = skip_ws(p + 1);
    }
  }

  bool document(JsonNode **out) {
    p = skip_ws(p);
    if (!value(out)) return false;
    p = skip_ws(p);
    // Only whitespace may follow the value; anything else frees the tree and fails.
    if (*p == '\0') return true;
    if (build) {
      qv_json_delete(*out);
      *out = nullptr;
    }
    return false;
  }
};

bool check_fail(char *message, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes at most 256 bytes including the NUL, and always returns false so callers can return it
// directly.
bool check_fail(char *message, const char *fmt, ...) {
  if (message) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, 256, fmt, ap);
    va_end(ap);
  }
  return false;
}

// Recurses once per level; the depth limit bounds the recursion.
bool check_node(const JsonNode *node, char *message, int depth) {
  if (depth > QV_JSON_MAX_DEPTH) return check_fail(message, "nesting is too deep");
  if (node->key && !utf8_valid(node->key)) return check_fail(message, "key contains invalid UTF-8");
  // Accepts only tags 0 through QV_JSON_OBJECT.
  if (node->tag < 0 || node->tag > QV_JSON_OBJECT)
    return check_fail(message, "tag is invalid (%u)", static_cast<unsigned>(node->tag));
  if (node->tag == QV_JSON_BOOL && node->bool_ != 0 && node->bool_ != 1)
    return check_fail(message, "bool_ is neither false (%d) nor true (%d)", 0, 1);
  if (node->tag == QV_JSON_STRING) {
    if (!node->string_) return check_fail(message, "string_ is NULL");
    if (!utf8_valid(node->string_)) return check_fail(message, "string_ contains invalid UTF-8");
  }
  if (!is_container(node)) return true;
  const JsonNode *head = node->children.head;
  const JsonNode *tail = node->children.tail;
  if (!tail && head) return check_fail(message, "tail is NULL, but head is not");
  if (!head && tail) return check_fail(message, "head is NULL, but tail is not");
  if (!head) return true;
  if (head->prev) return check_fail(message, "First child's prev pointer is not NULL");
  const JsonNode *last = nullptr;
  // Checks every child's links and key, then recurses into that child before moving on.
  for (const JsonNode *child = head; child; last = child, child = child->next) {
    if (child == node) return check_fail(message, "node is its own child");
    if (child->next == child) return check_fail(message, "child->next == child (cycle)");
    if (child->parent != node) return check_fail(message, "child does not point back to parent");
    if (child->next && child->next->prev != child)
      return check_fail(message, "child->next does not point back to child");
    if (node->tag == QV_JSON_ARRAY && child->key) return check_fail(message, "Array element's key is not NULL");
    if (node->tag == QV_JSON_OBJECT && !child->key) return check_fail(message, "Object member's key is NULL");
    if (!check_node(child, message, depth + 1)) return false;
    if (child->next == head) return check_fail(message, "child->next == head (cycle)");
  }
  // The tail must be the node reached last by following next from head.
  if (last != tail)
    return check_fail(message, "tail does not match pointer found by starting at head and following next links");
  return true;
}

}  // namespace

JsonNode *qv_json_decode(const char *text, size_t length) {
  // A NUL is no JSON character: a body that holds one is refused whole,
  // never read up to it.
  if (!text || memchr(text, '\0', length)) return nullptr;
  // The copy gives Parser the terminating NUL it relies on; the caller's bytes need not have one.
  char *terminated = static_cast<char *>(malloc(length + 1));
  if (!terminated) return nullptr;
  memcpy(terminated, text, length);
  terminated[length] = '\0';
  Parser parser{terminated, true};
  JsonNode *root = nullptr;
  bool ok = parser.document(&root);
  // The tree owns copies of every string, so the buffer can go.
  free(terminated);
  return ok ? root : nullptr;
}

int qv_json_validate(const char *text) {
  if (!text) return 0;
  Parser parser{text, false};
  // Reads the caller's text up to its NUL in place; no copy is made.
  return parser.document(nullptr) ? 1 : 0;
}

void qv_json_delete(JsonNode *node) {
  if (!node) return;
  // Unlinking first keeps the parent's list consistent and frees the node's key.
  qv_json_remove_from_parent(node);
  // Post-order walk by links, freeing each node once its children are gone,
  // so that no depth of tree can exhaust the stack.
  JsonNode *cur = node;
  for (;;) {
    // Descends to the first leaf, since a node is freed only after its children are gone.
    if (is_container(cur) && cur->children.head) {
      cur = cur->children.head;
      continue;
    }
    // For the starting node the parent is taken as null, so the walk never climbs above it.
    JsonNode *parent = cur == node ? nullptr : cur->parent;
    JsonNode *next = cur->next;
    free(cur->key);
    // The union shares storage, so string_ is freed only for string nodes.
    if (cur->tag == QV_JSON_STRING) free(cur->string_);
    free(cur);
    if (!parent) return;
    // The freed node was always its parent's head, so the head moves on to its sibling.
    parent->children.head = next;
    if (next) next->prev = nullptr;
    else parent->children.tail = nullptr;
    // When the last child is gone, the parent has an empty list and is freed on the next pass.
    // Example [[1]]: 1 is freed, then the inner array, then the outer one.
    cur = next ? next : parent;
  }
}

char *qv_json_encode(const JsonNode *node) { return emit(node, nullptr); }

char *qv_json_stringify(const JsonNode *node, const char *indent) { return emit(node, indent); }

char *qv_json_encode_string(const char *text, size_t length) {
  TextBuf b;
  b.put('"');
  // Length 0 means the text runs to its NUL; a null text gives "\"\"".
  if (text) put_escaped(b, text, length ? length : strlen(text));
  b.put('"');
  return b.finish();
}

char *qv_json_encode_string_value(const char *text, size_t length) {
  TextBuf b;
  // Allocates up front so a null text still gives "" and not null.
  b.reserve(0);
  if (text) put_escaped(b, text, length ? length : strlen(text));
  return b.finish();
}

namespace {

// What a byte is to the escaping: 0 copied as it is, 1 escaped, 2 the first
// byte of what may be a UTF-8 sequence, 3 the NUL that ends the text.
struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    // Computed at compile time. Bytes from 0x80 up are class 2 even when they cannot start a
    // sequence; utf8_sequence sorts those out.
    for (int c = 0; c < 256; ++c) of[c] = c < 0x20 ? 1 : c < 0x80 ? 0 : 2;
    of[static_cast<unsigned char>('"')] = 1;
    of[static_cast<unsigned char>('\\')] = 1;
    of[0] = 3;
  }
};
constexpr ByteClasses kByteClass;

// True when none of the 8 bytes at s needs a look: no control byte, quote,
// backslash, NUL or byte above 0x7F.
inline bool plain8(const unsigned char *s) {
  uint64_t v;
  // memcpy reads the 8 bytes without needing aligned memory.
  memcpy(&v, s, sizeof v);
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_byte = [&](uint64_t c) {
    // x has a zero byte exactly where v holds c. (x - ones) & ~x & highs is nonzero only when x
    // has a zero byte.
    uint64_t x = v ^ (ones * c);
    return (x - ones) & ~x & highs;
  };
  // Below 0x20 (which takes in the NUL) or above 0x7F.
  uint64_t low_or_high = ((v - ones * 0x20) | v) & highs;
  return !(low_or_high | has_byte('"') | has_byte('\\'));
}

}  // namespace

size_t qv_json_escape_to(char *out, const char *text, size_t n) {
  static const char hex[] = "0123456789ABCDEF";
  // The text ends at its first NUL: the pieces of 8 bytes are read only
  // inside it, whatever the length given.
  n = strnlen(text, n);
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  char *o = out;
  size_t i = 0;
  while (i < n) {
    // A run of bytes that are copied as they are, valid multibyte sequences
    // included, goes out at once.
    size_t run = i;
    for (;;) {
      while (run + 8 <= n && plain8(s + run)) run += 8;
      if (run >= n) break;
      unsigned char k = kByteClass.of[s[run]];
      if (k == 0) {
        ++run;
      } else if (k == 2) {
        size_t len = utf8_sequence(s + run, n - run);
        // A byte that starts no valid sequence ends the run. It is replaced alone below, and each
        // stray continuation byte after it gets its own U+FFFD.
        if (len == 0) break;
        run += len;
      } else {
        break;
      }
    }
    memcpy(o, s + i, run - i);
    o += run - i;
    i = run;
    if (i >= n) break;
    unsigned char c = s[i];
    if (c == 0) break;
    switch (c) {
      case '\b':
        *o++ = '\\';
        *o++ = 'b';
        break;
      case '\t':
        *o++ = '\\';
        *o++ = 't';
        break;
      case '\n':
        *o++ = '\\';
        *o++ = 'n';
        break;
      case '\f':
        *o++ = '\\';
        *o++ = 'f';
        break;
      case '\r':
        *o++ = '\\';
        *o++ = 'r';
        break;
      case '"':
        *o++ = '\\';
        *o++ = '"';
        break;
      case '\\':
        *o++ = '\\';
        *o++ = '\\';
        break;
      default:
        if (c < 0x20) {
          const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
          memcpy(o, u, sizeof u);
          o += sizeof u;
        } else {
          // A byte that starts no valid sequence.
          memcpy(o, "\xEF\xBF\xBD", 3);
          o += 3;
        }
    }
    ++i;
  }
  return static_cast<size_t>(o - out);
}

int qv_json_decode_string(const JsonNode *node, char **out) {
  // An empty string is refused, since json_is_valid needs a first byte that is not NUL.
  if (!json_is_valid(node) || !out) return 0;
  *out = strdup(node->string_);
  return *out ? 1 : 0;
}

int json_is_valid(const JsonNode *node) {
  return node && node->tag == QV_JSON_STRING && node->string_ && node->string_[0] != '\0';
}

JsonNode *qv_json_first_child(const JsonNode *node) {
  return node && is_container(node) ? node->children.head : nullptr;
}

JsonNode *qv_json_find_element(const JsonNode *node, int index) {
  if (!node || node->tag != QV_JSON_ARRAY || index < 0) return nullptr;
  JsonNode *child = node->children.head;
  // Walks linearly from the head; an index past the end runs off the list and gives null.
  for (; child && index > 0; --index) child = child->next;
  return child;
}

JsonNode *qv_json_find_member(const JsonNode *node, const char *name) {
  if (!node || node->tag != QV_JSON_OBJECT || !name) return nullptr;
  for (JsonNode *child = node->children.head; child; child = child->next)
    if (child->key && strcmp(child->key, name) == 0) return child;
  return nullptr;
}

JsonNode *qv_json_mknull() { return mknode(QV_JSON_NULL); }

JsonNode *qv_json_mkbool(int b) {
  JsonNode *n = mknode(QV_JSON_BOOL);
  // b is stored as given; check_node reports any value other than 0 or 1.
  if (n) n->bool_ = b;
  return n;
}

JsonNode *qv_json_mkstring(const char *text) {
  JsonNode *n = mknode(QV_JSON_STRING);
  if (!n) return nullptr;
  // The text is copied; if the copy fails the node is freed too.
  n->string_ = strdup(text ? text : "");
  if (!n->string_) {
    free(n);
    return nullptr;
  }
  return n;
}

JsonNode *qv_json_mknumber(double x) {
  JsonNode *n = mknode(QV_JSON_NUMBER);
  if (n) n->number_ = x;
  return n;
}

JsonNode *qv_json_mkarray() { return mknode(QV_JSON_ARRAY); }

JsonNode *qv_json_mkobject() { return mknode(QV_JSON_OBJECT); }

JsonNode *qv_json_append_element(JsonNode *array, JsonNode *child) {
  if (array && child) link_child(array, child, true);
  return array;
}

JsonNode *qv_json_prepend_element(JsonNode *array, JsonNode *child) {
  if (array && child) link_child(array, child, false);
  return array;
}

JsonNode *qv_json_append_member(JsonNode *object, const char *key, JsonNode *child) {
  return link_member(object, key, child, true);
}

JsonNode *qv_json_prepend_member(JsonNode *object, const char *key, JsonNode *child) {
  return link_member(object, key, child, false);
}

void qv_json_remove_from_parent(JsonNode *node) {
  if (!node || !node->parent) return;
  JsonNode *parent = node->parent;
  if (node->prev) node->prev->next = node->next;
  else parent->children.head = node->next;
  if (node->next) node->next->prev = node->prev;
  else parent->children.tail = node->prev;
  // The key belongs to membership in an object, so it goes with the unlinking.
  free(node->key);
  node->key = nullptr;
  node->parent = node->prev = node->next = nullptr;
}

int qv_json_check(const JsonNode *node, char *message) {
  if (!node) {
    // check_fail's result is ignored here; 0 is returned directly.
    check_fail(message, "node is NULL");
    return 0;
  }
  return check_node(node, message, 0) ? 1 : 0;
}
