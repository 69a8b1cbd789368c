// Every offline model family of the catalog, loaded and decoding for real through the factory,
// the hub client and sherpa-onnx, from small generated models in each export's file layout.
#include <gtest/gtest.h>
#include <fnmatch.h>
#include <stdlib.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "sherpa-onnx/c-api/c-api.h"
#include "support/fake_engine.h"
#include "support/hub_stand_in.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/factory.h"
#include "veltrinvoice/stt/live_session.h"
#include "veltrinvoice/stt/sherpa_engine.h"

namespace vv::stt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  // Only the first set of a name saves the old value, so setting it twice still restores what was
  // there before. getenv's result is copied at once, because the following setenv may invalidate
  // it.
  void set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The generated folder that stands in for each offline row's hub export: one per family, or
// one per row where the family's exports name their files after the model.
std::string generated_folder(const catalog::ModelSpec& row) {
  static const std::map<std::string, std::string> by_row = {
      {"whisper-large-v3-turbo", "word-whisper-turbo"},
      {"whisper-small", "word-whisper-small"},
  };
  static const std::map<std::string, std::string> by_family = {
      {"transducer", "word-nemo-tdt"},      {"omnilingual", "word-ctc"},   {"sense_voice", "word-sense-voice"},
      {"moonshine", "word-moonshine"},      {"qwen3_asr", "word-qwen3-asr"},
  };
  // The row's own entry wins. Whisper has none by family, so a new Whisper row needs one in
  // `by_row`; without it the result is empty, which the decoding test reports as a failure.
  if (auto it = by_row.find(row.id); it != by_row.end()) return it->second;
  if (auto it = by_family.find(row.model_type); it != by_family.end()) return it->second;
  return {};
}

std::vector<catalog::ModelSpec> offline_rows() {
  std::vector<catalog::ModelSpec> rows;
  for (const auto& row : catalog::local_models())
    if (!row.streaming) rows.push_back(row);
  return rows;
}

class ModelFamilies : public ::testing::Test {
 protected:
  TempDir tmp;
  test::HubStandIn stand_in;
  ScopedEnv env;

  void SetUp() override {
    env.set("HF_ENDPOINT", stand_in.endpoint());
    env.set("HF_HUB_CACHE", (tmp / "hub").string());
    env.set("TMPDIR", tmp.path().string());
    env.set("HF_HUB_OFFLINE", "");
  }

  // Publishes the generated model as the row's repository, with the extra files the real
  // export carries that the row never downloads.
  void publish(const catalog::ModelSpec& row, const fs::path& model) {
    TempDir dir;
    test::copy_tree(model, dir.path());
    // These two files count: the half-snapshot test expects them among its five downloads, so
    // adding or dropping one here changes that number.
    test::write_text(dir / "test_wavs/0.wav", std::string(3000, 'w'));
    test::write_text(dir / "README.md", "# " + row.id);
    stand_in.add_repo_from_dir(row.repo, dir.path());
  }
};

TEST_F(ModelFamilies, EveryOfflineCatalogRowLoadsAndDecodesSpeechToItsWord) {
  // Compared with the full list of families at the end, so a family that vanishes from the catalog
  // fails the test even if the remaining rows pass.
  std::set<std::string> covered;
  for (const auto& spec : offline_rows()) {
    const catalog::ModelSpec* row = &spec;
    SCOPED_TRACE(row->id);
    const std::string folder = generated_folder(*row);
    if (folder.empty()) {
      ADD_FAILURE() << "no generated model for " << row->model_type;
      continue;
    }
    covered.insert(row->model_type);
    publish(*row, test::generated_model(folder));

    auto engine = make_engine(row->id, "cpu", util::Json::object(), {"hello", "Veltrin"}, "en");
    EXPECT_FALSE(engine->is_cached());
    engine->download();
    ASSERT_TRUE(engine->is_cached());
    EXPECT_TRUE(fs::path(engine->cache_dir()).parent_path() == tmp / "hub");
    engine->load();
    EXPECT_EQ(engine->transcribe(test::spoken("hello"), "en").text, test::TEST_MODEL_WORD);
    // Longer speech may give the word more than once, so only the start of the text is fixed: find
    // must return position 0.
    EXPECT_EQ(engine->transcribe(test::spoken("hello there. hello again"), "").text.find(test::TEST_MODEL_WORD), 0u);
    EXPECT_EQ(engine->transcribe(test::silence(2.0), "").text, "");
    // Biasing needs a sub-word vocabulary the exports of these rows don't carry: left off.
    auto* sherpa = dynamic_cast<SherpaOnnxEngine*>(engine.get());
    ASSERT_NE(sherpa, nullptr);
    EXPECT_FALSE(sherpa->hotwords_file().has_value());
    engine->unload();
  }
  EXPECT_EQ(covered, (std::set<std::string>{"transducer", "omnilingual", "whisper", "moonshine", "sense_voice",
                                             "qwen3_asr"}));
}

// The word-by-word rows go the same way through the factory and the hub cache, and their
// engine's live session commits the spoken word.
TEST_F(ModelFamilies, EveryStreamingCatalogRowLoadsThroughTheFactoryAndCaptionsLive) {
  // Counted so that a catalog without streaming rows can't pass by skipping them all.
  int rows = 0;
  for (const auto& row : catalog::local_models()) {
    if (!row.streaming) continue;
    ++rows;
    SCOPED_TRACE(row.id);
    publish(row, test::word_streaming_model());
    auto engine = make_engine(row.id, "cpu", util::Json::object(), {}, "en", 400);
    EXPECT_FALSE(engine->is_cached());
    engine->download();
    ASSERT_TRUE(engine->is_cached());
    engine->load();
    ASSERT_TRUE(engine->supports_streaming());
    auto session = engine->create_streaming_session({}, 16000, "en");
    const std::vector<float> speech = test::spoken("hello");
    for (std::size_t at = 0; at < speech.size(); at += 1600)
      session->feed(std::vector<float>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                       speech.begin() + static_cast<std::ptrdiff_t>(std::min(speech.size(), at + 1600))));
    EXPECT_EQ(session->finish(30.0), std::vector<std::string>{"hello"});
    // The session goes before the model it decodes with is unloaded.
    session.reset();
    engine->unload();
  }
  EXPECT_EQ(rows, 3);
}

// A language the Whisper model doesn't list would end the process at the first decode; the
// engine detects the language instead.
TEST_F(ModelFamilies, WhisperDetectsTheLanguageWhenTheModelLacksTheOneAskedFor) {
  const catalog::ModelSpec* row = catalog::get("whisper-small");
  ASSERT_NE(row, nullptr);
  publish(*row, test::generated_model("word-whisper-small"));
  auto engine = make_engine(row->id, "cpu", util::Json::object(), {}, "sw");
  engine->download();
  engine->load();
  EXPECT_EQ(engine->transcribe(test::spoken("hello"), "sw").text, test::TEST_MODEL_WORD);
}

// A transducer row whose export does carry bpe.vocab decodes with hotwords on the NeMo
// recognizer's beam search.
TEST_F(ModelFamilies, NemoTransducerTakesHotwordsWhenItsExportHasAVocabulary) {
  const catalog::ModelSpec* row = catalog::get("parakeet-tdt-0.6b-v3");
  ASSERT_NE(row, nullptr);
  TempDir model;
  test::copy_tree(test::generated_model("word-nemo-tdt"), model.path());
  // One token per line, then a tab and a score. The file joins the copy before it is published, so
  // the engine gets it by download like the rest of the export.
  test::write_text(model / "bpe.vocab", std::string("<blk>\t0\n\xE2\x96\x81") + test::TEST_MODEL_WORD + "\t-1\n");
  publish(*row, model.path());
  auto engine = make_engine(row->id, "cpu", util::Json::object(), {"hello"});
  engine->download();
  EXPECT_TRUE(engine->supports_term_biasing());
  engine->load();
  auto* sherpa = dynamic_cast<SherpaOnnxEngine*>(engine.get());
  ASSERT_TRUE(sherpa->hotwords_file().has_value());
  EXPECT_EQ(engine->transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
  // With hotwords on, silence must still give no text: the bias may favour the word but not
  // produce it unheard.
  EXPECT_EQ(engine->transcribe(test::silence(1.5), "").text, "");
}


// Another hub tool began the default model's download (ref first, then one file linked) and
// stopped: the engine doesn't take the half snapshot for the model, and its download fetches
// the rest.
TEST_F(ModelFamilies, AHalfSnapshotLeftByAnotherHubToolIsDownloadedNotLoaded) {
  const catalog::ModelSpec* row = catalog::get("parakeet-tdt-0.6b-v3");
  ASSERT_NE(row, nullptr);
  const fs::path model = test::generated_model("word-nemo-tdt");
  publish(*row, model);
  hub::HubOptions o;
  o.endpoint = stand_in.endpoint();
  o.cache_dir = tmp / "hub";
  hub::SnapshotRequest only_tokens;
  only_tokens.allow_patterns = {"tokens.txt"};
  // The hub client itself lays down the ref and a snapshot with just this one file. Its own
  // `.snapshot-files` entry is deleted next, so the engine has to judge by the files that are
  // there.
  const fs::path snap = hub::snapshot_download(row->repo, only_tokens, o);
  fs::remove_all(tmp / "hub" / hub::repo_folder_name(row->repo) / ".snapshot-files");  // as another tool leaves it
  ASSERT_TRUE(fs::exists(snap / "tokens.txt"));

  auto engine = make_engine(row->id);
  EXPECT_FALSE(engine->is_cached());
  EXPECT_THROW(engine->load(), EngineError);
  // Leaves the fetch of tokens.txt above out of the count. That file is already cached, so a sixth
  // request below would mean it was fetched again.
  stand_in.reset_counts();
  engine->download();
  // The encoder, decoder and joiner, and the README and test clip this row doesn't ignore.
  EXPECT_EQ(stand_in.download_requests(), 5u);
  EXPECT_TRUE(engine->is_cached());
  engine->load();
  EXPECT_EQ(engine->transcribe(test::spoken("hello"), "").text, test::TEST_MODEL_WORD);
}

// A row whose family names no needed files would take a ref and a few links left by another
// hub tool for a whole snapshot; every generated stand-in has a file for each pattern.
TEST(ModelFamilyFiles, EveryLocalCatalogRowNamesTheFilesItNeeds) {
  for (const auto& row : catalog::local_models()) {
    SCOPED_TRACE(row.id);
    const auto patterns = SherpaOnnxEngine::required_files(row.model_type);
    // An empty list would skip the loop below and pass without checking a file.
    ASSERT_FALSE(patterns.empty());
    const fs::path folder =
        test::generated_model(row.streaming ? std::string("word-streaming") : generated_folder(row));
    for (const auto& pattern : patterns) {
      // Patterns are matched against the path relative to the folder, ignoring case. Without
      // FNM_PATHNAME a * also matches a slash, so a pattern can reach into subfolders.
      bool found = false;
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (::fnmatch(pattern.c_str(), fs::relative(entry.path(), folder).c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0)
          found = true;
      EXPECT_TRUE(found) << pattern;
    }
  }
}

// ---- broken folders -------------------------------------------------------------------------

std::uint64_t read_varint(const std::string& b, size_t& i) {
  // Protobuf varint: seven bits per byte, lowest first, with the top bit set while more follow.
  // The bytes AC 02 give 44 + (2 << 7) = 300. `i` ends up behind the last byte read; if the string
  // ends first, the value so far is returned.
  std::uint64_t v = 0;
  for (int shift = 0; i < b.size(); shift += 7) {
    unsigned char c = static_cast<unsigned char>(b[i++]);
    v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) break;
  }
  return v;
}

// Rewrites an ONNX file without the metadata entry `key` (top-level field 14 of the model).
void drop_metadata(const fs::path& file, const std::string& key) {
  const std::string in = test::read_text(file);
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    // Fields are copied whole, from tag to end. The top level of the model has no length prefix,
    // so a field can be left out without rewriting anything else.
    const size_t start = i;
    const std::uint64_t tag = read_varint(in, i);
    // The low three bits of the tag tell how the value is stored, the rest is the field number: a
    // metadata entry has the tag 14 x 8 + 2 = 114.
    const int wire = static_cast<int>(tag & 7);
    if (wire == 0) {
      read_varint(in, i);
    } else if (wire == 2) {
      // read_varint first moves `i` past the length, then the length is added, which lands behind
      // the payload. This relies on C++17, where the right side of += is evaluated before the
      // left.
      i += read_varint(in, i);
    } else {
      i += wire == 1 ? 8 : 4;
    }
    const std::string field = in.substr(start, i - start);
    // The key is looked for anywhere in the entry, its value included, so a key that is part of
    // another one would remove both.
    if ((tag >> 3) == 14 && field.find(key) != std::string::npos) continue;
    out += field;
  }
  test::write_text(file, out);
}

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> apply;
  const char* message;  // part of the load error
};

// Each broken folder fails the load with its message, in this process: sherpa-onnx would have
// ended it for most of them.
void expect_refused(const std::string& model_type, const std::string& subtype, const fs::path& model,
                    const std::vector<Damage>& damages) {
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir dir;
    // A fresh copy for each damage: they don't add up, and the shared generated model stays whole.
    test::copy_tree(model, dir / "m");
    d.apply(dir / "m");
    SherpaEngineOptions o;
    o.model_type = model_type;
    o.transducer_subtype = subtype;
    SherpaOnnxEngine engine("owner/" + model_type, o);
    try {
      engine.load_from(dir / "m");
      // Reached only if load_from did not throw. An exception of another type is not caught here
      // and fails the test too, so EngineError is part of what is checked.
      ADD_FAILURE() << "loaded";
    } catch (const EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(engine.is_loaded());
  }
}

std::function<void(const fs::path&)> remove_file(const std::string& name) {
  // The name is captured by value, because the function runs after the argument is gone.
  // fs::remove accepts a missing file, so a misspelt name leaves the folder whole and shows up as
  // "loaded".
  return [name](const fs::path& d) { fs::remove(d / name); };
}
std::function<void(const fs::path&)> without_key(const std::string& file, const std::string& key) {
  return [file, key](const fs::path& d) { drop_metadata(d / file, key); };
}
std::function<void(const fs::path&)> with_text(const std::string& file, const std::string& text) {
  return [file, text](const fs::path& d) { test::write_text(d / file, text); };
}

TEST(ModelChecks, BrokenNemoTransducerFoldersFailTheLoad) {
  const std::string word = std::string("\xE2\x96\x81") + test::TEST_MODEL_WORD;
  // The model has a vocabulary of two, and <blk> must be the last id, 1. The tokens.txt rows each
  // break one rule: an id that is no number, no <blk>, <blk> in front, or an id 2 the model
  // doesn't know.
  std::vector<Damage> damages = {
      {"joiner missing", remove_file("joiner.int8.onnx"), "no .onnx matching ['joiner']"},
      {"tokens missing", remove_file("tokens.txt"), "tokens.txt not found"},
      {"bad tokens line", with_text("tokens.txt", word + " 0\n<blk> one\n"), "is damaged (line 2"},
      {"no blank token", with_text("tokens.txt", word + " 0\n<unk> 1\n"), "has no blank token <blk>"},
      {"blank not last", with_text("tokens.txt", "<blk> 0\n" + word + " 1\n"), "<blk> is not its last token"},
      {"a token too many", with_text("tokens.txt", word + " 0\nx 2\n<blk> 1\n"), "it has 3 tokens for a vocabulary of 2"},
      {"encoder that is not a model", with_text("encoder.int8.onnx", "not a model at all"), "encoder.int8.onnx is"},
      {"truncated joiner",
       [](const fs::path& d) {
         std::string j = test::read_text(d / "joiner.int8.onnx");
         test::write_text(d / "joiner.int8.onnx", j.substr(0, j.size() / 2));
       },
       "joiner.int8.onnx is damaged"},
  };
  for (const char* key : {"vocab_size", "pred_rnn_layers", "pred_hidden", "subsampling_factor"})
    damages.push_back({key, without_key("encoder.int8.onnx", key), "lacks the metadata key"});
  // Only the entry that contains "url" goes. The same 7 outputs then no longer fit a vocabulary of
  // 2, so that entry is what lets the model pass as TDT.
  damages.push_back({"not a TDT model after all",
                     [](const fs::path& d) { drop_metadata(d / "encoder.int8.onnx", "url"); },
                     "has 7 outputs for a vocabulary of 2"});
  damages.push_back({"unknown feature normalisation",
                     [](const fs::path& d) {
                       std::string e = test::read_text(d / "encoder.int8.onnx");
                       auto at = e.find("per_feature");
                       // Both names have 11 characters, so the length prefixes in the file stay
                       // right and it still parses; only the value is new. Without "per_feature"
                       // in the file, `at` would be npos and replace would throw.
                       e.replace(at, 11, "all_feature");
                       test::write_text(d / "encoder.int8.onnx", e);
                     },
                     "feature normalisation"});
  expect_refused("transducer", "nemo_transducer", test::generated_model("word-nemo-tdt"), damages);

  // Left to itself, sherpa-onnx ends the process on such a folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  test::copy_tree(test::generated_model("word-nemo-tdt"), dir.path());
  drop_metadata(dir / "encoder.int8.onnx", "pred_hidden");
  SherpaEngineOptions o;
  o.transducer_subtype = "nemo_transducer";
  // The config below holds only pointers into these strings, so `settings` must live until the
  // recognizer has been created.
  RecognizerSettings settings = SherpaOnnxEngine("owner/m", o).recognizer_settings(dir.path());
  // The block runs in a child process. The threadsafe style starts the test binary afresh for it
  // instead of forking a process that may have threads, so the code above runs again there. An
  // exit status of -1 arrives as 255, and the pattern is matched against the child's stderr.
  EXPECT_EXIT(
      {
        SherpaOnnxOfflineRecognizerConfig c;
        std::memset(&c, 0, sizeof c);
        c.feat_config.sample_rate = 16000;
        c.feat_config.feature_dim = 80;
        c.model_config.transducer.encoder = settings.transducer_encoder.c_str();
        c.model_config.transducer.decoder = settings.transducer_decoder.c_str();
        c.model_config.transducer.joiner = settings.transducer_joiner.c_str();
        c.model_config.tokens = settings.tokens.c_str();
        c.model_config.model_type = "nemo_transducer";
        c.model_config.num_threads = 1;
        c.model_config.provider = "cpu";
        c.decoding_method = "greedy_search";
        SherpaOnnxCreateOfflineRecognizer(&c);
      },
      testing::ExitedWithCode(255), "pred_hidden");
}

std::function<void(const fs::path&)> copy_over(const std::string& from, const std::string& to) {
  // The result is a valid model in the wrong place, so only a check of its inputs and outputs can
  // refuse it. Without overwrite_existing the copy would fail, as the target exists.
  return [from, to](const fs::path& d) { fs::copy_file(d / from, d / to, fs::copy_options::overwrite_existing); };
}

TEST(ModelChecks, BrokenSenseVoiceFoldersFailTheLoad) {
  std::vector<Damage> damages = {
      {"model missing",
       [](const fs::path& d) {
         // Both have to go: with only the int8 file gone, the float one could still match the
         // pattern.
         fs::remove(d / "model.int8.onnx");
         fs::remove(d / "model.onnx");
       },
       "no .onnx matching"},
      {"tokens missing", remove_file("tokens.txt"), "tokens.txt not found"},
      {"bad tokens line", with_text("tokens.txt", "<unk> 0\n<s> x\n"), "is damaged (line 2"},
  };
  for (const char* key : {"vocab_size", "lfr_window_size", "lfr_window_shift", "normalize_samples", "with_itn",
                          "lang_en", "neg_mean", "inv_stddev"})
    damages.push_back({key, without_key("model.int8.onnx", key), "lacks the metadata key"});
  expect_refused("sense_voice", "", test::generated_model("word-sense-voice"), damages);
}

TEST(ModelChecks, BrokenMoonshineFoldersFailTheLoad) {
  // Exchanged files are told apart by their tensors: the preprocessor has 1 input where the
  // encoder takes 2, and the uncached decoder lacks the cache tensors the cached one takes and
  // gives back.
  std::vector<Damage> damages = {
      {"tokens missing", remove_file("tokens.txt"), "tokens.txt not found"},
      {"bad tokens line", with_text("tokens.txt", "<unk> 0\n<s> 1 2\n"), "is damaged (line 2"},
      {"cached decoder that is the uncached one", copy_over("uncached_decode.int8.onnx", "cached_decode.int8.onnx"),
       "does not take and give back the 4 cache tensors"},
      {"encoder that is the preprocessor", copy_over("preprocess.onnx", "encode.int8.onnx"),
       "has 1 inputs and 1 outputs where 2 and 1 are expected"},
  };
  for (const char* file : {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx"})
    damages.push_back({file, remove_file(file), "no .onnx matching"});
  expect_refused("moonshine", "", test::generated_model("word-moonshine"), damages);
}

TEST(ModelChecks, BrokenWhisperFoldersFailTheLoad) {
  std::vector<Damage> damages = {
      {"decoder missing",
       [](const fs::path& d) {
         fs::remove(d / "small-decoder.int8.onnx");
         fs::remove(d / "small-decoder.onnx");
       },
       "no .onnx matching"},
      {"tokens missing", remove_file("small-tokens.txt"), "tokens.txt not found"},
      {"bad tokens line", with_text("small-tokens.txt", "IGhlbGxv 0\nIA== one\n"), "is damaged (line 2"},
  };
  // These keys are taken out of the encoder alone; the load is refused although the decoder's file
  // is untouched.
  for (const char* key : {"n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "eot", "no_timestamps",
                          "is_multilingual", "sot_sequence", "all_language_tokens", "all_language_codes"})
    damages.push_back({key, without_key("small-encoder.int8.onnx", key), "lacks the metadata key"});
  expect_refused("whisper", "", test::generated_model("word-whisper-small"), damages);
}

TEST(ModelChecks, BrokenQwen3AsrFoldersFailTheLoad) {
  // The vocabulary is in the tokenizer folder here. Its JSON rows get one step further each: an
  // object that is never closed, one that maps its token to a string where an id is needed, and a
  // config without <asr_text>.
  std::vector<Damage> damages = {
      {"conv frontend missing", remove_file("conv_frontend.onnx"), "no .onnx matching"},
      {"decoder that is the encoder", copy_over("encoder.int8.onnx", "decoder.int8.onnx"),
       "has 2 inputs and 1 outputs where 4 and 1 are expected"},
      {"encoder that is the conv frontend", copy_over("conv_frontend.onnx", "encoder.int8.onnx"),
       "has 1 inputs and 1 outputs where 2 and 1 are expected"},
      {"vocabulary that is not JSON", with_text("tokenizer/vocab.json", "{\"a\": 1"), "is not a JSON object"},
      {"vocabulary without ids", with_text("tokenizer/vocab.json", "{\"a\": \"b\"}"), "has no tokens"},
      {"no <asr_text> token", with_text("tokenizer/tokenizer_config.json", "{\"added_tokens_decoder\": {}}"),
       "has no <asr_text> token"},
  };
  for (const char* file : {"tokenizer/merges.txt", "tokenizer/tokenizer_config.json"})
    damages.push_back({file, remove_file(file), "is missing or empty"});
  expect_refused("qwen3_asr", "", test::generated_model("word-qwen3-asr"), damages);
}

// Bad input of any kind: every required file empty, a folder that is a file, a link loop.
TEST(ModelChecks, EmptyFilesOddFoldersAndLinkLoopsFailTheLoad) {
  struct Family {
    std::string type, subtype, model;
  };
  for (const Family& f : {Family{"transducer", "nemo_transducer", "word-nemo-tdt"}, Family{"omnilingual", "", "word-ctc"},
                          Family{"transducer", "", "word-transducer"}, Family{"sense_voice", "", "word-sense-voice"},
                          Family{"moonshine", "", "word-moonshine"}, Family{"whisper", "", "word-whisper-turbo"},
                          Family{"qwen3_asr", "", "word-qwen3-asr"}}) {
    SCOPED_TRACE(f.model);
    const fs::path model = test::generated_model(f.model);
    std::vector<Damage> damages;
    // A deque doesn't move its elements when it grows at the end. In a vector, a reallocation
    // would leave c_str pointers dangling, since short names are usually stored inside the string
    // object.
    std::deque<std::string> names;  // the table's labels point into these
    for (const auto& e : fs::recursive_directory_iterator(model)) {
      if (!e.is_regular_file()) continue;
      const std::string name = fs::relative(e.path(), model).string();
      if (name == "bpe.vocab") continue;  // optional: biasing is left off without it
      // A float model beside its int8 copy is never loaded.
      const fs::path p = e.path();
      // "encoder.onnx" has "encoder.int8.onnx" beside it and is skipped; the latter has the stem
      // "encoder.int8" and stays in. Emptying the float file would leave a folder that still
      // loads.
      if (p.extension() == ".onnx" && p.stem().extension() != ".int8" &&
          fs::exists(p.parent_path() / (p.stem().string() + ".int8.onnx")))
        continue;
      damages.push_back({names.emplace_back(name).c_str(), with_text(name, ""), "empty"});
    }
    expect_refused(f.type, f.subtype, model, damages);
  }

  SherpaEngineOptions nemo;
  nemo.transducer_subtype = "nemo_transducer";
  TempDir dir;
  test::write_text(dir / "a-file", "x");
  // A link to itself can't be resolved; the file system's error for it must come out of load_from
  // as EngineError, not as filesystem_error.
  fs::create_directory_symlink(dir / "loop", dir / "loop");
  test::copy_tree(test::generated_model("word-nemo-tdt"), dir / "links");
  // The real file has to go first, since create_symlink fails when the name is taken. The link's
  // target is relative to its own folder, so it leads back to itself.
  fs::remove(dir / "links" / "tokens.txt");
  fs::create_symlink("tokens.txt", dir / "links" / "tokens.txt");  // a file link to itself
  for (const fs::path& folder : {dir / "a-file", dir / "loop", dir / "links", dir / "missing"}) {
    SCOPED_TRACE(folder.string());
    SherpaOnnxEngine engine("owner/model", nemo);
    EXPECT_THROW(engine.load_from(folder), EngineError);
    EXPECT_FALSE(engine.is_loaded());
  }
}

}  // namespace
}  // namespace vv::stt
