#pragma once
// Sequence similarity (Ratcliff/Obershelp "gestalt pattern matching"), computed exactly as
// Python's difflib.SequenceMatcher(None, a, b).ratio() does, so thresholds tuned against it
// carry over: 2*M / (|a| + |b|), M being the total size of the matching blocks (the longest
// common run, earliest in a and then in b on ties, then recursively left and right of it).
// As in difflib, when b has 200 or more items, items that occur in b more than
// (|b| / 100 + 1) times cannot start or continue a run inside the search (they may still
// extend a found run at its ends). Two empty sequences have ratio 1.
#include <cstddef>
#include <string_view>

namespace vv::util {

// Total size of the matching blocks of a against b.
std::size_t matching_size(std::u32string_view a, std::u32string_view b);

double similarity_ratio(std::u32string_view a, std::u32string_view b);
// Same, over the code points of two UTF-8 texts.
double similarity_ratio(std::string_view a, std::string_view b);

}  // namespace vv::util
