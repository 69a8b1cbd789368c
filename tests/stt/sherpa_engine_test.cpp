#include "veltrinvoice/stt/sherpa_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <cmath>
#include <limits>
#include <thread>

#include "sherpa-onnx/c-api/c-api.h"
#include "support/fake_engine.h"
#include "support/hub_stand_in.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"

namespace vv::stt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Callers pass nested paths such as "sub/encoder.int8.onnx" without making the folder first, so
// they rely on write_text creating missing parents.
void touch(const fs::path& p, const std::string& content = "x") { test::write_text(p, content); }

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// Searching backwards from position 0 can match only at the start of the name, which makes rfind a
// prefix test. The walk doesn't enter subfolders, so it finds files lying directly in `dir`.
std::vector<fs::path> hotword_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("vlt_hotwords_", 0) == 0) out.push_back(e.path());
  return out;
}

// Every temporary file the engine wrote into `dir` (hotwords, session options).
std::vector<fs::path> engine_files(const fs::path& dir) {
  // The shorter prefix "vlt_" covers both "vlt_hotwords_" and "vlt_session_" names, so a count
  // taken here includes either kind of leftover.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("vlt_", 0) == 0) out.push_back(e.path());
  return out;
}

// Keeps this test's temporary files (the hotwords file) in a folder of its own.
class PrivateTmp {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid once the environment changes. The folder already exists here, since members
  // are built before the constructor's body.
  PrivateTmp() {
    const char* old = ::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The variable is restored in the destructor's body, before the member `dir_` is destroyed, so
  // TMPDIR doesn't go on naming a removed folder. A variable that was unset is unset again rather
  // than set to an empty string, which would be a different state for whoever reads it.
  ~PrivateTmp() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  // Empty means TMPDIR was not set at all, as opposed to set to an empty value.
  std::optional<std::string> old_;
};

SherpaEngineOptions typed(const std::string& model_type) {
  SherpaEngineOptions o;
  o.model_type = model_type;
  return o;
}

// ---- model files ---------------------------------------------------------------------------------

TEST(SherpaFiles, OnnxPicksEightBitThenShortestAndHonoursExcludes) {
  // Three names here contain "encoder" and end in .onnx. The 8-bit rule drops
  // encoder-epoch-99.onnx, then encoder.int8.onnx (17 characters) beats encoder-epoch-99.int8.onnx
  // (26). The search has to descend into "sub" to find the winner.
  TempDir dir;
  touch(dir / "encoder-epoch-99.onnx");
  touch(dir / "encoder-epoch-99.int8.onnx");
  touch(dir / "sub/encoder.int8.onnx");
  touch(dir / "decoder.onnx");
  touch(dir / "decoder_joiner.int8.onnx");
  touch(dir / "encoder.onnx.txt");
  // Of two 8-bit encoders the shorter name wins, wherever it lies.
  EXPECT_EQ(SherpaOnnxEngine::_onnx(dir.path(), {"encoder"}).filename(), "encoder.int8.onnx");
  // An excluded name is never chosen, even when it would rank first.
  EXPECT_EQ(SherpaOnnxEngine::_onnx(dir.path(), {"decoder"}, {"joiner", "encoder"}).filename(), "decoder.onnx");
  // Matching ignores case on both sides.
  EXPECT_EQ(SherpaOnnxEngine::_onnx(dir.path(), {"ENCODER", "Epoch"}).filename(), "encoder-epoch-99.int8.onnx");
  // The one file with "joiner" in its name also contains "decoder", so the exclusion leaves no
  // candidate. The exception is caught by hand because the whole message is compared, including
  // how it lists the wanted and the excluded words.
  try {
    SherpaOnnxEngine::_onnx(dir.path(), {"joiner"}, {"decoder"});
    FAIL() << "expected a failure";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "sherpa-onnx: no .onnx matching ['joiner'] (excl ['decoder']) in " +
                                         dir.path().string());
  }
  // A folder that doesn't exist must surface as EngineError too, not as the exception
  // std::filesystem would throw, so callers have one type to catch.
  EXPECT_THROW(SherpaOnnxEngine::_onnx(dir.path() / "missing", {}), EngineError);
}

TEST(SherpaFiles, TokensAndTokenizerFolder) {
  TempDir dir;
  touch(dir / "a/tokens.txt");
  touch(dir / "my_TOKENS_v2.txt");
  EXPECT_EQ(SherpaOnnxEngine::_tokens(dir.path()), dir / "a/tokens.txt") << "tokens.txt wins at any depth";
  // With the exact name gone, the fallback takes a name that merely contains "tokens" in any case.
  // The later tokens.json shows that the .txt ending is still required.
  fs::remove(dir / "a/tokens.txt");
  EXPECT_EQ(SherpaOnnxEngine::_tokens(dir.path()).filename(), "my_TOKENS_v2.txt");
  fs::remove(dir / "my_TOKENS_v2.txt");
  touch(dir / "tokens.json");
  try {
    SherpaOnnxEngine::_tokens(dir.path());
    FAIL() << "expected a failure";
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "sherpa-onnx: tokens.txt not found in " + dir.path().string());
  }
  // Without tokenizer files below it, the model folder itself is the answer. Once a vocab.json
  // exists two levels down, the folder holding that file is returned instead.
  EXPECT_EQ(SherpaOnnxEngine::_tokenizer_dir(dir.path()), dir.path());
  touch(dir / "tok/inner/vocab.json");
  EXPECT_EQ(SherpaOnnxEngine::_tokenizer_dir(dir.path()), dir / "tok/inner");
}

// Half is rounded down but is at least 1: 3 CPUs give 1, and 1 CPU gives 1 although 1 / 2 is 0. A
// count of 0 is treated as 4 and gives 2.
TEST(SherpaFiles, DecodeThreadsAreHalfTheCpus) {
  EXPECT_EQ(SherpaOnnxEngine::threads_for(0), 2) << "unknown count: 4 assumed";
  EXPECT_EQ(SherpaOnnxEngine::threads_for(1), 1);
  EXPECT_EQ(SherpaOnnxEngine::threads_for(3), 1);
  EXPECT_EQ(SherpaOnnxEngine::threads_for(16), 8);
  EXPECT_GE(SherpaOnnxEngine::decode_threads(), 1);
}

// The settings each model family gets, from folders laid out like the real exports.
TEST(SherpaSettings, EachModelFamilyGetsItsFiles) {
  TempDir dir;
  struct Layout {
    std::string type;
    std::vector<std::string> files;
  };
  const std::vector<Layout> layouts = {
      {"transducer", {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.onnx", "tokens.txt"}},
      {"whisper", {"small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt"}},
      {"moonshine", {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx",
                     "tokens.txt"}},
      {"sense_voice", {"model.int8.onnx", "tokens.txt"}},
      {"qwen3_asr", {"conv_frontend.onnx", "encoder.int8.onnx", "decoder.int8.onnx", "tokenizer/vocab.json",
                     "tokenizer/merges.txt", "tokenizer/tokenizer_config.json"}},
      {"omnilingual", {"model.int8.onnx", "tokens.txt"}},
  };
  // Each family gets a subfolder of its own. File lookup is recursive and goes by parts of names,
  // so a shared folder would let one family's encoder be picked for another.
  for (const auto& l : layouts)
    for (const auto& f : l.files) touch(dir / l.type / f);

  // The options are taken by value and their model type is overwritten, so a caller sets just the
  // other fields. The files hold a single "x", which works because building the settings looks up
  // paths and doesn't open a model.
  auto settings = [&](const std::string& type, SherpaEngineOptions o = {}) {
    o.model_type = type;
    return SherpaOnnxEngine("owner/repo", o).recognizer_settings(dir / type);
  };
  auto name = [](const std::string& p) { return fs::path(p).filename().string(); };

  SherpaEngineOptions nemo;
  nemo.transducer_subtype = "nemo_transducer";
  RecognizerSettings t = settings("transducer", nemo);
  // encoder.onnx is the shorter name, yet the 8-bit file is chosen: 8-bit ranks ahead of length,
  // and length decides only between files equal in that respect.
  EXPECT_EQ(name(t.transducer_encoder), "encoder.int8.onnx");
  EXPECT_EQ(name(t.transducer_decoder), "decoder.int8.onnx");
  EXPECT_EQ(name(t.transducer_joiner), "joiner.int8.onnx");
  EXPECT_EQ(t.transducer_model_type, "nemo_transducer");
  EXPECT_EQ(name(t.tokens), "tokens.txt");
  EXPECT_EQ(t.sample_rate, 16000);
  EXPECT_EQ(t.feature_dim, 80);
  EXPECT_EQ(t.decoding_method, "greedy_search");
  EXPECT_EQ(t.hotwords_file, "");

  SherpaEngineOptions german;
  // The blanks around the code must be trimmed on the way into the settings, where plain "de" is
  // expected.
  german.language = " de ";
  RecognizerSettings w = settings("whisper", german);
  EXPECT_EQ(name(w.whisper_encoder), "small-encoder.int8.onnx");
  EXPECT_EQ(name(w.whisper_decoder), "small-decoder.int8.onnx");
  EXPECT_EQ(w.whisper_language, "de");
  EXPECT_EQ(name(w.tokens), "small-tokens.txt");
  EXPECT_EQ(settings("whisper").whisper_language, "") << "auto-detect";

  RecognizerSettings m = settings("moonshine");
  EXPECT_EQ(name(m.moonshine_preprocessor), "preprocess.onnx");
  EXPECT_EQ(name(m.moonshine_encoder), "encode.int8.onnx");
  // "uncached_decode" contains "cached_decode", so looking for the cached decoder by part of its
  // name matches both files. This check and the next one make sure the two don't end up swapped or
  // pointing at the same file.
  EXPECT_EQ(name(m.moonshine_uncached_decoder), "uncached_decode.int8.onnx");
  EXPECT_EQ(name(m.moonshine_cached_decoder), "cached_decode.int8.onnx");

  RecognizerSettings sv = settings("sense_voice");
  EXPECT_EQ(name(sv.sense_voice_model), "model.int8.onnx");
  EXPECT_EQ(name(sv.tokens), "tokens.txt");

  RecognizerSettings q = settings("qwen3_asr");
  EXPECT_EQ(name(q.qwen3_conv_frontend), "conv_frontend.onnx");
  EXPECT_EQ(name(q.qwen3_encoder), "encoder.int8.onnx");
  EXPECT_EQ(name(q.qwen3_decoder), "decoder.int8.onnx");
  EXPECT_EQ(fs::path(q.qwen3_tokenizer), dir / "qwen3_asr" / "tokenizer");
  EXPECT_EQ(q.tokens, "") << "Qwen3-ASR takes a tokenizer folder, no token table";

  RecognizerSettings o = settings("omnilingual");
  EXPECT_EQ(name(o.omnilingual_model), "model.int8.onnx");

  // Every family uses the same common settings.
  SherpaEngineOptions gpu;
  gpu.provider = "cuda";
  RecognizerSettings g = settings("sense_voice", gpu);
  EXPECT_EQ(g.provider, "cuda");
  // Choosing a GPU provider doesn't change the thread count, which still follows the number of
  // CPUs.
  EXPECT_EQ(g.num_threads, SherpaOnnxEngine::decode_threads());
}

TEST(SherpaSettings, BadModelTypesAndMissingFiles) {
  TempDir dir;
  touch(dir / "encoder.onnx");
  touch(dir / "tokens.txt");
  // The constructor accepts an unknown model type; the error comes from load_from. FAIL returns
  // from the whole test, so a type that loads by mistake also ends the loop.
  for (const char* type : {"streaming_zipformer", "paraformer", "nonsense"}) {
    SherpaOnnxEngine engine("owner/repo", typed(type));
    try {
      engine.load_from(dir.path());
      FAIL() << type;
    } catch (const EngineError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("sherpa-onnx: unsupported model_type '") + type + "'");
    }
  }
  // A transducer snapshot without its decoder.
  SherpaOnnxEngine engine("owner/repo");
  EXPECT_THROW(engine.load_from(dir.path()), EngineError);
  EXPECT_FALSE(engine.is_loaded());
  // Empty or blank model type means transducer; provider defaults to the CPU.
  SherpaOnnxEngine blank("owner/repo", typed("  "));
  EXPECT_EQ(blank.model_type(), "transducer");
  EXPECT_EQ(blank.provider(), "cpu");
  EXPECT_FALSE(blank.is_gpu());
  SherpaEngineOptions cuda;
  cuda.provider = "cuda";
  EXPECT_TRUE(SherpaOnnxEngine("owner/repo", cuda).is_gpu());
  EXPECT_EQ(SherpaOnnxEngine("owner/repo").display_name(), "Parakeet v3");
  EXPECT_EQ(SherpaOnnxEngine("owner/repo").engine_id(), "sherpa");
  EXPECT_FALSE(SherpaOnnxEngine("owner/repo").supports_streaming());
}

// ---- long audio ------------------------------------------------------------------------------------

struct Clip {
  // Builds test audio at 16000 samples per second by chaining calls. The calls return a reference,
  // so a chain that starts from a temporary Clip() has to be copied within the same expression, as
  // the cases below do; keeping the reference would leave it dangling.
  std::vector<float> samples;
  Clip& speech(double s) {
    auto t = test::tone(s, 0.3f);
    samples.insert(samples.end(), t.begin(), t.end());
    return *this;
  }
  Clip& quiet(double s) {
    samples.insert(samples.end(), static_cast<size_t>(s * 16000), 0.0f);
    return *this;
  }
  // One frame is 320 samples, 20 ms at 16 kHz. Counting in frames lets a case sit exactly on the
  // threshold for a pause, which a length in seconds would hide.
  Clip& quiet_frames(int frames) {
    samples.insert(samples.end(), static_cast<size_t>(frames) * 320, 0.0f);
    return *this;
  }
};

std::vector<size_t> piece_sizes(std::span<const float> samples) {
  std::vector<size_t> out;
  for (auto p : _split_long_audio(samples, 16000)) out.push_back(p.size());
  return out;
}

TEST(SplitLongAudio, CutsAtPausesAndRejoinsExactly) {
  struct Case {
    const char* name;
    Clip clip;
    std::vector<size_t> want;
  };
  // Expected sizes are in samples. In the 45 s clip the pause runs from 19.75 to 20.25 s, so the
  // cut falls at 20 s, sample 320000, and the remaining 25 s are 400000. In the quiet tail the
  // silence runs from 28 to 31 s; its middle, 29.5 s, is sample 472000, which leaves 24000.
  std::vector<Case> cases;
  cases.push_back({"exactly 30 s is one piece", Clip().speech(30.0), {480000}});
  {
    Clip c = Clip().speech(30.0);
    c.samples.push_back(0.3f);
    cases.push_back({"one sample more gives two pieces", c, {480000, 1}});
  }
  // 70 s are 1120000 samples. Two full pieces of 480000 take 960000 of them, and the last piece
  // holds the other 160000.
  cases.push_back({"70 s without a pause is cut hard at 30 s and 60 s", Clip().speech(70.0), {480000, 480000, 160000}});
  // A 0.5 s pause centred at 20 s: the cut lies at its middle.
  cases.push_back({"45 s with a pause at 20 s", Clip().speech(19.75).quiet(0.5).speech(24.75), {320000, 400000}});
  // A pause centred 0.8 s into the clip is too close to the piece's start to be used.
  cases.push_back({"pause at 0.8 s is never a cut", Clip().speech(0.55).quiet(0.5).speech(34.0), {480000, 80800}});
  // 17 quiet frames are a pause (cut at the run's middle); 16 are not (hard cut at 30 s).
  cases.push_back({"17 quiet frames make a pause", Clip().speech(10.0).quiet_frames(17).speech(25.0),
                   {160000 + 8 * 320 + 160, 400000 + 17 * 320 - 8 * 320 - 160}});
  // 16 frames last 320 ms and 17 last 340 ms, so the threshold lies between them. Here the total
  // is 565120 samples, and the hard cut at 480000 leaves 85120. With 17 frames the cut goes to the
  // centre of the ninth quiet frame instead: 160000 + 8 * 320 + 160 = 162720, leaving 402720 of
  // 565440.
  cases.push_back({"16 quiet frames do not", Clip().speech(10.0).quiet_frames(16).speech(25.0),
                   {480000, 400000 + 16 * 320 - 320000}});
  // A quiet tail still open at the end counts as a pause.
  cases.push_back({"quiet tail", Clip().speech(28.0).quiet(3.0), {472000, 24000}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(piece_sizes(c.clip.samples), c.want);
    // The pieces, joined in order, are the input sample for sample.
    std::vector<float> joined;
    // Sizes alone could be right while pieces overlap or come in the wrong order. Comparing the
    // joined samples with the input rules that out.
    for (auto p : _split_long_audio(c.clip.samples, 16000)) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_TRUE(joined == c.clip.samples);
  }
  EXPECT_TRUE(_split_long_audio(std::span<const float>(), 16000).empty());
  std::vector<float> short_clip(100, 0.1f);
  EXPECT_EQ(_split_long_audio(short_clip, 16000).size(), 1u);
  EXPECT_EQ(_split_long_audio(short_clip, 16000, 0.0).size(), 1u) << "a zero length limit never loops";
}

// ---- real decoding with the generated models ---------------------------------------------------

class SherpaDecode : public ::testing::Test {
 protected:
  // As a fixture member it is built before the test body and destroyed after it, so engines local
  // to a test can still remove their files from the folder.
  PrivateTmp tmp;
};

TEST_F(SherpaDecode, CtcModelDecodesSpeechToItsWord) {
  SherpaOnnxEngine engine("owner/word-ctc", typed("omnilingual"));
  EXPECT_THROW(engine.transcribe(test::silence(1.0), ""), EngineError) << "not loaded yet";
  engine.load_from(test::word_ctc_model());
  ASSERT_TRUE(engine.is_loaded());
  TranscriptionResult r = engine.transcribe(test::spoken("hello"), "en");
  EXPECT_EQ(r.text, test::TEST_MODEL_WORD);
  // The language handed in comes back unchanged, and no probability is attached because nothing
  // was detected.
  EXPECT_EQ(r.language, "en");
  EXPECT_FALSE(r.language_probability.has_value());
  EXPECT_EQ(engine.transcribe(test::silence(2.0), "").text, "");
  EXPECT_EQ(engine.transcribe({}, "").text, "") << "empty audio";
  // Ten samples last less than a millisecond, far short of a single 20 ms frame. Such a clip must
  // give empty text, not an error.
  std::vector<float> tiny(10, 0.5f);
  EXPECT_EQ(engine.transcribe(tiny, "").text, "");
  // Samples that are not numbers are decoded as silence instead of poisoning the clip.
  std::vector<float> broken = test::spoken("hello");
  // Indices 0, 7, 14 and so on become NaN. The infinity goes to index 3, which is not a multiple
  // of 7, so both kinds of bad sample are present at once.
  for (size_t i = 0; i < broken.size(); i += 7) broken[i] = std::numeric_limits<float>::quiet_NaN();
  broken[3] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(engine.transcribe(broken, "").text, test::TEST_MODEL_WORD);
  // Unloading brings back the state before the first load: transcribe throws EngineError again
  // instead of returning empty text, which would look like silence.
  engine.unload();
  EXPECT_FALSE(engine.is_loaded());
  EXPECT_THROW(engine.transcribe(test::silence(1.0), ""), EngineError);
}

TEST_F(SherpaDecode, LongClipIsDecodedInPiecesAndJoined) {
  SherpaOnnxEngine engine("owner/word-ctc", typed("omnilingual"));
  engine.load_from(test::word_ctc_model());
  std::vector<float> word = test::spoken("hello");
  std::vector<float> clip = word;
  // 40 s of silence exceed the 30 s limit by themselves, so the clip has to be split however short
  // the word is.
  clip.resize(clip.size() + 40 * 16000, 0.0f);  // a long pause, then the word again
  clip.insert(clip.end(), word.begin(), word.end());
  // Guards the purpose of the test: without a split, the expected text could come from a single
  // decode and prove nothing about joining.
  ASSERT_GT(_split_long_audio(clip, 16000).size(), 1u);
  // The texts are joined with one space, and the silence between the words adds neither text nor
  // another space. The expected string is a literal, so it has to change along with the word the
  // test model knows.
  EXPECT_EQ(engine.transcribe(clip, "").text, "hello hello");
}

TEST_F(SherpaDecode, ConcurrentDecodesOnOneEngineAllSucceed) {
  auto engine = std::make_shared<SherpaOnnxEngine>("owner/word-ctc", typed("omnilingual"));
  engine->load_from(test::word_ctc_model());
  std::vector<float> speech = test::spoken("hello");
  // The threads only count successes, and the check waits until all have been joined. The counter
  // is atomic because four threads increment it: 4 threads with 5 decodes each make the 20
  // expected below.
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // transcribe throws when no model is loaded, and an exception that leaves a std::thread ends
      // the process. The reload therefore must not leave a moment in which the engine counts as
      // unloaded.
      for (int k = 0; k < 5; ++k)
        if (engine->transcribe(speech, "").text == test::TEST_MODEL_WORD) ++right;
    });
  // A reload in the middle neither disturbs a running decode nor leaks the old recognizer.
  threads.emplace_back([&] { engine->load_from(test::word_ctc_model()); });
  // The lambdas capture the locals by reference, so every thread has to be joined before the test
  // returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 20);
}

TEST_F(SherpaDecode, BrokenModelFilesFailTheLoadCleanly) {
  TempDir dir;
  test::copy_tree(test::word_ctc_model(), dir.path());
  std::string model = test::read_text(dir / "model.int8.onnx");
  // The token table stays intact and the model keeps its name, so lookup succeeds and the failure
  // comes from the contents of the model file.
  test::write_text(dir / "model.int8.onnx", model.substr(0, model.size() / 3));
  SherpaOnnxEngine engine("owner/word-ctc", typed("omnilingual"));
  EXPECT_THROW(engine.load_from(dir.path()), EngineError);
  EXPECT_FALSE(engine.is_loaded());
  // The model is still cut short at this point, yet the error names the missing tokens.txt, so
  // that file is looked for before the model is opened.
  fs::remove(dir / "tokens.txt");
  try {
    engine.load_from(dir.path());
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("tokens.txt not found"), std::string::npos);
  }
}

// ---- token tables ------------------------------------------------------------------------------------

// sherpa-onnx left to itself with the CTC model's folder: a recognizer, or the end of the process.
const SherpaOnnxOfflineRecognizer* sherpa_create(const fs::path& dir) {
  // The config below stores raw pointers into these two strings, so they have to stay alive until
  // the create call returns.
  const std::string model = (dir / "model.int8.onnx").string(), tokens = (dir / "tokens.txt").string();
  SherpaOnnxOfflineRecognizerConfig c;
  // The struct has fields for many model families and is not initialised by its declaration.
  // Zeroing it leaves the unused pointers null instead of random.
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = SAMPLE_RATE;
  c.feat_config.feature_dim = 80;
  c.model_config.omnilingual.model = model.c_str();
  c.model_config.tokens = tokens.c_str();
  c.model_config.num_threads = 1;
  c.model_config.provider = "cpu";
  c.decoding_method = "greedy_search";
  // The caller owns the recognizer and has to release it with SherpaOnnxDestroyOfflineRecognizer.
  return SherpaOnnxCreateOfflineRecognizer(&c);
}

// The CTC model with one more line at the end of its token table.
void model_with_token_line(const fs::path& dir, const std::string& line) {
  test::copy_tree(test::word_ctc_model(), dir);
  std::string table = test::read_text(dir / "tokens.txt");
  // Without this newline the added text would run on from the last entry, changing that entry
  // instead of adding a line and shifting the line number the tests expect.
  if (!table.empty() && table.back() != '\n') table += '\n';
  test::write_text(dir / "tokens.txt", table + line + "\n");
}

// The lines sherpa-onnx's reader would end the whole process on (exit 255, no crash report):
// they fail the load instead, with a message naming the line, and the real library confirms
// each one is fatal to it.
TEST_F(SherpaDecode, TokenLinesSherpaOnnxWouldDieOnFailTheLoad) {
  // In this style the child process starts the test binary afresh instead of continuing from a
  // plain fork, which is unreliable once a library has started threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each line breaks the form in its own way: "a 1e3" and "a 0x1f" are not plain decimal integers,
  // "a b 7" has a word where the number belongs, and "a 7 #" carries something after a valid pair.
  const char* fatal[] = {"a 1e3", "a x", "a 1 2", "a 1.5", "a 0x1f", "a b 7", "a 7 \x01", "a 7 #"};
  for (const char* line : fatal) {
    SCOPED_TRACE(line);
    TempDir dir;
    model_with_token_line(dir.path(), line);
    EXPECT_EXIT(sherpa_create(dir.path()), testing::ExitedWithCode(255), "");
    SherpaOnnxEngine engine("owner/word-ctc", typed("omnilingual"));
    try {
      engine.load_from(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_EQ(std::string(e.what()), "sherpa-onnx: the token table " + (dir / "tokens.txt").string() +
                                           " is damaged (line 3 is not a token followed by its number)");
    }
    EXPECT_FALSE(engine.is_loaded());
  }
  // A token table that can't be read at all is no more usable (file permissions bind any user
  // but the superuser).
  TempDir dir;
  test::copy_tree(test::word_ctc_model(), dir.path());
  fs::permissions(dir / "tokens.txt", fs::perms::none);
  // Opening the file shows whether the permissions took effect. For a superuser it still opens,
  // and the check is skipped because the load would rightly succeed.
  if (!std::ifstream(dir / "tokens.txt")) {
    SherpaOnnxEngine engine("owner/word-ctc", typed("omnilingual"));
    try {
      engine.load_from(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_EQ(std::string(e.what()), "sherpa-onnx: cannot read the token table " + (dir / "tokens.txt").string());
    }
  }
}

// Odd lines its reader takes in its stride load as before: nothing usable is refused.
TEST_F(SherpaDecode, TokenLinesSherpaOnnxReadsStillLoad) {
  // The last entry is written as two adjacent literals because a hex escape takes in every hex
  // digit that follows: joined up, "\x81a" would be read as one escape that is too large. The
  // entry 99999999999 doesn't fit in 32 bits and must still load.
  const char* fine[] = {"a 7", "a\t7", "  a 7  ", "a 7\r", "a -7", "a +7", "7", "", "  \t ", "a 99999999999",
                        "\xE2\x96\x81" "a 7"};
  for (const char* line : fine) {
    SCOPED_TRACE(testing::PrintToString(std::string(line)));
    TempDir dir;
    model_with_token_line(dir.path(), line);
    // This runs in the test process itself, not in a child. If the library did reject one of these
    // lines, the whole test program would exit here.
    const SherpaOnnxOfflineRecognizer* raw = sherpa_create(dir.path());
    EXPECT_NE(raw, nullptr);
    if (raw) SherpaOnnxDestroyOfflineRecognizer(raw);
    SherpaOnnxEngine engine("owner/word-ctc", typed("omnilingual"));
    EXPECT_NO_THROW(engine.load_from(dir.path()));
    EXPECT_TRUE(engine.is_loaded());
  }
}

// ---- hotwords ----------------------------------------------------------------------------------------

TEST_F(SherpaDecode, TransducerDecodesWithAndWithoutHotwords) {
  // No options are given, so the default model type, transducer, applies.
  SherpaOnnxEngine plain("owner/word-transducer");
  plain.load_from(test::word_transducer_model());
  EXPECT_EQ(plain.transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
  EXPECT_EQ(plain.transcribe(test::silence(2.0), "").text, "");
  EXPECT_FALSE(plain.hotwords_file().has_value()) << "no bias terms, no hotwords";

  SherpaOnnxEngine biased("owner/word-transducer");
  biased.set_bias_terms({"  hello ", "", "   ", "Zürich\nAG"});
  // Empty and blank terms are dropped when they are set, but the others are kept exactly as given,
  // blanks and newline included. Tidying happens later, when the file is written.
  EXPECT_EQ(biased.bias_terms(), (std::vector<std::string>{"  hello ", "Zürich\nAG"}));
  biased.load_from(test::word_transducer_model());
  auto file = biased.hotwords_file();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), tmp.path());
  EXPECT_EQ(file->filename().string().rfind("vlt_hotwords_", 0), 0u);
  EXPECT_EQ(file->extension(), ".txt");
  // The file holds one term per line, so each term is trimmed and an inner newline becomes a
  // space. Left in, it would split "Zürich\nAG" into two hotwords.
  EXPECT_EQ(test::read_text(*file), "hello\nZürich AG\n");
  EXPECT_EQ(biased.transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);

  // A new load writes a new file and removes the old one; unload removes it.
  biased.load_from(test::word_transducer_model());
  auto second = biased.hotwords_file();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_EQ(hotword_files(tmp.path()).size(), 1u);
  biased.unload();
  EXPECT_FALSE(fs::exists(*second));
  EXPECT_TRUE(hotword_files(tmp.path()).empty());

  // Destroying a loaded engine removes its file too.
  {
    // The inner scope makes the engine's destructor run before the folder is checked again.
    SherpaOnnxEngine scoped("owner/word-transducer");
    scoped.set_bias_terms({"hello"});
    scoped.load_from(test::word_transducer_model());
    EXPECT_EQ(hotword_files(tmp.path()).size(), 1u);
  }
  EXPECT_TRUE(hotword_files(tmp.path()).empty());
}

TEST_F(SherpaDecode, HotwordsOnlyWithAUsableVocabulary) {
  struct Case {
    const char* name;
    std::string model_type;
    std::function<void(const fs::path&)> damage;
  };
  // Each case spoils only bpe.vocab and leaves the model files whole, so what is missing
  // afterwards can be put down to the vocabulary.
  const std::vector<Case> cases = {
      {"no bpe.vocab", "transducer", [](const fs::path& d) { fs::remove(d / "bpe.vocab"); }},
      {"malformed bpe.vocab", "transducer", [](const fs::path& d) { test::write_text(d / "bpe.vocab", "bad line\n"); }},
      {"empty bpe.vocab", "transducer", [](const fs::path& d) { test::write_text(d / "bpe.vocab", ""); }},
      {"bpe.vocab is a folder", "transducer",
       [](const fs::path& d) {
         // The file has to go first, since a folder can't be created at a path that a file
         // occupies.
         fs::remove(d / "bpe.vocab");
         fs::create_directories(d / "bpe.vocab");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::copy_tree(test::word_transducer_model(), dir.path());
    c.damage(dir.path());
    SherpaOnnxEngine engine("owner/word-transducer", typed(c.model_type));
    engine.set_bias_terms({"hello"});
    // The model loads and decodes; biasing is simply left off.
    engine.load_from(dir.path());
    EXPECT_FALSE(engine.hotwords_file().has_value());
    EXPECT_TRUE(hotword_files(tmp.path()).empty());
    EXPECT_EQ(engine.transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
  }
  // Bias terms on another model family never produce a hotwords file.
  SherpaOnnxEngine ctc("owner/word-ctc", typed("omnilingual"));
  ctc.set_bias_terms({"hello"});
  TempDir dir;
  test::copy_tree(test::word_ctc_model(), dir.path());
  // The vocabulary is put beside the CTC model on purpose. Without it, its absence would explain
  // the missing hotwords file and the model family would go untested.
  fs::copy_file(test::word_transducer_model() / "bpe.vocab", dir / "bpe.vocab");
  ctc.load_from(dir.path());
  EXPECT_FALSE(ctc.hotwords_file().has_value());
  EXPECT_TRUE(hotword_files(tmp.path()).empty());
}

TEST_F(SherpaDecode, AFailedLoadLeavesNoHotwordsFile) {
  TempDir dir;
  test::copy_tree(test::word_transducer_model(), dir.path());
  std::string joiner = test::read_text(dir / "joiner.int8.onnx");
  // The file still exists under its usual name, so lookup succeeds and the load fails only when
  // the model's contents are read.
  test::write_text(dir / "joiner.int8.onnx", joiner.substr(0, 20));
  SherpaOnnxEngine engine("owner/word-transducer");
  engine.set_bias_terms({"hello"});
  EXPECT_THROW(engine.load_from(dir.path()), EngineError);
  EXPECT_FALSE(engine.hotwords_file().has_value());
  EXPECT_FALSE(engine.session_options_file().has_value());
  // Checks the wider "vlt_" prefix, so a session options file left behind would fail the test as
  // well as a hotwords file.
  EXPECT_TRUE(engine_files(tmp.path()).empty());
}

TEST_F(SherpaDecode, OnTheCpuTheRuntimeKeepsNoArena) {
  // The recognizer is built with session options that turn off ONNX Runtime's CPU arena and
  // memory patterns; sherpa-onnx reads them from a private file that lives as long as it.
  SherpaOnnxEngine engine("owner/word-ctc", typed("omnilingual"));
  engine.load_from(test::word_ctc_model());
  // Held by value, so after the second load it still names the first file and can show that it was
  // removed.
  const auto file = engine.session_options_file();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->parent_path(), tmp.path());
  EXPECT_EQ(file->filename().string().rfind("vlt_session_", 0), 0u);
  const std::string body = test::read_text(*file);
  // The newlines on both sides make this match a whole line, so a longer key or a value such as 01
  // would not pass. They also mean the setting can't be the first line of the file.
  EXPECT_NE(body.find("\nEnableCpuMemArena=0\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\nEnableMemPattern=0\n"), std::string::npos) << body;
  // Masks out the owner's bits: whatever the owner may do, group and others must have no access at
  // all.
  EXPECT_EQ(fs::status(*file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(engine.transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
  engine.load_from(test::word_ctc_model());
  EXPECT_FALSE(fs::exists(*file)) << "a new load replaces the old file";
  // Exactly one file is expected because this engine has no bias terms and so writes session
  // options but no hotwords.
  EXPECT_EQ(engine_files(tmp.path()).size(), 1u);
  engine.unload();
  EXPECT_TRUE(engine_files(tmp.path()).empty());

  // Another execution provider keeps the runtime's own options (sherpa-onnx falls back to
  // the CPU here, where no such provider is built in).
  SherpaEngineOptions o = typed("omnilingual");
  o.provider = "cuda";
  SherpaOnnxEngine gpu("owner/word-ctc", o);
  gpu.load_from(test::word_ctc_model());
  EXPECT_FALSE(gpu.session_options_file().has_value());
  EXPECT_EQ(gpu.transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
}

// ---- the model hub -------------------------------------------------------------------------------------

// The engine's download and local-only load through the hub client, against the loopback hub.
class SherpaHub : public ::testing::Test {
 protected:
  PrivateTmp tmp;
  TempDir cache;
  test::HubStandIn stand_in;

  // Every engine in a test that uses these options shares one cache folder and one hub endpoint,
  // which is what lets a second engine find the first one's download.
  SherpaEngineOptions options(const std::string& model_type) {
    SherpaEngineOptions o;
    o.model_type = model_type;
    o.download_ignore = {"test_wavs/*"};
    o.hub.endpoint = stand_in.endpoint();
    o.hub.cache_dir = cache / "hub";
    o.hub.timeout_s = 5;
    return o;
  }
  // Publishes a generated model folder as a hub repository (with test clips to be ignored).
  void publish(const std::string& repo, const fs::path& model) {
    TempDir dir;
    test::copy_tree(model, dir.path());
    test::write_text(dir / "test_wavs/0.wav", std::string(3000, 'w'));
    stand_in.add_repo_from_dir(repo, dir.path());
  }
};

TEST_F(SherpaHub, DownloadsOnceThenLoadsFromTheCacheAndDecodes) {
  publish("acme/word-ctc", test::word_ctc_model());
  SherpaOnnxEngine engine("acme/word-ctc", options("omnilingual"));
  EXPECT_TRUE(engine.is_available());
  // The folder name is "models--" followed by the repository name with its slash turned into two
  // dashes: acme/word-ctc becomes models--acme--word-ctc.
  EXPECT_EQ(engine.cache_dir(), (cache / "hub" / "models--acme--word-ctc").string());
  EXPECT_FALSE(engine.is_cached());
  EXPECT_THROW(engine.load(), EngineError) << "load never downloads";
  EXPECT_EQ(stand_in.file_requests(), 0u) << "the cache probe and the load stay off the network";

  engine.download();
  EXPECT_TRUE(engine.is_cached());
  fs::path snapshot = engine._snapshot(true);
  EXPECT_TRUE(fs::exists(snapshot / "model.int8.onnx"));
  EXPECT_FALSE(fs::exists(snapshot / "test_wavs")) << "ignored files are never fetched";

  engine.load();
  EXPECT_EQ(engine.transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
  EXPECT_EQ(engine.transcribe(test::silence(2.0), "").text, "");

  // A second download, or another engine on the same cache, fetches nothing.
  stand_in.reset_counts();
  // The counter was reset just before, so the zero checked at the end covers this repeated
  // download as well as the second engine's load.
  engine.download();
  SherpaOnnxEngine again("acme/word-ctc", options("omnilingual"));
  EXPECT_TRUE(again.is_cached());
  again.load();
  EXPECT_EQ(stand_in.file_requests(), 0u);
}

TEST_F(SherpaHub, AnInterruptedDownloadIsNotCached) {
  publish("acme/word-ctc", test::word_ctc_model());
  SherpaOnnxEngine engine("acme/word-ctc", options("omnilingual"));
  // Nothing lifts the cut before the second download below, which is expected to succeed, so it
  // has to apply to one attempt only.
  stand_in.cut_downloads_after(200);
  EXPECT_THROW(engine.download(), EngineError);
  EXPECT_FALSE(engine.is_cached());
  // What the broken download left in the cache must not be taken for a model: load fails just as
  // it does with an empty cache.
  EXPECT_THROW(engine.load(), EngineError);
  engine.download();
  EXPECT_TRUE(engine.is_cached());
  engine.load();
  EXPECT_EQ(engine.transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
}

TEST_F(SherpaHub, TermBiasingNeedsACachedTransducerWithAVocabulary) {
  publish("acme/word-transducer", test::word_transducer_model());
  publish("acme/word-ctc", test::word_ctc_model());
  SherpaOnnxEngine transducer("acme/word-transducer", options("transducer"));
  EXPECT_FALSE(transducer.supports_term_biasing()) << "not cached yet";
  transducer.download();
  EXPECT_TRUE(transducer.supports_term_biasing());
  SherpaOnnxEngine ctc("acme/word-ctc", options("omnilingual"));
  ctc.download();
  // This model is cached as well, so the answer no rests on the model itself and not on a missing
  // download.
  EXPECT_FALSE(ctc.supports_term_biasing());

  // Terms are set before load, because loading is the step that writes the hotwords file.
  transducer.set_bias_terms({"hello"});
  transducer.load();
  ASSERT_TRUE(transducer.hotwords_file().has_value());
  EXPECT_EQ(transducer.transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
}

TEST_F(SherpaHub, UnusableCachesAndRepositoriesFailClearly) {
  // The cache folder is a file.
  test::write_text(cache / "hub", "not a folder");
  publish("acme/word-ctc", test::word_ctc_model());
  SherpaOnnxEngine engine("acme/word-ctc", options("omnilingual"));
  EXPECT_FALSE(engine.is_cached());
  // The path is still reported although nothing can be stored there, so it can be shown to the
  // user even when the cache is unusable.
  EXPECT_FALSE(engine.cache_dir().empty());
  try {
    engine.download();
    FAIL() << "expected a failure";
  } catch (const EngineError& e) {
    EXPECT_NE(std::string(e.what()).find("acme/word-ctc"), std::string::npos) << e.what();
  }
  EXPECT_THROW(engine.load(), EngineError);

  // A repository the hub doesn't have.
  fs::remove(cache / "hub");
  // The file blocking the cache path has been removed by now, so this failure comes from the
  // unknown repository and not from the cache.
  SherpaOnnxEngine missing("acme/no-such-model", options("omnilingual"));
  EXPECT_THROW(missing.download(), EngineError);
  EXPECT_FALSE(missing.is_cached());
}

}  // namespace
}  // namespace vv::stt
