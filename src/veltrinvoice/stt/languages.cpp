/*
 * Holds the table of transcription languages and answers lookups over it. The named languages and
 * the auto-detect entry are kept apart, so the list stays in name order and has no row with an
 * empty code; the lookups therefore deal with the empty code first and then scan the table from
 * the top. Both are built once, on first use, and never change, so callers may keep references to
 * them.
 */
#include "veltrinvoice/stt/languages.h"

namespace vv::languages {

const std::vector<Language>& LANGUAGES() {
  // A function-local static is built on the first call, once even when threads race for it, so
  // start-up code in another source file can already use it. A new row has to keep the name order
  // and bring a code no other row has, because lookups stop at the first match.
  static const std::vector<Language> list = {
      {"Afrikaans", "af"},
      {"Albanian", "sq"},
      {"Amharic", "am"},
      {"Arabic", "ar"},
      {"Armenian", "hy"},
      {"Assamese", "as"},
      {"Azerbaijani", "az"},
      {"Bashkir", "ba"},
      {"Basque", "eu"},
      {"Belarusian", "be"},
      {"Bengali", "bn"},
      {"Bosnian", "bs"},
      {"Breton", "br"},
      {"Bulgarian", "bg"},
      {"Burmese", "my"},
      {"Cantonese", "yue"},
      {"Catalan", "ca"},
      {"Chinese", "zh"},
      {"Croatian", "hr"},
      {"Czech", "cs"},
      {"Danish", "da"},
      {"Dutch", "nl"},
      {"English", "en"},
      {"Estonian", "et"},
      {"Faroese", "fo"},
      {"Finnish", "fi"},
      {"French", "fr"},
      {"Galician", "gl"},
      {"Georgian", "ka"},
      {"German", "de"},
      {"Greek", "el"},
      {"Gujarati", "gu"},
      {"Haitian Creole", "ht"},
      {"Hausa", "ha"},
      {"Hawaiian", "haw"},
      {"Hebrew", "he"},
      {"Hindi", "hi"},
      {"Hungarian", "hu"},
      {"Icelandic", "is"},
      {"Indonesian", "id"},
      {"Italian", "it"},
      {"Japanese", "ja"},
      {"Javanese", "jw"},
      {"Kannada", "kn"},
      {"Kazakh", "kk"},
      {"Khmer", "km"},
      {"Korean", "ko"},
      {"Lao", "lo"},
      {"Latin", "la"},
      {"Latvian", "lv"},
      {"Lingala", "ln"},
      {"Lithuanian", "lt"},
      {"Luxembourgish", "lb"},
      {"Macedonian", "mk"},
      {"Malagasy", "mg"},
      {"Malay", "ms"},
      {"Malayalam", "ml"},
      {"Maltese", "mt"},
      {"Maori", "mi"},
      {"Marathi", "mr"},
      {"Mongolian", "mn"},
      {"Nepali", "ne"},
      {"Norwegian", "no"},
      {"Nynorsk", "nn"},
      {"Occitan", "oc"},
      {"Pashto", "ps"},
      {"Persian", "fa"},
      {"Polish", "pl"},
      {"Portuguese", "pt"},
      {"Punjabi", "pa"},
      {"Romanian", "ro"},
      {"Russian", "ru"},
      {"Sanskrit", "sa"},
      {"Serbian", "sr"},
      {"Shona", "sn"},
      {"Sindhi", "sd"},
      {"Sinhala", "si"},
      {"Slovak", "sk"},
      {"Slovenian", "sl"},
      {"Somali", "so"},
      {"Spanish", "es"},
      {"Sundanese", "su"},
      {"Swahili", "sw"},
      {"Swedish", "sv"},
      {"Tagalog", "tl"},
      {"Tajik", "tg"},
      {"Tamil", "ta"},
      {"Tatar", "tt"},
      {"Telugu", "te"},
      {"Thai", "th"},
      {"Tibetan", "bo"},
      {"Turkish", "tr"},
      {"Turkmen", "tk"},
      {"Ukrainian", "uk"},
      {"Urdu", "ur"},
      {"Uzbek", "uz"},
      {"Vietnamese", "vi"},
      {"Welsh", "cy"},
      {"Yiddish", "yi"},
      {"Yoruba", "yo"},
  };
  return list;
}

const Language& AUTO() {
  static const Language automatic{"Auto-detect", ""};
  return automatic;
}

std::vector<Language> options() {
  std::vector<Language> out;
  // One allocation holds the 100 rows plus AUTO, which goes in first and so is entry 0 of the
  // selector.
  out.reserve(LANGUAGES().size() + 1);
  out.push_back(AUTO());
  out.insert(out.end(), LANGUAGES().begin(), LANGUAGES().end());
  return out;
}

// Codes are compared byte for byte: "en" is known, "EN" and "en-US" are not.
bool is_known(std::string_view code) {
  if (code.empty()) return true;
  for (const auto& lang : LANGUAGES())
    if (lang.code == code) return true;
  return false;
}

std::string name_for(std::string_view code) {
  if (code.empty()) return AUTO().name;
  for (const auto& lang : LANGUAGES())
    if (lang.code == code) return lang.name;
  return std::string(code);
}

}  // namespace vv::languages
