// Model retirement over real configuration documents and a temporary model-hub cache: the
// online speech presets this build retires, scripted retirements of local and cloud models,
// the ledger that keeps every change and note to one, and junk in every block it reads.
#include "veltrinvoice/stt/model_retirement.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/text/text_enhance.h"

namespace vv::stt::model_retirement {
namespace {

namespace fs = std::filesystem;
using util::Json;

// A retirement that names no replacement falls back on these values. The language-model test
// relies on that when "gpt-old" becomes "gpt-5-mini", so a new enhancement default in the app
// changes that expectation too.
Defaults app_defaults() {
  Defaults d;
  d.stt_online = DEFAULT_STT_ONLINE;
  d.enhance = text_enhance::DEFAULT_ENHANCE;
  return d;
}

// Compared word for word with what the sweep writes, so a reworded note has to be changed here as
// well. One test also plants it as a note that is already pending.
const char* const WHISPER_NOTE =
    "Online transcription: the OpenAI model \"whisper-1\" was retired. Your setting changed to \"gpt-transcribe\".";

// Each test works in its own temporary folder, and the cache changes only through download() and
// remove_download(). Tests move a model between "still on disk" and "gone" with those two and then
// run the sweep again on the same document.
class ModelRetirement : public ::testing::Test {
 protected:
  // The "hub" folder does not exist until the first download, and the snapshot test needs that for
  // its missing-root case.
  fs::path cache() const { return tmp_.path() / "hub"; }
  // A snapshot with one file, as the hub client leaves a finished download.
  void download(const std::string& repo) {
    // The path goes through repo_cache_dir, so the tests follow the folder naming of the code
    // under test. The snapshot's name is arbitrary; what counts is that `snapshots` has an entry.
    test::write_text(repo_cache_dir(repo, cache()) / "snapshots" / "0123abcd" / "model.onnx", "x");
  }
  // Deleting a repository that was never downloaded is no error, since remove_all just reports
  // zero removals.
  void remove_download(const std::string& repo) { fs::remove_all(repo_cache_dir(repo, cache())); }
  // The sweep edits the document in place and also reports what it did, so the tests check both
  // the result and the document.
  SweepResult run(Json& cfg) { return sweep(cfg, app_defaults(), cache()); }

  test::TempDir tmp_;
};

TEST_F(ModelRetirement, RetiredOpenAiSpeechModelsMoveToTheCurrentOneUnlessTheServerIsTheUsersOwn) {
  // `provider` names the block whose model is read back afterwards. Where `model_after` equals the
  // starting model, the row says that nothing may change.
  struct Case {
    const char* name;
    Json stt_online;
    const char* provider;
    std::string model_after;
  };
  const Case cases[] = {
      {"empty base URL", {{"openai", {{"base_url", ""}, {"model", "whisper-1"}}}}, "openai", "gpt-transcribe"},
      {"no base URL", {{"openai", {{"model", "gpt-4o-transcribe"}}}}, "openai", "gpt-transcribe"},
      {"default base URL written differently",
       {{"openai", {{"base_url", " https://api.openai.com/v1// "}, {"model", "gpt-4o-mini-transcribe"}}}},
       "openai",
       "gpt-transcribe"},
      {"custom base URL", {{"openai", {{"base_url", "https://stt.example.org/v1"}, {"model", "whisper-1"}}}}, "openai",
       "whisper-1"},
      {"default URL with another scheme",
       {{"openai", {{"base_url", "http://api.openai.com/v1"}, {"model", "whisper-1"}}}},
       "openai",
       "whisper-1"},
      {"base URL that is not text", {{"openai", {{"base_url", 7}, {"model", "whisper-1"}}}}, "openai", "whisper-1"},
      {"the custom endpoint", {{"openai-compatible", {{"base_url", ""}, {"model", "whisper-1"}}}}, "openai-compatible",
       "whisper-1"},
      {"another provider", {{"groq", {{"base_url", ""}, {"model", "gpt-4o-transcribe"}}}}, "groq",
       "gpt-4o-transcribe"},
      {"a model that is not retired", {{"openai", {{"model", "gpt-transcribe"}}}}, "openai", "gpt-transcribe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no speech_model here, so the move does not depend on the online preset being the
    // one selected.
    Json cfg = {{"stt_online", c.stt_online}};
    const Json before = cfg;
    const SweepResult r = run(cfg);
    EXPECT_EQ(cfg["stt_online"][c.provider]["model"], c.model_after);
    // The expected outcome is derived from the row: "whisper-1" to "gpt-transcribe" differs and
    // must give one note, while the groq row ends as it began and must give none.
    const bool changes = c.model_after != before["stt_online"][c.provider]["model"].get<std::string>();
    EXPECT_EQ(r.changed, changes);
    EXPECT_EQ(r.notes.size(), changes ? 1u : 0u);
    if (!changes) EXPECT_EQ(cfg, before);  // nothing written, no block either
  }
}

// The steps share one document and build on each other: first change, repeated run, the user's
// return to the old model, then clearing the notes. Their order matters, because each one starts
// from the ledger the previous one left.
TEST_F(ModelRetirement, TheWhisperOneChangeNotesOnceRecordsItAndRespectsTheUsersLaterChoice) {
  Json cfg = {{"speech_model", "online-openai"},
              {"stt_online", {{"openai", {{"base_url", "https://api.openai.com/v1"}, {"model", "whisper-1"}, {"api_key", "k"}}}}}};
  SweepResult r = run(cfg);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.notes, std::vector<std::string>{WHISPER_NOTE});
  EXPECT_EQ(cfg["stt_online"]["openai"]["model"], "gpt-transcribe");
  EXPECT_EQ(cfg["stt_online"]["openai"]["api_key"], "k");
  // A ledger key is made of the table, the provider and the old model. The whole block is
  // compared, so an extra field would fail here too.
  EXPECT_EQ(cfg[BLOCK_KEY], (Json{{"done", {"stt_online:openai:whisper-1"}}, {"note", {WHISPER_NOTE}}}));
  EXPECT_EQ(pending_note(cfg), std::vector<std::string>{WHISPER_NOTE});

  // A second run over its own result changes nothing.
  const Json after_first = cfg;
  // The model is already the new one and its key is in `done`, so neither the setting nor the
  // ledger gives the sweep anything to write.
  r = run(cfg);
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_EQ(cfg, after_first);

  // The user picks the old model again: the ledger keeps it.
  cfg["stt_online"]["openai"]["model"] = "whisper-1";
  // The copy is taken after the user's edit, so the comparison covers this sweep alone.
  // "whisper-1" still has a row in the table, and it is the key in `done` that holds the change
  // back.
  const Json reentered = cfg;
  r = run(cfg);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(cfg, reentered);

  // The notice window empties the notes once shown; the ledger stays.
  EXPECT_TRUE(clear_note(cfg));
  // Clearing leaves an empty list and keeps `done`. If the whole block went, the next sweep would
  // override the user's choice again.
  EXPECT_EQ(cfg[BLOCK_KEY], (Json{{"done", {"stt_online:openai:whisper-1"}}, {"note", Json::array()}}));
  EXPECT_TRUE(pending_note(cfg).empty());
  // The return value tells whether there was anything to clear, so a second call reports false.
  EXPECT_FALSE(clear_note(cfg));
  const Json cleared = cfg;
  // The retired model is still set and no note is pending, which leaves the ledger as the one
  // thing that keeps the notice from coming back.
  EXPECT_FALSE(run(cfg).changed);
  EXPECT_EQ(cfg, cleared);
}

TEST_F(ModelRetirement, NewNotesJoinPendingOnesAndTheLedgerStaysSortedAndWhole) {
  // The block mixes good entries with ones to drop: a number and a null in `done`, an empty text
  // and a number in `note`. WHISPER_NOTE is already pending before the sweep produces it again.
  Json cfg = {{"stt_online", {{"openai", {{"model", "whisper-1"}}}}},
              {BLOCK_KEY,
               {{"done", {"zz:later", "aa:earlier", 5, nullptr}},
                {"note", {"An older note.", "", 3, WHISPER_NOTE}},
                {"extra", {{"kept", true}}}}}};
  const SweepResult r = run(cfg);
  EXPECT_TRUE(r.changed);
  // The run still reports its note, even though the pending list already held the same text and
  // gains no second copy.
  EXPECT_EQ(r.notes, std::vector<std::string>{WHISPER_NOTE});
  // The two text keys and the new one come out in sorted order, and 5 and null are gone.
  EXPECT_EQ(cfg[BLOCK_KEY]["done"], (Json{"aa:earlier", "stt_online:openai:whisper-1", "zz:later"}));
  EXPECT_EQ(cfg[BLOCK_KEY]["note"], (Json{"An older note.", WHISPER_NOTE}));
  // A field the sweep has no use for survives the rewrite of the block.
  EXPECT_EQ(cfg[BLOCK_KEY]["extra"], (Json{{"kept", true}}));
}

// With no rows to match, "whisper-1" is just a string. The document must stay as it was, without
// even an empty ledger block.
TEST_F(ModelRetirement, WithEveryTableEmptyNothingIsTouched) {
  ScopedRegistries none{Registries{}};
  Json cfg = {{"stt_online", {{"openai", {{"model", "whisper-1"}}}}}, {"speech_model", "x"}};
  const Json before = cfg;
  const SweepResult r = run(cfg);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(cfg, before);
  EXPECT_FALSE(cfg.contains(BLOCK_KEY));
}

// A local speech model that left the catalog, with the row it had.
Registries retired_local_speech_model() {
  // Copying a real row keeps the fields this test doesn't set realistic. The catalog has to
  // contain "moonshine-base-en", because the lookup is dereferenced directly.
  catalog::ModelSpec spec = *catalog::get("moonshine-base-en");
  spec.id = "moonshine-tiny-en";
  spec.repo = "someone/sherpa-onnx-moonshine-tiny-en-int8";
  // The notes further down say just "Moonshine tiny", so the part from the double space on must be
  // cut from the label.
  spec.label = "Moonshine tiny  (lighter, English)";
  Registries reg;
  // The row is filed under the retired id, and its second value is the id to move to.
  reg.stt_models[spec.id] = {spec, "whisper-small"};
  return reg;
}

// The same selection goes through two stages, which differ only in what is on disk: kept with
// advice while the files exist, replaced once they are gone.
TEST_F(ModelRetirement, ADiscontinuedLocalSpeechModelKeepsWorkingWhileDownloadedAndMovesOnOnceDeleted) {
  ScopedRegistries tables{retired_local_speech_model()};
  const std::string repo = "someone/sherpa-onnx-moonshine-tiny-en-int8";
  // This has to come before the first sweep. Without the snapshot the selection would move to
  // Whisper small at once and the "kept" stage would never be seen.
  download(repo);
  Json cfg = {{"speech_model", "moonshine-tiny-en"}};

  SweepResult r = run(cfg);
  EXPECT_TRUE(r.changed);  // a note and a ledger key, the selection stays
  EXPECT_EQ(cfg["speech_model"], "moonshine-tiny-en");
  const std::string kept =
      "Speech model: Moonshine tiny was discontinued. It keeps working on this device, but it won't receive updates "
      "and can't be downloaded again once deleted. We suggest switching to Whisper small in Settings \u2192 Speech "
      "model.";
  EXPECT_EQ(r.notes, std::vector<std::string>{kept});
  // The advice is recorded under a "kept:" key of its own. Sharing a key with the later change
  // would make the ledger block that change once the files are deleted.
  EXPECT_EQ(cfg[BLOCK_KEY]["done"], Json{"kept:stt:moonshine-tiny-en"});
  ASSERT_EQ(discontinued_stt_specs(cache()).size(), 1u);
  EXPECT_EQ(discontinued_stt_specs(cache())[0].id, "moonshine-tiny-en");
  EXPECT_FALSE(run(cfg).changed);  // the next start says nothing new

  // The files are deleted: it can't come back, so the selection moves on with a second note.
  remove_download(repo);
  // The list follows the cache and not the settings: the document still names the model at this
  // point.
  EXPECT_TRUE(discontinued_stt_specs(cache()).empty());
  r = run(cfg);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(cfg["speech_model"], "whisper-small");
  const std::string changed =
      "Speech model: Moonshine tiny was discontinued and is no longer available. Your selection changed to Whisper "
      "small. It downloads automatically (~0.5 GB) \u2014 the floating button shows the progress.";
  EXPECT_EQ(r.notes, std::vector<std::string>{changed});
  // Both stages stay on record, so neither note can be raised again.
  EXPECT_EQ(cfg[BLOCK_KEY]["done"], (Json{"kept:stt:moonshine-tiny-en", "stt:moonshine-tiny-en"}));
  // The first note was not cleared, so the second joins it in the order they arose.
  EXPECT_EQ(cfg[BLOCK_KEY]["note"], (Json{kept, changed}));
  EXPECT_FALSE(run(cfg).changed);
}

TEST_F(ModelRetirement, ARetiredOnlineSpeechModelMovesToALocalOneAndSaysWhatItNeeds) {
  // The expected note speaks of the Groq API key although id and label say OldCloud, so the
  // provider must come from the copied row.
  catalog::ModelSpec spec = *catalog::get("online-groq");
  spec.id = "online-oldcloud";
  spec.label = "OldCloud  (online)";
  Registries reg;
  reg.stt_models[spec.id] = {spec, std::nullopt};  // none: the catalog's default
  ScopedRegistries tables{reg};
  // With the default model on disk the note says that nothing else is needed. Without it a
  // download would have to be announced, as in the previous test.
  download(catalog::default_().repo);
  Json cfg = {{"speech_model", "online-oldcloud"}};
  const SweepResult r = run(cfg);
  // An online model has no files that could keep it working, so there is no "kept" stage and the
  // first sweep replaces it.
  EXPECT_EQ(cfg["speech_model"], "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "Speech model: OldCloud is no longer offered. Your selection changed to Parakeet v3, which "
                         "runs on this device. It is already downloaded, so nothing else is needed. Your Groq API key "
                         "was kept \u2014 remove it in Settings if you no longer use it."});
  EXPECT_EQ(cfg[BLOCK_KEY]["done"], Json{"stt:online-oldcloud"});
}

// One sweep covers the enhancement block and the voice modes that pin a model of their own.
// Between them the rows have replacements, have none, or are still on disk.
TEST_F(ModelRetirement, LocalAndCloudLanguageModelsInTheEnhancementBlockAndInVoiceModePins) {
  // Local models are looked up by repository, cloud models by the pair of provider and model.
  Registries reg;
  reg.local_llms["org/Old-LLM-onnx"] = {"Old LLM", "~2 GB", std::string("org/New-LLM-onnx")};
  reg.local_llms["org/Kept-LLM-onnx"] = {"Kept LLM", "", std::nullopt};
  reg.cloud_enhance[{"openai", "gpt-old"}] = {"GPT old", "", std::nullopt};
  reg.cloud_enhance[{"claude", "claude-old"}] = {"Claude old", "", std::string("claude-new")};
  ScopedRegistries tables{reg};
  // Kept-LLM stays because it has a snapshot. Old-LLM has none and is replaced, and the snapshot
  // of New-LLM makes its note say "already downloaded".
  download("org/Kept-LLM-onnx");
  download("org/New-LLM-onnx");
  // The modes are deliberately untidy: " LOCAL " must match "local", and the blanks around a model
  // or title must not count. A mode is named by its title, else by its id, else simply "mode",
  // which gives "Polish", "7" and "mode" in the notes.
  Json cfg = {
      {"enhance",
       {{"provider", "local"},
        {"local_model", "org/Old-LLM-onnx"},
        {"openai", {{"base_url", "https://api.openai.com/v1/"}, {"model", "gpt-old"}}},
        {"claude", {{"model", "claude-old"}}}}},
      {"voice_modes",
       {{{"id", "m1"}, {"title", " Polish "}, {"provider_ref", " LOCAL "}, {"model", "org/Kept-LLM-onnx"}},
        {{"id", 7}, {"provider_ref", "local"}, {"model", " org/Old-LLM-onnx "}},
        {{"provider_ref", "claude"}, {"model", "claude-old"}},
        {{"id", "m4"}, {"title", "Mail"}, {"provider_ref", "openai"}, {"model", "gpt-old"}},
        {{"id", "m5"}, {"provider_ref", "ollama"}, {"model", "gpt-old"}}}}};
  const SweepResult r = run(cfg);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(cfg["enhance"]["local_model"], "org/New-LLM-onnx");
  EXPECT_EQ(cfg["enhance"]["openai"]["model"], "gpt-5-mini");  // none: the provider's default
  EXPECT_EQ(cfg["enhance"]["claude"]["model"], "claude-new");
  EXPECT_EQ(cfg["voice_modes"][0]["model"], "org/Kept-LLM-onnx");  // still downloaded: kept
  EXPECT_EQ(cfg["voice_modes"][1]["model"], "org/New-LLM-onnx");
  EXPECT_EQ(cfg["voice_modes"][2]["model"], "claude-new");
  EXPECT_EQ(cfg["voice_modes"][3]["model"], "");  // the provider's configured model
  EXPECT_EQ(cfg["voice_modes"][4]["model"], "gpt-old");  // a self-hosted server is never touched
  // Notes follow the order of the work: the block's local model, its cloud providers, then the
  // modes from first to last. The self-hosted fifth mode adds none. The block's note shortens the
  // repository to "New-LLM-onnx", while the mode's note gives it in full.
  EXPECT_EQ(r.notes,
            (std::vector<std::string>{
                "AI enhancement: the local model Old LLM was discontinued. The local model is now New-LLM-onnx. It is "
                "already downloaded.",
                "AI enhancement: the OpenAI model \"gpt-old\" was retired. Your setting changed to \"gpt-5-mini\".",
                "AI enhancement: the Claude model \"claude-old\" was retired. Your setting changed to \"claude-new\".",
                "AI enhancement: the \"Polish\" voice mode uses the discontinued local model Kept LLM. It keeps "
                "working on this device, but can't be downloaded again once deleted.",
                "AI enhancement: the \"7\" voice mode used the discontinued local model Old LLM; it now uses "
                "\"org/New-LLM-onnx\".",
                "AI enhancement: the \"mode\" voice mode used the retired Claude model \"claude-old\"; it now uses "
                "\"claude-new\".",
                "AI enhancement: the \"Mail\" voice mode used the retired OpenAI model \"gpt-old\"; it now uses the "
                "provider's configured model.",
            }));
  // A pin's key includes the mode's id, so two modes with the same model are recorded separately.
  // A missing id leaves an empty place, as in "pin::claude:claude-old". Sorting is by character
  // code, which puts "pin:7" before "pin::" and that before "pin:m4".
  EXPECT_EQ(cfg[BLOCK_KEY]["done"],
            (Json{"cloud:claude:claude-old", "cloud:openai:gpt-old", "kept:pin:m1:org/Kept-LLM-onnx",
                  "local:org/Old-LLM-onnx", "pin:7:local:org/Old-LLM-onnx", "pin::claude:claude-old",
                  "pin:m4:openai:gpt-old"}));
  // The kept pin still names a discontinued model, and its "kept:pin:" key is what silences a
  // second note.
  EXPECT_FALSE(run(cfg).changed);

  // Pins to OpenAI follow the enhancement block's server: a custom one leaves them alone, and
  // a local model that is gone and has no replacement becomes the default one.
  Json custom = {{"enhance",
                  {{"local_model", "org/Kept-LLM-onnx"},
                   {"openai", {{"base_url", "http://127.0.0.1:8080/v1"}, {"model", "gpt-old"}}}}},
                 {"voice_modes", {{{"id", "a"}, {"provider_ref", "openai"}, {"model", "gpt-old"}}}}};
  // The same repository that was kept above now has no files, and its row names no replacement.
  remove_download("org/Kept-LLM-onnx");
  run(custom);
  EXPECT_EQ(custom["enhance"]["openai"]["model"], "gpt-old");
  // A mode has no server address of its own, so the custom one in the enhancement block has to
  // protect it too.
  EXPECT_EQ(custom["voice_modes"][0]["model"], "gpt-old");
  EXPECT_EQ(custom["enhance"]["local_model"], text_enhance::DEFAULT_ENHANCE["local_model"]);
  // The default model is not in this cache, hence the sentence about downloading in place of
  // "already downloaded".
  EXPECT_EQ(custom[BLOCK_KEY]["note"][0],
            "AI enhancement: the local model Kept LLM was discontinued. The local model is now Phi-4-mini-instruct-onnx. "
            "It downloads the first time an AI mode runs.");
}

TEST_F(ModelRetirement, JunkInAnyBlockIsSkippedNeverAFailure) {
  // Every table gets at least one row. With empty tables the junk would be passed over for lack of
  // rules, and the test would prove nothing about reading it.
  ScopedRegistries tables{[] {
    Registries reg = retired_local_speech_model();
    reg.stt_online = builtin_registries().stt_online;
    reg.local_llms["org/Old"] = {"Old", "", std::nullopt};
    reg.cloud_enhance[{"claude", "old"}] = {"Old", "", std::nullopt};
    return reg;
  }()};
  const Json junk_values[] = {nullptr, 5, "text", Json::array({1, "a", nullptr}), true, 2.5};
  const char* const keys[] = {"speech_model", "enhance", "voice_modes", "stt_online", BLOCK_KEY};
  for (const char* key : keys) {
    for (const auto& v : junk_values) {
      SCOPED_TRACE(std::string(key) + " = " + v.dump());
      Json cfg = {{key, v}};
      // The cache folder doesn't exist either, so looking for downloads must cope with a missing
      // root.
      const SweepResult r = sweep(cfg, app_defaults(), tmp_.path() / "no such cache");
      EXPECT_FALSE(r.changed);
      // Junk is left exactly as found, and no ledger block appears beside it.
      EXPECT_EQ(cfg, (Json{{key, v}}));
    }
  }
  // Junk one level down, and a configuration that is no map at all.
  Json cfg = {{"speech_model", 3},
              {"enhance", {{"local_model", 1}, {"openai", "x"}, {"claude", {{"model", nullptr}}}}},
              {"voice_modes", {1, "x", nullptr, Json::object(), {{"model", 5}}, {{"model", "   "}}}},
              {"stt_online", {{"openai", {{"model", Json::array()}}}, {"groq", 1}}},
              {BLOCK_KEY, {{"done", "stt_online:openai:whisper-1"}, {"note", {{"a", 1}}}}}};
  // The ledger block is malformed here as well, yet it must stay untouched: a repair happens only
  // together with a real change, as the last case shows.
  const Json before = cfg;
  EXPECT_FALSE(sweep(cfg, app_defaults(), tmp_.path() / "no such cache").changed);
  EXPECT_EQ(cfg, before);
  // The loop variable is a copy, since the elements of an initializer list are const and the sweep
  // needs a document it may edit.
  for (Json not_a_map : {Json(nullptr), Json(1), Json::array({Json::object()})}) {
    const Json copy = not_a_map;
    EXPECT_FALSE(run(not_a_map).changed);
    EXPECT_EQ(not_a_map, copy);
    EXPECT_TRUE(pending_note(not_a_map).empty());
  }
  // A `done` that is not a list counts as empty: the change is made, and the block repaired.
  Json bad_ledger = {{"stt_online", {{"openai", {{"model", "whisper-1"}}}}},
                     {BLOCK_KEY, {{"done", "stt_online:openai:whisper-1"}, {"note", "x"}}}};
  // The text in `done` is exactly the key of this change, but as a plain string it doesn't count
  // as a record, so the change goes ahead.
  EXPECT_TRUE(run(bad_ledger).changed);
  EXPECT_EQ(bad_ledger[BLOCK_KEY], (Json{{"done", {"stt_online:openai:whisper-1"}}, {"note", {WHISPER_NOTE}}}));
}

// The folder is built up one layer at a time, and each check needs the state left by the step
// before it.
TEST_F(ModelRetirement, ARepositoryCountsAsDownloadedOnlyWithASnapshot) {
  const std::string repo = "owner/name";
  // The slash becomes "--" behind a "models--" prefix.
  EXPECT_EQ(repo_cache_dir(repo, cache()), cache() / "models--owner--name");
  EXPECT_FALSE(is_downloaded(repo, cache()));  // no cache root at all
  // Blobs without a snapshot look like a download that never finished.
  fs::create_directories(repo_cache_dir(repo, cache()) / "blobs");
  EXPECT_FALSE(is_downloaded(repo, cache()));  // no snapshots folder
  fs::create_directories(repo_cache_dir(repo, cache()) / "snapshots");
  EXPECT_FALSE(is_downloaded(repo, cache()));  // an empty one
  download(repo);
  EXPECT_TRUE(is_downloaded(repo, cache()));
  EXPECT_FALSE(is_downloaded("", cache()));
  // The explicit length keeps the zero byte in the name: "owner/na", the zero and "me" are 11
  // characters. Without it the literal would end at "owner/na".
  EXPECT_FALSE(is_downloaded(std::string("owner/na\0me", 11), cache()));
  // A `snapshots` that is a file holds no snapshot.
  test::write_text(repo_cache_dir("o/f", cache()) / "snapshots", "not a folder");
  EXPECT_FALSE(is_downloaded("o/f", cache()));
}

// Both models are retired, but one that isn't on disk can no longer be used and so is left off the
// list.
TEST_F(ModelRetirement, DiscontinuedLanguageModelsAreThoseStillDownloaded) {
  Registries reg;
  reg.local_llms["org/A"] = {"A", "", std::nullopt};
  reg.local_llms["org/B"] = {"B", "", std::nullopt};
  ScopedRegistries tables{reg};
  download("org/B");
  const auto list = discontinued_llm_repos(cache());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "org/B");
  EXPECT_EQ(list[0].second.label, "B");
}

TEST(ModelRetirementHelpers, BaseUrlsAndShortNames) {
  const std::string def = "https://api.openai.com/v1";
  // A null value stands for a missing address, which means the provider's own server.
  EXPECT_TRUE(_official_base_url(Json(), def));
  EXPECT_TRUE(_official_base_url("", def));
  EXPECT_TRUE(_official_base_url("  ", def));
  EXPECT_TRUE(_official_base_url("https://api.openai.com/v1///", def));
  // The comparison is case-sensitive, even in the host name.
  EXPECT_FALSE(_official_base_url("https://API.openai.com/v1", def));
  EXPECT_FALSE(_official_base_url(Json::array(), def));
  // Both sides are tidied before comparing: "x/" loses its slash, " x " its blanks, and both
  // become "x".
  EXPECT_TRUE(_official_base_url("x/", " x "));

  EXPECT_EQ(_llm_display("microsoft/Phi-4-mini-instruct-onnx"), "Phi-4-mini-instruct-onnx");
  // Trailing slashes go first, otherwise the last segment would be empty.
  EXPECT_EQ(_llm_display("org/name//"), "name");
  EXPECT_EQ(_llm_display("plain"), "plain");
  // With nothing left after the slashes, the text comes back unchanged instead of as an empty
  // name.
  EXPECT_EQ(_llm_display("/"), "/");
  EXPECT_EQ(_llm_display(""), "");
}

// This pins the tables built into the program, so adding a retirement means extending this test as
// well.
TEST(ModelRetirementTables, TheBuildRetiresThreeOpenAiSpeechModelsAndNothingElse) {
  const Registries& reg = builtin_registries();
  EXPECT_TRUE(reg.stt_models.empty());
  EXPECT_TRUE(reg.local_llms.empty());
  EXPECT_TRUE(reg.cloud_enhance.empty());
  ASSERT_EQ(reg.stt_online.size(), 3u);
  EXPECT_EQ(reg.stt_online.at({"openai", "whisper-1"}).label, "OpenAI Whisper-1");
  EXPECT_EQ(reg.stt_online.at({"openai", "gpt-4o-transcribe"}).label, "OpenAI GPT-4o Transcribe");
  EXPECT_EQ(reg.stt_online.at({"openai", "gpt-4o-mini-transcribe"}).label, "OpenAI GPT-4o mini Transcribe");
  for (const auto& [key, r] : reg.stt_online) EXPECT_EQ(r.replacement, "gpt-transcribe");
  // This lookup covers selectable speech models, and "whisper-1" is retired only as an online
  // provider's model, so it isn't found. The second id is a model still on offer.
  EXPECT_FALSE(retired_stt_spec("whisper-1"));
  EXPECT_FALSE(retired_stt_spec("parakeet-tdt-0.6b-v3"));
}

}  // namespace
}  // namespace vv::stt::model_retirement
