/*
 * Pins the speech model catalog as data, then the functions that read it. The first tests fix the
 * row ids, their order and the form of their fields; the later ones cover lookup by id, the
 * defaults, the short display name, language support and the choice of a streaming model. Local
 * and online rows share one type but follow different field rules, so the form checks branch on
 * the online flag.
 */
#include "veltrinvoice/stt/catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace vv::stt::catalog {
namespace {

TEST(Catalog, HasTheFifteenRowsInPickerOrder) {
  const std::vector<std::string> ids = {
      "parakeet-tdt-0.6b-v3",         "parakeet-tdt-0.6b-v2",
      "moonshine-base-en",            "sense-voice-zh-ja-ko-yue-en",
      "qwen3-asr-0.6b",               "whisper-large-v3-turbo",
      "whisper-small",                "parakeet-unified-en-0.6b-streaming",
      "streaming-zipformer-en",       "streaming-zipformer-zh-en",
      "omnilingual-asr-300m-ctc",     "online-openai",
      "online-groq",                  "online-deepgram",
      "online-compatible"};
  // The sizes must match before the loop indexes both lists, so a mismatch ends the test here. The
  // 11 local and 4 online rows below add up to the same 15.
  ASSERT_EQ(CATALOG().size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(CATALOG()[i].id, ids[i]);
  EXPECT_EQ(local_models().size(), 11u);
  EXPECT_EQ(online_models().size(), 4u);
  std::vector<std::string> streaming;
  for (const auto& r : streaming_models()) streaming.push_back(r.id);
  // Three local rows come first, then two online ones; the Groq and OpenAI-compatible rows are
  // online but don't stream.
  EXPECT_EQ(streaming, (std::vector<std::string>{"parakeet-unified-en-0.6b-streaming", "streaming-zipformer-en",
                                                 "streaming-zipformer-zh-en", "online-openai", "online-deepgram"}));
}

TEST(Catalog, RowsAreWellFormed) {
  // Sizes the download progress can turn into megabytes; hub ids for local rows.
  auto size_form = [](const std::string& s) {
    // Five characters is the shortest valid form, as in "~1 GB", and the check keeps the substr
    // arithmetic below from wrapping around. For "~0.65 GB" the unit is the last three characters,
    // " GB", and the number is the four after the tilde, "0.65".
    if (s.size() < 5 || s[0] != '~') return false;
    std::string unit = s.substr(s.size() - 3);
    if (unit != " GB" && unit != " MB") return false;
    std::string number = s.substr(1, s.size() - 4);
    return !number.empty() && number.find_first_not_of("0123456789.") == std::string::npos;
  };
  std::set<std::string> ids;
  for (const auto& r : CATALOG()) {
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(ids.insert(r.id).second);
    EXPECT_NE(r.label.find("  ("), std::string::npos);
    EXPECT_EQ(r.engine, r.online ? "online" : "sherpa");
    if (r.online) {
      EXPECT_EQ(r.size, "cloud");
      EXPECT_EQ(r.model_type, "");
      EXPECT_TRUE(r.lang_codes.empty());
      EXPECT_FALSE(r.provider.empty());
    } else {
      EXPECT_TRUE(size_form(r.size)) << r.size;
      EXPECT_EQ(std::count(r.repo.begin(), r.repo.end(), '/'), 1) << r.repo;
      // With exactly one slash, both searches land on it only if the name right after the owner
      // starts with sherpa-onnx-.
      EXPECT_EQ(r.repo.rfind("/sherpa-onnx-"), r.repo.find('/'));
      EXPECT_FALSE(r.license_url.empty());
      EXPECT_FALSE(r.languages_url.empty());
      // Holds in both directions for local rows, so the streaming Parakeet row has to carry the
      // streaming_zipformer type as well.
      EXPECT_EQ(r.model_type == "streaming_zipformer", r.streaming);
    }
    EXPECT_EQ(r.attribution.back(), '.');
  }
}

TEST(Catalog, SelectedFieldsMatchTheirRows) {
  const ModelSpec* v2 = get("parakeet-tdt-0.6b-v2");
  ASSERT_NE(v2, nullptr);
  EXPECT_EQ(v2->repo.substr(v2->repo.find('/') + 1), "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8");
  EXPECT_EQ(v2->download_ignore, std::vector<std::string>{"test_wavs/*"});
  EXPECT_EQ(v2->size, "~0.65 GB");
  const ModelSpec* zh = get("streaming-zipformer-zh-en");
  ASSERT_NE(zh, nullptr);
  EXPECT_EQ(zh->download_ignore, (std::vector<std::string>{"*-avg-1.onnx", "no-state-*", "with-state-*",
                                                            "test_wavs/*", "bpe.*", "export-onnx*"}));
  EXPECT_EQ(get("sense-voice-zh-ja-ko-yue-en")->download_ignore, std::vector<std::string>{"model.onnx"});
  EXPECT_EQ(get("parakeet-tdt-0.6b-v3")->lang_codes.size(), 25u);
  EXPECT_EQ(get("parakeet-unified-en-0.6b-streaming")->min_cores, 8);
  EXPECT_FALSE(get("whisper-large-v3-turbo")->cpu_realtime);
  // An online row keeps its default model name in repo; the compatible row has no default to
  // offer.
  EXPECT_EQ(get("online-openai")->repo, "gpt-transcribe");
  EXPECT_EQ(get("online-compatible")->repo, "");
  EXPECT_EQ(get("online-compatible")->provider, "openai-compatible");
  EXPECT_NE(get("omnilingual-asr-300m-ctc")->note.find("<b>best paired"), std::string::npos);
  EXPECT_EQ(get("whisper-small")->attribution, "OpenAI Whisper small (MIT).");
}

TEST(Catalog, LookupsAndDefaults) {
  // get() doesn't fall back to the default row; callers have to handle the null pointer.
  EXPECT_EQ(get(""), nullptr);
  EXPECT_EQ(get("no-such-model"), nullptr);
  EXPECT_EQ(default_().id, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(std::string(DEFAULT_MODEL_ID), default_().id);
  EXPECT_NE(get(DEFAULT_STREAMING_MODEL_ID), nullptr);
}

TEST(Catalog, ShortName) {
  EXPECT_EQ(get("online-compatible")->short_name(), "OpenAI-compatible…");
  EXPECT_EQ(default_().short_name(), "Parakeet v3");
  EXPECT_EQ(get("streaming-zipformer-zh-en")->short_name(), "Zipformer streaming zh-en");
  ModelSpec odd;
  odd.label = "  Plain label (no double blank)  ";
  // The outer blanks are trimmed, but a parenthesis after a single blank stays part of the name.
  EXPECT_EQ(odd.short_name(), "Plain label (no double blank)");
  odd.label = "";
  EXPECT_EQ(odd.short_name(), "");
}

TEST(Catalog, Supports) {
  // An empty code stands for auto-detect, which no row may refuse.
  for (const auto& r : CATALOG()) EXPECT_TRUE(r.supports("")) << r.id;
  const ModelSpec* v2 = get("parakeet-tdt-0.6b-v2");
  EXPECT_TRUE(v2->supports("en"));
  EXPECT_FALSE(v2->supports("de"));
  EXPECT_FALSE(v2->supports("EN")) << "comparison is exact";
  EXPECT_TRUE(get("whisper-small")->supports("xx-anything"));
}

TEST(Catalog, StreamingModelFor) {
  struct Case {
    const char* model;
    const char* lang;
    std::optional<int> cores;
    std::optional<std::string> want;
  };
  const std::optional<std::string> none;
  // A chosen model that streams and takes the language is kept, even below its own core limit: the
  // Parakeet row stays on 2 cores although its min_cores is 8. Otherwise a local streaming row
  // that takes the language is picked. For English, 7 cores give the Zipformer, while 8 or an
  // unknown count give Parakeet. Codes are trimmed and matched without regard to case, unlike in
  // supports(), so " ZH " finds the Chinese row. With no match, as for fr, the result is empty.
  const Case cases[] = {
      {"whisper-small", "en", 4, "streaming-zipformer-en"},
      {"whisper-small", "en", 8, "parakeet-unified-en-0.6b-streaming"},
      {"whisper-small", "en", std::nullopt, "parakeet-unified-en-0.6b-streaming"},
      {"whisper-small", "", 7, "streaming-zipformer-en"},
      {"online-deepgram", "de", 2, "online-deepgram"},
      {"online-openai", "", 1, "online-openai"},
      {"online-groq", "de", 16, none},
      {"streaming-zipformer-en", "zh", 16, "streaming-zipformer-zh-en"},
      {"streaming-zipformer-en", " ZH ", 16, "streaming-zipformer-zh-en"},
      {"whisper-small", "  En", 2, "streaming-zipformer-en"},
      {"parakeet-unified-en-0.6b-streaming", "en", 2, "parakeet-unified-en-0.6b-streaming"},
      {"whisper-small", "fr", std::nullopt, none},
      {"", "", std::nullopt, "parakeet-unified-en-0.6b-streaming"},
      {"not-a-model", "zh", 1, "streaming-zipformer-zh-en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " / '" + c.lang + "' / " + (c.cores ? std::to_string(*c.cores) : "?"));
    EXPECT_EQ(streaming_model_for(c.model, c.lang, c.cores), c.want);
  }
}

}  // namespace
}  // namespace vv::stt::catalog
