#pragma once
// The enhancement worker role: one JSON request per line on standard input, one reply per
// line on standard output.
#include <istream>
#include <ostream>

namespace vv::enhance_worker {

// Serves requests from `in` until a shutdown request or the end of input; returns the exit code.
int serve(std::istream& in, std::ostream& out);

// Entry point the launcher calls.
int main();

}  // namespace vv::enhance_worker
