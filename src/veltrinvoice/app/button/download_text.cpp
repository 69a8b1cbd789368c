/*
 * Turns a written model size into megabytes and words the progress line of a download, with a
 * percentage only when the total is known.
 */
#include "veltrinvoice/app/button/download_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

double _parse_size_mb(std::string_view size_text) {
  std::string s = util::to_lower(size_text);
  s.erase(std::remove(s.begin(), s.end(), '~'), s.end());
  s = util::trim(s);
  double factor = 0.0;
  std::string unit;
  // Sizes are decimal: "~1.5GB" becomes "1.5gb", the unit is cut out, and 1.5 times 1000 gives
  // 1500. Text without either unit gives 0.
  if (s.find("gb") != std::string::npos) {
    factor = 1000.0;
    unit = "gb";
  } else if (s.find("mb") != std::string::npos) {
    factor = 1.0;
    unit = "mb";
  } else {
    return 0.0;
  }
  for (std::size_t at; (at = s.find(unit)) != std::string::npos;) s.erase(at, unit.size());
  auto n = util::to_finite_number(util::Json(s), false);
  if (!n) return 0.0;
  // A finite number can still overflow when multiplied, hence the second check.
  const double mb = *n * factor;
  return std::isfinite(mb) ? mb : 0.0;
}

namespace {
std::string whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}
}  // namespace

std::string _fmt_download(std::string_view name, double mb, double total_mb) {
  const std::string who = name.empty() ? std::string("model") : std::string(name);
  if (!std::isfinite(mb)) mb = 0.0;
  if (std::isfinite(total_mb) && total_mb > 0) {
    // The total is approximate, so the line stops at 99% even when more than the total has
    // arrived. 512 of 1500 MB is 34.13, shown as 34%.
    long long pct = 99;
    if (mb < total_mb) pct = std::min<long long>(99, static_cast<long long>(std::trunc(mb / total_mb * 100.0)));
    return "Downloading " + who + "\xE2\x80\xA6  " + whole(mb) + " / ~" + whole(total_mb) + " MB  \xC2\xB7  " +
           std::to_string(pct) + "%";
  }
  return "Downloading " + who + "\xE2\x80\xA6  " + whole(mb) + " MB";
}

}  // namespace vv::app
