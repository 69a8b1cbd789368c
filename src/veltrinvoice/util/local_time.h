#pragma once
// The calendar time of an instant, local or UTC, through the thread-safe call each system has.
#include <ctime>

namespace vv::util {

inline std::tm local_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  (void)localtime_s(&tm, &t);
#else
  (void)localtime_r(&t, &tm);
#endif
  return tm;
}

inline std::tm utc_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  (void)gmtime_s(&tm, &t);
#else
  (void)gmtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace vv::util
