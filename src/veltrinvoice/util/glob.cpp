/*
 * Matches a whole text against a wildcard pattern. glob_match hands the work to fnmatch, or on
 * Windows to glob_match_portable, which walks pattern and text with two indexes and leaves bracket
 * sets to match_set.
 */
#include "veltrinvoice/util/glob.h"

#ifndef _WIN32
#include <fnmatch.h>
#endif

#include <string>

namespace vv::util {

namespace {

// Folds ASCII letters only, whatever the locale.
unsigned char fold(unsigned char c, bool casefold) {
  return casefold && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Matches one byte against the set that starts at pattern[at] ('['). Sets `end` to the index
// after the closing ']'; false in `valid` when there is none.
bool match_set(std::string_view p, std::size_t at, unsigned char c, bool casefold, std::size_t& end, bool& valid) {
  std::size_t i = at + 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  const unsigned char fc = fold(c, casefold);
  // A ']' in first place is a member, so "[]a]" holds ']' and 'a'.
  while (i < p.size() && (first || p[i] != ']')) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(p[i]);
    unsigned char hi = lo;
    // A '-' just before the closing ']' is no range: "[a-]" holds 'a' and '-'.
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = static_cast<unsigned char>(p[i + 2]);
      i += 3;
    } else {
      ++i;
    }
    if (c >= lo && c <= hi) hit = true;
    if (casefold && fc >= fold(lo, true) && fc <= fold(hi, true)) hit = true;
    if (casefold && lo == hi && fold(lo, true) == fc) hit = true;
  }
  valid = i < p.size();
  end = i + 1;
  return hit != negate;
}

}  // namespace

bool glob_match_portable(std::string_view p, std::string_view s, bool casefold) {
  // Backtracking over the last `*` only: each `*` extends its run one byte at a time.
  std::size_t pi = 0, si = 0;
  // Pattern position after the last `*`, and the text position where its run currently ends.
  std::size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[si]);
    if (pi < p.size()) {
      const char pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (pc == '[') {
        std::size_t end = 0;
        bool valid = false;
        const bool hit = match_set(p, pi, c, casefold, end, valid);
        if (valid) {
          // A closed set that misses falls through to the backtracking below.
          if (hit) {
            pi = end;
            ++si;
            continue;
          }
        } else if (c == '[') {  // no closing ']': a plain '['
          ++pi;
          ++si;
          continue;
        }
      } else if (fold(static_cast<unsigned char>(pc), casefold) == fold(c, casefold)) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // With "*ab" on "aab", the second 'a' fails against 'b', so the star takes one byte and
    // matching restarts at text index 1. Earlier stars need no retry, because the last one can
    // absorb the same bytes.
    pi = star_p;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool glob_match(std::string_view pattern, std::string_view text, bool casefold) {
#ifdef _WIN32
  return glob_match_portable(pattern, text, casefold);
#else
  // fnmatch needs terminated strings, which a string_view does not promise.
  const std::string p(pattern), s(text);
  return ::fnmatch(p.c_str(), s.c_str(), FNM_NOESCAPE | (casefold ? FNM_CASEFOLD : 0)) == 0;
#endif
}

}  // namespace vv::util
