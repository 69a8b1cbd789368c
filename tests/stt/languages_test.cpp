/*
 * Checks the language table and the lookups on it: codes are unique, entries run in order of name
 * rather than code, and the list of options puts auto-detect, with its empty code, first.
 */
#include "veltrinvoice/stt/languages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vv::languages {
namespace {

TEST(Languages, TableShape) {
  ASSERT_EQ(LANGUAGES().size(), 100u);
  std::set<std::string> codes;
  for (const auto& l : LANGUAGES()) {
    EXPECT_FALSE(l.code.empty());
    EXPECT_TRUE(codes.insert(l.code).second) << l.code;
  }
  EXPECT_TRUE(std::is_sorted(LANGUAGES().begin(), LANGUAGES().end(),
                             [](const Language& a, const Language& b) { return a.name < b.name; }));
  for (const char* special : {"yue", "haw", "jw", "nn"}) EXPECT_TRUE(codes.count(special)) << special;
  auto opts = options();
  // The 100 table entries plus auto-detect make 101, so opts[1] is the first entry of the table.
  ASSERT_EQ(opts.size(), 101u);
  EXPECT_EQ(opts.front().name, "Auto-detect");
  EXPECT_EQ(opts.front().code, "");
  EXPECT_EQ(opts[1].name, "Afrikaans");
  EXPECT_EQ(opts.back().name, "Yoruba");
}

TEST(Languages, Lookups) {
  EXPECT_TRUE(is_known(""));
  EXPECT_TRUE(is_known("de"));
  EXPECT_TRUE(is_known("haw"));
  EXPECT_FALSE(is_known("DE"));
  EXPECT_FALSE(is_known("xx"));
  EXPECT_EQ(name_for(""), "Auto-detect");
  EXPECT_EQ(name_for("ht"), "Haitian Creole");
  EXPECT_EQ(name_for("yue"), "Cantonese");
  // A code the table doesn't hold comes back unchanged as its own name.
  EXPECT_EQ(name_for("xx"), "xx");
  EXPECT_EQ(name_for("not a code"), "not a code");
}

}  // namespace
}  // namespace vv::languages
