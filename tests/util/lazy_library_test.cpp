// A library opened on first use: its functions are found once it opens, and a library that
// is missing (or lacks a name) gives no function and says why, instead of ending the program.
#include <gtest/gtest.h>

#include <cmath>

#include "veltrinvoice/util/lazy_library.h"

namespace vv::util {
namespace {

TEST(LazyLibrary, OpensOnFirstUseAndFindsItsFunctions) {
  static LazyLibrary libm("libm.so.6", false);
  using Cos = double (*)(double);
  const auto cos = reinterpret_cast<Cos>(libm.symbol("cos"));
  ASSERT_NE(cos, nullptr) << libm.error();
  EXPECT_DOUBLE_EQ(cos(0.0), 1.0);
  EXPECT_TRUE(libm.loaded());
  EXPECT_EQ(libm.symbol("vv_no_such_function"), nullptr);
  EXPECT_TRUE(libm.error().empty());
}

TEST(LazyLibrary, AMissingLibraryGivesNoFunctionsAndSaysWhy) {
  static LazyLibrary missing("libvv-no-such-library.so.7", true);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(missing.open());
  EXPECT_EQ(missing.symbol("anything"), nullptr);
  EXPECT_EQ(missing.symbol("anything_else"), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(missing.error().find("libvv-no-such-library.so.7"), std::string::npos) << missing.error();
  // Once, however often it is asked.
  EXPECT_EQ(said.find("libvv-no-such-library.so.7"), said.rfind("libvv-no-such-library.so.7")) << said;
  EXPECT_FALSE(missing.loaded());
}

}  // namespace
}  // namespace vv::util
