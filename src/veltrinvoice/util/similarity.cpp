/*
 * Measures how much two texts share by adding up their matching blocks. The matcher indexes b by
 * character once; its search then finds the longest common run within a pair of ranges, and the
 * total splits the ranges around that run until nothing matches. The ratio functions scale that
 * total by the combined length. The search reuses row buffers held in the matcher, so one matcher
 * serves one search at a time.
 */
#include "veltrinvoice/util/similarity.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "veltrinvoice/util/unicode.h"

namespace vv::util {

namespace {

// A common run: `size` items of a from `i` equal those of b from `j`.
struct Block {
  std::size_t i, j, size;
};

class Matcher {
 public:
  // Only views are kept, so both texts must outlive the matcher. Sorting by character and then
  // position puts equal characters side by side with rising positions, which the search relies on.
  Matcher(std::u32string_view a, std::u32string_view b) : a_(a), b_(b) {
    index_.reserve(b.size());
    for (std::size_t j = 0; j < b.size(); ++j) index_.emplace_back(b[j], j);
    std::sort(index_.begin(), index_.end());
    // difflib's "autojunk": in a long b, very common items are left out of the index.
    const std::size_t n = b.size();
    if (n >= 200) {
      // With 200 items the limit is 3: a character found three times stays, one found four times
      // loses all its entries.
      const std::size_t limit = n / 100 + 1;
      std::vector<std::pair<char32_t, std::size_t>> kept;
      kept.reserve(index_.size());
      for (std::size_t s = 0; s < index_.size();) {
        std::size_t e = s;
        while (e < index_.size() && index_[e].first == index_[s].first) ++e;
        if (e - s <= limit) kept.insert(kept.end(), index_.begin() + static_cast<std::ptrdiff_t>(s),
                                        index_.begin() + static_cast<std::ptrdiff_t>(e));
        s = e;
      }
      index_.swap(kept);
    }
    // The extra entry at the front lets j = 0 read a run length of 0 without a special case.
    prev_.assign(n + 1, 0);
    cur_.assign(n + 1, 0);
  }

  // Expects prev_ and cur_ to be all zeros and leaves them so for the next call. A size of 0 means
  // the ranges share nothing that counts.
  Block longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    std::size_t besti = alo, bestj = blo, bestsize = 0;
    // prev_[j + 1]: length of the common run ending at a[i - 1] and b[j]; cur_ for a[i].
    for (std::size_t i = alo; i < ahi; ++i) {
      // Jumps to the first occurrence of a[i] at or after `blo`; as positions rise, the first one
      // at or past `bhi` ends the scan.
      const auto lo = std::lower_bound(index_.begin(), index_.end(), std::make_pair(a_[i], blo));
      for (auto it = lo; it != index_.end() && it->first == a_[i]; ++it) {
        const std::size_t j = it->second;
        if (j >= bhi) break;
        const std::size_t k = prev_[j] + 1;
        cur_[j + 1] = k;
        cur_touched_.push_back(j + 1);
        // Strictly greater, so on a tie the earliest run in a, then in b, stays. A run of 3 ending
        // at i = 6 starts at 6 + 1 - 3 = 4.
        if (k > bestsize) {
          besti = i + 1 - k;
          bestj = j + 1 - k;
          bestsize = k;
        }
      }
      // Clearing only the entries that were set costs as much as the matches found, not the length
      // of b. The zeroed row then becomes the next cur_.
      for (const std::size_t t : prev_touched_) prev_[t] = 0;
      prev_touched_.clear();
      std::swap(prev_, cur_);
      std::swap(prev_touched_, cur_touched_);
    }
    for (const std::size_t t : prev_touched_) prev_[t] = 0;
    prev_touched_.clear();
    // Items left out of the index may still extend the run at its ends.
    while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    // This also runs when the index gave nothing: the start is then `alo` and `blo`, so equal
    // left-out items there still form a block.
    while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize]) {
      ++bestsize;
    }
    return {besti, bestj, bestsize};
  }

  // A work list replaces recursion, so call depth does not grow with the input; the order of the
  // ranges does not matter to a sum.
  std::size_t total() {
    std::size_t sum = 0;
    std::vector<std::array<std::size_t, 4>> work{{0, a_.size(), 0, b_.size()}};
    while (!work.empty()) {
      const auto [alo, ahi, blo, bhi] = work.back();
      work.pop_back();
      const Block m = longest(alo, ahi, blo, bhi);
      if (m.size == 0) continue;
      sum += m.size;
      // A side is worth searching only if both texts have items there. For "abxcd" and "abcd",
      // "ab" is found first, then "xcd" against "cd" adds 2, for a total of 4.
      if (alo < m.i && blo < m.j) work.push_back({alo, m.i, blo, m.j});
      if (m.i + m.size < ahi && m.j + m.size < bhi) work.push_back({m.i + m.size, ahi, m.j + m.size, bhi});
    }
    return sum;
  }

 private:
  std::u32string_view a_, b_;
  std::vector<std::pair<char32_t, std::size_t>> index_;  // (item of b, position), sorted
  std::vector<std::size_t> prev_, cur_, prev_touched_, cur_touched_;
};

}  // namespace

std::size_t matching_size(std::u32string_view a, std::u32string_view b) {
  if (a.empty() || b.empty()) return 0;
  return Matcher(a, b).total();
}

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t len = a.size() + b.size();
  if (len == 0) return 1.0;
  // The example of 4 matching items in lengths 5 and 4 gives 8 / 9, about 0.89.
  return 2.0 * static_cast<double>(matching_size(a, b)) / static_cast<double>(len);
}

double similarity_ratio(std::string_view a, std::string_view b) {
  return similarity_ratio(utf8_decode(a), utf8_decode(b));
}

}  // namespace vv::util
