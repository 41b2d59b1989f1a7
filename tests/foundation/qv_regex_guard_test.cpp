// Back-references in collector-supplied expressions are found wherever the
// matcher would take them as such, and only there.
#include "qv_regex_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(RegexGuard, BackReferencesOutsideBracketsOnly) {
  struct Case {
    const char *pattern;
    bool backreference;
  };
  const Case cases[] = {
      {"(a*)*\\1b", true},
      {"^(x)\\9", true},
      {"[[:alpha:]]+(.)\\2", true},
      {"\\\\1", false},          // an escaped backslash, then '1'
      {"[\\1]", false},          // inside brackets the backslash is literal
      {"[]\\1]x", false},        // a leading ']' does not end the brackets
      {"[^]\\2]", false},
      {"[[:digit:]\\1]", false},
      {"[a]\\1", true},          // the brackets ended before it
      {"a\\0", false},
      {"\\.\\*\\[", false},
      {"trailing\\", false},
      {"[unclosed\\1", false},   // regcomp refuses it anyway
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

}  // namespace
