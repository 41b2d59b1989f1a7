// The FileFlags word a wrapper records for open(2) flags and fopen(3) modes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "lib_wrappers.h"

namespace {

constexpr uint64_t R = QV_FF_OPEN_READ, W = QV_FF_OPEN_WRITE, C = QV_FF_OPEN_CREATE, T = QV_FF_OPEN_TRUNCATE,
                   A = QV_FF_OPEN_APPEND, X = QV_FF_OPEN_EXCLUSIVE, E = QV_FF_OPEN_CLOEXEC;

TEST(OpenFileFlags, LinuxFlagsByName) {
  static const struct {
    const char *name;
    int flags;
    uint64_t want;
  } cases[] = {
      {"O_RDONLY", O_RDONLY, R},
      {"O_WRONLY|O_CREAT|O_TRUNC", O_WRONLY | O_CREAT | O_TRUNC, R | W | C | T},
      {"O_RDWR|O_APPEND", O_RDWR | O_APPEND, R | W | A},
      {"O_WRONLY|O_CREAT|O_EXCL", O_WRONLY | O_CREAT | O_EXCL, R | W | C | X},
      // O_NOCTTY has the value another system gives to "create".
      {"O_NOCTTY", O_RDONLY | O_NOCTTY, R},
      {"O_CLOEXEC|O_NONBLOCK|O_DIRECTORY", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY, R},
      {"O_TMPFILE", O_RDWR | O_TMPFILE, R | W},
  };
  for (const auto &c : cases) EXPECT_EQ(qvi_open_file_flags(c.flags), c.want) << c.name;
}

TEST(OpenFileFlags, FopenModes) {
  static const struct {
    const char *mode;
    uint64_t want;
  } cases[] = {
      {"r", R},
      {"rb", R},
      {"re", R | E},
      {"r+", R | W},
      {"w", W | C | T},
      {"wx", W | C | T | X},
      {"w+", R | W | C | T},
      {"a", W | C | A},
      {"a+", R | W | C | A},
      {"rb+", R | W},
      {"ab+e", R | W | C | A | E},
  };
  for (const auto &c : cases) EXPECT_EQ(qvi_fopen_file_flags(c.mode), c.want) << c.mode;
  EXPECT_EQ(qvi_fopen_file_flags(nullptr), 0u);
  EXPECT_EQ(qvi_fopen_file_flags(""), 0u);
}

}  // namespace
