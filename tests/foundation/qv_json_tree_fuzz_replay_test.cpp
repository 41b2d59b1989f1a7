// Runs the parser's fuzz entry in the ordinary build: on hand-picked seeds and
// on a fixed number of random mutations of them, so every CI run (and the
// sanitizer build) exercises the same invariants the fuzzer checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

const char *const kSeeds[] = {
    "{\"Version\":\"1.0\",\"Messages\":[{\"t\":1,\"m\":\"x\\n\\u00e9\\ud83d\\ude00\"}]}",
    " [ 1 , -0.5e-3 , 1e400 , true , false , null , \"\" , [ ] , { } ] ",
    "{\"a\":{\"b\":{\"c\":[[[\"deep\"]]]}},\"a\":2}",
    "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
    "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
    "12345678901234567890",
};

void run(const std::string &s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

TEST(JsonFuzzReplay, SeedsAndMutations) {
  const char pieces[] = "[]{}\",:\\u0dD8e-.1 \t\n\x80\xC0\xED\xF0\xFF";
  std::mt19937 rng(2026);
  for (const char *seed : kSeeds) {
    run(seed);
    for (int i = 0; i < 3000; ++i) {
      std::string s = tavrix_test::mutate(seed, pieces, rng);
      run(s);
    }
  }
  SUCCEED();
}

}  // namespace
