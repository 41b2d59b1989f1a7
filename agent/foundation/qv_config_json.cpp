/*
 * Parses a JSON text into a tree of nodes with a recursive-descent Parser and answers the loaders'
 * two kinds of question about the root object. parse() runs the Parser over the whole text and
 * keeps the tree only when the text is one complete value. The query methods then look members up
 * by name, with the last of any duplicate names winning. Nesting is limited by a depth counter
 * that each object or array raises by one, so a deep text cannot exhaust the stack.
 */
#include "qv_config_json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

struct qv_config_json_doc::node {
  enum kind_t { Null, Bool, Number, String, Array, Object } kind = Null;
  double number = 0;
  std::string text;
  std::vector<node> items;                          // array elements
  std::vector<std::pair<std::string, node>> members;  // object members, in order

  // Scans every member rather than stopping at the first match, so for {"a":1,"a":2} the result is
  // the node holding 2. Null when the name is absent.
  const node *member(const char *name) const {
    const node *found = nullptr;
    for (const auto &m : members)
      if (m.first == name) found = &m.second;  // the last one wins
    return found;
  }
};

namespace {

using node = qv_config_json_doc::node;
// The top-level object or array counts as depth 1, so the 65th nested level is rejected.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  Parser(const char *text, size_t len) : p_(text), end_(text + len) {}

  // Only blanks may follow the value: "{} x" parses the object but fails because p_ stops short of
  // end_.
  bool document(node &out) {
    if (!value(out, 0)) return false;
    blanks();
    return p_ == end_;
  }

 private:
  const char *p_;
  const char *end_;

  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }

  bool literal(const char *word) {
    size_t n = strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Dispatches on the first character after the blanks. Characters other than the listed ones go
  // to number(), which rejects anything that does not start with '-' or a digit. A closing bracket
  // after a trailing comma, as in "[1,]", fails there.
  bool value(node &out, int depth) {
    blanks();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': out.kind = node::String; return string(out.text);
      // The number field carries the truth value: 1 for true, while false keeps the default 0. The
      // kind is set before the literal is checked, but a failed literal such as "tru" fails the
      // whole parse.
      case 't': out.kind = node::Bool; out.number = 1; return literal("true");
      case 'f': out.kind = node::Bool; return literal("false");
      case 'n': out.kind = node::Null; return literal("null");
      default: out.kind = node::Number; return number(out.number);
    }
  }

  bool object(node &out, int depth) {
    if (depth > kMaxDepth) return false;
    out.kind = node::Object;
    p_++;
    blanks();
    // An empty object is accepted only right after the brace. After a comma the loop demands a
    // quoted name, so {"a":1,} is rejected.
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    for (;;) {
      blanks();
      std::pair<std::string, node> m;
      if (p_ == end_ || *p_ != '"' || !string(m.first)) return false;
      blanks();
      if (p_ == end_ || *p_++ != ':') return false;
      if (!value(m.second, depth)) return false;
      out.members.push_back(std::move(m));
      blanks();
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool array(node &out, int depth) {
    if (depth > kMaxDepth) return false;
    out.kind = node::Array;
    p_++;
    blanks();
    if (p_ < end_ && *p_ == ']') return ++p_, true;
    for (;;) {
      node item;
      if (!value(item, depth)) return false;
      out.items.push_back(std::move(item));
      blanks();
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // Scans JSON number syntax first and only then converts that exact span, so forms from_chars
  // would accept but JSON forbids never get through. For "01", only "0" is taken and the container
  // then fails on '1'. "-0.5e+3" scans fully and gives -500.
  bool number(double &out) {
    const char *start = p_;
    if (p_ < end_ && *p_ == '-') p_++;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') p_++;
    else while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    if (p_ < end_ && *p_ == '.') {
      p_++;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    }
    // The conversion must consume the whole scanned span. A magnitude too large for a double, such
    // as 1e999, becomes ±1e308 instead of failing.
    auto r = std::from_chars(start, p_, out);
    // Out of range: the syntax is valid, the value saturates.
    if (r.ec == std::errc::result_out_of_range) out = start[0] == '-' ? -1e308 : 1e308;
    else if (r.ec != std::errc() || r.ptr != p_) return false;
    return true;
  }

  // Reads exactly four hex digits in either case and advances past them. For "00e9" the result is
  // 0xe9; a non-hex character fails.
  bool hex4(uint32_t &out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; i++) {
      char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= c - '0';
      else if (c >= 'a' && c <= 'f') out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') out |= c - 'A' + 10;
      else return false;
    }
    return true;
  }

  // Encodes a code point in 1 to 4 bytes. For example, 0xe9 gives 0xc3 0xa9, since 0xe9 >> 6 is 3
  // and 0xe9 & 0x3f is 0x29.
  static void put_utf8(std::string &s, uint32_t cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xc0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xe0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // One well-formed UTF-8 sequence (no overlong forms, no surrogates).
  bool utf8(std::string &s) {
    // The lead-byte ranges exclude 0xc0, 0xc1 and 0xf5 and above, and the min check rejects the
    // remaining overlong forms. The sequence is copied unchanged, not re-encoded.
    unsigned char c = static_cast<unsigned char>(*p_);
    int extra;
    uint32_t cp, min;
    if (c >= 0xc2 && c <= 0xdf) extra = 1, cp = c & 0x1f, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef) extra = 2, cp = c & 0x0f, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) extra = 3, cp = c & 0x07, min = 0x10000;
    else return false;
    // Needs extra + 1 bytes: the lead byte plus its continuation bytes.
    if (end_ - p_ <= extra) return false;
    for (int i = 1; i <= extra; i++) {
      unsigned char d = static_cast<unsigned char>(p_[i]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    s.append(p_, static_cast<size_t>(extra + 1));
    p_ += extra + 1;
    return true;
  }

  bool string(std::string &out) {
    p_++;  // opening quote
    for (;;) {
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') return ++p_, true;
      // Raw control characters must be escaped in JSON, so any byte below 0x20 fails the parse.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      p_++;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (p_ == end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp) || cp == 0 || (cp >= 0xdc00 && cp <= 0xdfff)) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }
};

}  // namespace

qv_config_json_doc::qv_config_json_doc() = default;
qv_config_json_doc::~qv_config_json_doc() = default;

// The old tree is dropped first, so after a failed parse every query returns false instead of
// answering from an earlier document.
bool qv_config_json_doc::parse(const char *text, size_t len) {
  root_.reset();
  if (!text) return false;
  auto root = std::make_unique<node>();
  if (!Parser(text, len).document(*root)) return false;
  root_ = std::move(root);
  return true;
}

bool qv_config_json_doc::root_is_object() const { return root_ && root_->kind == node::Object; }

bool qv_config_json_doc::root_number_member(const char *name, double *out) const {
  if (!root_ || root_->kind != node::Object || !name) return false;
  const node *m = root_->member(name);
  if (!m || m->kind != node::Number) return false;
  *out = m->number;
  return true;
}

// *out is cleared only once the array is found, so it stays unchanged on failure. Elements that
// are not objects still give an entry (has = false), so entry i always matches array element i.
bool qv_config_json_doc::root_array_strings(const char *array, const char *member,
                                            std::vector<text_entry> *out) const {
  if (!root_ || root_->kind != node::Object || !array || !member || !out) return false;
  const node *a = root_->member(array);
  if (!a || a->kind != node::Array) return false;
  out->clear();
  for (const node &item : a->items) {
    const node *m = item.kind == node::Object ? item.member(member) : nullptr;
    if (m && m->kind == node::String) out->push_back({true, m->text});
    else out->push_back({false, ""});
  }
  return true;
}
