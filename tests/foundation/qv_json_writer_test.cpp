/*
 * Tests the JSON file writer by running sequences of open, value, member-name and close calls
 * against a file in a temporary directory, then comparing the exact bytes that reached it.
 * Error-level log lines are captured through a test sink, so each case can also state exactly
 * which errors the writer reports. Table-driven cases cover layout with and without pretty
 * printing and quoting, ordering mistakes, nesting depth, very long doubles, open failures,
 * descriptor ownership and failing streams. Hostile outside texts are checked by the project's own
 * parser and also by Python's json module as an outside judge.
 */
#include "qv_json_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qv_log.h"
#include "test_support.h"

namespace {

using Calls = std::function<void(jsonOutFile *)>;

class JsonWriterTest : public ::testing::Test {
 protected:
  // The sink is installed before any test writes and removed in TearDown, so the lambda capturing
  // `this` never outlives the fixture; only QV_LOG_ERR lines are kept, which lets cases list exact
  // error messages.
  void SetUp() override {
    qv_log_set_test_sink([this](int level, const std::string &text) {
      if (level == QV_LOG_ERR) logs.push_back(text);
    });
  }
  void TearDown() override { qv_log_set_test_sink({}); }

  // Runs `calls` on a fresh file writer and returns what reached the file.
  std::string write(int pretty, int quotes, const Calls &calls, const std::string &name = "out.json") {
    // The writer is closed before the file is read, so buffered output is flushed and close must
    // succeed. If open fails, the string is empty and the EXPECT records the failure. `name` lets
    // one test keep several files side by side.
    std::string path = dir / name;
    jsonOutFile *w = qv_openJsonOutfile(path.c_str());
    EXPECT_NE(w, nullptr);
    if (!w) return "";
    qv_jsonOutfilePrettyPrint(w, pretty);
    qv_jsonOutfileUseQuotes(w, quotes);
    calls(w);
    EXPECT_EQ(qv_closeJsonOutfile(w), 0);
    return tavrix_test::read_file(path);
  }

  tavrix_test::TempDir dir;
  std::vector<std::string> logs;
};

// `expect` is the whole file byte for byte, and `logs` is the full ordered list of error lines the
// calls must produce.
struct LayoutCase {
  const char *what;
  int pretty;
  int quotes;
  Calls calls;
  const char *expect;
  std::vector<std::string> logs;
};

// Pretty output uses a two-space indent, " : " between name and value, and a final newline; plain
// output has no whitespace except around the colon.
void example(jsonOutFile *w) {
  qv_jsonObjectOpen(w);
  qv_jsonNamedU64Value(w, "a", 1);
  qv_jsonMemberName(w, "b");
  qv_jsonArrayOpen(w);
  qv_jsonU64Value(w, 1);
  qv_jsonU64Value(w, 2);
  qv_jsonArrayClose(w);
  qv_jsonObjectClose(w);
}

TEST_F(JsonWriterTest, LayoutAndOrderingErrors) {
  const LayoutCase cases[] = {
      {"closed at once, pretty", 1, 1, [](jsonOutFile *) {}, "\n", {}},
      {"closed at once, plain", 0, 1, [](jsonOutFile *) {}, "", {}},
      {"example, pretty", 1, 1, example, "{\n  \"a\" : \"1\",\n  \"b\" : [\n    \"1\",\n    \"2\"\n  ]\n}\n", {}},
      {"example, plain", 0, 1, example, "{\"a\" : \"1\",\"b\" : [\"1\",\"2\"]}", {}},
      {"example, bare numbers", 0, 0, example, "{\"a\" : 1,\"b\" : [1,2]}", {}},
      {"empty containers, pretty",
       1,
       1,
       [](jsonOutFile *w) {
         qv_jsonArrayOpen(w);
         qv_jsonArrayOpen(w);
         qv_jsonArrayClose(w);
         qv_jsonObjectOpen(w);
         qv_jsonObjectClose(w);
         qv_jsonArrayClose(w);
       },
       "[\n  [],\n  {}\n]\n",
       {}},
      {"second root value",
       0,
       1,
       [](jsonOutFile *w) {
         // The second root array is still written, giving "[][]", but it is logged.
         qv_jsonArrayOpen(w);
         qv_jsonArrayClose(w);
         qv_jsonArrayOpen(w);
         qv_jsonArrayClose(w);
       },
       "[][]",
       {"Can not write a second root value"}},
      {"value without member name",
       0,
       1,
       [](jsonOutFile *w) {
         // The unnamed value is still written inside the object, so the output is not valid JSON
         // and the error line is the only signal.
         qv_jsonObjectOpen(w);
         qv_jsonSignedValue(w, 1);
         qv_jsonObjectClose(w);
       },
       "{\"1\"}",
       {"Expected member name before value"}},
      {"close right after a member name",
       0,
       1,
       [](jsonOutFile *w) {
         // The close is refused, so the following value completes member "a" and the second close
         // ends the object normally.
         qv_jsonObjectOpen(w);
         qv_jsonMemberName(w, "a");
         qv_jsonObjectClose(w);
         qv_jsonU64Value(w, 5);
         qv_jsonObjectClose(w);
       },
       "{\"a\" : \"5\"}",
       {"Can't close object after member name.  Value is required."}},
      {"wrong kind closed",
       0,
       1,
       [](jsonOutFile *w) {
         // Closing an object while an array is open is refused and nothing is written; the first
         // array close succeeds and the second finds nothing open.
         qv_jsonArrayOpen(w);
         qv_jsonObjectClose(w);
         qv_jsonArrayClose(w);
         qv_jsonArrayClose(w);
       },
       "[]",
       {"Object not open.  Close failed.", "Array not open.  Close failed."}},
      {"member names out of place",
       0,
       1,
       [](jsonOutFile *w) {
         qv_jsonArrayOpen(w);
         qv_jsonMemberName(w, "x");
         qv_jsonArrayClose(w);
       },
       "[]",
       {"Can't add member name outside of an object"}},
      {"two member names",
       0,
       1,
       [](jsonOutFile *w) {
         // The second name is dropped with a log, and the value attaches to "a".
         qv_jsonObjectOpen(w);
         qv_jsonMemberName(w, "a");
         qv_jsonMemberName(w, "b");
         qv_jsonSignedValue(w, 1);
         qv_jsonObjectClose(w);
       },
       "{\"a\" : \"1\"}",
       {"Two member names in a row.  A value must follow a member name."}},
      {"left open",
       1,
       1,
       [](jsonOutFile *w) { qv_jsonObjectOpen(w); },
       "{\n  ",
       {"Uneven number of object/array open/close operations"}},
      {"numbers quoted",
       0,
       1,
       [](jsonOutFile *w) {
         // With quoting on, every number is a string: 64-bit hex is uppercase, the plain hex form
         // has at least two lowercase digits, and doubles use "%f" with six decimals.
         qv_jsonArrayOpen(w);
         qv_jsonSignedValue(w, -5);
         qv_jsonULValue(w, 18446744073709551615UL);
         qv_jsonHex64Value(w, 255);
         qv_jsonHexValue(w, 10);
         qv_jsonDoubleValue(w, 0.1);
         qv_jsonArrayClose(w);
       },
       "[\"-5\",\"18446744073709551615\",\"0xFF\",\"0x0a\",\"0.100000\"]",
       {}},
      {"numbers bare, hexadecimal still quoted",
       0,
       0,
       [](jsonOutFile *w) {
         // With quoting off, only hexadecimal values keep their quotes, since bare hex is not a
         // JSON number.
         qv_jsonArrayOpen(w);
         qv_jsonSignedValue(w, -5);
         qv_jsonHex64Value(w, 255);
         qv_jsonDoubleValue(w, -2.5);
         qv_jsonArrayClose(w);
       },
       "[-5,\"0xFF\",-2.500000]",
       {}},
      {"infinities and not-a-number are null",
       0,
       1,
       [](jsonOutFile *w) {
         // NaN and both infinities become bare null even when quoting is on.
         qv_jsonArrayOpen(w);
         qv_jsonDoubleValue(w, NAN);
         qv_jsonDoubleValue(w, INFINITY);
         qv_jsonDoubleValue(w, -INFINITY);
         qv_jsonArrayClose(w);
       },
       "[null,null,null]",
       {}},
      {"raw and escaped strings",
       0,
       1,
       [](jsonOutFile *w) {
         qv_jsonArrayOpen(w);
         qv_jsonStringValue(w, "a\"b");
         qv_jsonEscapeStringValue(w, "a\"b\n\x01\xFF");
         qv_jsonStringValue(w, nullptr);
         qv_jsonEscapeStringValue(w, nullptr);
         qv_jsonArrayClose(w);
       },
       "[\"a\"b\",\"a\\\"b\\n\\u0001\xEF\xBF\xBD\",\"\",\"\"]",
       {}},
      {"member names from outside are escaped",
       0,
       1,
       [](jsonOutFile *w) {
         qv_jsonObjectOpen(w);
         // The name is escaped, so its quotes cannot end the key early and inject extra members.
         qv_jsonNamedEscapeStringValue(w, "x\",\"y\":\"z", "v");
         qv_jsonObjectClose(w);
       },
       "{\"x\\\",\\\"y\\\":\\\"z\" : \"v\"}",
       {}},
      {"a tree as one value",
       0,
       1,
       [](jsonOutFile *w) {
         // A decoded tree is written compactly as one member value. A null tree, or a null writer,
         // adds nothing and logs nothing.
         JsonNode *tree = qv_json_decode("{ \"k\" : [1, \"s\"] }", strlen("{ \"k\" : [1, \"s\"] }"));
         qv_jsonObjectOpen(w);
         qv_jsonNamedJsonNode(w, "t", tree);
         qv_jsonJsonNode(w, nullptr);
         qv_jsonJsonNode(nullptr, tree);
         qv_jsonObjectClose(w);
         qv_json_delete(tree);
       },
       "{\"t\" : {\"k\":[1,\"s\"]}}",
       {}},
      {"a tree in a pretty file",
       1,
       1,
       [](jsonOutFile *w) {
         // In a pretty file the tree takes the file's indentation instead of the compact form.
         JsonNode *tree = qv_json_decode("[1,[]]", 6);
         qv_jsonJsonNode(w, tree);
         qv_json_delete(tree);
       },
       "[\n  1,\n  []\n]\n",
       {}},
  };
  // Logs are cleared for each case so the expectation covers only that case's calls; every case
  // rewrites the same out.json.
  for (const auto &c : cases) {
    logs.clear();
    EXPECT_EQ(write(c.pretty, c.quotes, c.calls), c.expect) << c.what;
    EXPECT_EQ(logs, c.logs) << c.what;
  }
}

// All 64 opening brackets are written, but the stack only takes 63, so the 64th push fails once.
// 63 closes then empty the stack, which is why close reports no uneven open/close error.
TEST_F(JsonWriterTest, SixtyFourthContainerIsWrittenButNotPushed) {
  std::string out = write(0, 1, [](jsonOutFile *w) {
    for (int i = 0; i < 64; ++i) qv_jsonArrayOpen(w);
    for (int i = 0; i < 63; ++i) qv_jsonArrayClose(w);
  });
  EXPECT_EQ(out, std::string(64, '[') + std::string(63, ']'));
  EXPECT_EQ(logs, std::vector<std::string>{"push failed.  Structure is too deeply nested."});
}

// "%f" of the largest doubles runs to 317 characters: it must come out whole.
TEST_F(JsonWriterTest, LargeDoublesAreNotCut) {
  // The reference text comes from the same "%f" format in a 512-byte buffer. Quoting is off, so
  // the file must match it exactly; 5e-324 prints as 0.000000.
  for (double x : {1e300, -DBL_MAX, DBL_MAX, 5e-324, 123456.5}) {
    char expect[512];
    snprintf(expect, sizeof expect, "%f", x);
    EXPECT_EQ(write(0, 0, [x](jsonOutFile *w) { qv_jsonDoubleValue(w, x); }), expect);
  }
}

TEST_F(JsonWriterTest, OpenFailures) {
  // The parent directory does not exist, so the open fails. A bad descriptor and a null stream
  // both log "dup failed".
  EXPECT_EQ(qv_openJsonOutfile((dir / "missing/out.json").c_str()), nullptr);
  EXPECT_EQ(qv_jsonOutfileFromFileDesc(-1), nullptr);
  EXPECT_EQ(qv_jsonOutfileFromFile(nullptr), nullptr);
  EXPECT_EQ(logs, (std::vector<std::string>{"open failed", "dup failed", "dup failed"}));
  EXPECT_EQ(qv_closeJsonOutfile(nullptr), -1);
}

TEST_F(JsonWriterTest, DescriptorStaysWithCaller) {
  std::string path = dir / "fd.json";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  jsonOutFile *w = qv_jsonOutfileFromFileDesc(fd);
  ASSERT_NE(w, nullptr);
  qv_jsonOutfilePrettyPrint(w, 0);
  qv_jsonU64Value(w, 7);
  EXPECT_EQ(qv_closeJsonOutfile(w), 0);
  // The writer's close leaves the caller's descriptor usable, so "!" lands directly after the "7".
  // Pretty printing is off, so there is no newline between them.
  EXPECT_EQ(::write(fd, "!", 1), 1);  // still open
  close(fd);
  EXPECT_EQ(tavrix_test::read_file(path), "\"7\"!");
}

// A stream that takes `budget` bytes and then fails like a full disk.
struct FailingSink {
  // Decreased by every accepted write; once a write no longer fits, every later write fails too.
  size_t budget;
  std::string got;
};

FILE *failing_stream(FailingSink *sink) {
  cookie_io_functions_t io{};
  // A write larger than the remaining budget is rejected whole with ENOSPC, never partly taken.
  io.write = [](void *cookie, const char *buf, size_t size) -> ssize_t {
    auto *s = static_cast<FailingSink *>(cookie);
    if (size > s->budget) {
      errno = ENOSPC;
      return -1;
    }
    s->budget -= size;
    s->got.append(buf, size);
    return static_cast<ssize_t>(size);
  };
  // fopencookie is a glibc extension. Output passes through stdio buffering, so the callback sees
  // only flushed chunks.
  return fopencookie(sink, "w", io);
}

// Budget 0 with 10 values, about 400 bytes, stays in the stdio buffer until close, so the failure
// appears only there. Budget 1000 with 1000 values, about 40000 bytes, fails part-way through.
// Either way close returns -1 and exactly one line is logged.
TEST_F(JsonWriterTest, WriteFailureIsStickyAndReportedAtClose) {
  struct Case {
    const char *what;
    size_t budget;
    int values;  // each about 40 bytes
    int result;
    size_t failure_lines;
  } cases[] = {
      {"fits", 1 << 20, 1000, 0, 0},
      {"fails when the buffer is flushed at close", 0, 10, -1, 1},
      {"fails in the middle of the document", 1000, 1000, -1, 1},
  };
  for (const auto &c : cases) {
    logs.clear();
    FailingSink sink{c.budget, {}};
    jsonOutFile *w = qv_jsonOutfileFromFile(failing_stream(&sink));
    ASSERT_NE(w, nullptr);
    qv_jsonArrayOpen(w);
    for (int i = 0; i < c.values; ++i) qv_jsonEscapeStringValue(w, "some process command line text");
    qv_jsonArrayClose(w);
    EXPECT_EQ(qv_closeJsonOutfile(w), c.result) << c.what;
    // One line says why; a full disk must not flood the log.
    EXPECT_EQ(logs.size(), c.failure_lines) << c.what;
    // Only a fully accepted document is checked for validity, because a failed one is truncated.
    if (c.result == 0) { EXPECT_EQ(qv_json_validate(sink.got.c_str()), 1) << c.what; }
  }
}

// Texts from outside, with every kind of byte that could break a JSON text.
std::vector<std::string> hostile_texts() {
  // These are fixed cases: an injection attempt, escapes, control bytes, valid multi-byte UTF-8,
  // malformed UTF-8 sequences, a script-closing tag with a line separator, and the empty string.
  std::vector<std::string> texts = {
      "plain",
      "\"},{\"injected\":\"1",
      "back\\slash and \"quotes\"",
      "tab\there\nnew line\r\x01\x1F\x7F",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "bad \xFF\xFE \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 cut \xE2\x82",
      "</script>\xE2\x80\xA8",
      "",
  };
  // The fixed seed keeps the random texts reproducible. Bytes run from 1 to 255 and never include
  // NUL, because the texts are passed as C strings; lengths run from 0 to 39.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string s;
    size_t n = rng() % 40;
    for (size_t j = 0; j < n; ++j) s += static_cast<char>(1 + rng() % 255);
    texts.push_back(s);
  }
  // Around the longest text the writer escapes without the heap, all of it
  // bytes that take the longest escapes, and far beyond.
  for (size_t n : {255, 256, 257, 4000}) {
    std::string s;
    // The bytes repeat as 0xFF, 0x01, 0x01.
    for (size_t j = 0; j < n; ++j) s += static_cast<char>(j % 3 ? 0x01 : 0xFF);
    texts.push_back(s);
  }
  return texts;
}

// Round-trips `s` through the encoder and the project's decoder. It is true only if decoding
// succeeds and gives back the same bytes, so any text whose invalid bytes get replaced returns
// false.
bool valid_utf8_without_nul(const std::string &s) {
  char *escaped = qv_json_encode_string_value(s.c_str(), s.size());
  std::string doc = "\"";
  doc.append(escaped).append("\"");
  JsonNode *n = qv_json_decode(doc.data(), doc.size());
  bool same = n && s == n->string_;
  qv_json_delete(n);
  free(escaped);
  return same;
}

// Every document holds, for each hostile text, one object with exactly the
// members "n" (the text) and "v". Python's json is the independent judge of
// validity; our own parser must read the same texts back.
TEST_F(JsonWriterTest, OutsideTextsAlwaysGiveValidJsonWithoutInjection) {
  const auto texts = hostile_texts();
  std::vector<std::string> files;
  // All four pretty/quote combinations are tried, each in its own file, so Python checks every
  // layout.
  for (int pretty = 0; pretty < 2; ++pretty) {
    for (int quotes = 0; quotes < 2; ++quotes) {
      std::string name = "doc" + std::to_string(pretty) + std::to_string(quotes) + ".json";
      std::string text = write(
          pretty, quotes,
          [&](jsonOutFile *w) {
            qv_jsonArrayOpen(w);
            for (size_t i = 0; i < texts.size(); ++i) {
              qv_jsonObjectOpen(w);
              qv_jsonNamedEscapeStringValue(w, "n", texts[i].c_str());
              qv_jsonMemberName(w, "v");
              qv_jsonArrayOpen(w);
              qv_jsonU64Value(w, i);
              qv_jsonSignedValue(w, -static_cast<int>(i));
              // Every third value is NaN, which must come out as null; the rest are large finite
              // doubles.
              qv_jsonDoubleValue(w, i % 3 ? 1e300 / static_cast<double>(i) : NAN);
              qv_jsonHex64Value(w, ~0ULL - i);
              qv_jsonArrayClose(w);
              // The text as a member name too.
              qv_jsonMemberName(w, texts[i].c_str());
              qv_jsonU64Value(w, i);
              qv_jsonObjectClose(w);
            }
            qv_jsonArrayClose(w);
          },
          name);
      files.push_back(dir / name);

      JsonNode *doc = qv_json_decode(text.data(), text.size());
      ASSERT_NE(doc, nullptr) << name;
      size_t i = 0;
      // Each element must have "n" first, "v" directly after it, and the named member as the last
      // of three. Finding no "injected" member shows that no text broke out of its string.
      for (JsonNode *el = qv_json_first_child(doc); el; el = el->next, ++i) {
        ASSERT_LT(i, texts.size());
        JsonNode *n = qv_json_find_member(el, "n");
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(n->tag, QV_JSON_STRING);
        EXPECT_EQ(qv_json_find_member(el, "injected"), nullptr);
        EXPECT_EQ(n->next, qv_json_find_member(el, "v"));
        JsonNode *named = qv_json_find_member(el, "v")->next;
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->next, nullptr);
        // A text that was already valid UTF-8 comes back unchanged.
        if (valid_utf8_without_nul(texts[i])) {
          EXPECT_EQ(n->string_, texts[i]);
          EXPECT_STREQ(named->key, texts[i].c_str());
        }
      }
      EXPECT_EQ(i, texts.size());
      qv_json_delete(doc);
    }
  }
  // None of the hostile texts may cause an error-level log in any layout.
  EXPECT_TRUE(logs.empty());

  // parse_constant exits on NaN or Infinity tokens, so nulls must really be null.
  // object_pairs_hook=list keeps duplicate keys and their order, and strict UTF-8 decoding rejects
  // any raw invalid bytes. The script asserts the list length, the key order n, v, exactly three
  // members, and string types.
  std::vector<std::string> argv = {
      "python3", "-c",
      "import json, sys\n"
      "for f in sys.argv[1:]:\n"
      "    with open(f, encoding='utf-8', errors='strict') as fh:\n"
      "        doc = json.load(fh, parse_constant=lambda c: sys.exit(f + ': ' + c), object_pairs_hook=list)\n"
      "    assert isinstance(doc, list) and len(doc) == " +
          std::to_string(texts.size()) +
          ", f\n"
          "    for el in doc:\n"
          "        assert [k for k, _ in el][:2] == ['n', 'v'] and len(el) == 3, (f, el)\n"
          "        assert isinstance(el[0][1], str) and isinstance(el[2][0], str), (f, el)\n"};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = tavrix_test::run(argv);
  // A nonzero exit status fails the test and shows Python's stderr.
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
