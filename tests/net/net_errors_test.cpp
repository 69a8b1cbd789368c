/*
 * Pins the text a user reads when an online provider fails, from the smallest step to the finished
 * sentence. The first tests cover naming the provider, clipping text and finding a message inside
 * a response body. The later ones check the sentences built from those steps, where a message in
 * the body wins over the hint for the status, and the hint over a general phrase. No state is
 * shared between tests.
 */
#include "veltrinvoice/net/net_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace ne = vv::net_errors;

namespace {

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "é" is 0xC3 0xA9 and
// only 0xC3 is counted. The input must be valid UTF-8 for the number to mean characters.
size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TEST(NetErrors, ProviderLabels) {
  struct Case {
    std::string id, label;
  };
  // Known ids match after trimming and without regard to case. Unknown ones keep their spacing,
  // and unless they start with a capital, each letter that follows a non-letter is raised, so
  // "x2y_z" gives "X2Y_Z". A blank id gets the general name.
  const Case cases[] = {
      {"openai", "OpenAI"},
      {"  OpenAI-Compatible ", "OpenAI-compatible"},
      {"compatible", "OpenAI-compatible"},
      {"GROQ", "Groq"},
      {"ollama", "Ollama"},
      {"claude", "Claude"},
      {"anthropic", "Claude"},
      {"deepgram", "Deepgram"},
      {"my-server", "My-Server"},
      {"MyServer", "MyServer"},
      {"Local box ", "Local box "},  // starts upper case: unchanged, not even trimmed
      {"local llm", "Local Llm"},
      {"x2y_z", "X2Y_Z"},
      {" lower", " Lower"},
      {"", "The online provider"},
      {"   ", "The online provider"},
      {"émile", "Émile"},
  };
  for (const auto& c : cases) EXPECT_EQ(ne::provider_label(c.id), c.label) << "id '" << c.id << "'";
}

TEST(NetErrors, ClipCollapsesWhiteSpaceAndCutsInCharacters) {
  // The no-break space U+00A0 counts as white space too, so it becomes a plain space.
  EXPECT_EQ(ne::_clip("  a \n\t b\u00a0c  "), "a b c");
  std::string exact(220, 'x');
  EXPECT_EQ(ne::_clip(exact), exact);
  std::string over(221, 'x');
  EXPECT_EQ(ne::_clip(over), std::string(219, 'x') + "\u2026");
  // Trailing white space of the cut part goes before the ellipsis.
  std::string spaced = std::string(218, 'y') + " " + std::string(10, 'z');
  // The input has 229 characters. The first 219 are 218 y's and the space; the space is dropped,
  // so the result is 219 characters long, not 220.
  EXPECT_EQ(ne::_clip(spaced), std::string(218, 'y') + "\u2026");
  // Lengths are characters, not bytes.
  std::string accents;
  for (int i = 0; i < 230; ++i) accents += "é";
  std::string clipped = ne::_clip(accents);
  // The result is 219 two-byte letters plus a three-byte ellipsis: 220 characters in 441 bytes.
  EXPECT_EQ(code_points(clipped), 220u);
  EXPECT_EQ(clipped.substr(clipped.size() - 3), "\u2026");
}

TEST(NetErrors, MessageFromParsedBody) {
  using json = nlohmann::ordered_json;
  struct Case {
    const char* body;
    const char* message;
  };
  // The rows fix the search order: inside "error" first, then the top level. Blank strings and
  // values that are not strings are passed over, as with the list under "detail", and a body that
  // is neither an object nor a string yields nothing.
  const Case cases[] = {
      {R"("plain string")", "plain string"},
      {R"({"error": {"message": "quota gone", "msg": "x"}})", "quota gone"},
      {R"({"error": {"message": "  ", "msg": "from msg"}})", "from msg"},
      {R"({"error": {"detail": "from detail"}})", "from detail"},
      {R"({"error": "flat error"})", "flat error"},
      {R"({"error": {"code": 5}, "message": "top level"})", "top level"},
      {R"({"error": "   ", "err_msg": "err msg"})", "err msg"},
      {R"({"error_message": "em", "detail": "d"})", "em"},
      {R"({"detail": [1, 2], "reason": "why"})", "why"},
      {R"({"description": "desc"})", "desc"},
      {R"({"status": 500})", ""},
      {R"([{"message": "in a list"}])", ""},
      {R"(42)", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ne::_message_from_obj(json::parse(c.body)), c.message) << c.body;
}

TEST(NetErrors, ExtractMessageNeverShowsMarkupOrBrokenJson) {
  EXPECT_EQ(ne::_extract_message(""), "");
  EXPECT_EQ(ne::_extract_message("  {\"message\": \" spaced \\n out \"} "), "spaced out");
  EXPECT_EQ(ne::_extract_message("<html><body>Too Many Requests</body></html>"), "");
  // Text that opens like JSON but does not parse is dropped rather than shown as a fragment.
  EXPECT_EQ(ne::_extract_message("{\"error\": {\"message\": \"cut"), "");
  EXPECT_EQ(ne::_extract_message("[1, 2"), "");
  EXPECT_EQ(ne::_extract_message("  upstream   overloaded \n"), "upstream overloaded");
  std::string plain300(300, 'p');
  // Two limits meet here: plain text of up to 300 characters is accepted and then clipped to 220,
  // while 301 characters are rejected outright.
  EXPECT_EQ(ne::_extract_message(plain300), std::string(219, 'p') + "\u2026");
  EXPECT_EQ(ne::_extract_message(std::string(301, 'p')), "");
  // Invalid bytes never break anything.
  EXPECT_EQ(ne::_extract_message("bad \xff\xfe bytes"), "bad \uFFFD\uFFFD bytes");
}

TEST(NetErrors, ApiErrorMessage) {
  EXPECT_EQ(ne::api_error_message("openai", 429,
                                  R"({"error": {"message": "You exceeded\n  your current quota.", "type": "insufficient_quota"}})"),
            "OpenAI: You exceeded your current quota. (HTTP 429)");
  EXPECT_EQ(ne::api_error_message("openai", 429, "<!DOCTYPE html><html><title>429</title></html>"),
            "OpenAI: rate limit or quota exceeded — check the account's plan and billing (HTTP 429)");
  EXPECT_EQ(ne::api_error_message("openai", 418, ""), "OpenAI: returned an unexpected error (HTTP 418)");
  EXPECT_EQ(ne::api_error_message("groq", 401, "{}"), "Groq: the API key was rejected — check it in Settings (HTTP 401)");
  // Status 0 stands for no status, so the "(HTTP ...)" suffix is left out.
  EXPECT_EQ(ne::api_error_message("", 0, ""), "The online provider: returned an unexpected error");
  EXPECT_EQ(ne::api_error_message("deepgram", 503, "{\"err_msg\": \"busy\"}"), "Deepgram: busy (HTTP 503)");
  // A long provider message is clipped to 220 characters.
  std::string long_msg(500, 'm');
  std::string out = ne::api_error_message("claude", 400, "{\"error\": {\"message\": \"" + long_msg + "\"}}");
  // Only the provider's message is clipped; the label and the suffix come on top of the 220
  // characters.
  EXPECT_EQ(out, "Claude: " + std::string(219, 'm') + "\u2026 (HTTP 400)");
  // Every hint of the table, reached through a body that carries no message.
  for (const auto& [status, hint] : ne::detail::STATUS_HINT)
    EXPECT_EQ(ne::api_error_message("ollama", status, "<html/>"),
              "Ollama: " + std::string(hint) + " (HTTP " + std::to_string(status) + ")");
}

TEST(NetErrors, NetworkErrorMessage) {
  EXPECT_EQ(ne::network_error_message("groq", ""),
            "Couldn't reach Groq: the connection failed. Check your internet connection.");
  EXPECT_EQ(ne::network_error_message("openai", "  timed \n out "),
            "Couldn't reach OpenAI: timed out. Check your internet connection.");
  EXPECT_EQ(ne::network_error_message("", "refusing redirect from https to insecure http://"),
            "Couldn't reach The online provider: refusing redirect from https to insecure http://. Check your internet "
            "connection.");
}

// A server that took the whole request and then failed to answer is the service's fault, not
// the user's connection; before the request went out it is still "couldn't reach".
TEST(NetErrors, NoAnswerAfterTheRequestWentOut) {
  EXPECT_EQ(ne::transport_error_message("openai", "timed out", true),
            "OpenAI: the service didn't answer in time \u2014 try again shortly");
  EXPECT_EQ(ne::transport_error_message("deepgram", "", true),
            "Deepgram: the service didn't answer in time \u2014 try again shortly");
  // A reason other than a time-out is quoted in brackets after its white space is collapsed, while
  // "timed out" and an empty reason share the sentence above.
  EXPECT_EQ(ne::transport_error_message("ollama", " the server sent \n no response ", true),
            "Ollama: the service stopped answering (the server sent no response) \u2014 try again shortly");
  EXPECT_EQ(ne::transport_error_message("groq", "timed out", false), ne::network_error_message("groq", "timed out"));
}

}  // namespace
