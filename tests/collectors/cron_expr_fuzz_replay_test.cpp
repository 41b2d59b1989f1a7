// Runs the cron fuzz entry in the ordinary builds: the stored corpus, and a
// fixed number of random mutations of it, so every CI run (and the sanitizer
// build) checks what the fuzzer checks.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void run(const std::string &s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  std::string dir = tavrix_test::source_dir() + "/tests/collectors/cron_corpus";
  DIR *d = opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir;
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(tavrix_test::read_file(dir + "/" + e->d_name));
  }
  closedir(d);
  return out;
}

TEST(CronFuzzReplay, CorpusAndMutations) {
  std::vector<std::string> seeds = corpus();
  ASSERT_GE(seeds.size(), 10u);
  const char pieces[] = "0123456789*/-,? \tJANFEBMONSUNxX";
  std::mt19937 rng(2026);
  for (const std::string &seed : seeds) {
    run(seed);
    // The same text behind dates from the far past to the far future.
    for (int64_t date : {INT64_C(0), INT64_C(-86400), INT64_C(4102444799), INT64_C(99999999999)}) {
      run(std::string(reinterpret_cast<const char *>(&date), 8) + seed);
    }
    for (int i = 0; i < 2000; ++i) {
      std::string s = tavrix_test::mutate(seed, pieces, rng);
      run(s);
    }
  }
  SUCCEED();
}

}  // namespace
