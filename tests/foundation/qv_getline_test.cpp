// The daemon's line reader.
#include "qv_getline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reads every line of text through a read-only memory stream, using a buffer of bufsize bytes;
// each returned line must be the buffer itself, and a null return ends the loop.
std::vector<std::string> read_all(const std::string &text, size_t bufsize) {
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  EXPECT_NE(f, nullptr);
  std::vector<std::string> out;
  std::vector<char> buf(bufsize);
  while (char *line = agent_utils::qv_getline(buf.data(), buf.size(), f)) {
    EXPECT_EQ(line, buf.data());
    out.push_back(line);
  }
  fclose(f);
  return out;
}

// Empty lines are skipped and newlines dropped. A 300-character line read with a 256-byte buffer
// comes back as pieces of 255 and 45 characters. A line of exactly 255 characters fits whole, with
// no empty piece after it.
TEST(GetLine, PiecesAndEmptyLines) {
  std::string l300(300, 'a');
  struct Case {
    std::string text;
    size_t bufsize;
    std::vector<std::string> expect;
  } cases[] = {
      {"one\ntwo\n", 256, {"one", "two"}},
      {"\n\none\n\n\ntwo", 256, {"one", "two"}},
      {"x", 256, {"x"}},  // a one-character last line is still a line
      {"a\nb\n", 256, {"a", "b"}},
      {l300 + "\nend\n", 256, {l300.substr(0, 255), l300.substr(255), "end"}},
      {std::string(255, 'b') + "\nc\n", 256, {std::string(255, 'b'), "c"}},
      {"", 256, {}},
      {"\n\n\n", 256, {}},
  };
  for (const auto &c : cases) EXPECT_EQ(read_all(c.text, c.bufsize), c.expect) << c.text.substr(0, 40);
}

// A one-byte buffer has no room for any text, and a null stream has nothing to read, so both give
// null.
TEST(GetLine, BadArguments) {
  char buf[1];
  EXPECT_EQ(agent_utils::qv_getline(buf, sizeof buf, stdin), nullptr);
  char big[16];
  EXPECT_EQ(agent_utils::qv_getline(big, sizeof big, nullptr), nullptr);
}

}  // namespace
