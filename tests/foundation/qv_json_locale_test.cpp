// JSON numbers must not follow the process locale: a decimal comma would make
// every data file invalid and every configuration number wrong.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv_json_tree.h"
#include "qv_json_writer.h"
#include "test_support.h"

namespace {

class JsonLocaleTest : public ::testing::Test {
 protected:
  // Compiles a German locale into the test directory, so the test does not
  // depend on which locales the machine has generated.
  void SetUp() override {
    auto r = tavrix_test::run({"localedef", "-i", "de_DE", "-f", "UTF-8", dir / "de_DE.UTF-8"});
    if (r.status != 0) GTEST_SKIP() << "localedef failed: " << r.err;
    setenv("LOCPATH", dir.path().c_str(), 1);
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "locale not usable";
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5");
  }
  void TearDown() override {
    setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
  }
  tavrix_test::TempDir dir;
};

TEST_F(JsonLocaleTest, NumbersUseThePoint) {
  JsonNode *tree = qv_json_decode("[0.5,1e-3,-2.25]", 16);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(qv_json_find_element(tree, 0)->number_, 0.5);
  EXPECT_EQ(qv_json_find_element(tree, 2)->number_, -2.25);
  char *text = qv_json_encode(tree);
  EXPECT_STREQ(text, "[0.5,0.001,-2.25]");
  free(text);

  std::string path = dir / "out.json";
  _jsonOutFile *w = qv_openJsonOutfile(path.c_str());
  ASSERT_NE(w, nullptr);
  qv_jsonOutfilePrettyPrint(w, 0);
  qv_jsonOutfileUseQuotes(w, 0);
  qv_jsonArrayOpen(w);
  qv_jsonDoubleValue(w, 0.5);
  qv_jsonJsonNode(w, tree);
  qv_jsonArrayClose(w);
  EXPECT_EQ(qv_closeJsonOutfile(w), 0);
  EXPECT_EQ(tavrix_test::read_file(path), "[0.500000,[0.5,0.001,-2.25]]");
  qv_json_delete(tree);
}

}  // namespace
