// The online whole-clip engine against loopback stand-ins that speak the providers' own wire
// formats (multipart form or raw WAV up, each provider's JSON shape down).
#include "veltrinvoice/stt/online_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/fake_keystores.h"
#include "support/live_session_conformance.h"
#include "support/log_files.h"
#include "support/online_live_harness.h"
#include "support/provider_stand_ins.h"
#include "support/test_env.h"
#include "support/ws_stand_ins.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/net/http.h"
#include "veltrinvoice/net/net_errors.h"
#include "veltrinvoice/stt/live_session.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {
namespace {

using test::ProviderCall;
using test::ProviderStandIn;
using test::Reply;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The engine with the request time-out within a test's reach.
class Engine : public OnlineTranscribeEngine {
 public:
  using OnlineTranscribeEngine::OnlineTranscribeEngine;
  using OnlineTranscribeEngine::set_stream_opener;
  using OnlineTranscribeEngine::set_timeout_s;
};

// The loop variable has to be unsigned: a negative char would shift to a negative index. Byte 0xff
// gives 15 twice and so "ff".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<float> tone(size_t n = 3200) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.4f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
  return v;
}

// The names contain no commas or blanks, so a test can rebuild the joined prompt or the query
// exactly.
std::vector<std::string> numbered_terms(size_t n) {
  std::vector<std::string> terms;
  for (size_t i = 0; i < n; ++i) terms.push_back("Term" + std::to_string(i));
  return terms;
}

// The message of the EngineError that `fn` must throw.
template <typename F>
std::string failure_of(F&& fn) {
  // EngineError is caught first so that the general handler sees just the failures of another
  // type, which fail the test and are printed.
  try {
    fn();
  } catch (const EngineError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an engine error: " << e.what();
    return {};
  }
  // Reached when `fn` returns normally. The empty result lets the caller's comparison fail too,
  // without ending the test.
  ADD_FAILURE() << "no failure";
  return {};
}

// ---- What goes on the wire ------------------------------------------------------------------

TEST(OnlineWav, GoldenBytesClipScaleAndTruncate) {
  // NaN compares false with every limit, so an ordinary clamp can let it through. It is expected
  // to become silence.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Eight samples make 16 data bytes, so the RIFF size is 36 + 16 = 52, which is 0x34 in the
  // header below.
  std::vector<float> samples = {1.0f, -1.0f, 1.5f, -0.00001f, 0.5f, nan, -3.0f, 0.25f};
  const std::string header =
      "52494646" "34000000" "57415645"                  // RIFF, 36 + 16 data bytes, WAVE
      "666d7420" "10000000" "0100" "0100"                // fmt , 16, PCM, mono
      "803e0000" "007d0000" "0200" "1000"                // 16000 Hz, 32000 B/s, align 2, 16 bit
      "64617461" "10000000";                             // data, 16 bytes
  const std::string data =
      "ff7f" "0180" "ff7f" "0000"   // 32767, -32767, clipped 32767, -0.32767 -> 0
      "ff3f" "0000" "0180" "ff1f";  // 16383.5 -> 16383, NaN -> 0, clipped -32767, 8191
  EXPECT_EQ(hex(_wav_bytes(samples)), header + data);

  // No audio at all is still a valid file, with an empty data chunk.
  std::string empty = _wav_bytes({});
  // Those are 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
  EXPECT_EQ(empty.size(), 44u);
  auto parsed = test::parse_wav(empty);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->samples.empty());
}

TEST(OnlineMultipart, GoldenBytesInFieldOrderWithTheFilePartLast) {
  // The boundary is spelled out instead of taken from the code, so that changing the constant
  // shows up here.
  const std::string b = "----VeltrinVoiceFormBoundary7MA4YWxkTrZu0gW";
  const std::string expected = "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                               "whisper-large-v3\r\n"
                               "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n"
                               "json\r\n"
                               "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"prompt\"\r\n\r\n"
                               "Zori, Veltrin\r\n"
                               "--" + b + "\r\n" +
                               "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n"
                               "RIFF\x01\x02\r\n"
                               "\r\n--" + b + "--\r\n";
  // The file's bytes end in a line break of their own. Two breaks before the closing delimiter
  // show that the content is sent untrimmed and the part still gets its own ending.
  EXPECT_EQ(_multipart({{"model", "whisper-large-v3"}, {"response_format", "json"}, {"prompt", "Zori, Veltrin"}},
                       std::string("RIFF\x01\x02\r\n")),
            expected);
}

TEST(OnlineMultipart, LineBreaksInAValueCannotEndItsPart) {
  // The code's own constant is used here, so the value below contains the real delimiter even if
  // that constant changes.
  const std::string b = detail::BOUNDARY;
  // Pasted in unchanged, this value would end the prompt part and open a second "model" field.
  const std::string hostile = "Zori\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nevil";
  std::string body = _multipart({{"model", "m"}, {"prompt", hostile}}, _wav_bytes(tone(16)));
  auto parts = test::parse_multipart("multipart/form-data; boundary=" + b, body);
  ASSERT_TRUE(parts);
  // Three parts and not four: the delimiter inside the value did not start a new one.
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].data, "m");
  EXPECT_EQ((*parts)[1].name, "prompt");
  // A delimiter counts only at the start of a line, so removing the line breaks is enough even
  // though the boundary text itself may remain in the value.
  EXPECT_EQ((*parts)[1].data.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ((*parts)[2].name, "file");
}

// ---- Settings and the engine interface ------------------------------------------------------

TEST(OnlineEngine, ReadsItsSettingsTolerantly) {
  // An empty provider means "openai", and with no label given the display name is built from the
  // provider.
  Engine plain("", "whisper-1", "k");
  EXPECT_EQ(plain.provider(), "openai");
  EXPECT_EQ(plain.display_name(), "openai (online)");
  EXPECT_EQ(plain.engine_id(), "online");
  EXPECT_EQ(plain.streaming_endpoint_ms(), 700);
  // An online engine has no model files, so it counts as cached and has no cache folder.
  EXPECT_TRUE(plain.is_cached());
  EXPECT_FALSE(plain.is_gpu());
  EXPECT_EQ(plain.cache_dir(), "");
  EXPECT_TRUE(plain.supports_term_biasing());

  // The provider is trimmed and lower-cased, the address loses its outer blanks and trailing
  // slashes, and the pause length is accepted as the text "900".
  Engine mixed("  GrOq ", "m", "k", "  https://example.test/openai/v1// \t", "Groq Whisper", "900");
  EXPECT_EQ(mixed.provider(), "groq");
  EXPECT_EQ(mixed.base_url(), "https://example.test/openai/v1");
  EXPECT_EQ(mixed.display_name(), "Groq Whisper");
  EXPECT_EQ(mixed.streaming_endpoint_ms(), 900);

  // Text without a number, null, a list and an empty text all fall back to 700 ms instead of
  // failing.
  for (const util::Json& junk : {util::Json("soon"), util::Json(nullptr), util::Json::array(), util::Json("")}) {
    SCOPED_TRACE(junk.dump());
    EXPECT_EQ(Engine("deepgram", "nova-3", "k", "", "", junk).streaming_endpoint_ms(), 700);
  }
}

// No server is set up, because these checks have to fail before anything is sent.
TEST(OnlineEngine, LoadNeedsAKeyAndAModel) {
  struct Case {
    std::string provider, model, key;
    bool available;
  } cases[] = {
      {"groq", "whisper-large-v3-turbo", "gsk", true},
      {"groq", "whisper-large-v3-turbo", "", false},
      {"deepgram", "", "dg", false},  // a missing model is reported the same way
      {"openai-compatible", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.model + "/" + c.key);
    Engine e(c.provider, c.model, c.key);
    EXPECT_EQ(e.is_available(), c.available);
    if (c.available) {
      EXPECT_NO_THROW(e.load());
    } else {
      // The sentence names the key even when only the model is missing, and creating a live
      // session fails with the same words as load().
      EXPECT_EQ(failure_of([&] { e.load(); }), "Online STT (" + c.provider + ") needs an API key");
      EXPECT_EQ(failure_of([&] { e.create_streaming_session({}, 16000, "en"); }),
                "Online STT (" + c.provider + ") needs an API key");
    }
  }
}

// Deepgram streams with any model here, even an empty one, while for OpenAI it depends on the
// model. The provider counts as well: "gpt-transcribe" doesn't stream at groq, but it does with an
// empty provider, which means "openai".
TEST(OnlineEngine, OnlyDeepgramAndOpenAIRealtimeModelsStream) {
  struct Case {
    std::string provider, model;
    bool streams;
  } cases[] = {
      {"deepgram", "nova-2", true},        {"Deepgram", "", true},
      {"openai", "gpt-transcribe", true},  {"openai", "gpt-realtime-whisper", true},
      {"openai", "whisper-1", false},      {"groq", "gpt-transcribe", false},
      {"openai-compatible", "x", false},   {"", "gpt-transcribe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.model);
    EXPECT_EQ(Engine(c.provider, c.model, "k").supports_streaming(), c.streams);
  }
}

TEST(OnlineEngine, BiasTermsAreSwappedWholeWithoutBlanksOrLineBreaks) {
  Engine e("groq", "m", "k");
  // Line breaks turn into blanks, one for one, before blank terms are dropped. So "\r\n"
  // disappears, while "two\r\nlines" keeps two blanks. Tabs and outer blanks stay.
  e.set_bias_terms({"Zori", "", "   ", "\r\n", " Veltrin ", "two\r\nlines", "tab\tkept"});
  EXPECT_EQ(e.bias_terms(), (std::vector<std::string>{"Zori", " Veltrin ", "two  lines", "tab\tkept"}));
  // A new list replaces the old one; nothing from the first call may linger.
  e.set_bias_terms({"Vodaz"});
  EXPECT_EQ(e.bias_terms(), (std::vector<std::string>{"Vodaz"}));
  e.set_bias_terms({});
  EXPECT_TRUE(e.bias_terms().empty());
}

// ---- Uploads against the stand-ins ----------------------------------------------------------

class OnlineUpload : public ::testing::Test {
 protected:
  ProviderStandIn stand_in;
  void SetUp() override {
    // A request with another key is refused in the provider's own error format, which the failure
    // tests use with "wrong-key".
    stand_in.require_key("sk-test-key");
    // The padding shows that the engine trims the transcript before returning it.
    stand_in.set_transcript("  The quick brown fox.  ");
  }
};

// The rows run through one body with a branch per request form: a multipart upload for the
// OpenAI-compatible providers, raw WAV with a query for Deepgram.
TEST_F(OnlineUpload, EachProviderGetsItsOwnRequestShape) {
  struct Case {
    std::string name, provider, model, base_prefix, language;
    size_t terms;
    std::string path;
    Pairs fields;  // OpenAI-compatible: the text fields in order (prompt checked separately)
    Pairs query;   // Deepgram: the query before the terms
    std::string term_param;
  };
  // Deepgram's terms go into "keywords" for nova-2 and "keyterm" for the nova-3 family, and an
  // empty model is sent as nova-3. An unknown provider such as " My-Server " is treated like an
  // OpenAI-compatible one. A row without a language expects no language field at all.
  const Case cases[] = {
      {"openai with a language", "openai", "gpt-transcribe", "/v1", "en", 3, "/v1/audio/transcriptions",
       {{"model", "gpt-transcribe"}, {"response_format", "json"}, {"language", "en"}}, {}, ""},
      {"groq, trailing slashes, no language", "groq", "whisper-large-v3-turbo", "/openai/v1//", "", 0,
       "/openai/v1/audio/transcriptions", {{"model", "whisper-large-v3-turbo"}, {"response_format", "json"}}, {}, ""},
      {"mixed-case custom id", " My-Server ", "local-whisper", "/v1", "", 2, "/v1/audio/transcriptions",
       {{"model", "local-whisper"}, {"response_format", "json"}}, {}, ""},
      {"deepgram nova-2", "deepgram", "nova-2", "/v1", "de", 5, "/v1/listen", {},
       {{"model", "nova-2"}, {"smart_format", "true"}, {"language", "de"}}, "keywords"},
      {"deepgram nova-3 flavour, no language", "deepgram", "nova-3-medical", "/v1", "", 2, "/v1/listen", {},
       {{"model", "nova-3-medical"}, {"smart_format", "true"}}, "keyterm"},
      {"deepgram without a model", "deepgram", "", "/v1", "", 1, "/v1/listen", {},
       {{"model", "nova-3"}, {"smart_format", "true"}}, "keyterm"},
  };
  const std::vector<float> audio = tone();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests from earlier rows are dropped, so last_call() can't return one of them when a row
    // sends nothing.
    stand_in.server().clear_requests();
    // The blanks around the address, together with the "//" of the groq row, must not reach the
    // request path.
    Engine e(c.provider, c.model, "sk-test-key", " " + stand_in.base_url(c.base_prefix) + " ");
    e.set_bias_terms(numbered_terms(c.terms));
    TranscriptionResult r = e.transcribe(audio, c.language);
    EXPECT_EQ(r.text, "The quick brown fox.");
    // The language is the one asked for, handed back as given, and no probability comes with it.
    EXPECT_EQ(r.language, c.language);
    EXPECT_FALSE(r.language_probability.has_value());

    ProviderCall call = stand_in.last_call();
    ASSERT_EQ(call.problem, "");
    EXPECT_EQ(call.request.path, c.path);
    ASSERT_TRUE(call.wav);
    EXPECT_EQ(call.wav->format, 1);
    EXPECT_EQ(call.wav->channels, 1);
    EXPECT_EQ(call.wav->sample_rate, 16000);
    EXPECT_EQ(call.wav->bits, 16);
    ASSERT_EQ(call.wav->samples.size(), audio.size());
    // Sample 100 is about 0.4 * sin(5) = -0.3836, which scales to -12568.4 and must arrive as
    // -12568. A negative value is telling here, since rounding down would give -12569.
    EXPECT_EQ(call.wav->samples[100], static_cast<int16_t>(std::trunc(audio[100] * 32767.0)));

    if (c.provider == "deepgram") {
      EXPECT_EQ(call.request.header("authorization"), "Token sk-test-key");
      // The terms follow the fixed parameters, one parameter for each term, and the comparison
      // covers their order too.
      Pairs expected = c.query;
      for (const auto& t : numbered_terms(c.terms)) expected.emplace_back(c.term_param, t);
      EXPECT_EQ(call.query, expected);
    } else {
      EXPECT_EQ(call.request.header("authorization"), "Bearer sk-test-key");
      Pairs got;
      // The prompt and the file are left out here because they are checked on their own. The walk
      // follows the order on the wire, so a swapped pair of fields fails.
      for (const auto& name : call.field_order)
        if (name != "prompt" && name != "file") got.emplace_back(name, call.fields[name]);
      EXPECT_EQ(got, c.fields);
      std::vector<std::string> order;
      for (const auto& [n, v] : c.fields) order.push_back(n);
      // Without terms there must be no prompt field at all, not an empty one.
      if (c.terms) order.push_back("prompt");
      order.push_back("file");
      EXPECT_EQ(call.field_order, order);
      if (c.terms) {
        std::string joined;
        // Three terms give "Term0, Term1, Term2".
        for (const auto& t : numbered_terms(c.terms)) joined += (joined.empty() ? "" : ", ") + t;
        EXPECT_EQ(call.fields["prompt"], joined);
      }
    }
  }
}

// Two limits apply in turn: the list is cut to 100 terms, then the joined prompt to 900
// characters. Deepgram's separate parameters show the first limit alone.
TEST_F(OnlineUpload, AtMostAHundredTermsAndNineHundredPromptCharacters) {
  // 150 terms of 12 characters: the first 100 joined would be 1398 characters.
  std::vector<std::string> terms;
  for (int i = 0; i < 150; ++i) terms.push_back("Vocabulary" + std::string(i < 10 ? "0" : "") + std::to_string(i % 100));
  Engine openai("openai-compatible", "m", "sk-test-key", stand_in.base_url());
  openai.set_bias_terms(terms);
  openai.transcribe(tone(), "");
  std::string prompt = stand_in.last_call().fields["prompt"];
  EXPECT_EQ(util::cp_length(prompt), 900u);
  // The expected prompt is rebuilt from the first 100 terms, so the cut must take the start of the
  // joined text without dropping the broken last term.
  std::string full;
  for (int i = 0; i < 100; ++i) full += (i ? ", " : "") + terms[i];
  EXPECT_EQ(prompt, full.substr(0, 900));
  // A term and its separator take 14 characters, so 64 of them fill 896. The cut leaves "Voca" of
  // the next term, and position 900 holds its "b".
  EXPECT_NE(full[900], ',') << "the cut should land inside a term";

  Engine deepgram("deepgram", "nova-3", "sk-test-key", stand_in.base_url());
  deepgram.set_bias_terms(terms);
  deepgram.transcribe(tone(), "");
  size_t sent = 0;
  const Pairs query = stand_in.last_call().query;
  // Only the term parameters are counted; model and smart_format are in the query as well.
  for (const auto& [k, v] : query) sent += k == "keyterm";
  EXPECT_EQ(sent, 100u);

  // The cut counts characters, not bytes.
  Engine wide("groq", "m", "sk-test-key", stand_in.base_url());
  // The term has 902 characters but 905 bytes. Cut at 900 characters it ends in a whole "ä"; a cut
  // at 900 bytes would split that letter and leave invalid UTF-8.
  wide.set_bias_terms({std::string(899, 'x') + "äöü"});
  wide.transcribe(tone(), "");
  EXPECT_EQ(stand_in.last_call().fields["prompt"], std::string(899, 'x') + "ä");
}

TEST_F(OnlineUpload, DeepgramQueryIsEncodedSoValuesCannotAddParameters) {
  Engine plain("deepgram", "nova-3", "sk-test-key", stand_in.base_url());
  plain.set_bias_terms({"Zori Vodaz", "a/b", "C++"});
  plain.transcribe(tone(), "en-US");
  // The raw target is compared because decoding would hide the encoding. The plus signs must
  // become %2B, since a plain one is commonly read as a blank, while the slash may stay as it is.
  EXPECT_EQ(stand_in.last_call().request.target,
            "/v1/listen?model=nova-3&smart_format=true&language=en-US&keyterm=Zori%20Vodaz&keyterm=a/b&keyterm=C%2B%2B");

  // The "&" and "#" would end the value if they were sent as they are, adding a parameter or
  // cutting off the rest of the query.
  Engine hostile("deepgram", "nova-3&callback=http://evil.test#", "sk-test-key", stand_in.base_url());
  hostile.transcribe(tone(), "en&redact=false");
  Pairs query = stand_in.last_call().query;
  // Three pairs come back with the odd text inside their values, and there is no "callback" or
  // "redact" parameter.
  EXPECT_EQ(query, (Pairs{{"model", "nova-3&callback=http://evil.test#"},
                          {"smart_format", "true"},
                          {"language", "en&redact=false"}}));
}

TEST_F(OnlineUpload, EmptyAudioIsAValidFileWithNoData) {
  Engine e("groq", "m", "sk-test-key", stand_in.base_url());
  // Empty audio is not skipped: the request still goes out with a complete WAV header.
  e.transcribe({}, "");
  ProviderCall call = stand_in.last_call();
  ASSERT_EQ(call.problem, "");
  ASSERT_TRUE(call.wav);
  EXPECT_TRUE(call.wav->samples.empty());
}

TEST_F(OnlineUpload, TheProvidersPublicAddressesAreTheDefaults) {
  // The stand-in plays an HTTPS proxy: the engine's tunnel request names the host it wanted.
  test::ScopedEnvVar proxy("https_proxy", stand_in.base_url(""));
  test::ScopedEnvVar proxy_upper("HTTPS_PROXY", stand_in.base_url(""));
  test::ScopedEnvVar no_proxy("no_proxy", std::nullopt);
  test::ScopedEnvVar no_proxy_upper("NO_PROXY", std::nullopt);
  // Refusing the tunnel ends each try at the CONNECT request, so the test needs no network and no
  // audio leaves the machine.
  stand_in.set_fault([](const ProviderCall&) { return Reply::text(403, "no tunnels here"); });
  struct Case {
    // With no address set, groq also falls back to OpenAI's; only Deepgram has a default of its
    // own.
    std::string provider, host;
  } cases[] = {{"openai-compatible", "api.openai.com:443"}, {"openai", "api.openai.com:443"},
               {"groq", "api.openai.com:443"}, {"deepgram", "api.deepgram.com:443"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Blanks and a lone slash reduce to an empty address, which selects the default.
    Engine e(c.provider, "m", "sk-test-key", "  /  ");
    EXPECT_EQ(e.base_url(), "");
    std::string why = failure_of([&] { e.transcribe(tone(), ""); });
    // A proxy that refuses the tunnel counts as not reaching the service, and its 403 is not
    // presented as the provider's answer.
    EXPECT_TRUE(why.starts_with("Couldn't reach ")) << why;
    auto call = stand_in.last_call();
    EXPECT_EQ(call.request.method, "CONNECT");
    EXPECT_EQ(call.request.target, c.host);
  }
  EXPECT_EQ(std::string(OPENAI_DEFAULT_BASE_URL), "https://api.openai.com/v1");
  EXPECT_EQ(std::string(DEEPGRAM_DEFAULT_BASE_URL), "https://api.deepgram.com/v1");
}

TEST_F(OnlineUpload, WorksOverHttpsWithTheTestCa) {
  test::TempDir tmp;
  test::TestCa ca(tmp / "ca");
  // The certificate authority is created for this test, so the client trusts the server only
  // through the SSL_CERT_FILE setting below.
  ProviderStandIn secure(ca.server);
  test::ScopedEnvVar trust("SSL_CERT_FILE", ca.ca_file.string());
  // This server was given neither a required key nor a transcript, so any key works and its
  // built-in text comes back.
  Engine e("openai", "whisper-1", "k", secure.base_url());
  EXPECT_EQ(e.transcribe(tone(), "").text, "hello from the stand-in");
  // A correct text alone wouldn't prove encryption; the server has to have seen the request over
  // TLS.
  EXPECT_TRUE(secure.last_call().request.tls);
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(OnlineUpload, FailuresBecomeOneSentenceNamingTheProvider) {
  const std::string html = "<html><body><h1>Unauthorized</h1></body></html>";
  struct Case {
    std::string name, provider, key;
    std::optional<Reply> reply;
    std::string expected;
  };
  // In the size row, 4194303 letters and two quotes make 4194305 bytes, one more than 4 MiB. The
  // redirect row shows that a 307 to plain HTTP is reported as an error and not followed. A
  // provider's readable message is used where there is one, and an HTML page is replaced by a
  // fixed sentence.
  std::vector<Case> cases = {
      {"401 with the provider's JSON message", "openai", "wrong-key", std::nullopt,
       "OpenAI: Incorrect API key provided. (HTTP 401)"},
      {"401 with an HTML page", "openai", "sk-test-key", Reply::text(401, html, "text/html"),
       "OpenAI: the API key was rejected — check it in Settings (HTTP 401)"},
      {"429 with an HTML page", "groq", "sk-test-key", Reply::text(429, html, "text/html"),
       "Groq: rate limit or quota exceeded — check the account's plan and billing (HTTP 429)"},
      {"Deepgram's own error shape", "deepgram", "wrong-key", std::nullopt, "Deepgram: Invalid credentials. (HTTP 401)"},
      {"an answer one byte over 4 MiB", "openai", "sk-test-key",
       Reply::json(200, "\"" + std::string(4194304 - 1, 'a') + "\""),
       "OpenAI returned an unexpected response: response exceeded the 4 MB size limit"},
      {"an answer that is not JSON", "groq", "sk-test-key", Reply::text(200, "<html>ok</html>", "text/html"), ""},
      {"an answer that is not UTF-8", "openai", "sk-test-key", Reply::json(200, "{\"text\": \"caf\xe9\"}"),
       "OpenAI returned an unexpected response: the answer is not valid UTF-8"},
      {"an empty answer", "deepgram", "sk-test-key", Reply::json(200, ""),
       "Deepgram returned an unexpected response: the answer is empty"},
      {"text of the wrong type", "openai", "sk-test-key", Reply::json(200, R"({"text": ["a"]})"),
       "OpenAI returned an unexpected response: its \"text\" is not a string"},
      {"an answer that is not an object", "My-Server", "sk-test-key", Reply::json(200, R"(["text"])"),
       "My-Server returned an unexpected response: the answer is not a JSON object"},
      {"a redirect to plain HTTP", "openai", "sk-test-key", Reply::redirect(307, "http://127.0.0.1:1/x"),
       "OpenAI: Redirecting (HTTP 307)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = c.reply;
    // The reply is captured by value, so the fault has its own copy and doesn't depend on the
    // loop's variables.
    stand_in.set_fault([reply](const ProviderCall&) { return reply; });
    Engine e(c.provider, "m", c.key, stand_in.base_url());
    std::string why = failure_of([&] { e.transcribe(tone(), ""); });
    if (c.expected.empty())
      EXPECT_TRUE(why.starts_with(net_errors::provider_label(c.provider) + " returned an unexpected response: ")) << why;
    else
      EXPECT_EQ(why, c.expected);
  }
}

TEST_F(OnlineUpload, AClosedPortIsAConnectionSentence) {
  int port;
  {
    // The server takes a free port and gives it up at the end of the block, which leaves a port
    // number that nothing listens on.
    test::LoopbackServer gone([](const test::SeenRequest&) { return Reply::text(200, "x"); });
    port = gone.port();
  }
  Engine e("deepgram", "nova-3", "sk-test-key", "http://127.0.0.1:" + std::to_string(port) + "/v1");
  std::string why = failure_of([&] { e.transcribe(tone(), ""); });
  // The middle of the sentence depends on the system's own error text, so only its start and end
  // are fixed.
  EXPECT_TRUE(why.starts_with("Couldn't reach Deepgram: ")) << why;
  EXPECT_TRUE(why.ends_with(". Check your internet connection.")) << why;
}

TEST_F(OnlineUpload, AnswersWithoutATranscriptGiveEmptyText) {
  // The answers break off or change type at successive levels, from an empty object down to a
  // transcript that is a number. The last two aren't objects at all.
  const char* deepgram_answers[] = {
      R"({})",
      R"({"results": []})",
      R"({"results": {"channels": []}})",
      R"({"results": {"channels": [{"alternatives": {}}]}})",
      R"({"results": {"channels": [{"alternatives": [{"confidence": 0.5}]}]}})",
      R"({"results": {"channels": [{"alternatives": [{"transcript": 42}]}]}})",
      R"([1, 2])",
      R"("just a string")",
  };
  Engine deepgram("deepgram", "nova-3", "sk-test-key", stand_in.base_url());
  for (const char* body : deepgram_answers) {
    SCOPED_TRACE(body);
    stand_in.set_fault([body](const ProviderCall&) { return Reply::json(200, body); });
    // For Deepgram even a list or a plain string counts as silence. The OpenAI shape is stricter:
    // a list is reported as a failure there.
    EXPECT_EQ(deepgram.transcribe(tone(), "").text, "");
  }
  Engine groq("groq", "m", "sk-test-key", stand_in.base_url());
  // A missing, null or blank text gives an empty result. Text of another type is an error, as the
  // failure table shows.
  for (const char* body : {R"({})", R"({"text": null})", R"({"text": "   "})", R"({"task": "transcribe"})"}) {
    SCOPED_TRACE(body);
    stand_in.set_fault([body](const ProviderCall&) { return Reply::json(200, body); });
    EXPECT_EQ(groq.transcribe(tone(), "").text, "");
  }
}

TEST_F(OnlineUpload, AKeyEchoedByTheProviderIsNotRepeated) {
  // The message repeats the key in the middle of a sentence, just as a real provider might.
  stand_in.set_fault([](const ProviderCall&) {
    return Reply::json(401, R"({"error": {"message": "Incorrect API key provided: sk-user-secret-1234."}})");
  });
  Engine e("openai", "m", "sk-user-secret-1234", stand_in.base_url());
  std::string why = failure_of([&] { e.transcribe(tone(), ""); });
  // Only the key is replaced by "***"; the words around it and the full stop stay.
  EXPECT_EQ(why, "OpenAI: Incorrect API key provided: ***. (HTTP 401)");
}

TEST_F(OnlineUpload, AnAnswerThatStallsAfterItsHeadersIsTheClientsOwnTimeOut) {
  stand_in.set_fault([](const ProviderCall&) {
    Reply r = Reply::json(200, R"({"text": "never all of it"})");
    // The headers arrive with status 200 but the body is never completed, so the time-out strikes
    // while the answer is being read.
    r.stall_body = true;
    r.cut_after = 5;
    return std::optional<Reply>(r);
  });
  Engine e("openai", "m", "sk-test-key", stand_in.base_url());
  // The limit is set after construction and kept short, so the test takes about half a second.
  e.set_timeout_s(0.5);
  try {
    e.transcribe(tone(), "");
    ADD_FAILURE() << "no failure";
  } catch (const util::TransportError& err) {
    EXPECT_EQ(std::string(err.what()), "timed out");
  } catch (const std::exception& other) {
    ADD_FAILURE() << "a provider sentence instead of the client's failure: " << other.what();
  }
}

// An upload the server takes and never answers is the service timing out, not a lost
// connection; a server that isn't there stays "couldn't reach".
TEST_F(OnlineUpload, AServerThatTakesTheUploadAndNeverAnswersTimesOut) {
  // Here not even the headers come, unlike in the stalled answer above, and this does become a
  // sentence naming the provider.
  stand_in.set_fault([](const ProviderCall&) {
    Reply r;
    r.hang = true;
    return std::optional<Reply>(r);
  });
  for (const char* provider : {"openai", "deepgram"}) {
    SCOPED_TRACE(provider);
    Engine e(provider, "m", "sk-test-key", stand_in.base_url());
    e.set_timeout_s(0.4);
    // Converting one side to std::string makes this compare text; two plain pointers would be
    // compared by address.
    const std::string label = provider == std::string("openai") ? "OpenAI" : "Deepgram";
    EXPECT_EQ(failure_of([&] { e.transcribe(tone(), ""); }),
              label + ": the service didn't answer in time \u2014 try again shortly");
  }
  int dead_port;
  {
    // The handler can be null because no request ever reaches this server.
    test::LoopbackServer gone(nullptr);
    dead_port = gone.port();
  }
  Engine e("groq", "m", "sk-test-key", "http://127.0.0.1:" + std::to_string(dead_port) + "/v1");
  e.set_timeout_s(2.0);
  // The contrast to the loop above: nobody took the upload, so this is a connection failure and
  // not a slow service.
  EXPECT_TRUE(failure_of([&] { e.transcribe(tone(), ""); }).starts_with("Couldn't reach Groq: "));
}

TEST(OnlineUploadLog, NoKeyAudioOrTranscriptReachesTheSessionLog) {
  test::TempDir dir;
  const std::string key = "sk-never-logged-4242";
  const std::string words = "Confidential dictation words";
  // The block runs in a child process, so setting up the log doesn't affect the other tests. The
  // child leaves through _Exit, which skips destructors, with code 3 if the successful call
  // returned the wrong text.
  EXPECT_EXIT(
      {
        vv::detail::init_logging_at(dir.path(), false);
        ProviderStandIn stand_in;
        stand_in.require_key(key);
        stand_in.set_transcript(words);
        Engine good("groq", "m", key, stand_in.base_url());
        good.set_bias_terms({"Vodaz"});
        bool ok = good.transcribe(tone(), "en").text == words;
        stand_in.set_fault([&](const ProviderCall&) {
          // The answer repeats both the key and the dictated words, so logging the provider's
          // message as received would leak them.
          return Reply::json(401, R"({"error": {"message": "Bad key )" + key + R"( for ')" + words + R"('"}})");
        });
        try {
          // The exception is dropped because only the trace it leaves in the log matters here.
          Engine("deepgram", "nova-3", key, stand_in.base_url()).transcribe(tone(), "");
        } catch (const std::exception&) {
        }
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  auto logs = test::session_logs(dir.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string text = test::read_text(logs[0]);
  // This positive check gives the ones below their meaning: an empty log would pass them all. The
  // length comes from 3200 samples at 16 kHz.
  EXPECT_NE(text.find("Online STT: sending 0.2 s of audio to Groq"), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find(words), std::string::npos);
  EXPECT_EQ(text.find("Vodaz"), std::string::npos);
  // "RIFF" opens every upload, so finding it would mean that audio bytes had been written to the
  // log.
  EXPECT_EQ(text.find("RIFF"), std::string::npos);
}

}  // namespace
}  // namespace vv::stt

// ---- Live sessions ------------------------------------------------------------------------------

namespace vv::test {
namespace {

// A session created by the engine against the providers' live stand-ins keeps the contract
// every live session keeps.
template <bool Deepgram>
struct SessionFromTheEngine : OnlineLiveHarness<Deepgram> {
  // The engine is local and gone by the time the session is used, so the session must not depend
  // on it for its key, address or opener.
  std::unique_ptr<stt::LiveSession> make(stt::TextCallback on_text) {
    stt::Engine engine(Deepgram ? "deepgram" : "openai", Deepgram ? "nova-3" : "gpt-transcribe", "sk-live-4242",
                       this->stand_in->base_url());
    // The opener has to be in place before the session is created, since the session gets it from
    // the engine.
    engine.set_stream_opener(this->opener());
    return engine.create_streaming_session(std::move(on_text), 16000, "");
  }
};

using EngineSessions = ::testing::Types<SessionFromTheEngine<true>, SessionFromTheEngine<false>>;
INSTANTIATE_TYPED_TEST_SUITE_P(SessionFromTheEngine, LiveSessionConformance, EngineSessions);

using Query = std::vector<std::pair<std::string, std::string>>;

TEST(OnlineEngineStreaming, DeepgramSessionConnectsWithTheEnginesKeyServerModelAndTerms) {
  DeepgramStandIn server;
  server.after_audio[0] = {DeepgramStandIn::results("guten Tag", true, true)};
  // The blanks, the capital letter and the extra slash check that a live session uses the same
  // tidied settings as an upload. The 450 must turn up as the "endpointing" value.
  stt::Engine engine(" Deepgram ", "nova-2", "dg-key-77", server.base_url() + "/", "", 450);
  // The blank term is dropped, and "Zori Lab" stays one term despite its space.
  engine.set_bias_terms({"Veltrin", " ", "Zori Lab"});
  std::vector<std::string> captions;
  // A rate of 0 is replaced by 16000, and " de " is sent without its blanks.
  auto session = engine.create_streaming_session([&](const std::string& t) { captions.push_back(t); }, 0, " de ");
  session->feed(std::vector<float>(1024, 0.25f));
  EXPECT_EQ(session->finish(20.0), std::vector<std::string>{"guten Tag"});
  EXPECT_FALSE(session->failed()) << session->error();
  EXPECT_EQ(captions, std::vector<std::string>{"guten Tag"});

  ASSERT_EQ(server.requests().size(), 1u);
  const SeenRequest upgrade = server.requests()[0];
  EXPECT_EQ(upgrade.path, "/v1/listen");
  EXPECT_EQ(upgrade.header("authorization"), "Token dg-key-77");
  // The order of the parameters is checked too. The model is nova-2, so the terms travel as
  // "keywords", one parameter for each.
  EXPECT_EQ(parse_query(upgrade.query),
            (Query{{"model", "nova-2"},
                   {"encoding", "linear16"},
                   {"sample_rate", "16000"},  // no rate given: the capture rate
                   {"channels", "1"},
                   {"interim_results", "true"},
                   {"smart_format", "true"},
                   {"endpointing", "450"},
                   {"language", "de"},
                   {"keywords", "Veltrin"},
                   {"keywords", "Zori Lab"}}));
}

TEST(OnlineEngineStreaming, OpenAiSessionConnectsWithTheEnginesKeyAndServerAndRunsTheLiveModel) {
  OpenAiStandIn server;
  server.after_append[0] = {OpenAiStandIn::delta("bonjour"), OpenAiStandIn::completed("bonjour")};
  stt::Engine engine("openai", "gpt-transcribe", "sk-oa-key-99", server.base_url());
  // The caption callback is left empty, and a transcript that arrives must not need one.
  auto session = engine.create_streaming_session({}, 48000, "fr");
  session->feed(std::vector<float>(4800, 0.25f));
  EXPECT_EQ(session->finish(20.0), std::vector<std::string>{"bonjour"});
  EXPECT_FALSE(session->failed()) << session->error();

  ASSERT_EQ(server.requests().size(), 1u);
  const SeenRequest upgrade = server.requests()[0];
  EXPECT_EQ(upgrade.path, "/v1/realtime");
  EXPECT_EQ(upgrade.query, "intent=transcription");
  EXPECT_EQ(upgrade.header("authorization"), "Bearer sk-oa-key-99");
  // The first update is read below, so the test stops here if the session never sent its settings.
  ASSERT_FALSE(server.updates().empty());
  const util::Json transcription =
      util::Json::parse(server.updates()[0])["session"]["audio"]["input"]["transcription"];
  // The engine was set up with "gpt-transcribe", but the live connection asks for the realtime
  // model instead.
  EXPECT_EQ(transcription["model"], "gpt-realtime-whisper");
  EXPECT_EQ(transcription["language"], "fr");
  // 4800 samples at 48 kHz are 2400 at OpenAI's 24 kHz, two bytes each.
  EXPECT_EQ(server.appended_audio().size(), 4800u);
}

}  // namespace
}  // namespace vv::test
