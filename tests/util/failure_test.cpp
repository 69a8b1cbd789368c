/*
 * Checks that describe() returns a standard exception's own message, even an empty one, and a
 * fixed phrase otherwise.
 */
#include "veltrinvoice/util/failure.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vv::util {
namespace {

std::exception_ptr thrown(auto value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(Failure, DescribesWhatAStandardExceptionSaysAndNothingElse) {
  EXPECT_EQ(describe(thrown(std::runtime_error("disk full"))), "disk full");
  EXPECT_EQ(describe(thrown(std::out_of_range(""))), "");
  EXPECT_EQ(describe(thrown(42)), "unknown error");
  // The literal decays to const char* when passed by value, so a plain pointer is thrown.
  EXPECT_EQ(describe(thrown("a bare string")), "unknown error");
  EXPECT_EQ(describe(nullptr), "unknown error");
}

}  // namespace
}  // namespace vv::util
