/*
 * Turns raw return addresses into readable lines. backtrace_symbols supplies one text per frame,
 * and the mangled name between '(' and '+' is replaced by its demangled form; a text without such
 * a name is kept as it came.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

#include "veltrinvoice/util/throw_trace.h"

namespace vv::util {

std::vector<std::string> symbolize_frames(void* const* frames, int count) {
  std::vector<std::string> out;
  if (count <= 0) return out;
  char** symbols = ::backtrace_symbols(frames, count);
  if (!symbols) return out;
  for (int i = 0; i < count; ++i) {
    std::string line = symbols[i] ? symbols[i] : "?";
    // "object(mangled+0x12) [0xaddr]": demangle the function name when there is one.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // The name must not be empty: in "app(+0x12)" the '+' directly follows the '(', so plus equals
    // open + 1 and the line stays unchanged.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) line = line.substr(0, open + 1) + demangled + line.substr(plus);
      std::free(demangled);
    }
    out.push_back(std::move(line));
  }
  // The strings live in the same malloc'd block as the array, so this one free releases them all.
  std::free(symbols);
  return out;
}

}  // namespace vv::util
