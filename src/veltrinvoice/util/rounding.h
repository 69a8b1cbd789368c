#pragma once
// The two ways this program turns numbers into integers: halves go to the even neighbour,
// and integer division floors (negative desktop coordinates must not drift towards zero).
#include <cmath>
#include <cstdint>

namespace vv::util {

// Nearest integer, ties to the even one (2.5 -> 2, 3.5 -> 4, -0.5 -> 0). NaN gives 0; values
// beyond the range of int64 saturate.
inline std::int64_t round_half_even(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2e18) return INT64_MAX;
  if (x <= -9.2e18) return INT64_MIN;
  // Independent of the floating-point rounding mode someone may have changed.
  const double f = std::floor(x);
  const double diff = x - f;
  double r = f;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1.0;
  return static_cast<std::int64_t>(r);
}

// Floor of a / b for b != 0 (-7 / 2 -> -4); b == 0 gives 0.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) return 0;
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace vv::util
