// Kept apart from delivery.cpp: the Unicode helpers and the coercion helpers both declare a
// `trim`, and one translation unit cannot see both.
#include "veltrinvoice/app/button/delivery.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

std::string delivery_payload(std::string_view text) {
  std::u32string cps = util::utf8_decode(text);
  while (!cps.empty() && util::is_space(cps.back())) cps.pop_back();
  return util::utf8_encode(cps) + " ";
}

}  // namespace vv::app
