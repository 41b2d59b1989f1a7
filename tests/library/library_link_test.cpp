// The preloaded libraries must load into any process: their only dynamic
// dependency is the C library.
#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

namespace {

// Collects the text between the brackets of each (NEEDED) line of readelf -d, e.g. "[libc.so.6]"
// gives "libc.so.6". A failing readelf is reported, but whatever was parsed is still returned.
std::vector<std::string> needed_entries(const std::string &lib) {
  auto r = tavrix_test::run({"readelf", "-d", lib});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    auto open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
      out.push_back(line.substr(open + 1, close - open - 1));
  }
  return out;
}

}  // namespace

TEST(LibraryLink, OnlyNeedsLibc) {
  std::vector<std::string> libs = {tavrix_test::lib64_path()};
  // The 32-bit library is checked only when its path is non-empty.
  if (!tavrix_test::lib32_path().empty()) libs.push_back(tavrix_test::lib32_path());
  for (const auto &lib : libs) {
    auto needed = needed_entries(lib);
    // ASSERT ends the test before needed[0] is read when the count is not one.
    ASSERT_EQ(needed.size(), 1u) << lib;
    EXPECT_EQ(needed[0], "libc.so.6") << lib;
  }
}

TEST(LibraryLink, PreloadsIntoAProgram) {
  // The loader reports a library it cannot preload on standard error, so the empty err is part of
  // the check.
  auto r = tavrix_test::run({"/bin/echo", "hello"}, {"LD_PRELOAD=" + tavrix_test::lib64_path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "");
}
