/*
 * Tests the key/value config reader: qv_cfg_prep reads a file into a linked list of key/value
 * nodes, qv_cfg_get finds keys regardless of case, and typed lookups convert the values.
 * Standalone helpers for boolean words, decimals, trimming trailing blanks and digit checks are
 * tested as well. The fixture writes each text to a temporary file and reparses it, freeing the
 * previous list first.
 */
#include "qv_kv_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv_log.h"
#include "test_support.h"

namespace {

// Parses `content` written to a temporary file; the list is freed with the
// fixture.
class KvConfig : public ::testing::Test {
 protected:
  // The previous list is freed before each parse, so calls replace rather than leak. The first
  // call passes nullptr to cleanup, and TearDown frees the last list.
  qv_key_value_t *parse(const std::string &content, char sep = ' ', bool strip = true) {
    std::string path = dir_ / "test.conf";
    EXPECT_TRUE(tavrix_test::write_file(path, content));
    qv_cfg_cleanup(list_);
    list_ = qv_cfg_prep(path.c_str(), sep, strip);
    return list_;
  }
  void TearDown() override { qv_cfg_cleanup(list_); }

  tavrix_test::TempDir dir_;
  qv_key_value_t *list_ = nullptr;
};

// Lookups ignore case. With `strip`, a trailing comment and blanks are cut, and leading blanks and
// tabs, trailing CR LF and all separator blanks are dropped. Only `sep` splits the line, so a tab
// stays inside the key. A line without a separator has a null value, one ending in the separator
// has "". A repeated key returns its last value, and comment lines add no key.
TEST_F(KvConfig, LinesSplitIntoKeysAndValues) {
  struct Case {
    const char *content;
    char sep;
    bool strip;
    const char *key;
    const char *value;  // null: no value
  } cases[] = {
      {"Tenant   acme  # comment\n", ' ', true, "Tenant", "acme"},
      {"Tenant   acme  # comment\n", ' ', false, "Tenant", "acme  # comment"},
      {"Tab\tacme x\n", ' ', true, "tab\tacme", "x"},  // only the blank separates
      {"  \tTenant \t acme\t \n", ' ', true, "TENANT", "acme"},
      {"Proxy=http://p:8080 \r\n", '=', true, "proxy", "http://p:8080"},
      {"Verbose\n", ' ', true, "verbose", nullptr},
      {"Key \n", ' ', true, "key", ""},
      {"Key value with blanks\n", ' ', true, "key", "value with blanks"},
      {"collectperiod 30\n", ' ', true, "CollectPeriod", "30"},
      {"A 1\nA 2\n", ' ', true, "a", "2"},  // last occurrence wins
      {"# only a comment\n\n   \n", ' ', true, "#", nullptr},
      {"Last noeol", ' ', true, "Last", "noeol"},
  };
  for (const Case &c : cases) {
    parse(c.content, c.sep, c.strip);
    const char *got = qv_cfg_get(list_, c.key);
    if (c.value) {
      ASSERT_NE(got, nullptr) << c.content;
      EXPECT_STREQ(got, c.value) << c.content;
    } else {
      EXPECT_EQ(got, nullptr) << c.content;
    }
  }
}

// Nodes are prepended, so the head is the last line; that is why a later duplicate wins. Blank,
// whitespace-only and comment lines make no node, and "Three" has a null value.
TEST_F(KvConfig, ListRunsFromLastLineAndSkipsEmptyKeys) {
  parse("One 1\n\n# c\n  \t \nTwo 2\r\nThree\n");
  std::vector<std::string> keys;
  for (auto *n = list_; n; n = n->next) keys.push_back(n->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Three", "Two", "One"}));
  EXPECT_EQ(list_->value, nullptr);
}

// Lines are read in pieces of at most 4095 characters, so the 5000-character line yields 4095 and
// then 5000 - 4095 = 905. Neither piece contains a separator, so each becomes a key only.
TEST_F(KvConfig, LongLineIsReadInPieces) {
  std::string line = "K" + std::string(4999, 'x');
  parse(line + "\nNext 1\n");
  std::vector<size_t> lengths;
  for (auto *n = list_; n; n = n->next) lengths.push_back(strlen(n->key));
  // Three nodes: "Next", the remaining 905 characters, the first 4095.
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0], 4u);
  EXPECT_EQ(lengths[1], 905u);
  EXPECT_EQ(lengths[2], 4095u);
}

TEST_F(KvConfig, EmptyFileGivesNoList) { EXPECT_EQ(parse(""), nullptr); }

// Every log level is captured here. Only the main config file's absence is logged, naming its
// path; a missing proxy file is silent.
TEST(KvConfigOpen, MissingFileLoggedExceptProxyFile) {
  std::vector<std::string> lines;
  qv_log_set_test_sink([&](int, const std::string &text) { lines.push_back(text); });
  tavrix_test::TempDir dir;
  EXPECT_EQ(qv_cfg_prep((dir / "tavrix.conf").c_str(), ' ', true), nullptr);
  EXPECT_EQ(qv_cfg_prep((dir / "tavrix_proxy.conf").c_str(), ' ', true), nullptr);
  qv_log_set_test_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "qv_cfg_prep open (" + (dir / "tavrix.conf") + ") error");
}

// qv_strtobool ignores case and accepts a true word as a prefix, so "truex", "yess" and "10" count
// as true. "y", "on", "tru", a leading blank and null give 0.
TEST(KvConfigWords, BooleanWords) {
  struct Case {
    const char *text;
    int expect;
  } cases[] = {
      {"Yes", 1}, {"TRUE", 1}, {"1", 1}, {"10", 1}, {"truex", 1}, {"yess", 1}, {"no", 0},
      {"y", 0},   {"on", 0},   {"0", 0}, {"", 0},   {" yes", 0},  {"tru", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(qv_strtobool(c.text), c.expect) << c.text;
  EXPECT_EQ(qv_strtobool(nullptr), 0);
}

// The exact words a value may be without a warning; the prefix reading
// above stays what the value means.
TEST(KvConfigWords, ExactBooleanWords) {
  struct Case {
    const char *text;
    int expect;
  } cases[] = {{"Yes", 1},    {"TRUE", 1},  {"1", 1},   {"no", 0},  {"False", 0}, {"0", 0},
               {"truex", -1}, {"ture", -1}, {"10", -1}, {"on", -1}, {"", -1},     {" yes", -1}};
  // Words are matched whole and without regard to case; anything else, including null, gives -1.
  for (const Case &c : cases) EXPECT_EQ(qv_bool_word(c.text), c.expect) << c.text;
  EXPECT_EQ(qv_bool_word(nullptr), -1);
}

// The whole text must be a decimal with an optional sign. Otherwise the result is not_a_number,
// and the stored value is the leading number read the way the typed lookups read it. Overflow
// saturates at INT64_MAX or INT64_MIN and counts as out_of_range only when nothing follows the
// digits.
TEST(KvConfigWords, WholeDecimalNumbers) {
  struct Case {
    const char *text;
    qv_decimal expect;
    int64_t value;
  } cases[] = {
      {"42", qv_decimal::ok, 42},
      {"-5", qv_decimal::ok, -5},
      {"+7", qv_decimal::ok, 7},
      // Not a number: the value is what the typed lookups read, the
      // leading number (0 without one).
      {"5abc", qv_decimal::not_a_number, 5},
      {"-2x", qv_decimal::not_a_number, -2},
      {"abc", qv_decimal::not_a_number, 0},
      {"", qv_decimal::not_a_number, 0},
      {"-", qv_decimal::not_a_number, 0},
      {" 5", qv_decimal::not_a_number, 5},
      {"5 ", qv_decimal::not_a_number, 5},
      {"0x10", qv_decimal::not_a_number, 0},
      {"99999999999999999999k", qv_decimal::not_a_number, INT64_MAX},
      {"99999999999999999999", qv_decimal::out_of_range, INT64_MAX},
      {"-99999999999999999999", qv_decimal::out_of_range, INT64_MIN},
  };
  for (const Case &c : cases) {
    // -1 is preset so each case shows that `v` is always written.
    int64_t v = -1;
    EXPECT_EQ(qv_parse_decimal(c.text, &v), c.expect) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  EXPECT_EQ(qv_parse_decimal(nullptr, nullptr), qv_decimal::not_a_number);
}

// Trailing blanks and tabs are removed, but the first character is kept even if blank, so "   "
// becomes " ". Null returns null.
TEST(KvConfigWords, RemoveRightBlankKeepsFirstCharacter) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {{"abc \t ", "abc"}, {"a b", "a b"}, {"   ", " "}, {"\t", "\t"}, {"", ""}, {"x", "x"}};
  for (const Case &c : cases) {
    std::string buf = c.in;
    EXPECT_STREQ(qv_remove_right_blank(buf.data()), c.out) << '"' << c.in << '"';
  }
  EXPECT_EQ(qv_remove_right_blank(nullptr), nullptr);
}

// Only digits are allowed, so a sign fails, while the empty string counts as numeric.
TEST(KvConfigWords, IsNumeric) {
  EXPECT_EQ(qv_is_numeric("0123"), 1);
  EXPECT_EQ(qv_is_numeric(""), 1);
  EXPECT_EQ(qv_is_numeric("12a"), 0);
  EXPECT_EQ(qv_is_numeric("-1"), 0);
}

// A value with a leading number reads as that number ("2048k" gives 2048). A non-numeric value
// reads as 0, not the default, and a key with no value gives the default. A boolean key with no
// value also returns the default, and "2048k" is false.
TEST_F(KvConfig, TypedLookups) {
  parse(
      "Verbose\n"
      "Bool yes\n"
      "Int 2048k\n"
      "Abc abc\n"
      "Neg -12\n"
      "Big 4294967297\n"
      "Half 2147483648\n"
      "Mib 52428800\n"
      "Text abcdefghijkl\n");
  struct IntCase {
    const char *key;
    int def;
    int expect_int;
    int64_t expect_u64;
  } ints[] = {
      {"Verbose", 7, 7, 7},  // a key without value answers with the default
      {"Missing", -3, -3, -3},        {"Int", 0, 2048, 2048}, {"Abc", 9, 0, 0},  // not a number: 0, not the default
      {"Neg", 0, -12, -12},           {"Big", 0, 1, 1},       {"Half", 0, INT32_MIN, -2147483648LL},
      {"Mib", 0, 52428800, 52428800},
  };
  for (const IntCase &c : ints) {
    EXPECT_EQ(qv_read_config_int(list_, c.key, c.def), c.expect_int) << c.key;
    EXPECT_EQ(qv_read_config_uint64(list_, c.key, c.def), c.expect_u64) << c.key;
  }
  EXPECT_TRUE(qv_read_config_bool(list_, "Bool", false));
  EXPECT_TRUE(qv_read_config_bool(list_, "Verbose", true));
  EXPECT_FALSE(qv_read_config_bool(list_, "Verbose", false));
  EXPECT_FALSE(qv_read_config_bool(list_, "Int", true));

  // `size` includes the terminating NUL, so size 10 keeps 9 characters. The default is truncated
  // the same way, size 1 gives "", and a null default gives "".
  struct StrCase {
    const char *key;
    size_t size;
    const char *def;
    const char *expect;
  } strs[] = {
      {"Text", 10, "d", "abcdefghi"},
      {"Text", 64, "d", "abcdefghijkl"},
      {"Verbose", 64, "dflt", "dflt"},
      {"Missing", 3, "dflt", "df"},
      {"Text", 1, "d", ""},
      {"Missing", 8, nullptr, ""},
  };
  for (const StrCase &c : strs) {
    char buf[64];
    // The '#' fill shows whether any byte at or past `size` was written.
    memset(buf, '#', sizeof buf);
    qv_read_config_str(list_, c.key, buf, c.size, c.def);
    EXPECT_STREQ(buf, c.expect) << c.key << " " << c.size;
    if (c.size < sizeof buf) { EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer"; }
  }
}

// `*text` is replaced only when the key has a value; a key that is absent or has no value leaves
// the earlier string, and the caller frees it at the end.
TEST_F(KvConfig, AllocStrKeepsOldTextWhenKeyIsGone) {
  parse("Name first\n");
  char *text = nullptr;
  qv_read_config_alloc_str(list_, "name", &text);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "first");
  parse("Other x\nName\n");
  qv_read_config_alloc_str(list_, "name", &text);  // present without a value
  EXPECT_STREQ(text, "first");
  parse("Name second\n");
  qv_read_config_alloc_str(list_, "name", &text);
  EXPECT_STREQ(text, "second");
  free(text);
}

}  // namespace
