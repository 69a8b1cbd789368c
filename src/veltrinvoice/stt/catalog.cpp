/*
 * Holds the fixed table of speech models, local and online, and answers lookups on it by id, kind
 * and language. The rows are filled in once by build(), on the first call of CATALOG(), and stay
 * constant afterwards; the lookups all read that one table. Row order is part of the behaviour: it
 * sets the order of the filtered lists, the model that streaming_model_for picks on its own, and
 * the row default_ falls back to. Lookups by id hand out pointers or references into the table,
 * while the filtered lists are copies the caller owns.
 */
#include "veltrinvoice/stt/catalog.h"

#include <algorithm>
#include <cctype>

#include "veltrinvoice/util/unicode.h"

namespace vv::stt::catalog {

namespace {

// Sherpa-onnx exports on the model hub are published under their exporter's account.
constexpr const char* EXPORTER = "csukuangfj";
// Begins with a space and brings its own closing full stop, so an attribution it is appended to
// must end without punctuation.
constexpr const char* EXPORTER_CREDIT = " (exported by csukuangfj for k2-fsa).";

// Joins the account and the export name with a slash, which gives the account/name form of a hub
// repository. Pass only the bare export name.
std::string hub(const char* name) { return std::string(EXPORTER) + "/" + name; }

// License pages that several rows share; a license used by a single row has its address written in
// that row.
constexpr const char* CC_BY_4 = "https://creativecommons.org/licenses/by/4.0/";
constexpr const char* MIT = "https://opensource.org/licenses/MIT";
constexpr const char* APACHE_2 = "https://www.apache.org/licenses/LICENSE-2.0";
constexpr const char* WHISPER_LANGS = "https://github.com/openai/whisper#available-models-and-languages";

// Splits at spaces only, and a run of spaces yields no empty entries: "bg  hr" gives "bg" and
// "hr". Tabs or commas would stay inside a word and make a code that supports() never matches. The
// pointer must not be null.
std::vector<std::string> split_words(const char* words) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = words; *p; ++p) {
    if (*p == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  // The last word has no space after it, so it is stored here; without this step the final code of
  // a list would be lost.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Each row is built in its own block from a fresh ModelSpec, so nothing carries over from the row
// before, and a field that isn't set keeps the default of the type. Ids must be unique, because
// get() stops at the first match and a second row with the same id could not be looked up. Place a
// new local streaming row with care: streaming_model_for takes the first one that fits.
std::vector<ModelSpec> build() {
  std::vector<ModelSpec> rows;
  // Takes the row by value: add(s) copies the block's s, and that copy is then moved into the
  // table.
  auto add = [&](ModelSpec s) { rows.push_back(std::move(s)); };

  {
    ModelSpec s;
    s.id = "parakeet-tdt-0.6b-v3";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8");
    // The two spaces before the bracket matter in every label: short_name() cuts there, which
    // leaves "Parakeet v3" for this row.
    s.label = "Parakeet v3  (fast, recommended)";
    s.languages = "25 European";
    s.size = "~0.6 GB";
    s.license = "CC-BY-4.0";
    s.license_url = CC_BY_4;
    s.attribution = "NVIDIA Parakeet-TDT-0.6B-v3 (© NVIDIA, CC-BY-4.0); ONNX export via sherpa-onnx.";
    s.cpu_realtime = true;
    s.note =
        "NVIDIA Parakeet — fastest; runs real-time on CPU and on any GPU. No Asian/Indian languages — use "
        "SenseVoice or Qwen3-ASR for East Asian, Whisper for Indian & the rest.";
    s.model_type = "transducer";
    s.languages_url = "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3";
    // These 25 lower-case codes are what supports() checks; the languages text above is for
    // display and is never searched. With them "de" is accepted and "hi" is refused.
    s.lang_codes = split_words("bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro sk sl es sv ru uk");
    s.speed = "Very fast";
    s.accuracy = "Excellent";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "parakeet-tdt-0.6b-v2";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8");
    s.label = "Parakeet v2  (English, top accuracy)";
    s.languages = "English only";
    s.size = "~0.65 GB";
    s.license = "CC-BY-4.0";
    s.license_url = CC_BY_4;
    s.attribution = "NVIDIA Parakeet-TDT-0.6B-v2 (© NVIDIA, CC-BY-4.0); ONNX export via sherpa-onnx.";
    s.cpu_realtime = true;
    s.note =
        "NVIDIA Parakeet v2 — English-only, tuned for the highest English accuracy (tops the Open ASR "
        "leaderboard) with automatic punctuation & capitalization; real-time on CPU and on any GPU. English "
        "only — pick Parakeet v3 for other European languages, or Whisper / SenseVoice / Qwen3-ASR for Asian & "
        "Indian.";
    s.model_type = "transducer";
    s.languages_url = "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v2";
    s.download_ignore = {"test_wavs/*"};
    s.lang_codes = {"en"};
    s.speed = "Very fast";
    s.accuracy = "Excellent";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "moonshine-base-en";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-moonshine-base-en-int8");
    s.label = "Moonshine base  (light, English)";
    s.languages = "English only";
    s.size = "~0.2 GB";
    s.license = "MIT";
    s.license_url = MIT;
    s.attribution = "Moonshine (Useful Sensors / Moonshine AI, MIT); ONNX build via sherpa-onnx.";
    s.cpu_realtime = true;
    s.note = "Moonshine — very light + fast English model; great on low-end CPUs and for streaming. English only.";
    s.model_type = "moonshine";
    s.languages_url = "https://github.com/moonshine-ai/moonshine";
    s.lang_codes = {"en"};
    s.speed = "Very fast";
    s.accuracy = "Good";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "sense-voice-zh-ja-ko-yue-en";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17");
    s.label = "SenseVoice  (fast, East Asian)";
    s.languages = "Chinese, Japanese, Korean, Cantonese, English";
    s.size = "~0.24 GB";
    s.license = "FunASR model license";
    s.license_url = "https://huggingface.co/FunAudioLLM/SenseVoiceSmall";
    s.attribution =
        "Alibaba SenseVoice-Small (FunAudioLLM, FunASR model license); ONNX export via sherpa-onnx.";
    s.cpu_realtime = true;
    s.note =
        "Alibaba SenseVoice — the fast local pick for East-Asian languages (Chinese/Japanese/Korean/Cantonese, "
        "+English). Real-time on CPU.";
    s.model_type = "sense_voice";
    s.languages_url = "https://huggingface.co/FunAudioLLM/SenseVoiceSmall";
    // An exact name without a wildcard, so read as a file pattern it doesn't cover a name such as
    // model.int8.onnx.
    s.download_ignore = {"model.onnx"};
    s.lang_codes = {"zh", "ja", "ko", "yue", "en"};
    s.speed = "Fastest";
    s.accuracy = "Very good";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "qwen3-asr-0.6b";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25");
    s.label = "Qwen3-ASR 0.6B  (multilingual, Apache-2.0)";
    s.languages = "11: Chinese, English, Japanese, Korean, Arabic, +6";
    s.size = "~1.0 GB";
    s.license = "Apache-2.0";
    s.license_url = APACHE_2;
    // One operand has to be a std::string, since two C strings can't be joined with +.
    s.attribution = std::string("Alibaba Qwen3-ASR-0.6B (Apache-2.0); ONNX export via sherpa-onnx") + EXPORTER_CREDIT;
    s.cpu_realtime = true;
    s.note =
        "Alibaba Qwen3-ASR — accurate multilingual ASR (Chinese/Japanese/Korean + Arabic/European), "
        "Apache-2.0, real-time on CPU. A clean-license alternative to SenseVoice for East-Asian languages. "
        "(Larger 1.7B has no trusted ONNX export yet.)";
    s.model_type = "qwen3_asr";
    s.languages_url = "https://huggingface.co/Qwen/Qwen3-ASR-0.6B";
    s.download_ignore = {"test_wavs/*"};
    // No lang_codes are given for this row, so supports() says yes to any language code, not just
    // those named in the text above.
    s.speed = "Fast";
    s.accuracy = "Very good";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "whisper-large-v3-turbo";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-whisper-turbo");
    s.label = "Whisper large-v3-turbo  (99 languages)";
    s.languages = "99 (incl. Asian & Indian)";
    s.size = "~1.6 GB";
    s.license = "MIT";
    s.license_url = MIT;
    s.attribution = "OpenAI Whisper large-v3-turbo (MIT).";
    // The only row marked as not real-time on a CPU. Nothing in the lookups below filters on this
    // flag, so the row still appears in local_models().
    s.cpu_realtime = false;
    s.note =
        "OpenAI Whisper — broadest coverage (99 languages incl. Hindi, Tamil, Telugu, Arabic, Thai…); fast on "
        "a GPU, slow on CPU.";
    s.model_type = "whisper";
    s.languages_url = WHISPER_LANGS;
    s.speed = "Medium on CPU";
    s.accuracy = "Excellent";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "whisper-small";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-whisper-small");
    s.label = "Whisper small  (light, multilingual)";
    s.languages = "99 (incl. Asian & Indian)";
    s.size = "~0.5 GB";
    s.license = "MIT";
    s.license_url = MIT;
    s.attribution = "OpenAI Whisper small (MIT).";
    s.cpu_realtime = true;
    s.note =
        "OpenAI Whisper — lighter multilingual model (99 languages incl. Asian & Indian); reasonable on CPU.";
    s.model_type = "whisper";
    s.languages_url = WHISPER_LANGS;
    s.speed = "Fast";
    s.accuracy = "Good";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "parakeet-unified-en-0.6b-streaming";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-nemo-parakeet-unified-en-0.6b-int8-streaming-1120ms");
    s.label = "Parakeet streaming  (English, suggested)";
    s.languages = "English only";
    s.size = "~663 MB";
    s.license = "NVIDIA Open Model License";
    s.license_url = "https://www.nvidia.com/en-us/agreements/enterprise-software/nvidia-open-model-license/";
    s.attribution =
        std::string(
            "NVIDIA parakeet-unified-en-0.6b — Licensed by NVIDIA Corporation under the NVIDIA Open Model "
            "License; ONNX export via sherpa-onnx") +
        EXPORTER_CREDIT;
    s.cpu_realtime = true;
    s.note =
        "NVIDIA Parakeet unified — the suggested English model for the streaming cadence: words appear as you "
        "speak WITH punctuation and capitalization, so live text reads normally without a cleanup pass (the "
        "Zipformer is plain lowercase). Needs a modern multi-core CPU — it is far heavier than the Zipformer "
        "(~663 MB vs ~75 MB) and shows words about a second behind your voice; pick the Zipformer on a slower "
        "machine, a metered connection, or if you want the snappiest captions. English only.";
    // Shares its model_type with the two Zipformer rows although the label names another model
    // family; the value must not be derived from the label.
    s.model_type = "streaming_zipformer";
    s.languages_url = "https://huggingface.co/nvidia/parakeet-unified-en-0.6b";
    s.download_ignore = {"test_wavs/*"};
    s.lang_codes = {"en"};
    s.speed = "Fast";
    s.accuracy = "Very good";
    s.streaming = true;
    // streaming_model_for passes over this row when the known core count is below 8, and then goes
    // on to the lighter English row that follows. With exactly 8 cores, or an unknown count, this
    // row wins for English because it comes first.
    s.min_cores = 8;
    add(s);
  }
  {
    ModelSpec s;
    s.id = "streaming-zipformer-en";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-streaming-zipformer-en-2023-06-26");
    s.label = "Zipformer streaming  (English, word-by-word)";
    s.languages = "English only";
    s.size = "~75 MB";
    s.license = "Apache-2.0";
    s.license_url = APACHE_2;
    s.attribution =
        std::string("k2-fsa/icefall streaming Zipformer (Apache-2.0); ONNX export via sherpa-onnx") + EXPORTER_CREDIT;
    s.cpu_realtime = true;
    s.note =
        "Streaming Zipformer — shows words AS you speak; the LIGHT option for the streaming live cadence (~75 MB "
        "vs Parakeet streaming's ~663 MB) and real-time on a weak CPU. Output is plain unpunctuated text (the "
        "model is caps-only; the app folds it to lowercase) — best with the cleanup pass or an AI voice mode. "
        "English only.";
    s.model_type = "streaming_zipformer";
    // Repeats the export name given in repo, so the two must be changed together or the page shown
    // would describe a different model.
    s.languages_url = "https://huggingface.co/" + hub("sherpa-onnx-streaming-zipformer-en-2023-06-26");
    // The patterns name the left-64 files in both forms but left-128 only in its plain form, so a
    // file ending in -left-128.int8.onnx matches none of them.
    s.download_ignore = {"*-left-64.onnx", "*-left-64.int8.onnx", "*-left-128.onnx", "test_wavs/*", "bpe.model",
                         "export-onnx*"};
    s.lang_codes = {"en"};
    s.speed = "Very fast";
    s.accuracy = "Good";
    s.streaming = true;
    add(s);
  }
  {
    ModelSpec s;
    s.id = "streaming-zipformer-zh-en";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20");
    s.label = "Zipformer streaming zh-en  (Chinese + English, word-by-word)";
    s.languages = "Chinese + English";
    s.size = "~0.2 GB";
    s.license = "Apache-2.0";
    s.license_url = APACHE_2;
    s.attribution = std::string("k2-fsa/icefall bilingual streaming Zipformer (Apache-2.0); ONNX export via sherpa-onnx") +
                    EXPORTER_CREDIT;
    s.cpu_realtime = true;
    s.note =
        "Bilingual streaming Zipformer — words appear AS you speak, for Chinese with mixed English. No "
        "punctuation (mixed-in English is folded to lowercase) — best with the cleanup pass or an AI voice "
        "mode.";
    s.model_type = "streaming_zipformer";
    s.languages_url = "https://huggingface.co/" + hub("sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20");
    s.download_ignore = {"*-avg-1.onnx", "no-state-*", "with-state-*", "test_wavs/*", "bpe.*", "export-onnx*"};
    // For "zh" this is the first local streaming row that fits, as the two before it list only
    // "en". For "en" it comes last of the three.
    s.lang_codes = {"zh", "en"};
    s.speed = "Very fast";
    s.accuracy = "Good";
    s.streaming = true;
    add(s);
  }
  {
    ModelSpec s;
    s.id = "omnilingual-asr-300m-ctc";
    s.engine = "sherpa";
    s.repo = hub("sherpa-onnx-omnilingual-asr-1600-languages-300M-ctc-int8-2025-11-12");
    s.label = "Omnilingual  (1600+ languages)";
    s.languages = "1600+ (incl. Indian & long-tail)";
    s.size = "~0.3 GB";
    s.license = "Apache-2.0";
    s.license_url = APACHE_2;
    s.attribution =
        std::string("Meta Omnilingual ASR (© Meta Platforms, Apache-2.0); ONNX export via sherpa-onnx") + EXPORTER_CREDIT;
    s.cpu_realtime = true;
    // The text contains bold tags, so it has to be displayed as rich text; a plain-text view would
    // show the tags themselves.
    s.note =
        "Meta Omnilingual — the widest coverage: 1600+ languages incl. Indian and many long-tail ones the other "
        "models miss. Trade-off: output is lower-cased with no punctuation (it's a CTC model), so it reads "
        "rougher — <b>best paired with an AI enhancement/polish mode</b> to add punctuation and capitalization "
        "(a cloud model does this reliably; the small local model often won't). For polished English or "
        "European text, Parakeet or Whisper are better.";
    s.model_type = "omnilingual";
    s.languages_url = "https://k2-fsa.github.io/sherpa/onnx/omnilingual-asr/index.html";
    s.download_ignore = {"test_wavs/*"};
    s.speed = "Fast";
    s.accuracy = "Varies";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "online-openai";
    s.engine = "online";
    // For an online row repo holds the provider's model name and not a hub repository, which is
    // why hub() isn't applied.
    s.repo = "gpt-transcribe";
    s.label = "OpenAI  (online)";
    s.languages = "Many (provider-defined)";
    s.size = "cloud";
    s.license = "API ToS";
    s.license_url = "https://platform.openai.com/docs/guides/speech-to-text";
    s.attribution = "OpenAI speech-to-text API — your audio is uploaded.";
    s.cpu_realtime = true;
    s.note =
        "Cloud transcription via OpenAI (gpt-transcribe); top accuracy. Also streams live captions in the "
        "word-by-word cadence — live captions run OpenAI's realtime streaming model (gpt-realtime-whisper); "
        "your selected model here still does whole-clip transcription. Uploads your audio. Needs an API key.";
    s.online = true;
    s.provider = "openai";
    s.key_url = "https://platform.openai.com/api-keys";
    s.speed = "Cloud";
    s.accuracy = "Excellent";
    // Puts the row in streaming_models() and lets streaming_model_for keep it when the user has
    // already picked it. Being online, it is never chosen automatically in place of another model.
    s.streaming = true;
    add(s);
  }
  {
    ModelSpec s;
    s.id = "online-groq";
    s.engine = "online";
    s.repo = "whisper-large-v3-turbo";
    s.label = "Groq Whisper  (online)";
    s.languages = "99 (Whisper)";
    s.size = "cloud";
    s.license = "API ToS";
    s.license_url = "https://console.groq.com/docs/speech-to-text";
    s.attribution = "Groq-hosted Whisper API — your audio is uploaded.";
    s.cpu_realtime = true;
    s.note = "Cloud Whisper via Groq — very fast + cheap. Uploads your audio. Needs an API key.";
    s.online = true;
    s.provider = "groq";
    s.key_url = "https://console.groq.com/keys";
    s.speed = "Cloud";
    s.accuracy = "Excellent";
    add(s);
  }
  {
    ModelSpec s;
    s.id = "online-deepgram";
    s.engine = "online";
    s.repo = "nova-3";
    s.label = "Deepgram  (online)";
    s.languages = "Many (provider-defined)";
    s.size = "cloud";
    s.license = "API ToS";
    s.license_url = "https://developers.deepgram.com/docs";
    s.attribution = "Deepgram Nova API — your audio is uploaded.";
    s.cpu_realtime = true;
    s.note =
        "Cloud transcription via Deepgram Nova — the strongest live-streaming captions (true word-by-word "
        "interim results). Uploads your audio. Needs an API key.";
    s.online = true;
    s.provider = "deepgram";
    s.key_url = "https://console.deepgram.com/";
    s.speed = "Cloud";
    s.accuracy = "Very good";
    s.streaming = true;
    add(s);
  }
  {
    ModelSpec s;
    s.id = "online-compatible";
    s.engine = "online";
    s.repo = "";
    s.label = "OpenAI-compatible…  (online)";
    s.languages = "—";
    s.size = "cloud";
    s.license = "API ToS";
    s.license_url = "";
    s.attribution = "A custom OpenAI-compatible STT endpoint — your audio is uploaded.";
    s.cpu_realtime = true;
    s.note = "Any OpenAI-compatible /audio/transcriptions endpoint — set base URL, model, key.";
    s.online = true;
    s.provider = "openai-compatible";
    s.speed = "Cloud";
    s.accuracy = "Varies";
    add(s);
  }
  return rows;
}

// Copies the matching rows in table order. It reads CATALOG(), so build() must not call it: that
// would re-enter the table's own initialization.
template <typename Pred>
std::vector<ModelSpec> rows_where(Pred pred) {
  std::vector<ModelSpec> out;
  for (const auto& row : CATALOG())
    if (pred(row)) out.push_back(row);
  return out;
}

}  // namespace

// Cuts the label at the first pair of spaces followed by a bracket, so "Whisper small  (light,
// multilingual)" becomes "Whisper small". A label with a single space before the bracket is
// returned whole, apart from trimming.
std::string ModelSpec::short_name() const {
  auto pos = label.find("  (");
  if (pos == std::string::npos) return util::trim(label);
  return util::trim(std::string_view(label).substr(0, pos));
}

// An empty code means no language was fixed, and an empty list means the row states no limit; both
// count as supported. Otherwise the match is exact and case-sensitive, so "EN" or "en-us" fails
// against "en" and the caller must normalize first.
bool ModelSpec::supports(std::string_view code) const {
  if (code.empty() || lang_codes.empty()) return true;
  return std::find(lang_codes.begin(), lang_codes.end(), code) != lang_codes.end();
}

// The local static is built on the first call, and the language guarantees that happens once even
// when several threads arrive together. As the rows are const and never reallocated, pointers from
// get() stay valid while the program runs.
const std::vector<ModelSpec>& CATALOG() {
  static const std::vector<ModelSpec> rows = build();
  return rows;
}

// Exact, case-sensitive search; an unknown id gives nullptr, which callers must check. The pointer
// refers to the shared table and must not be deleted.
const ModelSpec* get(std::string_view model_id) {
  for (const auto& row : CATALOG())
    if (row.id == model_id) return &row;
  return nullptr;
}

// Falls back to the first row if the default id isn't in the table, so a reference can always be
// returned as long as the table has at least one row.
const ModelSpec& default_() {
  if (const ModelSpec* row = get(DEFAULT_MODEL_ID)) return *row;
  return CATALOG().front();
}

std::vector<ModelSpec> local_models() {
  return rows_where([](const ModelSpec& r) { return !r.online; });
}

std::vector<ModelSpec> online_models() {
  return rows_where([](const ModelSpec& r) { return r.online; });
}

// Includes online rows as well as local ones, unlike the automatic choice in streaming_model_for,
// which considers only local rows.
std::vector<ModelSpec> streaming_models() {
  return rows_where([](const ModelSpec& r) { return r.streaming; });
}

// Finds the model for word-by-word text in two steps: the user's own model if it streams and takes
// the language, else the first suitable local row. Example: "streaming-zipformer-en" with "zh"
// fails the first step, and the search then returns "streaming-zipformer-zh-en".
std::optional<std::string> streaming_model_for(std::string_view model_id, std::string_view language,
                                               std::optional<int> cores) {
  // Brings " EN " to "en", the form the rows use. A language of only spaces becomes empty, which
  // every row supports. Region suffixes are kept, so "en-US" becomes "en-us" and doesn't match
  // "en".
  const std::string lang = util::to_lower(util::trim(language));
  // An explicit pick is honoured without looking at the core count, and it may be an online row.
  // An unknown id gives a null pointer, which the middle test catches before it is used.
  if (const ModelSpec* picked = get(model_id); picked && picked->streaming && picked->supports(lang))
    return picked->id;
  for (const auto& row : CATALOG()) {
    // Online rows are left out here, so audio is never sent to a provider the user didn't pick.
    if (!row.streaming || row.online || !row.supports(lang)) continue;
    // The limit applies only when the core count is known and the row sets one; a min_cores of 0
    // means no limit.
    if (cores && row.min_cores != 0 && *cores < row.min_cores) continue;
    return row.id;
  }
  // Reached when no local streaming row takes the language, for example "fr" with a local model
  // picked. The caller must handle the empty result.
  return std::nullopt;
}

}  // namespace vv::stt::catalog
