#pragma once
// Unicode plumbing for every text rule: lengths and cuts are in code points (never bytes or
// UTF-16 units), case mapping is Unicode's full, language-neutral mapping, and character
// classes follow the Unicode character database. Text is UTF-8 in std::string; an invalid
// byte sequence decodes to U+FFFD (one per maximal ill-formed subpart), so junk input never
// crashes a rule and never produces invalid output.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vv::util {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// --- UTF-8 <-> code points ---
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view cps);
// Inline and free of the character database, so code built without it (the Windows layer's
// cross build) encodes the same way.
inline void utf8_append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
bool utf8_valid(std::string_view text);
// `text` itself when valid, else a copy with each ill-formed subpart replaced by U+FFFD.
std::string utf8_repair(std::string_view text);

// --- lengths and cuts, in code points ---
std::size_t cp_length(std::string_view text);
// The first `n` code points (the whole text when it is shorter).
std::string cp_cut(std::string_view text, std::size_t n);
// Code-point index of a byte offset into valid UTF-8 (an offset inside a character counts
// the characters that start before it).
std::size_t cp_index_of_byte(std::string_view text, std::size_t byte_offset);

// --- case mapping (full mappings, root locale) ---
std::string fold_case(std::string_view text);  // full case folding: "Straße" -> "strasse"
std::string to_upper(std::string_view text);   // full upper-casing: "ß" -> "SS"
std::string to_lower(std::string_view text);   // full lower-casing, final sigma included
std::u32string fold_case(std::u32string_view text);
std::u32string to_upper(std::u32string_view text);
std::u32string to_lower(std::u32string_view text);
// Simple (one-to-one) case folding of one code point, for character-by-character
// case-insensitive comparison.
char32_t simple_fold(char32_t cp);

// --- character classes ---
bool is_letter(char32_t cp);     // alphabetic: general category L*
bool is_decimal(char32_t cp);    // decimal digit: Nd
bool is_word_char(char32_t cp);  // letter, number (N*) or underscore
bool is_space(char32_t cp);      // white space: category Zs or bidi class WS, B or S
bool is_printable(char32_t cp);  // not a control/format/unassigned/separator, except U+0020

// --- trimming ---
// Without white space (is_space) at both ends. The copy is deliberate: a view into a
// temporary argument would dangle in the common `auto t = trim(f());`.
std::string trim(std::string_view text);
std::u32string trim(std::u32string_view text);
bool is_blank(std::string_view text);  // empty or white space only

// --- lines ---
// Lines split at every Unicode line boundary (LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085,
// U+2028, U+2029), without their breaks; a break at the very end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vv::util
