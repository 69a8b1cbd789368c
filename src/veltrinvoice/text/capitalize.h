#pragma once
// Sentence capitalisation: upper-cases the first letter of each sentence (its full Unicode
// upper-case form, so "ß" becomes "SS") and changes nothing else. Idempotent; pure.
#include <array>
#include <string>
#include <string_view>

namespace vv::capitalize {

// Skipped while looking for a sentence's first letter.
inline constexpr std::u32string_view OPENERS = U"\"'\u201C\u2018([{\u00BF\u00A1\u00AB";
// Allowed between a sentence mark and the white space after it.
inline constexpr std::u32string_view CLOSERS = U"\"'\u201D\u2019)]}\u00BB";
// After these (compared in lower case) a full stop does not end a sentence.
inline constexpr std::array<std::u32string_view, 19> ABBREVIATIONS = {
    U"e.g.", U"i.e.", U"etc.", U"vs.", U"cf.", U"al.", U"no.", U"mr.", U"mrs.", U"ms.",
    U"dr.",  U"prof.", U"sr.", U"jr.", U"st.", U"a.m.", U"p.m.", U"u.s.", U"u.k."};

// The text with sentence-initial letters upper-cased; empty or white-space-only text comes
// back unchanged. Invalid UTF-8 sequences become U+FFFD.
std::string capitalize_sentences(std::string_view text);

}  // namespace vv::capitalize
