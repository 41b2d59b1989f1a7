// The signal-safe decimal writer shared by the library and the daemon.
#include "qv_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A buffer of `size` bytes followed by guard bytes that must stay untouched.
struct guarded {
  static constexpr size_t kGuard = 8;
  char bytes[64];
  size_t size;
  explicit guarded(size_t n) : size(n) { memset(bytes, '#', sizeof bytes); }
  // The text of a write that returned n: expect, nothing past the bound,
  // and the buffer left alone when nothing fit.
  void check(size_t n, const char *expect) const {
    EXPECT_EQ(std::string(bytes, n), expect);
    for (size_t i = size; i < size + kGuard; ++i) EXPECT_EQ(bytes[i], '#') << "byte " << i;
    if (n == 0) { EXPECT_EQ(bytes[0], '#'); }
  }
};

TEST(PutDecimal, WritesWithinTheBound) {
  struct Case {
    uint64_t v;
    unsigned width;
    size_t size;
    const char *expect;  // "" when nothing may be written
  } cases[] = {
      {0, 1, 1, "0"},
      {0, 0, 1, "0"},
      {7, 3, 3, "007"},
      {1234, 2, 4, "1234"},  // width below the digits: no cut
      {1234, 2, 3, ""},      // one digit short: nothing, not a prefix
      {42, 5, 4, ""},        // the padding counts against the bound
      {UINT64_MAX, 1, 20, "18446744073709551615"},
      {UINT64_MAX, 1, 19, ""},
      {5, 1, 0, ""},
      {999999, 6, 6, "999999"},
      {59, 2, 2, "59"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.v) + " width " + std::to_string(c.width) + " in " + std::to_string(c.size));
    guarded g(c.size);
    size_t n = qv_put_decimal(g.bytes, c.size, c.v, c.width);
    g.check(n, c.expect);
  }
}

TEST(PutDecimal, SignedKeepsTheSignAndTheBound) {
  struct Case {
    int64_t v;
    size_t size;
    const char *expect;
  } cases[] = {
      {0, 1, "0"},
      {-1, 2, "-1"},
      {-1, 1, ""},
      {-10, 2, ""},
      {12, 2, "12"},
      {INT64_MAX, 19, "9223372036854775807"},
      {INT64_MIN, 20, "-9223372036854775808"},
      {INT64_MIN, 19, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.v) + " in " + std::to_string(c.size));
    guarded g(c.size);
    size_t n = qv_put_decimal_signed(g.bytes, c.size, c.v);
    g.check(n, c.expect);
  }
}

TEST(PutDecimal, TerminatedEndsTheTextWithinTheBound) {
  struct Case {
    uint64_t v;
    size_t size;
    const char *expect;  // the text before the NUL
  } cases[] = {
      {0, 2, "0"},
      {1234, 5, "1234"},  // the NUL takes the last byte
      {1234, 4, ""},      // no room for the NUL: empty, not a cut number
      {UINT64_MAX, 21, "18446744073709551615"},
      {UINT64_MAX, 20, ""},
      {7, 1, ""},  // room for the NUL only
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.v) + " in " + std::to_string(c.size));
    guarded g(c.size);
    size_t n = qv_put_decimal_terminated(g.bytes, c.size, c.v);
    EXPECT_EQ(std::string(g.bytes, n), c.expect);
    EXPECT_EQ(g.bytes[n], '\0');
    for (size_t i = c.size; i < c.size + guarded::kGuard; ++i) EXPECT_EQ(g.bytes[i], '#') << "byte " << i;
  }
  guarded none(0);
  EXPECT_EQ(qv_put_decimal_terminated(none.bytes, 0, 5), 0u);
  EXPECT_EQ(none.bytes[0], '#');
}

}  // namespace
