#pragma once
// The text of a caught failure, for log lines and the neutral results that replace it.
#include <exception>
#include <string>

namespace vv::util {

// What a standard exception says; "unknown error" for any other thrown value and for no
// failure at all.
std::string describe(const std::exception_ptr& failure);

}  // namespace vv::util
