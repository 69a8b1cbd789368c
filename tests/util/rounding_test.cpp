/*
 * Checks rounding to integers, flooring division and the eviction order of the LRU cache, mainly
 * at ties, signs and limits.
 */
#include "veltrinvoice/util/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "veltrinvoice/util/lru_cache.h"

namespace vv::util {
namespace {

TEST(Rounding, HalvesGoToTheEvenNeighbour) {
  // Ties go to the even side, so 2.5 gives 2 but 13.75, not a tie, gives 14. NaN gives 0, and
  // values out of range stop at the 64-bit limits.
  const std::pair<double, std::int64_t> cases[] = {
      {0.5, 0},   {1.5, 2},     {2.5, 2},      {-0.5, 0},  {-1.5, -2},   {-2.5, -2}, {13.75, 14},
      {16.5, 16}, {2.4999, 2},  {2.5001, 3},   {-2.6, -3}, {1e15 + 0.5, 1000000000000000},
      {NAN, 0},   {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {INFINITY, INT64_MAX}};
  for (const auto& [x, want] : cases) EXPECT_EQ(round_half_even(x), want) << x;
}

TEST(Rounding, IntegerDivisionFloors) {
  // -7 / 2 is -3.5 and floors to -4, where C++ division would give -3. A zero divisor gives 0.
  const std::tuple<std::int64_t, std::int64_t, std::int64_t> cases[] = {
      {7, 2, 3}, {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {-8, 2, -4}, {0, 5, 0}, {-1, 3, -1}, {5, 0, 0}};
  for (const auto& [a, b, want] : cases) EXPECT_EQ(floor_div(a, b), want) << a << " / " << b;
}

TEST(LruCache, ForgetsTheLeastRecentlyUsedEntry) {
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  // A get counts as use, so reading an entry changes which one is evicted next.
  ASSERT_NE(cache.get("a"), nullptr);  // "a" is now the most recent
  cache.put("c", 3);                   // so "b" goes
  EXPECT_EQ(cache.get("b"), nullptr);
  EXPECT_EQ(*cache.get("a"), 1);
  EXPECT_EQ(*cache.get("c"), 3);
  cache.put("a", 10);  // replacing keeps the size
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(*cache.get("a"), 10);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.contains("a"));
}

}  // namespace
}  // namespace vv::util
