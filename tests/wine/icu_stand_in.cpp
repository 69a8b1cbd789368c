// A stand-in for the few ICU calls util/unicode.cpp makes: there is no ICU for mingw here and
// Wine has no icu.dll, so the product's Unicode helpers are linked against this instead. It
// knows ASCII, Latin-1's controls and blanks and a handful of other blanks and format marks,
// and calls every other code point a letter; it has no case data (case mapping then leaves the
// text as it is, as util/unicode.cpp does without ICU's data). The real rules are tested
// natively; here they only need to be plausible for the bridge's own texts.
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

extern "C" {

int8_t u_charType(UChar32 c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return U_CONTROL_CHAR;
  if (c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
      c == 0x3000)
    return U_SPACE_SEPARATOR;
  if (c == 0x2028) return U_LINE_SEPARATOR;
  if (c == 0x2029) return U_PARAGRAPH_SEPARATOR;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0xFEFF) return U_FORMAT_CHAR;
  if (c >= 0xD800 && c <= 0xDFFF) return U_SURROGATE;
  if (c >= 0xE000 && c <= 0xF8FF) return U_PRIVATE_USE_CHAR;
  if (c < 0 || c > 0x10FFFF || (c & 0xFFFE) == 0xFFFE) return U_UNASSIGNED;
  if (c >= '0' && c <= '9') return U_DECIMAL_DIGIT_NUMBER;
  if (c >= 'A' && c <= 'Z') return U_UPPERCASE_LETTER;
  if (c >= 'a' && c <= 'z') return U_LOWERCASE_LETTER;
  if (c < 0x7F) return U_OTHER_PUNCTUATION;
  return U_OTHER_LETTER;
}

UCharDirection u_charDirection(UChar32 c) {
  if (c == 0x0A || c == 0x0D || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2029) return U_BLOCK_SEPARATOR;
  if (c == 0x09 || c == 0x0B || c == 0x1F) return U_SEGMENT_SEPARATOR;
  if (c == 0x0C || u_charType(c) == U_SPACE_SEPARATOR || c == 0x2028) return U_WHITE_SPACE_NEUTRAL;
  return U_LEFT_TO_RIGHT;
}

UChar32 u_foldCase(UChar32 c, uint32_t) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

UCaseMap* ucasemap_open(const char*, uint32_t, UErrorCode* err) {
  *err = U_UNSUPPORTED_ERROR;
  return nullptr;
}
void ucasemap_close(UCaseMap*) {}

int32_t ucasemap_utf8FoldCase(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode* err) {
  *err = U_UNSUPPORTED_ERROR;
  return 0;
}
int32_t ucasemap_utf8ToUpper(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode* err) {
  *err = U_UNSUPPORTED_ERROR;
  return 0;
}
int32_t ucasemap_utf8ToLower(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode* err) {
  *err = U_UNSUPPORTED_ERROR;
  return 0;
}

}  // extern "C"
