#pragma once
// The transcription languages offered in the settings window: 100 languages plus
// auto-detect. A code given to an engine forces that language; the empty code (the default)
// lets the model detect it.
#include <string>
#include <string_view>
#include <vector>

namespace vv::languages {

struct Language {
  std::string name;  // display name
  std::string code;  // ISO 639-1 where one exists; empty for auto-detect
};

// The 100 languages, sorted by name, with distinct codes.
const std::vector<Language>& LANGUAGES();
// ("Auto-detect", "").
const Language& AUTO();

// AUTO followed by every language (101 entries), for the selector.
std::vector<Language> options();
// True for the empty code and for any listed code.
bool is_known(std::string_view code);
// "Auto-detect" for the empty code, the listed name for a listed code, else the code itself.
std::string name_for(std::string_view code);

}  // namespace vv::languages
