// Back-references in collector-supplied expressions are found wherever the
// matcher would take them as such, and only there; expressions whose
// compiled form would be too large are refused, and the largest accepted
// ones compile within 100 ms and 64 MiB.
#include "qv_regex_guard.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

TEST(RegexGuard, BackReferencesOutsideBracketsOnly) {
  struct Case {
    const char *pattern;
    bool backreference;
  };
  const Case cases[] = {
      {"(a*)*\\1b", true},     {"^(x)\\9", true},         {"[[:alpha:]]+(.)\\2", true},
      {"\\\\1", false},                                                      // an escaped backslash, then '1'
      {"[\\1]", false},                                                      // inside brackets the backslash is literal
      {"[]\\1]x", false},                                                    // a leading ']' does not end the brackets
      {"[^]\\2]", false},      {"[[:digit:]\\1]", false}, {"[a]\\1", true},  // the brackets ended before it
      {"a\\0", false},         {"\\.\\*\\[", false},      {"trailing\\", false},
      {"[unclosed\\1", false},  // regcomp refuses it anyway
  };
  for (const Case &c : cases) EXPECT_EQ(qv_regex_has_backreference(c.pattern), c.backreference) << c.pattern;
}

TEST(RegexGuard, RefusedPatternsLeaveNothingToFreeOthersCompile) {
  regex_t re;
  char message[128];
  EXPECT_EQ(qv_regcomp_guarded(&re, "(a*)*\\1b", REG_EXTENDED | REG_NOSUB, message, sizeof message), REG_ESUBREG);
  EXPECT_STREQ(message, "back-references are not accepted");
  ASSERT_EQ(qv_regcomp_guarded(&re, "^(ab|c)+[\\1]$", REG_EXTENDED | REG_NOSUB, message, sizeof message), 0);
  EXPECT_EQ(regexec(&re, "abc1", 0, nullptr, 0), 0);
  regfree(&re);
  EXPECT_NE(qv_regcomp_guarded(&re, "(", REG_EXTENDED, message, sizeof message), 0);
  EXPECT_STRNE(message, "");
}

TEST(RegexGuard, BoundsAndWrittenOutSizeRefused) {
  struct Case {
    std::string pattern;
    int code;             // 0: accepted
    const char *message;  // start of the refusal
  };
  const Case cases[] = {
      {"a{1,32767}", REG_BADBR, "repetition bounds above 255 are not accepted (32767)"},
      {"a{256}", REG_BADBR, "repetition bounds above 255 are not accepted (256)"},
      {"a{256,}", REG_BADBR, "repetition bounds above 255"},
      {"a{,300}", REG_BADBR, "repetition bounds above 255 are not accepted (300)"},  // read as {0,300}
      {"(.{,255}){,255}", REG_ESIZE, "written out it holds 65281 items"},
      {"a{1,255}", 0, ""},
      {"[[:digit:]]{1,3}(\\.[[:digit:]]{1,3}){3}", 0, ""},
      {"(.{0,255}){0,255}", REG_ESIZE, "written out it holds 65281 items, at most 8192 are accepted"},
      {"((a{0,15}){0,15}){0,15}", REG_ESIZE, "written out it holds 3615 optional items"},
      {"(.{0,16}){0,16}", REG_ESIZE, "written out it holds 272 optional items"},
      {"(.{0,16}){0,15}", 0, ""},
      {"((a{15}){15}){15}", 0, ""},
      {"(((a{15}){15}){15}){3}", REG_ESIZE, "written out it holds 10849 items"},
      {std::string(300, 'x') + "{255}", 0, ""},  // the brace repeats one character
      {"(" + std::string(40, 'x') + "){255}", REG_ESIZE, "written out it holds 10201 items"},
      // Stars, alternatives and optional copies add up across the expression.
      {[] {
         std::string p;
         for (int i = 0; i < 256; i++) p += ".*";
         return p;
       }(),
       0, ""},
      {[] {
         std::string p;
         for (int i = 0; i < 257; i++) p += ".*";
         return p;
       }(),
       REG_ESIZE, "written out it holds 257 optional items"},
      {[] {
         std::string p = "a";
         for (int i = 0; i < 257; i++) p += "|a";
         return p;
       }(),
       REG_ESIZE, "written out it holds 257 optional items"},
      // Inside brackets braces and parentheses are characters.
      {"[{(]{2}[)}]", 0, ""},
      {"x{", 0, ""},  // no bound: left to regcomp
      {"(a)\\1{300}", REG_ESUBREG, "back-references are not accepted"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 60));
    char message[160] = "";
    EXPECT_EQ(qv_regex_refusal(c.pattern.c_str(), message, sizeof message), c.code);
    EXPECT_EQ(std::string(message).rfind(c.message, 0), 0u) << message;
    regex_t re;
    int rc = qv_regcomp_guarded(&re, c.pattern.c_str(), REG_EXTENDED | REG_NOSUB, message, sizeof message);
    if (c.code) {
      EXPECT_EQ(rc, c.code);
    } else if (rc == 0) {
      regfree(&re);
    }
  }
}

// The largest accepted expression of each costly shape (deep optional
// nesting, long runs of stars and alternatives, the most copies) compiles in
// at most 100 ms of processor time and 64 MiB of memory. Memory is what the
// C library's allocator hands out (not measurable under a sanitizer, which
// replaces it); the time is measured in every build but only asserted
// without a sanitizer, which slows the allocator many times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}
std::string nest(const std::string &inner, const std::string &bound, int depth) {
  std::string p = inner;
  for (int i = 0; i < depth; i++) p = "(" + p + ")" + bound;
  return p;
}

TEST(RegexGuard, LargestAcceptedCompileInBoundedTimeAndMemory) {
  const std::vector<std::pair<const char *, std::function<std::string(int)>>> shapes = {
      {"stars", [](int k) { return repeat(".*", k); }},
      {"grouped stars", [](int k) { return repeat("(.*)", k); }},
      {"grouped options", [](int k) { return repeat("(.?)", k); }},
      {"alternatives", [](int k) { return "a" + repeat("|a", k); }},
      {"nested alternatives", [](int k) { return repeat("(a|", k) + "b" + repeat(")", k); }},
      {"nested stars", [](int k) { return repeat("(", k) + "a" + repeat(")*", k); }},
      {"nested {0,2}", [](int k) { return nest(".", "{0,2}", k); }},
      {"nested {0,2} of stars", [](int k) { return nest(".*", "{0,2}", k); }},
      {"nested {0,3}", [](int k) { return nest(".", "{0,3}", k); }},
      {"nested {0,4}", [](int k) { return nest(".", "{0,4}", k); }},
      {"nested {0,15}", [](int k) { return nest(".", "{0,15}", k); }},
      {"{0,k}", [](int k) { return ".{0," + std::to_string(k) + "}"; }},
      {"{0,255} runs", [](int k) { return repeat("(.{0,255})", k); }},
      {"{0,15} of {0,k}", [](int k) { return "(.{0,15}){0," + std::to_string(k) + "}"; }},
      {"{1,255} runs", [](int k) { return repeat("[[:alpha:]]{1,255}", k); }},
      {"{255} runs", [](int k) { return repeat("a{255}", k); }},
      {"nested {15}", [](int k) { return nest("ab", "{15}", k) + repeat("x{255}", 30); }},
      {"nested +", [](int k) { return nest("x", "+", k); }},
      {"stars between copies", [](int k) { return "(.*a{30}){0," + std::to_string(k) + "}"; }},
      {"class alternatives repeated", [](int k) { return "([[:alpha:]]|[0-9]|_|-){0," + std::to_string(k) + "}"; }},
  };
  for (const auto &shape : shapes) {
    // The largest k the guard accepts (patterns stay within 7,167 characters,
    // the longest filter a source may have).
    std::string worst;
    for (int k = 1; k <= 7000; k++) {
      std::string p = shape.second(k);
      if (p.size() > 7167 || qv_regex_refusal(p.c_str(), nullptr, 0) != 0) break;
      worst = p;
    }
    SCOPED_TRACE(shape.first);
    ASSERT_FALSE(worst.empty());
    struct mallinfo2 before = mallinfo2();
    struct timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    regex_t re;
    int rc = regcomp(&re, worst.c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    struct mallinfo2 after = mallinfo2();
    double ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    double mib = (static_cast<double>(after.uordblks) - static_cast<double>(before.uordblks)) / (1 << 20);
    std::printf("%-28s %6zu chars %8.1f ms %6.1f MiB\n", shape.first, worst.size(), ms, mib);
    EXPECT_EQ(rc, 0);
    if (rc == 0) regfree(&re);
    if (!kSanitized) {
      EXPECT_LT(ms, 100.0);
      EXPECT_LT(mib, 64.0);
    }
  }
}

}  // namespace
