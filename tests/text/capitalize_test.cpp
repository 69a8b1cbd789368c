#include <gtest/gtest.h>

#include <string>

#include "veltrinvoice/text/capitalize.h"

namespace vv::capitalize {
namespace {

TEST(CapitalizeTest, SentenceStarts) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"hello world! how are you? fine.", "Hello world! How are you? Fine."},
      // Abbreviations and initials do not end a sentence; ! and ? always do.
      {"see e.g. the docs. next", "See e.g. the docs. Next"},
      {"ask J. smith. ok", "Ask J. smith. Ok"},
      {"Mr. smith is here. yes", "Mr. smith is here. Yes"},
      {"at 5 P.M. we left", "At 5 P.M. we left"},
      {"call dr. who! now", "Call dr. who! Now"},
      {"plan a? b", "Plan a? B"},
      {"say J! now. x? y", "Say J! Now. X? Y"},  // a letter and ! or ? is no initial
      {"a.b. c", "A.b. C"},
      // Openers are skipped, closers may follow the mark.
      {"¿qué tal? bien", "¿Qué tal? Bien"},
      {"he said \"stop.\" then left", "He said \"stop.\" Then left"},
      {"(see this.) next", "(See this.) Next"},
      {"«bonjour». salut", "«Bonjour». Salut"},
      {"“quoted.” ‘then’ more", "“Quoted.” ‘Then’ more"},
      {"wow!! really", "Wow!! Really"},
      // A mark needs white space after it; a digit or symbol starts a sentence unchanged.
      {"end.next", "End.next"},
      {"3 apples. then", "3 apples. Then"},
      {"- item. next", "- item. Next"},
      {"hello.\nworld", "Hello.\nWorld"},
      {"  leading space. x", "  Leading space. X"},
      // Full upper-case forms, caseless scripts, nothing lower-cased.
      {"straße ist hier. ßuper", "Straße ist hier. SSuper"},
      {"ǆungla. ŉ", "Ǆungla. ʼN"},
      {"日本語。test. ok", "日本語。test. Ok"},
      {"HELLO. WORLD", "HELLO. WORLD"},
      {"   ", "   "},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = capitalize_sentences(c.in);
    EXPECT_EQ(once, c.out);
    EXPECT_EQ(capitalize_sentences(once), once);  // idempotent
  }
}

TEST(CapitalizeTest, TablesAndBadInput) {
  EXPECT_EQ(OPENERS.size(), 10u);
  EXPECT_EQ(CLOSERS.size(), 8u);
  EXPECT_EQ(capitalize_sentences("ok\xFF. fine"), "Ok\uFFFD. Fine");
}

}  // namespace
}  // namespace vv::capitalize
