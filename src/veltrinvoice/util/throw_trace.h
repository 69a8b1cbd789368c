#pragma once
// The stack at the point where the calling thread last threw a C++ exception, so crash reports
// show where a failure started rather than where it was caught.
#include <string>
#include <vector>

namespace vv::util {

// Frames of the calling thread's most recent throw, one readable line each; empty when this
// thread has not thrown.
std::vector<std::string> last_throw_stack();

// Readable frames for the given return addresses (demangled where possible).
std::vector<std::string> symbolize_frames(void* const* frames, int count);

}  // namespace vv::util
