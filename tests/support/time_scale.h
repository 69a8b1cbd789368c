#pragma once
// How much slower than usual this run's programs go. scripts/sanitize.sh sets VV_TEST_TIME_SCALE
// for its instrumented builds, whose checks slow a program several times over; elsewhere it is 1.
// A bound that only means "soon" is multiplied by it, and so is a time-out a test hands to the code
// under test when another of its bounds is measured against that time-out, so the two keep their
// ratio. Lower bounds ("at least this long") stay as they are: a slower run only makes them easier.
#include <cstdlib>

namespace vv::test {

inline double time_scale() {
  static const double scale = [] {
    const char* v = std::getenv("VV_TEST_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    // Anything but a plain number of at least 1 leaves the bounds as written.
    return (end && *end == '\0' && d >= 1.0 && d <= 1000.0) ? d : 1.0;
  }();
  return scale;
}

inline double scaled(double seconds) { return seconds * time_scale(); }

}  // namespace vv::test
