/*
 * Turns audio into text with sherpa-onnx's streaming transducers, both live as samples arrive and
 * for a finished recording. Loading checks the model's files, builds one recognizer and stores it
 * under online_mu_; sessions and transcribe copy that shared pointer, so a reload or unload
 * doesn't take the model from under them. Each has its own stream and an EndpointDecoder, which
 * feeds samples, decodes what is ready and cuts the text into segments at endpoints. Decoding on
 * one recognizer is serialised by its decode mutex. A decoder takes its feed calls first and
 * finish last.
 */
#include "veltrinvoice/stt/streaming.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "sherpa-onnx/c-api/c-api.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/onnx_metadata.h"
#include "veltrinvoice/stt/speech_libraries.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {

namespace fs = std::filesystem;

namespace {

// A letter counts as lower case when upper-casing changes it: "é" does, while "A", digits and
// letters of scripts without case do not.
bool has_lower_case_letter(std::u32string_view text) {
  for (char32_t cp : text) {
    std::u32string one(1, cp);
    if (util::is_letter(cp) && util::to_upper(one) != one) return true;
  }
  return false;
}

// Matches forms such as "<blk>" and "[UNK]". The length test keeps front() and back() off an empty
// view, where they are undefined.
bool is_special_token(std::string_view t) {
  if (t.size() < 2) return false;
  return (t.front() == '<' && t.back() == '>') || (t.front() == '[' && t.back() == ']');
}

// sherpa-onnx takes at most this many samples per call (its count is a 32-bit integer).
constexpr std::size_t MAX_ACCEPT = std::size_t{1} << 24;

// Feeds the samples in order, in blocks small enough for the cast to int32_t: 40,000,000 samples
// go as 16,777,216 twice and then 6,445,568. An empty span makes no call. Callers hold the decode
// mutex.
void accept(const SherpaOnnxOnlineStream* stream, int sample_rate, std::span<const float> samples) {
  for (std::size_t at = 0; at < samples.size(); at += MAX_ACCEPT) {
    const std::size_t n = std::min(MAX_ACCEPT, samples.size() - at);
    SherpaOnnxOnlineStreamAcceptWaveform(stream, sample_rate, samples.data() + at, static_cast<int32_t>(n));
  }
}

// ---- the metadata sherpa-onnx's online transducers insist on ------------------------------

bool is_count(const std::string& v) {
  // Nine digits at most keeps the value under 1,000,000,000, which fits a 32-bit int and
  // std::atoi. Signs and spaces are refused, while "0" passes.
  if (v.empty() || v.size() > 9) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Accepts counts separated by commas, with spaces around them allowed. "2,,3" passes because empty
// items are skipped; "2,x" fails, and so does "," since no count is left.
bool is_count_list(const std::string& v) {
  if (v.empty()) return false;
  std::stringstream ss(v);
  std::string item;
  int n = 0;
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    if (!is_count(util::trim(item))) return false;
    ++n;
  }
  return n > 0;
}

// The metadata keys one encoder type must carry: `counts` hold a single number, `lists` numbers
// separated by commas.
struct Needs {
  std::vector<std::string> counts;
  std::vector<std::string> lists;
};

// The same key can differ in kind between types: num_encoder_layers is one count for a conformer
// but a list for a zipformer. A type missing from this table is refused by
// check_streaming_transducer.
const std::map<std::string, Needs>& encoder_needs() {
  static const std::map<std::string, Needs> needs = {
      {"conformer",
       {{"num_encoder_layers", "T", "decode_chunk_len", "left_context", "encoder_dim", "pad_length",
         "cnn_module_kernel"},
        {}}},
      {"ebranchformer",
       {{"decode_chunk_len", "T", "num_hidden_layers", "hidden_size", "intermediate_size", "csgu_kernel_size",
         "merge_conv_kernel", "left_context_len", "num_heads", "head_dim"},
        {}}},
      {"lstm", {{"num_encoder_layers", "T", "decode_chunk_len", "rnn_hidden_size", "d_model"}, {}}},
      {"zipformer",
       {{"T", "decode_chunk_len"},
        {"encoder_dims", "attention_dims", "num_encoder_layers", "cnn_module_kernels", "left_context_len"}}},
      {"zipformer2",
       {{"T", "decode_chunk_len"},
        {"encoder_dims", "query_head_dims", "value_head_dims", "num_heads", "num_encoder_layers",
         "cnn_module_kernels", "left_context_len"}}},
  };
  return needs;
}

}  // namespace

// ---- text helpers ----------------------------------------------------------------------------

std::string normalize_case(const std::string& text) {
  if (text.empty()) return text;
  const std::string lower = util::to_lower(text);
  // Only text that is entirely upper case is folded: "HELLO 2" becomes "hello 2", "Hello" stays.
  // The second test leaves text without cased letters, such as "123", as it is.
  if (util::to_upper(text) == text && lower != text) return lower;
  return text;
}

// Decides whether recognized text will be folded to lower case. One ordinary token with a
// lower-case letter makes the vocabulary cased; a file that can't be read, or has no such token,
// counts as caps only.
bool tokens_are_caps_only(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return true;
  const std::string text = util::utf8_repair(buf.str());
  for (std::string_view line : util::split_lines(text)) {
    std::string trimmed = util::trim(line);
    if (trimmed.empty()) continue;
    std::u32string cps = util::utf8_decode(trimmed);
    // The token is the part before the first space, so the line "HE 12" is judged by "HE" alone.
    std::size_t end = 0;
    while (end < cps.size() && !util::is_space(cps[end])) ++end;
    const std::string token = util::utf8_encode(std::u32string_view(cps).substr(0, end));
    // Without this skip, the lower-case letters in a marker like "<blk>" would make a caps-only
    // vocabulary look cased.
    if (is_special_token(token)) continue;
    if (has_lower_case_letter(std::u32string_view(cps).substr(0, end))) return false;
  }
  return true;
}

// ---- metadata check ----------------------------------------------------------------------------

void check_streaming_transducer(const fs::path& encoder, const fs::path& decoder) {
  const auto enc = read_onnx_metadata(encoder);
  // A missing key reads as an empty string, which is_count and is_count_list both refuse, so
  // absent and malformed values end in the same error.
  auto value = [](const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  // The type comes first because it selects which other keys are required.
  const std::string type = value(enc, "model_type");
  if (type.empty())
    throw EngineError("sherpa-onnx: the streaming encoder " + encoder.filename().string() +
                      " has no model_type in its metadata");
  auto needs = encoder_needs().find(type);
  if (needs == encoder_needs().end())
    throw EngineError("sherpa-onnx: the streaming encoder's model_type '" + type + "' is not supported");
  for (const auto& key : needs->second.counts)
    if (!is_count(value(enc, key)))
      throw EngineError("sherpa-onnx: the streaming encoder (" + type + ") lacks a valid '" + key +
                        "' in its metadata");
  for (const auto& key : needs->second.lists)
    if (!is_count_list(value(enc, key)))
      throw EngineError("sherpa-onnx: the streaming encoder (" + type + ") lacks a valid '" + key +
                        "' in its metadata");
  // is_count lets "0" through, so these two need a test of their own. Every type in the table
  // lists both as counts, so std::atoi sees nothing but one to nine digits here.
  for (const char* key : {"T", "decode_chunk_len"})
    if (std::atoi(value(enc, key).c_str()) <= 0)
      throw EngineError(std::string("sherpa-onnx: the streaming encoder's '") + key + "' must be positive");
  const auto dec = read_onnx_metadata(decoder);
  for (const char* key : {"vocab_size", "context_size"})
    if (!is_count(value(dec, key)))
      throw EngineError(std::string("sherpa-onnx: the streaming decoder lacks a valid '") + key +
                        "' in its metadata");
}

// ---- recognizer and stream ---------------------------------------------------------------------

OnlineRecognizer::OnlineRecognizer(const SherpaOnnxOnlineRecognizer* raw) : raw_(raw) {}

// The wrapper owns the raw recognizer. Being held by shared_ptr, it frees it once, when the engine
// and the last session have let go.
OnlineRecognizer::~OnlineRecognizer() { SherpaOnnxDestroyOnlineRecognizer(raw_); }

// Replaces the earlier hook; an empty function turns it off.
void OnlineRecognizer::set_step_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

void OnlineRecognizer::run_step_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu_);
    // The hook is copied under the lock and called outside it, so it may itself call
    // set_step_hook, and replacing it meanwhile doesn't destroy the one running. The decoder's
    // callers do hold the decode mutex during the call.
    hook = hook_;
  }
  if (hook) hook();
}

// Keeps a share of the recognizer, so the model outlives each stream made from it.
OnlineStreamHandle::OnlineStreamHandle(const std::shared_ptr<OnlineRecognizer>& recognizer)
    : recognizer_(recognizer), raw_(nullptr) {
  if (!recognizer_ || !recognizer_->get()) throw EngineError("streaming engine is not loaded");
  // Only allocates the stream's state: no decoding, so no wait for a decode in flight (a
  // take starts on the GUI thread).
  raw_ = SherpaOnnxCreateOnlineStream(recognizer_->get());
  if (!raw_) throw EngineError("sherpa-onnx: could not create a streaming decoder");
}

// The stream is destroyed in the body, before the recognizer_ member gives up its share, so a
// stream never outlasts its recognizer.
OnlineStreamHandle::~OnlineStreamHandle() {
  if (raw_) SherpaOnnxDestroyOnlineStream(raw_);
}

// ---- EndpointDecoder ------------------------------------------------------------------------------

EndpointDecoder::EndpointDecoder(std::shared_ptr<OnlineRecognizer> recognizer, const SherpaOnnxOnlineStream* stream,
                                 int sample_rate, bool fold_caps, double silence_reset_sec)
    : recognizer_(std::move(recognizer)),
      stream_(stream),
      sample_rate_(sample_rate > 0 ? sample_rate : DEFAULT_SAMPLE_RATE),
      fold_caps_(fold_caps) {
  // The stream is only borrowed: its owner has to keep it alive for as long as this decoder is
  // used.
  if (!recognizer_ || !recognizer_->get() || !stream_) throw EngineError("streaming engine is not loaded");
  // The limit is kept in samples: 20 seconds at 16000 Hz is 320,000. Zero, negative or non-finite
  // seconds give 0, which turns the silence reset off.
  const double reset = std::isfinite(silence_reset_sec) ? silence_reset_sec * sample_rate_ : 0.0;
  // The cap lies just under the largest 64-bit integer, since converting a larger double would be
  // undefined.
  silence_reset_ = reset > 0.0 ? static_cast<std::int64_t>(std::min(reset, 9.0e18)) : 0;
}

// Copies the text out before the result is destroyed, and gives an empty string when there is no
// result or no text. Callers hold the decode mutex.
std::string EndpointDecoder::read_text() {
  const SherpaOnnxOnlineRecognizerResult* r = SherpaOnnxGetOnlineStreamResult(recognizer_->get(), stream_);
  std::string text;
  if (r) {
    if (r->text) text = util::trim(r->text);
    SherpaOnnxDestroyOnlineRecognizerResult(r);
  }
  if (fold_caps_) text = normalize_case(text);
  return text;
}

// Needs the decode mutex held. Returns true only when an utterance was added to segments_, so a
// reset on silence alone reports false.
bool EndpointDecoder::decode_locked() {
  const SherpaOnnxOnlineRecognizer* rec = recognizer_->get();
  while (SherpaOnnxIsOnlineStreamReady(rec, stream_)) SherpaOnnxDecodeOnlineStream(rec, stream_);
  std::string text = read_text();
  bool committed = false;
  if (SherpaOnnxOnlineStreamIsEndpoint(rec, stream_)) {
    if (!text.empty()) {
      segments_.push_back(text);
      // Without the reset the stream would go on from the committed words and the next read would
      // return them again.
      SherpaOnnxOnlineStreamReset(rec, stream_);
      samples_since_reset_ = 0;
      committed = true;
      // The utterance now lives in segments_, so it must not show up in partial_ as well.
      text.clear();
    } else if (silence_reset_ > 0 && samples_since_reset_ >= silence_reset_) {
      // An endpoint without text usually leaves the stream alone. It is reset only after
      // silence_reset_ samples since the last reset: with a limit of 320,000, 319,999 samples are
      // not yet enough.
      SherpaOnnxOnlineStreamReset(rec, stream_);
      samples_since_reset_ = 0;
    }
  }
  partial_ = text;
  return committed;
}

// The mutex covers feeding, decoding and reading as one step. An empty span adds nothing but still
// decodes what is waiting.
bool EndpointDecoder::feed(std::span<const float> samples) {
  std::lock_guard lock(recognizer_->decode_mutex());
  recognizer_->run_step_hook();
  if (!samples.empty()) {
    // The caller's samples are read-only, so NaN and infinite values are replaced by silence in a
    // copy before they reach the model.
    std::vector<float> clean(samples.begin(), samples.end());
    for (float& s : clean)
      if (!std::isfinite(s)) s = 0.0f;
    accept(stream_, sample_rate_, clean);
    samples_since_reset_ += static_cast<std::int64_t>(clean.size());
  }
  return decode_locked();
}

// Decodes audio already handed over, without adding any and without moving the silence count.
bool EndpointDecoder::decode_pending() {
  std::lock_guard lock(recognizer_->decode_mutex());
  recognizer_->run_step_hook();
  return decode_locked();
}

std::vector<std::string> EndpointDecoder::finish() {
  std::lock_guard lock(recognizer_->decode_mutex());
  recognizer_->run_step_hook();
  const SherpaOnnxOnlineRecognizer* rec = recognizer_->get();
  // Silence after the last word gives the model enough following audio to bring that word out.
  std::vector<float> padding(static_cast<std::size_t>(TAIL_PADDING_SEC * sample_rate_), 0.0f);
  accept(stream_, sample_rate_, padding);
  // Has to come after the padding, as it tells the stream that no more samples will follow.
  SherpaOnnxOnlineStreamInputFinished(stream_);
  while (SherpaOnnxIsOnlineStreamReady(rec, stream_)) SherpaOnnxDecodeOnlineStream(rec, stream_);
  std::string text = read_text();
  // Endpoints are not consulted here: whatever text is left becomes the last segment. The list
  // returned also holds the segments committed earlier.
  if (!text.empty()) segments_.push_back(text);
  partial_.clear();
  return segments_;
}

// ---- StreamingSession -----------------------------------------------------------------------------

namespace {

// Connects a LiveSession to the decoder: each block, and the final flush, goes through the decoder
// and then through publish.
class StreamingWork : public LiveSession::Work {
 public:
  StreamingWork(std::shared_ptr<OnlineRecognizer> recognizer, TextCallback on_partial, int sample_rate,
                bool fold_caps, double silence_reset_sec)
      : stream_(recognizer),
        decoder_(recognizer, stream_.get(), sample_rate, fold_caps, silence_reset_sec),
        on_partial_(std::move(on_partial)) {}

  // The result of feed isn't needed, because publish finds new segments by comparing its own count
  // with the decoder's list.
  void ingest(std::vector<float> samples, LiveSessionState& state) override {
    decoder_.feed(samples);
    publish(state);
  }

  void flush_tail(LiveSessionState& state) override {
    decoder_.finish();
    publish(state);
  }

  std::string ingest_failure_prefix() const override { return "Streaming decode error — batch fallback at stop"; }
  std::string flush_failure_prefix() const override { return "Streaming tail flush failed — batch fallback at stop"; }

 private:
  // Commits the decoder's new utterances and captions the running text.
  void publish(LiveSessionState& state) {
    const auto& segs = decoder_.segments();
    // published_ carries over between calls, so each segment is committed once: with three
    // segments and published_ at 1, only the second and third go out.
    for (; published_ < segs.size(); ++published_) {
      if (!state.commit(segs[published_])) return;  // cancelled meanwhile
      log("Streaming segment " + std::to_string(published_ + 1) + ": " + redact(segs[published_]));
    }
    emit_partial(state);
  }

  void emit_partial(LiveSessionState& state) {
    // Segments are committed even without a callback; only the caption is skipped.
    if (!on_partial_ || state.aborted()) return;
    std::string full = state.joined_text();
    // The caption is all committed text plus the running words: "hello there" and "how are" give
    // "hello there how are". With nothing committed yet, the trim below removes the leading space.
    if (!decoder_.partial().empty()) full += " " + decoder_.partial();
    full = util::trim(full);
    // Decoding often leaves the text unchanged, and the callback isn't called again for the same
    // caption.
    if (full == last_emitted_) return;
    last_emitted_ = full;
    call_safely(on_partial_, full, "streaming on_partial callback failed");
  }

  // Declared before decoder_ because members are built in this order and the decoder's constructor
  // takes stream_.get(). Destruction runs the other way, so the decoder goes first.
  OnlineStreamHandle stream_;
  EndpointDecoder decoder_;
  TextCallback on_partial_;
  std::size_t published_ = 0;
  std::string last_emitted_;  // nothing sent yet counts as the empty text
};

}  // namespace

StreamingSession::StreamingSession(std::shared_ptr<OnlineRecognizer> recognizer, TextCallback on_partial,
                                   int sample_rate, bool fold_caps, double silence_reset_sec)
    : LiveSession(Options{"StreamingSession", "Streaming session did not finish in time", false}) {
  // The work object is built before start is called, so a missing recognizer throws here and no
  // work is started.
  start(std::make_shared<StreamingWork>(std::move(recognizer), std::move(on_partial),
                                        sample_rate > 0 ? sample_rate : DEFAULT_SAMPLE_RATE, fold_caps,
                                        silence_reset_sec));
}

StreamingSession::~StreamingSession() = default;

// ---- SherpaStreamingEngine ------------------------------------------------------------------------

namespace {

// Moves the strings and the hub out of `o`, leaving endpoint_ms as the one option still to be read
// afterwards.
SherpaEngineOptions base_options(StreamingEngineOptions& o) {
  SherpaEngineOptions b;
  b.display_name = std::move(o.display_name);
  b.model_type = "streaming_zipformer";
  b.download_ignore = std::move(o.download_ignore);
  b.provider = std::move(o.provider);
  b.language = std::move(o.language);
  b.hub = std::move(o.hub);
  return b;
}

}  // namespace

// The base class is initialised first, so endpoint_ms is read after base_options has run, which
// works because that function doesn't touch it.
SherpaStreamingEngine::SherpaStreamingEngine(std::string repo, StreamingEngineOptions options)
    : SherpaOnnxEngine(std::move(repo), base_options(options)), endpoint_ms_(options.endpoint_ms) {}

// Unloads here, while online_ still exists; the base class's destructor would run after it is
// gone.
SherpaStreamingEngine::~SherpaStreamingEngine() { unload(); }

int SherpaStreamingEngine::streaming_threads_for(unsigned logical_cpus) {
  return std::min(THREAD_CAP, threads_for(logical_cpus));
}

int SherpaStreamingEngine::decode_threads() { return streaming_threads_for(std::thread::hardware_concurrency()); }

// Converts milliseconds to seconds with a lower bound: 800 gives 0.8, unless RULE2_MIN_SILENCE_SEC
// is larger.
float SherpaStreamingEngine::rule2_silence_sec() const {
  return static_cast<float>(std::max(RULE2_MIN_SILENCE_SEC, static_cast<double>(endpoint_ms_) / 1000.0));
}

bool SherpaStreamingEngine::fold_caps() const {
  std::lock_guard lock(online_mu_);
  return fold_caps_;
}

// Hands out a share, so the caller can go on decoding after an unload.
std::shared_ptr<OnlineRecognizer> SherpaStreamingEngine::recognizer() const {
  std::lock_guard lock(online_mu_);
  return online_;
}

void SherpaStreamingEngine::load() { load_from(_snapshot(true)); }

// The checks and the new recognizer come before the swap at the end, so a load that throws leaves
// the current model in place.
void SherpaStreamingEngine::load_from(const fs::path& folder) {
  if (std::string why; !open_speech_runtime(why))
    throw EngineError("sherpa-onnx: could not load the streaming model from " + folder.string() + ": " + why);
  const int threads = decode_threads();
  log("Loading sherpa-onnx [streaming]… provider=" + provider() + " threads=" + std::to_string(threads) +
      " endpoint=" + std::to_string(endpoint_ms_) + "ms");
  const fs::path tokens = _tokens(folder);
  const bool fold = tokens_are_caps_only(tokens);
  // The paths are kept in named strings because the config below stores only their c_str()
  // pointers, which must stay valid until the recognizer is created.
  const std::string encoder = _onnx(folder, {"encoder"}).string();
  const std::string decoder = _onnx(folder, {"decoder"}, {"joiner", "encoder"}).string();
  const std::string joiner = _onnx(folder, {"joiner"}).string();
  const std::string tokens_path = tokens.string();
  // sherpa-onnx ends the process on metadata it can't use, so it never sees such files.
  check_streaming_transducer(encoder, decoder);

  SherpaOnnxOnlineRecognizerConfig c;
  // A C struct has no defaults of its own, so fields not set below would otherwise hold stray
  // values, including stray pointers.
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = SAMPLE_RATE;
  c.feat_config.feature_dim = 80;
  c.model_config.transducer.encoder = encoder.c_str();
  c.model_config.transducer.decoder = decoder.c_str();
  c.model_config.transducer.joiner = joiner.c_str();
  c.model_config.tokens = tokens_path.c_str();
  c.model_config.num_threads = threads;
  c.model_config.provider = provider().c_str();
  c.decoding_method = "greedy_search";
  // decode_locked relies on this: with endpoints off, no utterance would be committed before
  // finish.
  c.enable_endpoint = 1;
  c.rule1_min_trailing_silence = static_cast<float>(RULE1_SILENCE_SEC);
  // Of the three endpoint rules, this one follows the engine's endpoint_ms; the other two use
  // fixed constants.
  c.rule2_min_trailing_silence = rule2_silence_sec();
  c.rule3_min_utterance_length = static_cast<float>(RULE3_UTTERANCE_SEC);

  const SherpaOnnxOnlineRecognizer* raw = nullptr;
  try {
    raw = SherpaOnnxCreateOnlineRecognizer(&c);
  } catch (...) {
    throw EngineError("sherpa-onnx: could not load the streaming model from " + folder.string() + ": " +
                      describe_current_exception());
  }
  if (!raw) throw EngineError("sherpa-onnx: could not load the streaming model from " + folder.string());
  auto loaded = std::make_shared<OnlineRecognizer>(raw);

  // Declared outside the locked block, so that freeing a large model doesn't happen while
  // online_mu_ is held.
  std::shared_ptr<OnlineRecognizer> old;
  {
    std::lock_guard lock(online_mu_);
    old = std::move(online_);
    online_ = std::move(loaded);
    // Changed under the same lock as the recognizer, so readers never pair one model with
    // another's folding.
    fold_caps_ = fold;
  }
  // `old` is released here, or by the last session still decoding with it.
  log(std::string("sherpa-onnx streaming model loaded successfully (vocabulary: ") +
      (fold ? "caps-only, folded to lower case" : "cased") + ")");
}

// New sessions fail from here on, while those already running keep their share and can finish.
void SherpaStreamingEngine::unload() {
  std::shared_ptr<OnlineRecognizer> old;
  {
    std::lock_guard lock(online_mu_);
    old = std::move(online_);
    online_.reset();
  }
  SherpaOnnxEngine::unload();
}

TranscriptionResult SherpaStreamingEngine::transcribe(std::span<const float> audio, const std::string& language) {
  std::shared_ptr<OnlineRecognizer> rec;
  bool fold = true;
  {
    // One lock covers both reads, so the folding flag belongs to the recognizer copied with it.
    std::lock_guard lock(online_mu_);
    rec = online_;
    fold = fold_caps_;
  }
  if (!rec) throw EngineError("sherpa-onnx streaming model is not loaded");
  std::string text;
  try {
    OnlineStreamHandle stream(rec);
    EndpointDecoder decoder(rec, stream.get(), SAMPLE_RATE, fold);
    // Each feed takes the decode mutex separately, so a live session can decode between two blocks
    // of a long recording. The last block may be shorter.
    const std::size_t block = static_cast<std::size_t>(BATCH_BLOCK_SEC * SAMPLE_RATE);
    for (std::size_t at = 0; at < audio.size(); at += block)
      decoder.feed(audio.subspan(at, std::min(block, audio.size() - at)));
    // Also runs for empty audio, where just the silent padding is decoded.
    text = join_segments(decoder.finish());
  } catch (const EngineError&) {
    // Passed on as it is, since the handler below would wrap its message in a second one.
    throw;
  } catch (...) {
    throw EngineError("sherpa-onnx streaming decode failed: " + describe_current_exception());
  }
  // The language is the caller's own value handed back; it plays no part in decoding.
  return TranscriptionResult{text, language, std::nullopt};
}

std::unique_ptr<LiveSession> SherpaStreamingEngine::create_streaming_session(TextCallback on_partial, int sample_rate,
                                                                            const std::string& language) {
  (void)language;  // a local streaming model's language is fixed by the model
  std::shared_ptr<OnlineRecognizer> rec;
  bool fold = true;
  {
    std::lock_guard lock(online_mu_);
    rec = online_;
    fold = fold_caps_;
  }
  if (!rec) throw EngineError("streaming engine is not loaded");
  // The session takes over this share of the recognizer, so it stays usable if the engine loads
  // another model meanwhile.
  return std::make_unique<StreamingSession>(std::move(rec), std::move(on_partial),
                                            sample_rate > 0 ? sample_rate : DEFAULT_SAMPLE_RATE, fold);
}

}  // namespace vv::stt
