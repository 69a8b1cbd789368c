#include "veltrinvoice/text/capitalize.h"

#include <algorithm>

#include "veltrinvoice/util/unicode.h"

namespace vv::capitalize {

namespace {

bool is_opener(char32_t c) { return OPENERS.find(c) != std::u32string_view::npos; }
bool is_closer(char32_t c) { return CLOSERS.find(c) != std::u32string_view::npos; }
bool is_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// Whether the text up to and including the mark at `mark` ends in an abbreviation or an
// initial ("J."), after which a full stop does not end the sentence.
bool blocked(const std::u32string& t, std::size_t mark) {
  std::size_t start = mark;
  while (start > 0 && !util::is_space(t[start - 1])) --start;
  const std::u32string token = util::to_lower(std::u32string_view(t).substr(start, mark + 1 - start));
  if (std::find(ABBREVIATIONS.begin(), ABBREVIATIONS.end(), token) != ABBREVIATIONS.end()) return true;
  return token.size() == 2 && util::is_letter(token[0]) && token[1] == U'.';
}

// The same walk for ASCII text, over its bytes and in place: an ASCII letter's upper case is
// one ASCII letter, and the openers, closers and white space met here are all ASCII.
bool ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_opener(char c) { return c == '"' || c == '\'' || c == '(' || c == '[' || c == '{'; }
bool ascii_closer(char c) { return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}'; }

bool ascii_blocked(std::string_view t, std::size_t mark) {
  std::size_t start = mark;
  while (start > 0 && !ascii_space(t[start - 1])) --start;
  const std::string_view token = t.substr(start, mark + 1 - start);
  if (token.size() == 2 && ascii_letter(token[0]) && token[1] == '.') return true;  // an initial
  return std::any_of(ABBREVIATIONS.begin(), ABBREVIATIONS.end(), [token](std::u32string_view abbreviation) {
    return abbreviation.size() == token.size() &&
           std::equal(token.begin(), token.end(), abbreviation.begin(), [](char c, char32_t a) {
             return static_cast<char32_t>((c >= 'A' && c <= 'Z') ? c + 32 : c) == a;
           });
  });
}

std::string capitalize_ascii(std::string_view text) {
  std::string out(text);
  bool capital = true;
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = out[i];
    if (capital) {
      if (ascii_space(c) || ascii_opener(c)) continue;
      capital = false;
      if (c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 32);
      continue;
    }
    if (!is_mark(static_cast<char32_t>(c))) continue;
    std::size_t j = i + 1;
    while (j < n && ascii_closer(out[j])) ++j;
    if (j < n && ascii_space(out[j]) && !ascii_blocked(out, i)) {
      i = j - 1;
      capital = true;
    }
  }
  return out;
}

}  // namespace

std::string capitalize_sentences(std::string_view text) {
  if (util::is_blank(text)) return std::string(text);
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return capitalize_ascii(text);
  const std::u32string t = util::utf8_decode(text);
  std::u32string out;
  out.reserve(t.size() + 8);
  bool capital = true;
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = t[i];
    if (capital) {
      if (util::is_space(c) || is_opener(c)) {
        out.push_back(c);
        continue;
      }
      capital = false;
      if (util::is_letter(c)) {
        out += util::to_upper(std::u32string_view(&t[i], 1));
      } else {
        out.push_back(c);  // a digit or symbol starts the sentence as it is
      }
      continue;
    }
    out.push_back(c);
    if (!is_mark(c)) continue;
    std::size_t j = i + 1;
    while (j < n && is_closer(t[j])) ++j;
    if (j < n && util::is_space(t[j]) && !blocked(t, i)) {
      out.append(t, i + 1, j - (i + 1));  // the closers stay as they are
      i = j - 1;
      capital = true;
    }
  }
  return util::utf8_encode(out);
}

}  // namespace vv::capitalize
