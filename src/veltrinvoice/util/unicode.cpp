/*
 * Measures, cuts, maps, classifies and splits text by code point. The UTF-8 walks share next_cp,
 * whose negative result marks an ill-formed piece that counts as one character and is written out
 * as U+FFFD. Case mapping takes a short path for pure ASCII; other text is repaired first and then
 * mapped by ICU through a case map kept per thread. The UTF-32 case overloads go through UTF-8 and
 * back, so both forms follow the same mapping. Functions that return views point into the caller's
 * text, which must outlive them.
 */
#include "veltrinvoice/util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace vv::util {

namespace {

// Decodes the code point at `i`, advancing `i`; ill-formed input yields a negative value
// after ICU's maximal-subpart step.
inline int32_t next_cp(std::string_view s, int32_t& i) {
  // The caller must keep `i` below the size, because U8_NEXT reads the lead byte without a bounds
  // check. It moves `i` by at least one byte even on bad input, which is what ends the loops built
  // on it.
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  U8_NEXT(p, i, n, c);
  return c;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Opened on a thread's first call and closed when that thread ends; callers borrow the pointer and
// must not close it. A failed open is remembered as null and not tried again on that thread.
UCaseMap* case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
    if (U_FAILURE(err)) m.reset();
    return m;
  }();
  return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, Utf8CaseFn fn) {
  if (text.empty()) return {};
  // ICU gets valid UTF-8 only, and the fallbacks below that return `src` then give valid text too.
  const std::string src = utf8_repair(text);
  UCaseMap* m = case_map();
  if (m == nullptr) return src;  // no case data: leave the text as it is
  // Mapping can lengthen text, so the first buffer leaves room: 10 bytes of source get 10 + 5 + 16
  // = 31.
  std::string out(src.size() + src.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = fn(m, out.data(), static_cast<int32_t>(out.size()), src.data(),
                           static_cast<int32_t>(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU still reports the full length needed, so the second attempt fits exactly.
      // The missing room for a terminator is only a warning there, which U_FAILURE does not count.
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (U_FAILURE(err)) return src;
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  return src;
}

// Gives map_case one function type through which it can call folding, upper-casing or
// lower-casing.
int32_t fold_fn(const UCaseMap* m, char* d, int32_t dc, const char* s, int32_t sl, UErrorCode* e) {
  return ucasemap_utf8FoldCase(m, d, dc, s, sl, e);
}
int32_t upper_fn(const UCaseMap* m, char* d, int32_t dc, const char* s, int32_t sl, UErrorCode* e) {
  return ucasemap_utf8ToUpper(m, d, dc, s, sl, e);
}
int32_t lower_fn(const UCaseMap* m, char* d, int32_t dc, const char* s, int32_t sl, UErrorCode* e) {
  return ucasemap_utf8ToLower(m, d, dc, s, sl, e);
}

// Empty text counts as ASCII. The cast matters where char is signed: bytes from 0x80 up would be
// negative and pass the test.
bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// `shift` is the signed distance between the cases: 'A' is 65 and 65 + 32 gives 'a', while
// upper-casing passes -32.
std::string ascii_mapped(std::string_view text, char from, char to, int shift) {
  std::string out(text);
  for (char& c : out)
    if (c >= from && c <= to) c = static_cast<char>(c + shift);
  return out;
}

}  // namespace

std::u32string utf8_decode(std::string_view text) {
  // A code point takes at least one byte, so one slot per byte is enough; the surplus is cut at
  // the end. A two-byte "é" gets two slots and fills one.
  std::u32string out(text.size(), U'\0');
  std::size_t written = 0;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if (byte < 0x80) {  // most text: one byte, one code point
      out[written++] = byte;
      ++i;
      continue;
    }
    const int32_t c = next_cp(text, i);
    out[written++] = c < 0 ? kReplacementChar : static_cast<char32_t>(c);
  }
  out.resize(written);
  return out;
}

std::string utf8_encode(std::u32string_view cps) {
  std::string out;
  std::size_t i = 0;
  // An ASCII stretch is copied byte for byte; the rest goes through the full encoder.
  while (i < cps.size() && cps[i] < 0x80) ++i;
  out.resize(i);
  for (std::size_t k = 0; k < i; ++k) out[k] = static_cast<char>(cps[k]);
  if (i == cps.size()) return out;
  out.reserve(cps.size() + cps.size() / 2);
  // utf8_append turns surrogates and values above 0x10FFFF into U+FFFD, so the result is valid
  // UTF-8 whatever `cps` holds.
  for (; i < cps.size(); ++i) utf8_append(out, cps[i]);
  return out;
}

bool utf8_valid(std::string_view text) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t block;
      // memcpy reads the block at any alignment. The mask tests the top bit of each byte, so byte
      // order does not matter.
      std::memcpy(&block, text.data() + i, 8);
      if ((block & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    // Reached with a non-ASCII byte within the next eight, or with fewer than eight left. ASCII
    // bytes before it are stepped over singly, then the block test is tried again.
    if (static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) < 0x80) {
      ++i;
      continue;
    }
    if (next_cp(text, i) < 0) return false;
  }
  return true;
}

std::string utf8_repair(std::string_view text) {
  if (utf8_valid(text)) return std::string(text);
  std::string out;
  // Repair can lengthen text: a lone 0xFF byte becomes the three bytes of U+FFFD. The reserve is
  // only a first guess.
  out.reserve(text.size() + 8);
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t c = next_cp(text, i);
    utf8_append(out, c < 0 ? kReplacementChar : static_cast<char32_t>(c));
  }
  return out;
}

// Counts an ill-formed piece as one, so the result equals the length of utf8_decode of the same
// text.
std::size_t cp_length(std::string_view text) {
  std::size_t count = 0;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    next_cp(text, i);
    ++count;
  }
  return count;
}

std::string cp_cut(std::string_view text, std::size_t n) {
  int32_t i = 0;
  const auto size = static_cast<int32_t>(text.size());
  std::size_t count = 0;
  while (i < size && count < n) {
    next_cp(text, i);
    ++count;
  }
  // The cut falls between code points of the unrepaired text. Repair turns each ill-formed piece
  // into one U+FFFD, so the count stays within `n`.
  return utf8_repair(text.substr(0, static_cast<std::size_t>(i)));
}

// Counts the bytes that are not continuation bytes (10xxxxxx). In "aéb" offsets 2 (inside the "é")
// and 3 (after it) both give 2; an offset past the end is taken as the end.
std::size_t cp_index_of_byte(std::string_view text, std::size_t byte_offset) {
  if (byte_offset > text.size()) byte_offset = text.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < byte_offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// ASCII text maps the same under every full mapping, and most text this program compares
// (keys, header names, codes) is ASCII: it skips ICU.
std::string fold_case(std::string_view text) {
  return is_ascii(text) ? ascii_mapped(text, 'A', 'Z', 'a' - 'A') : map_case(text, fold_fn);
}
std::string to_upper(std::string_view text) {
  return is_ascii(text) ? ascii_mapped(text, 'a', 'z', 'A' - 'a') : map_case(text, upper_fn);
}
std::string to_lower(std::string_view text) {
  return is_ascii(text) ? ascii_mapped(text, 'A', 'Z', 'a' - 'A') : map_case(text, lower_fn);
}
// The length may change on the way: U"ß" upper-cased comes back as two code points. Surrogates in
// the input come back as U+FFFD.
std::u32string fold_case(std::u32string_view text) { return utf8_decode(fold_case(utf8_encode(text))); }
std::u32string to_upper(std::u32string_view text) { return utf8_decode(to_upper(utf8_encode(text))); }
std::u32string to_lower(std::u32string_view text) { return utf8_decode(to_lower(utf8_encode(text))); }

// One code point in, one out, so "ß" stays itself here, while fold_case makes "ss" of it. The two
// must not be mixed within one comparison.
char32_t simple_fold(char32_t cp) {
  if (cp < 0x80) return (cp >= U'A' && cp <= U'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

bool is_letter(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_decimal(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// Combining marks are in none of the listed categories, so a separate accent is not a word
// character. Number forms such as "½" are, although is_decimal rejects them.
bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == U' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  const auto c = static_cast<UChar32>(cp);
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  // The category test misses U+2028 (a line separator) and U+0085 (a control character); their
  // bidi classes, WS and B, catch them here.
  switch (u_charDirection(c)) {
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
      return true;
    default:
      return false;
  }
}

bool is_printable(char32_t cp) {
  // Tested first because U+0020 belongs to the space separators, which are refused below.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

namespace {
// Returns a view into `text`, valid only as long as that text is. Ill-formed bytes count as
// non-space, so they are kept at both ends.
std::string_view trimmed_view(std::string_view text) {
  std::size_t begin = 0;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  // Leading white space.
  while (i < n) {
    // `j` looks ahead, so that `i` stays at the start of the first character that is not white
    // space.
    int32_t j = i;
    const int32_t c = next_cp(text, j);
    if (c < 0 || !is_space(static_cast<char32_t>(c))) break;
    i = j;
  }
  begin = static_cast<std::size_t>(i);
  // Trailing white space. An ASCII tail is read backwards (the common case, and it keeps a
  // long text from being walked in full); otherwise walk forward, remembering where the last
  // non-space ended.
  for (std::size_t k = text.size(); k > begin; --k) {
    const auto byte = static_cast<unsigned char>(text[k - 1]);
    // Going backwards cannot tell where a multi-byte character starts, so the forward walk takes
    // over. For "é" and two blanks, the blanks are passed, byte 0xA9 stops the scan, and the walk
    // sets `end` to 2.
    if (byte >= 0x80) break;
    if (!is_space(byte)) return text.substr(begin, k - begin);
    if (k - 1 == begin) return text.substr(begin, 0);
  }
  std::size_t end = begin;
  while (i < n) {
    const int32_t c = next_cp(text, i);
    // `i` is already past the character, so `end` is the offset just after it.
    if (c < 0 || !is_space(static_cast<char32_t>(c))) end = static_cast<std::size_t>(i);
  }
  return text.substr(begin, end - begin);
}
}  // namespace

std::string trim(std::string_view text) { return std::string(trimmed_view(text)); }

std::u32string trim(std::u32string_view text) {
  // Each element is a whole code point, so both ends can be tested by index without decoding.
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return std::u32string(text.substr(b, e - b));
}

bool is_blank(std::string_view text) { return trimmed_view(text).empty(); }

// The lines are views into `text`. Two breaks in a row give an empty line between them, and empty
// text gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    // next_cp moves `i` past the break, so its start is kept here to end the line before it.
    const int32_t at = i;
    const int32_t c = next_cp(text, i);
    const bool brk = c == 0x0A || c == 0x0D || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                     c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) continue;
    lines.push_back(text.substr(start, static_cast<std::size_t>(at) - start));
    // CR LF counts as one break: "a\r\nb" gives "a" and "b", with no empty line between.
    if (c == 0x0D && i < n && text[static_cast<std::size_t>(i)] == '\n') ++i;
    start = static_cast<std::size_t>(i);
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace vv::util
