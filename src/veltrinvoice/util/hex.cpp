/*
 * Looks up two digits per byte, high half first, so 0x0F becomes "0f" with its zero kept.
 */
#include "veltrinvoice/util/hex.h"

namespace vv::util {

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

}  // namespace vv::util
