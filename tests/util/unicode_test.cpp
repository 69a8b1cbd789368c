/*
 * Holds the Unicode helpers to fixed expectations: counting and cutting by code point, repairing
 * malformed UTF-8, full and simple case mapping, character classes, trimming and line splitting.
 * Some helpers are called with both UTF-8 and UTF-32 text. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "veltrinvoice/util/unicode.h"

namespace vv::util {
namespace {

TEST(UnicodeTest, LengthsAndCutsCountCodePoints) {
  EXPECT_EQ(cp_length(""), 0u);
  EXPECT_EQ(cp_length("abc"), 3u);
  // 6 + 1 + 2 + 1 + 1 = 11 code points, although the text takes 19 bytes in UTF-8.
  EXPECT_EQ(cp_length("Straße 日本 😀"), 11u);
  EXPECT_EQ(cp_cut("Straße 日本 😀", 6), "Straße");
  EXPECT_EQ(cp_cut("日本😀x", 3), "日本😀");
  EXPECT_EQ(cp_cut("abc", 10), "abc");
  EXPECT_EQ(cp_cut("abc", 0), "");
  // The characters before x take 1, 2 and 3 bytes, so byte 6 is where the fourth one, index 3,
  // begins.
  EXPECT_EQ(cp_index_of_byte("aß日x", 6), 3u);
}

TEST(UnicodeTest, InvalidUtf8BecomesReplacementCharacters) {
  const std::string bad = std::string("ok") + "\xC3" + "x" + "\xFF\xFE" + "\xE6\x97";  // cut, stray, truncated
  EXPECT_FALSE(utf8_valid(bad));
  EXPECT_TRUE(utf8_valid("Straße 😀"));
  const std::string fixed = utf8_repair(bad);
  EXPECT_TRUE(utf8_valid(fixed));
  // The lone lead byte gives one replacement and the x after it survives. The two stray bytes give
  // one each, while the truncated pair at the end gives a single one for both bytes.
  EXPECT_EQ(fixed, "ok\uFFFDx\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8_decode(bad), U"ok\uFFFDx\uFFFD\uFFFD\uFFFD");
  // An encoded surrogate is ill-formed too; a cut never splits a character.
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));
  EXPECT_TRUE(utf8_valid(cp_cut(bad, 4)));
  EXPECT_EQ(utf8_encode(U"a\U0001F600"), "a😀");
}

TEST(UnicodeTest, FullCaseMappings) {
  // Full mappings may lengthen the text: ß becomes two letters and the ﬃ ligature three. Callers
  // cannot assume that the length stays the same.
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_upper("ŉ ﬃ ǅ"), "ʼN FFI Ǆ");
  EXPECT_EQ(to_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");  // final sigma
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(fold_case("Straße"), "strasse");
  EXPECT_EQ(fold_case("ÄHM"), "ähm");
  EXPECT_EQ(to_upper(std::u32string_view(U"ß")), U"SS");
  EXPECT_EQ(simple_fold(U'K'), U'k');
  EXPECT_EQ(simple_fold(U'\u212A'), U'k');  // Kelvin sign
  EXPECT_EQ(simple_fold(U'ß'), U'ß');       // simple folding keeps one character
  EXPECT_EQ(to_upper(std::string("\xFF")), "\uFFFD");
}

TEST(UnicodeTest, SpaceIsExactlyPythonsIsspace) {
  // Every code point for which Python's str.isspace() is true.
  const std::set<char32_t> spaces = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                                     0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                                     0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                     0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  // Walks the whole code space, surrogates included. A failure is added only on a mismatch, which
  // avoids over a million passing assertions and prints the offending value in hex.
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (is_space(c) != (spaces.count(c) != 0)) ADD_FAILURE() << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTest, CharacterClasses) {
  struct Row {
    char32_t c;
    bool letter, word, decimal, printable;
  };
  // Being a word character is wider than being a letter or a decimal digit: the underscore, the
  // Roman numeral and the fraction are neither, yet count as word characters. The combining accent
  // does not.
  const Row rows[] = {
      {U'a', true, true, false, true},       {U'Z', true, true, false, true},
      {U'_', false, true, false, true},      {U'5', false, true, true, true},
      {U'\u0663', false, true, true, true},  // Arabic-Indic three
      {U'\u216B', false, true, false, true},  // Roman numeral twelve
      {U'\u00BD', false, true, false, true},  // one half
      {U'日', true, true, false, true},      {U'ー', true, true, false, true},
      {U'・', false, false, false, true},    {U'-', false, false, false, true},
      {U'\'', false, false, false, true},    {U'\u0301', false, false, false, true},
      {U'\u200B', false, false, false, false}, {U' ', false, false, false, true},
      {U'\n', false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<unsigned>(r.c));
    EXPECT_EQ(is_letter(r.c), r.letter);
    EXPECT_EQ(is_word_char(r.c), r.word);
    EXPECT_EQ(is_decimal(r.c), r.decimal);
    EXPECT_EQ(is_printable(r.c), r.printable);
  }
}

TEST(UnicodeTest, TrimAndLines) {
  EXPECT_EQ(trim("\u3000 a b\t\u00A0\n"), "a b");
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_TRUE(is_blank(" \u2028\t"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_EQ(trim(std::u32string_view(U" x\u2009")), U"x");
  // Same boundaries as Python's str.splitlines().
  const auto lines = split_lines("a\nb\r\nc\rd\x0b" "e\x0c" "f\x1cg\x1dh\x1ei\u0085j\u2028k\u2029l\n");
  // Twelve breaks give twelve lines: \r\n counts as one break, and the break at the very end opens
  // no empty line after it.
  const std::vector<std::string_view> expected = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("\n"), std::vector<std::string_view>{""});
  EXPECT_EQ(split_lines("a\n\n"), (std::vector<std::string_view>{"a", ""}));
}

}  // namespace
}  // namespace vv::util
