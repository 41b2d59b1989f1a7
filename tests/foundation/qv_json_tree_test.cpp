/*
 * Tests the JSON tree module. Decoding must accept only strict JSON and agree with validate and
 * with the structural self-check. Escapes and raw bytes must turn into UTF-8, and escaping must
 * give valid UTF-8 wherever the bytes fall. Numbers must be written in shortest form and read back
 * bit for bit, decoding must stop at a nesting limit, and deep hand-built trees must still be
 * written and freed. Lookups, indented output, linking, unlinking and the messages of the
 * self-check are checked as well. Tree frees a decoded root when its scope ends, and take turns
 * text allocated by the module into a std::string and frees it.
 */
#include "qv_json_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Owns a decoded tree for the length of a test.
struct Tree {
  // Null when decoding refused the text, so tests check it before any use.
  JsonNode *root;
  explicit Tree(JsonNode *n) : root(n) {}
  // Passes text.size() as the length, so bytes after an embedded NUL still reach the decoder.
  explicit Tree(const std::string &text) : root(qv_json_decode(text.data(), text.size())) {}
  ~Tree() { qv_json_delete(root); }
  // Copying is deleted so that each root is freed by one Tree only.
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
};

// Takes a heap text from the module and frees it.
std::string take(char *text) {
  // The marker lets a null result be compared as text, as encode(nullptr) is further down.
  if (!text) return "<null>";
  std::string s(text);
  free(text);
  return s;
}

std::string encode(const JsonNode *n) { return take(qv_json_encode(n)); }

std::string repeat(const std::string &s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct AcceptCase {
  const char *text;
  bool ok;
};

// Each text goes to decode up to its first NUL and to validate as a C string, and both results
// must match ok.
const AcceptCase kAcceptCases[] = {
    // whitespace is exactly blank, tab, newline and carriage return
    {" \t\r\n{ \"a\" :\t[ 1 ,2.5e3,\ntrue , null ] }\r\n ", true},
    {"0", true},
    {"-0", true},
    {"-0.5e-3", true},
    {"1E+2", true},
    {"1e400", true},
    {"\"\"", true},
    {"[]", true},
    {"{}", true},
    {"[[],{}]", true},
    {"{\"a\":1,\"a\":2}", true},
    {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", true},
    {"\"\\u00e9\\u00C9\\uFFFF\"", true},
    {"\"\\ud83d\\ude00\"", true},
    {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", true},
    {"true ", true},
    // the value must be alone
    {"", false},
    {" \t\n", false},
    {"[1] x", false},
    {"[1][2]", false},
    {"1 2", false},
    // arrays and objects
    {"[1,]", false},
    {"{\"a\":1,}", false},
    {"[,1]", false},
    {"[1,,2]", false},
    {"[1 2]", false},
    {"{,}", false},
    {"{a:1}", false},
    {"{'a':1}", false},
    {"{\"a\" 1}", false},
    {"{\"a\":1 \"b\":2}", false},
    {"{\"a\"}", false},
    {"{1:2}", false},
    {"[", false},
    {"{\"a\":", false},
    {"]", false},
    // numbers
    {"01", false},
    {"-01", false},
    {"1.", false},
    {"-", false},
    {"+1", false},
    {".5", false},
    {"1e", false},
    {"1e+", false},
    {"0x10", false},
    {"1.5.2", false},
    {"NaN", false},
    {"nan", false},
    {"Infinity", false},
    {"-Infinity", false},
    // words
    {"tru", false},
    {"truex", false},
    {"True", false},
    {"nul", false},
    {"falsy", false},
    // strings
    {"\"abc", false},
    {"\"\t\"", false},
    {"\"\x1F\"", false},
    {"\"\\u0000\"", false},
    {"\"\\ude00\"", false},
    {"\"\\ud83d\"", false},
    {"\"\\ud83dx\"", false},
    {"\"\\ud83d\\u0041\"", false},
    {"\"\\ud83d\\ud83d\"", false},
    {"\"\\u12\"", false},
    {"\"\\u12G4\"", false},
    {"\"\\x41\"", false},
    {"\"\\U0041\"", false},
    {"\"\\", false},
    // UTF-8: overlong forms, surrogates, beyond U+10FFFF, stray and cut bytes
    {"\"\xC0\xAF\"", false},
    {"\"\xC1\xBF\"", false},
    {"\"\xE0\x80\xAF\"", false},
    {"\"\xE0\x9F\xBF\"", false},
    {"\"\xF0\x80\x80\xAF\"", false},
    {"\"\xF0\x8F\xBF\xBF\"", false},
    {"\"\xED\xA0\x80\"", false},
    {"\"\xED\xBF\xBF\"", false},
    {"\"\xF4\x90\x80\x80\"", false},
    {"\"\xF5\x80\x80\x80\"", false},
    {"\"\xFF\"", false},
    {"\"\x80\"", false},
    {"\"\xE2\x82\"", false},
    {"\"\xF0\x9F\x98\"", false},
    // a byte-order mark, and whitespace JSON does not know
    {"\xEF\xBB\xBF{}", false},
    {"\v1", false},
    {"\f[]", false},
    {"[\xC2\xA0]", false},
};

TEST(JsonDecode, AcceptsOnlyStrictJson) {
  for (const auto &c : kAcceptCases) {
    Tree t{std::string(c.text)};
    EXPECT_EQ(t.root != nullptr, c.ok) << "decode of [" << c.text << "]";
    // validate answers with 1 or 0 and builds no tree.
    EXPECT_EQ(qv_json_validate(c.text), c.ok ? 1 : 0) << "validate of [" << c.text << "]";
    if (t.root) {
      // Receives the message of the self-check if a decoded tree is malformed.
      char msg[256] = "";
      EXPECT_EQ(qv_json_check(t.root, msg), 1) << c.text << ": " << msg;
    }
  }
  // Null input is refused by decode and validate alike.
  EXPECT_EQ(qv_json_decode(nullptr, 0), nullptr);
  EXPECT_EQ(qv_json_validate(nullptr), 0);
}

// Decode reads exactly the bytes it is given: a NUL among them is refused
// wherever it stands, and nothing past the length is looked at.
TEST(JsonDecode, ReadsExactlyTheGivenBytes) {
  // A NUL refuses the text even as its very last byte, as in 123 followed by a NUL, while plain
  // 123 is accepted.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string("123\0junk", 8), false},          {std::string("123\0", 4), false},    {std::string("\0", 1), false},
      {std::string("{\"a\": \"x\0y\"}", 12), false}, {std::string("[1, 2]\0", 7), false}, {"123", true},
  };
  for (const auto &c : cases) {
    Tree t{c.text};
    EXPECT_EQ(t.root != nullptr, c.ok) << testing::PrintToString(c.text);
  }
  // A length that stops before the end of a longer text.
  const char text[] = "[1, 2]garbage";
  // Six bytes cover exactly [1, 2], so the garbage after it is never looked at and an array
  // results.
  Tree part(qv_json_decode(text, 6));
  ASSERT_NE(part.root, nullptr);
  EXPECT_EQ(part.root->tag, QV_JSON_ARRAY);
  // sizeof text - 1 leaves out the terminator but takes in the garbage, which is refused as text
  // following the value.
  Tree whole(qv_json_decode(text, sizeof text - 1));
  EXPECT_EQ(whole.root, nullptr);
}

// Escapes become UTF-8 bytes: hex digits may be in either case, a surrogate pair joins into a
// single four-byte sequence, and raw UTF-8 is copied unchanged.
TEST(JsonDecode, StringEscapesGiveUtf8) {
  struct Case {
    const char *json;
    const char *bytes;
  } cases[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\u0041\\u007f\"", "A\x7F"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u07FF\\u0800\"", "\xDF\xBF\xE0\xA0\x80"},
      {"\"\\u20AC\"", "\xE2\x82\xAC"},
      {"\"\\uFFFF\"", "\xEF\xBF\xBF"},
      {"\"\\udbff\\udfff\"", "\xF4\x8F\xBF\xBF"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"a\xC3\xA9z\"", "a\xC3\xA9z"},
  };
  for (const auto &c : cases) {
    Tree t{std::string(c.json)};
    ASSERT_NE(t.root, nullptr) << c.json;
    ASSERT_EQ(t.root->tag, QV_JSON_STRING);
    // string_ holds the decoded bytes, ended by a NUL.
    EXPECT_STREQ(t.root->string_, c.bytes) << c.json;
  }
}

TEST(JsonEncode, EscapesEveryStringIntoValidUtf8) {
  struct Case {
    const char *text;
    size_t length;  // 0: up to the NUL
    const char *expect;
  } cases[] = {
      {"\x1F", 0, "\\u001F"},
      {"\x01\x7F", 0, "\\u0001\x7F"},
      {"\b\t\n\f\r", 0, "\\b\\t\\n\\f\\r"},
      {"a\"b\\c/d", 0, "a\\\"b\\\\c/d"},
      {"\xFF", 0, "\xEF\xBF\xBD"},
      {"\xC0\xAF", 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xE2\x82", 0, "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 0, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"abcdef", 3, "abc"},
      {"ab\0cd", 5, "ab"},
      {"ab\0", 3, "ab"},
      {"", 0, ""},
  };
  for (const auto &c : cases) {
    std::string got = take(qv_json_encode_string_value(c.text, c.length));
    EXPECT_EQ(got, c.expect) << "[" << c.text << "] length " << c.length;
    // What the encoder writes, the parser takes back.
    EXPECT_EQ(qv_json_validate(("\"" + got + "\"").c_str()), 1) << got;
  }
  // encode_string adds the surrounding quotes, and a null value gives empty text.
  EXPECT_EQ(take(qv_json_encode_string("say \"hi\"", 0)), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(take(qv_json_encode_string_value(nullptr, 0)), "");
}

// Plain runs are copied in pieces of 8 bytes: every byte that needs a look
// must be found wherever it falls in such a piece, and a sequence that
// crosses one must be judged whole.
TEST(JsonEncode, EscapesWhereverTheBytesFallInLongText) {
  struct Case {
    const char *text;
    const char *expect;
  } cases[] = {
      {"\x1F", "\\u001F"},
      {"\x7F", "\x7F"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (const auto &c : cases) {
    // before from 0 to 16, with after at 0, 1, 7, 8 and 9, puts the bytes at every offset within
    // an 8-byte piece and around both ends of a piece.
    for (size_t before = 0; before < 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        std::string text = plain.substr(0, before) + c.text + plain.substr(0, after);
        std::string want = plain.substr(0, before) + c.expect + plain.substr(0, after);
        // Exactly the promised room, so that a write past it is caught.
        std::vector<char> out(text.size() * QV_JSON_ESCAPE_GROWTH);
        // Returns the count of bytes written, which serves as the length of the result.
        size_t n = qv_json_escape_to(out.data(), text.data(), text.size());
        EXPECT_EQ(std::string(out.data(), n), want) << before << " " << after;
        EXPECT_EQ(take(qv_json_encode_string_value(text.c_str(), 0)), want);
        // A length past the NUL: nothing after the NUL is read (a heap copy
        // of exactly the text, so that a read past it is caught).
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        memcpy(exact.get(), text.c_str(), text.size() + 1);
        std::vector<char> room((text.size() + 8) * QV_JSON_ESCAPE_GROWTH);
        // The length runs 8 bytes past the terminator, yet the output must still end at the NUL.
        n = qv_json_escape_to(room.data(), exact.get(), text.size() + 8);
        EXPECT_EQ(std::string(room.data(), n), want);
      }
    }
  }
  // The worst case fills the room exactly.
  std::string controls(40, '\x01');
  std::vector<char> out(controls.size() * QV_JSON_ESCAPE_GROWTH);
  EXPECT_EQ(qv_json_escape_to(out.data(), controls.data(), controls.size()), out.size());
}

// Numbers come out in the shortest form that reads back. 1e400 overflows to infinity and is
// written as null, as is a NaN built directly. 1e-400 underflows to 0, and -0 keeps its sign.
// 2.5e3 becomes 2500, while 1e22 keeps an exponent as 1e+22.
TEST(JsonEncode, NumbersShortestAndNeverInfinite) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"0.1", "0.1"},
      {"1e400", "null"},
      {"-1e400", "null"},
      {"1e-400", "0"},
      {"-0", "-0"},
      {"2.5e3", "2500"},
      {"123456789", "123456789"},
      {"1e22", "1e+22"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"-12.75", "-12.75"},
  };
  for (const auto &c : cases) {
    Tree t{std::string(c.in)};
    ASSERT_NE(t.root, nullptr) << c.in;
    EXPECT_EQ(encode(t.root), c.out) << c.in;
  }
  Tree nan{qv_json_mknumber(std::nan(""))};
  EXPECT_EQ(encode(nan.root), "null");
}

TEST(JsonEncode, NumbersReadBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Any 64-bit pattern taken as a double, so subnormals, huge exponents and -0 are all covered;
    // infinities and NaNs are skipped because they are written as null.
    uint64_t bits = rng();
    double x;
    memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    Tree t{qv_json_mknumber(x)};
    std::string text = encode(t.root);
    Tree back{text};
    ASSERT_NE(back.root, nullptr) << text;
    // memcmp compares bits, so -0 must come back as -0, which == on doubles would not tell apart.
    ASSERT_EQ(memcmp(&back.root->number_, &x, sizeof x), 0) << text;
  }
}

// QV_JSON_MAX_DEPTH nested containers is the most that is accepted: that many arrays pass, and
// limit - 1 objects around an empty one also make limit levels. One more level is refused. Deep
// input, closed or not, with up to 100000 levels is refused by decode and validate alike without
// running out of stack.
TEST(JsonDecode, NestingLimitInsteadOfStackOverflow) {
  const size_t limit = QV_JSON_MAX_DEPTH;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {repeat("[", limit) + repeat("]", limit), true},
      {repeat("{\"a\":", limit - 1) + "{}" + repeat("}", limit - 1), true},
      {repeat("[", limit + 1) + repeat("]", limit + 1), false},
      {repeat("[", 100000), false},
      {repeat("[", 100000) + repeat("]", 100000), false},
      {repeat("{\"a\":", 100000), false},
      {repeat("[{\"a\":", 50000), false},
  };
  for (const auto &c : cases) {
    Tree t{c.text};
    EXPECT_EQ(t.root != nullptr, c.ok) << c.text.size() << " bytes";
    EXPECT_EQ(qv_json_validate(c.text.c_str()), c.ok ? 1 : 0) << c.text.size() << " bytes";
    // The accepted texts contain no whitespace, so encoding reproduces them exactly.
    if (t.root) { EXPECT_EQ(encode(t.root), c.text); }
  }
}

// Trees built by hand have no depth limit: writing and freeing them must not
// recurse.
TEST(JsonEncode, DeepHandBuiltTreeWritesAndFrees) {
  // 200000 levels, far past the limit of the decoder, alternating between array and object.
  const int depth = 200000;
  JsonNode *root = qv_json_mkarray();
  JsonNode *cur = root;
  for (int i = 1; i < depth; ++i) {
    JsonNode *child = i % 2 ? qv_json_mkobject() : qv_json_mkarray();
    // An object needs a key, so the child goes in as member k; an array takes it as an element.
    if (cur->tag == QV_JSON_OBJECT) qv_json_append_member(cur, "k", child);
    else qv_json_append_element(cur, child);
    cur = child;
  }
  std::string text = encode(root);
  // every container has two brackets, every object but the innermost one "\"k\":"
  EXPECT_EQ(text.size(), 2u * depth + 4u * (depth / 2 - 1));
  EXPECT_EQ(text.substr(0, 8), "[{\"k\":[{");
  qv_json_delete(root);
}

// Lookups by key are exact and case-sensitive and return the first of two equal keys; lookups by
// index work only on arrays and only within range.
TEST(JsonTree, Lookups) {
  Tree t{std::string("{\"a\":[1,2],\"b\":\"x\",\"e\":\"\",\"a\":3,\"n\":[]}")};
  ASSERT_NE(t.root, nullptr);
  JsonNode *a = qv_json_find_member(t.root, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tag, QV_JSON_ARRAY);  // the first of two equal keys
  JsonNode *n = qv_json_find_member(t.root, "n");
  JsonNode *b = qv_json_find_member(t.root, "b");
  JsonNode *e = qv_json_find_member(t.root, "e");

  struct ElementCase {
    const JsonNode *node;
    int index;
    bool found;
    double value;
  } elements[] = {
      {a, 0, true, 1},  {a, 1, true, 2},       {a, 2, false, 0},       {a, -1, false, 0},
      {n, 0, false, 0}, {t.root, 0, false, 0}, {nullptr, 0, false, 0},
  };
  // find_element gives null for an index out of range, a negative index, an empty array, an object
  // and a null node.
  for (const auto &c : elements) {
    JsonNode *el = qv_json_find_element(c.node, c.index);
    EXPECT_EQ(el != nullptr, c.found) << c.index;
    if (el) { EXPECT_EQ(el->number_, c.value); }
  }
  EXPECT_EQ(qv_json_find_member(t.root, "z"), nullptr);
  EXPECT_EQ(qv_json_find_member(t.root, "A"), nullptr);
  // Looking up a key in an array finds nothing.
  EXPECT_EQ(qv_json_find_member(a, "a"), nullptr);
  EXPECT_EQ(qv_json_find_member(nullptr, "a"), nullptr);
  EXPECT_EQ(qv_json_first_child(a)->number_, 1);
  EXPECT_EQ(qv_json_first_child(n), nullptr);
  // A string has no children, so first_child gives null.
  EXPECT_EQ(qv_json_first_child(b), nullptr);
  EXPECT_EQ(qv_json_first_child(nullptr), nullptr);

  // Among these nodes, json_is_valid answers 1 only for the non-empty string; the empty string,
  // the array and null give 0.
  EXPECT_EQ(json_is_valid(b), 1);
  EXPECT_EQ(json_is_valid(e), 0);
  EXPECT_EQ(json_is_valid(a), 0);
  EXPECT_EQ(json_is_valid(nullptr), 0);
  char *out = nullptr;
  // The decoded string is a new heap copy, not string_ itself, and the caller frees it.
  ASSERT_EQ(qv_json_decode_string(b, &out), 1);
  EXPECT_STREQ(out, "x");
  EXPECT_NE(out, b->string_);
  free(out);
  char sentinel[] = "keep";
  out = sentinel;
  // On failure the output pointer keeps its old value, as the sentinel shows.
  EXPECT_EQ(qv_json_decode_string(e, &out), 0);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(qv_json_decode_string(a, &out), 0);
  EXPECT_EQ(qv_json_decode_string(b, nullptr), 0);
}

TEST(JsonEncode, CompactAndIndented) {
  struct Case {
    const char *in;
    const char *indent;
    const char *out;
  } cases[] = {
      {"{\"a\":[]}", "  ", "{\n  \"a\": []\n}"},
      {" { \"a\" : [ 1 , { \"b\" : null } ] , \"c\" : { } } ", nullptr, "{\"a\":[1,{\"b\":null}],\"c\":{}}"},
      {"{\"a\":[1,{\"b\":null}],\"c\":{}}", "\t",
       "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": null\n\t\t}\n\t],\n\t\"c\": {}\n}"},
      {"[true,false,\"q\\\"\\n\"]", "  ", "[\n  true,\n  false,\n  \"q\\\"\\n\"\n]"},
      {"\"x\"", "  ", "\"x\""},
      {"[]", "  ", "[]"},
  };
  for (const auto &c : cases) {
    Tree t{std::string(c.in)};
    ASSERT_NE(t.root, nullptr) << c.in;
    EXPECT_EQ(take(qv_json_stringify(t.root, c.indent)), c.out) << c.in;
  }
  // A member written on its own is its value, without its key or siblings.
  Tree t{std::string("{\"a\":{\"b\":[1]},\"c\":2}")};
  EXPECT_EQ(encode(qv_json_find_member(t.root, "a")), "{\"b\":[1]}");
  EXPECT_EQ(encode(nullptr), "<null>");
}

// Prepend and append place children at either end, and the self-check accepts the tree built this
// way.
TEST(JsonTree, BuildAndUnlink) {
  Tree arr{qv_json_mkarray()};
  qv_json_append_element(arr.root, qv_json_mknumber(2));
  qv_json_prepend_element(arr.root, qv_json_mknumber(1));
  qv_json_append_element(arr.root, qv_json_mkstring("three"));
  JsonNode *obj = qv_json_mkobject();
  qv_json_append_member(obj, "y", qv_json_mkbool(1));
  qv_json_prepend_member(obj, "x", qv_json_mknull());
  qv_json_append_element(arr.root, obj);
  EXPECT_EQ(encode(arr.root), "[1,2,\"three\",{\"x\":null,\"y\":true}]");
  EXPECT_EQ(qv_json_check(arr.root, nullptr), 1);

  // Unlink the first, a middle and the last child.
  JsonNode *first = qv_json_find_element(arr.root, 0);
  // Unlinking clears the parent and next links of the node, so it can then be freed on its own.
  qv_json_remove_from_parent(first);
  EXPECT_EQ(first->parent, nullptr);
  EXPECT_EQ(first->next, nullptr);
  qv_json_delete(first);
  // Deleting a node that is still in the tree also takes it out of its parent, as the encoding
  // after it shows.
  qv_json_delete(qv_json_find_element(arr.root, 1));
  qv_json_delete(qv_json_find_member(obj, "y"));
  EXPECT_EQ(encode(arr.root), "[2,{\"x\":null}]");
  JsonNode *x = qv_json_find_member(obj, "x");
  qv_json_remove_from_parent(x);
  // An unlinked member loses its key.
  EXPECT_EQ(x->key, nullptr);
  qv_json_remove_from_parent(x);  // no parent: unchanged
  qv_json_delete(x);
  EXPECT_EQ(encode(arr.root), "[2,{}]");
  EXPECT_EQ(qv_json_check(arr.root, nullptr), 1);
  // Deleting the middle element "three" left the tail of the array at obj.
  EXPECT_EQ(arr.root->children.tail, obj);

  // Null arguments link nothing.
  EXPECT_EQ(qv_json_append_element(arr.root, nullptr), arr.root);
  EXPECT_EQ(qv_json_append_member(nullptr, "k", nullptr), nullptr);
  EXPECT_EQ(encode(arr.root), "[2,{}]");
}

// Each case breaks one field of a decoded tree and expects the self-check to fail with exactly
// that message, then restores the tree so that it can be freed.
TEST(JsonTree, SelfTestFindsBrokenTrees) {
  struct Case {
    const char *doc;
    void (*breakit)(JsonNode *root);
    const char *message;
  } cases[] = {
      {"[true]", [](JsonNode *r) { r->children.head->bool_ = 2; }, "bool_ is neither false (0) nor true (1)"},
      {"[1]", [](JsonNode *r) { r->children.head->tag = 9; }, "tag is invalid (9)"},
      {"[\"s\"]", [](JsonNode *r) { r->children.head->string_[0] = '\xFF'; }, "string_ contains invalid UTF-8"},
      {"{\"k\":1}", [](JsonNode *r) { r->children.head->key[0] = '\xC0'; }, "key contains invalid UTF-8"},
      {"[1,2]", [](JsonNode *r) { r->children.tail = r->children.head; },
       "tail does not match pointer found by starting at head and following next links"},
      {"[1,2]", [](JsonNode *r) { r->children.tail = nullptr; }, "tail is NULL, but head is not"},
      {"[[1]]", [](JsonNode *r) { r->children.head->children.head->parent = r; },
       "child does not point back to parent"},
      {"[1,2]", [](JsonNode *r) { r->children.tail->prev = nullptr; }, "child->next does not point back to child"},
      {"[1,2]", [](JsonNode *r) { r->children.head->prev = r->children.tail; },
       "First child's prev pointer is not NULL"},
  };
  for (const auto &c : cases) {
    JsonNode *root = qv_json_decode(c.doc, strlen(c.doc));
    ASSERT_NE(root, nullptr);
    char msg[256] = "";
    // The tree must pass before it is broken, so that the failure can only come from the change.
    ASSERT_EQ(qv_json_check(root, msg), 1) << msg;
    // Keep the pieces to restore the tree before freeing it.
    JsonNode *head = root->children.head, *tail = root->children.tail;
    // Copies of whole nodes restore every field that the break functions change on head or tail,
    // such as tag, bool_, prev and children.
    JsonNode saved_head = *head, saved_tail = *tail;
    JsonNode *inner = head->tag == QV_JSON_ARRAY ? head->children.head : nullptr;
    JsonNode *inner_parent = inner ? inner->parent : nullptr;
    // key and string_ point to storage that the node copies share, so their first bytes are saved
    // separately; a zero means there is nothing to restore.
    char key0 = head->key ? head->key[0] : 0;
    char str0 = head->tag == QV_JSON_STRING ? head->string_[0] : 0;
    c.breakit(root);
    EXPECT_EQ(qv_json_check(root, msg), 0) << c.message;
    EXPECT_STREQ(msg, c.message);
    // With a null message buffer the check still returns 0.
    EXPECT_EQ(qv_json_check(root, nullptr), 0);
    // saved_head.key is the same pointer as head->key, so this writes the original byte back.
    if (key0) saved_head.key[0] = key0;
    if (str0) saved_head.string_[0] = str0;
    *head = saved_head;
    *tail = saved_tail;
    // The head and tail links of the root itself are reset, since one case points tail at head and
    // another clears it.
    root->children.head = head;
    root->children.tail = tail;
    // Only the [[1]] case reaches the inner node, which the copies of head and tail do not cover.
    if (inner) inner->parent = inner_parent;
    // The restored tree must pass again before qv_json_delete walks its links.
    ASSERT_EQ(qv_json_check(root, msg), 1) << msg;
    qv_json_delete(root);
  }
}

}  // namespace
