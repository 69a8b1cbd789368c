#pragma once
// Texts joined into one with a separator between each two.
#include <string>
#include <string_view>
#include <vector>

namespace vv::util {

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace vv::util
