#include "veltrinvoice/stt/sherpa_engine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <locale>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sherpa-onnx/c-api/c-api.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/stt/model_checks.h"
#include "veltrinvoice/stt/speech_libraries.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {

namespace fs = std::filesystem;

namespace {

// Below one 25 ms analysis window there is nothing to recognise, and some recognizers fail
// hard on a stream without a single feature frame.
constexpr std::size_t MIN_DECODE_SAMPLES = 400;

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// Every regular file under `folder` (file links followed, folder links not), shallowest
// first, then in path order, so "the first one found" is the same on every run.
std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<std::pair<int, fs::path>> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) found.emplace_back(it.depth(), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.native() < b.second.native();
  });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::optional<fs::path> find_named(const fs::path& folder, const std::string& name) {
  for (const auto& p : files_under(folder))
    if (p.filename() == name) return p;
  return std::nullopt;
}

// sherpa-onnx ends the whole process on a sub-word vocabulary it can't read, so the file is
// checked here first, line by line, exactly as its reader will take it ("piece score").
bool bpe_vocab_usable(const fs::path& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot open " + path.string();
    return false;
  }
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream iss(line);
    std::string piece;
    float score = 0.0f;
    if (!(iss >> piece >> score)) {
      why = "malformed line " + std::to_string(count + 1) + " in " + path.string();
      return false;
    }
    ++count;
  }
  if (in.bad()) {
    why = "cannot read " + path.string();
    return false;
  }
  if (count == 0) {
    why = path.string() + " is empty";
    return false;
  }
  return true;
}

// sherpa-onnx also ends the whole process (exit 255, no unwinding, no crash report) on a token
// table line it can't read, and a cached model keeps that line on every start. Its reader
// trims the line, takes a symbol and then a 32-bit id, and gives up when anything but white
// space is left; a line with a single field (the id of the blank symbol) or none at all is
// fine. The same stream steps run here, so exactly the lines it would die on are refused.
bool token_line_usable(const std::string& raw) {
  static const char* const ws = " \t\n\r\f\v";
  std::string line = raw;
  line.erase(line.find_last_not_of(ws) + 1);
  line.erase(0, line.find_first_not_of(ws));
  std::istringstream iss(line);
  iss.imbue(std::locale::classic());
  std::string symbol;
  iss >> symbol;
  if (iss.eof()) return true;
  std::int32_t id = 0;
  iss >> id;
  iss >> std::ws;
  return iss.eof();
}

void check_token_table(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EngineError("sherpa-onnx: cannot read the token table " + path.string());
  std::string line;
  for (long number = 1; std::getline(in, line); ++number)
    if (!token_line_usable(line))
      throw EngineError("sherpa-onnx: the token table " + path.string() + " is damaged (line " +
                        std::to_string(number) + " is not a token followed by its number)");
  if (in.bad()) throw EngineError("sherpa-onnx: cannot read the token table " + path.string());
}

// A path as the C API takes it: UTF-8 text (on Windows `string()` would give the ANSI code page).
std::string path_text(const fs::path& p) {
#ifdef _WIN32
  const auto utf8 = p.u8string();
  return std::string(utf8.begin(), utf8.end());
#else
  return p.string();
#endif
}

// A new file in the system's temporary folder, created exclusively (never an existing one
// followed through a link), named `prefix` + random + `suffix`, holding `body`. Nothing (and
// `error` set) when it can't be written; no partial file is left behind.
std::optional<fs::path> write_temp_file(const std::string& prefix, const std::string& suffix, const std::string& body,
                                        std::string& error) {
#ifdef _WIN32
  // No mkstemps: random names tried with an exclusive create until one is free.
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += alphabet[random() % (sizeof alphabet - 1)];
    const std::string file = name + suffix;
    const fs::path path = dir / fs::path(std::u8string(file.begin(), file.end()));
    if (util::write_new_file(path, body, 0600, ec)) return path;
    if (ec != std::errc::file_exists) break;
  }
  error = ec.message();
  return std::nullopt;
}
#else
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string templ = (dir / (prefix + "XXXXXX" + suffix)).string();
  const int fd = ::mkstemps(templ.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  const char* p = body.data();
  size_t left = body.size();
  bool ok = true;
  int write_errno = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_errno = n < 0 ? errno : EIO;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && ok) {
    write_errno = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(templ.c_str());
    error = std::strerror(write_errno);
    return std::nullopt;
  }
  return fs::path(templ);
}
#endif

// One hotword per line; a line break inside a term would split it into two hotwords.
std::string hotword_line(const std::string& term) {
  std::string t = util::trim(term);
  for (auto& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  return t;
}

// Keeps the C strings of one configuration alive while sherpa-onnx reads them.
struct CConfig {
  SherpaOnnxOfflineRecognizerConfig c{};
  explicit CConfig(const RecognizerSettings& s) : s_(s) {
    std::memset(&c, 0, sizeof c);
    c.feat_config.sample_rate = s_.sample_rate;
    c.feat_config.feature_dim = s_.feature_dim;
    auto& m = c.model_config;
    m.num_threads = s_.num_threads;
    provider_ = s_.provider_config.empty() ? s_.provider : s_.provider + ":" + s_.provider_config;
    m.provider = str(provider_);
    m.tokens = str(s_.tokens);
    m.model_type = str(s_.transducer_model_type);
    m.modeling_unit = str(s_.modeling_unit);
    m.bpe_vocab = str(s_.bpe_vocab);
    m.transducer.encoder = str(s_.transducer_encoder);
    m.transducer.decoder = str(s_.transducer_decoder);
    m.transducer.joiner = str(s_.transducer_joiner);
    m.whisper.encoder = str(s_.whisper_encoder);
    m.whisper.decoder = str(s_.whisper_decoder);
    m.whisper.language = str(s_.whisper_language);
    m.moonshine.preprocessor = str(s_.moonshine_preprocessor);
    m.moonshine.encoder = str(s_.moonshine_encoder);
    m.moonshine.uncached_decoder = str(s_.moonshine_uncached_decoder);
    m.moonshine.cached_decoder = str(s_.moonshine_cached_decoder);
    m.sense_voice.model = str(s_.sense_voice_model);
    m.qwen3_asr.conv_frontend = str(s_.qwen3_conv_frontend);
    m.qwen3_asr.encoder = str(s_.qwen3_encoder);
    m.qwen3_asr.decoder = str(s_.qwen3_decoder);
    m.qwen3_asr.tokenizer = str(s_.qwen3_tokenizer);
    m.omnilingual.model = str(s_.omnilingual_model);
    c.decoding_method = str(s_.decoding_method);
    c.hotwords_file = str(s_.hotwords_file);
    c.hotwords_score = s_.hotwords_score;
  }

 private:
  // Unset fields stay null so sherpa-onnx applies its own defaults.
  static const char* str(const std::string& v) { return v.empty() ? nullptr : v.c_str(); }
  RecognizerSettings s_;
  std::string provider_;
};

struct StreamDeleter {
  void operator()(const SherpaOnnxOfflineStream* s) const { SherpaOnnxDestroyOfflineStream(s); }
};
struct ResultDeleter {
  void operator()(const SherpaOnnxOfflineRecognizerResult* r) const { SherpaOnnxDestroyOfflineRecognizerResult(r); }
};

// Whether every sample is a finite number (an infinity or a NaN has every exponent bit set),
// four samples at a time where the processor allows: this read of the whole clip is all that
// `transcribe` adds to the recognizer's own work on an ordinary clip.
bool all_finite(std::span<const float> samples) {
  constexpr std::uint32_t kExponent = 0x7F800000u;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i exponent = _mm_set1_epi32(static_cast<int>(kExponent));
  for (; i + 4 <= samples.size();) {
    __m128i bad = _mm_setzero_si128();
    const std::size_t block_end = std::min(samples.size() & ~std::size_t{3}, i + 4096);
    for (; i < block_end; i += 4) {
      const __m128i bits = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples.data() + i)), exponent);
      bad = _mm_or_si128(bad, _mm_cmpeq_epi32(bits, exponent));
    }
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  for (; i < samples.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    if ((bits & kExponent) == kExponent) return false;
  }
  return true;
}

std::string decode_piece(const SherpaOnnxOfflineRecognizer* recognizer, std::span<const float> piece) {
  std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(SherpaOnnxCreateOfflineStream(recognizer));
  if (!stream) throw EngineError("sherpa-onnx: could not create a decoding stream");
  SherpaOnnxAcceptWaveformOffline(stream.get(), SAMPLE_RATE, piece.data(), static_cast<int32_t>(piece.size()));
  SherpaOnnxDecodeOfflineStream(recognizer, stream.get());
  std::unique_ptr<const SherpaOnnxOfflineRecognizerResult, ResultDeleter> result(
      SherpaOnnxGetOfflineStreamResult(stream.get()));
  if (!result || !result->text) return {};
  return util::trim(result->text);
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

SherpaOnnxEngine::SherpaOnnxEngine(std::string repo, SherpaEngineOptions options)
    : TranscriptionEngine(std::move(options.display_name)),
      repo_(std::move(repo)),
      model_type_(util::trim(options.model_type)),
      transducer_subtype_(std::move(options.transducer_subtype)),
      download_ignore_(std::move(options.download_ignore)),
      provider_(util::trim(options.provider)),
      language_(util::trim(options.language)),
      hub_(std::move(options.hub)) {
  if (model_type_.empty()) model_type_ = "transducer";
  if (provider_.empty()) provider_ = "cpu";
}

SherpaOnnxEngine::~SherpaOnnxEngine() { unload(); }

bool SherpaOnnxEngine::is_available() { return SherpaOnnxGetVersionStr() != nullptr; }

bool SherpaOnnxEngine::is_gpu() { return !provider_.empty() && provider_ != "cpu"; }

void SherpaOnnxEngine::set_bias_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  for (const auto& t : terms)
    if (!util::trim(t).empty()) kept.push_back(t);
  std::lock_guard lock(state_mu_);
  bias_terms_ = std::move(kept);
}

std::vector<std::string> SherpaOnnxEngine::bias_terms() const {
  std::lock_guard lock(state_mu_);
  return bias_terms_;
}

std::optional<fs::path> SherpaOnnxEngine::hotwords_file() const {
  std::lock_guard lock(state_mu_);
  return hotwords_file_;
}

std::optional<fs::path> SherpaOnnxEngine::session_options_file() const {
  std::lock_guard lock(state_mu_);
  return session_options_file_;
}

std::shared_ptr<const SherpaOnnxOfflineRecognizer> SherpaOnnxEngine::recognizer() const {
  std::lock_guard lock(state_mu_);
  return recognizer_;
}

bool SherpaOnnxEngine::is_loaded() const {
  std::lock_guard lock(state_mu_);
  return recognizer_ != nullptr;
}

bool SherpaOnnxEngine::supports_term_biasing() {
  if (model_type_ != "transducer") return false;
  try {
    return find_named(_snapshot(true), "bpe.vocab").has_value();
  } catch (...) {
    return false;
  }
}

int SherpaOnnxEngine::threads_for(unsigned logical_cpus) {
  unsigned cpus = logical_cpus == 0 ? 4 : logical_cpus;
  return std::max(1, static_cast<int>(cpus / 2));
}

int SherpaOnnxEngine::decode_threads() { return threads_for(std::thread::hardware_concurrency()); }

// ---- model hub ---------------------------------------------------------------------------------

fs::path SherpaOnnxEngine::_snapshot(bool local_only) {
  hub::SnapshotRequest request;
  request.ignore_patterns = download_ignore_;
  request.required = required_files(model_type_);
  request.local_only = local_only;
  try {
    return hub::snapshot_download(repo_, request, hub_);
  } catch (const hub::NotCachedError&) {
    throw EngineError("sherpa-onnx model '" + repo_ + "' is not downloaded yet");
  } catch (const hub::HubUnreachableError& e) {
    throw EngineError(e.what());  // already the sentence the user sees for an unreachable service
  } catch (const std::exception& e) {
    throw EngineError("model download of '" + repo_ + "' failed: " + e.what());
  }
}

bool SherpaOnnxEngine::is_cached() {
  try {
    _snapshot(true);
    return true;
  } catch (...) {
    return false;
  }
}

std::string SherpaOnnxEngine::cache_dir() {
  try {
    return hub::repo_cache_dir(repo_, hub_.resolved_cache_dir()).string();
  } catch (...) {
    return {};
  }
}

void SherpaOnnxEngine::download() {
  if (is_cached()) return;
  log("sherpa-onnx model not cached — downloading '" + repo_ + "' (first run only)…");
  _snapshot(false);
}

// ---- model files -----------------------------------------------------------------------------

fs::path SherpaOnnxEngine::_onnx(const fs::path& folder, const std::vector<std::string>& includes,
                                 const std::vector<std::string>& exclude) {
  std::vector<fs::path> candidates;
  for (const auto& p : files_under(folder)) {
    if (p.extension() != ".onnx") continue;
    std::string name = util::to_lower(p.filename().string());
    bool ok = true;
    for (const auto& inc : includes)
      if (name.find(util::to_lower(inc)) == std::string::npos) ok = false;
    for (const auto& exc : exclude)
      if (name.find(util::to_lower(exc)) != std::string::npos) ok = false;
    if (ok) candidates.push_back(p);
  }
  if (candidates.empty())
    throw EngineError("sherpa-onnx: no .onnx matching " + list_text(includes) + " (excl " + list_text(exclude) +
                      ") in " + folder.string());
  std::stable_sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
    std::string na = util::to_lower(a.filename().string()), nb = util::to_lower(b.filename().string());
    bool ia = na.find("int8") != std::string::npos, ib = nb.find("int8") != std::string::npos;
    if (ia != ib) return ia;
    return a.filename().string().size() < b.filename().string().size();
  });
  return candidates.front();
}

fs::path SherpaOnnxEngine::_tokens(const fs::path& folder) {
  std::vector<fs::path> files = files_under(folder);
  auto checked = [](const fs::path& p) {
    check_token_table(p);
    return p;
  };
  for (const auto& p : files)
    if (p.filename() == "tokens.txt") return checked(p);
  for (const auto& p : files)
    if (p.extension() == ".txt" && util::to_lower(p.filename().string()).find("token") != std::string::npos)
      return checked(p);
  throw EngineError("sherpa-onnx: tokens.txt not found in " + folder.string());
}

std::vector<std::string> SherpaOnnxEngine::required_files(const std::string& model_type) {
  if (model_type == "transducer" || model_type == "streaming_zipformer")
    return {"*encoder*.onnx", "*decoder*.onnx", "*joiner*.onnx", "*token*.txt"};
  if (model_type == "whisper") return {"*encoder*.onnx", "*decoder*.onnx", "*token*.txt"};
  if (model_type == "moonshine")
    return {"*preprocess*.onnx", "*encode*.onnx", "*uncached*.onnx", "*cached*.onnx", "*token*.txt"};
  if (model_type == "sense_voice" || model_type == "omnilingual") return {"*.onnx", "*token*.txt"};
  if (model_type == "qwen3_asr")
    return {"*conv_frontend*.onnx", "*encoder*.onnx", "*decoder*.onnx", "*vocab.json", "*merges.txt",
            "*tokenizer_config.json"};
  return {};
}

fs::path SherpaOnnxEngine::_tokenizer_dir(const fs::path& folder) {
  if (auto vocab = find_named(folder, "vocab.json")) return vocab->parent_path();
  return folder;
}

RecognizerSettings SherpaOnnxEngine::recognizer_settings(const fs::path& folder) const {
  RecognizerSettings s;
  s.model_type = model_type_;
  s.num_threads = decode_threads();
  s.provider = provider_;
  s.decoding_method = "greedy_search";
  const std::string& t = model_type_;
  if (t == "transducer") {
    s.transducer_encoder = path_text(_onnx(folder, {"encoder"}));
    s.transducer_decoder = path_text(_onnx(folder, {"decoder"}, {"joiner", "encoder"}));
    s.transducer_joiner = path_text(_onnx(folder, {"joiner"}));
    s.tokens = path_text(_tokens(folder));
    s.transducer_model_type = transducer_subtype_;
  } else if (t == "whisper") {
    s.whisper_encoder = path_text(_onnx(folder, {"encoder"}));
    s.whisper_decoder = path_text(_onnx(folder, {"decoder"}, {"encoder"}));
    s.tokens = path_text(_tokens(folder));
    s.whisper_language = language_;
  } else if (t == "moonshine") {
    s.moonshine_preprocessor = path_text(_onnx(folder, {"preprocess"}));
    s.moonshine_encoder = path_text(_onnx(folder, {"encode"}, {"preprocess", "decoder"}));
    s.moonshine_uncached_decoder = path_text(_onnx(folder, {"uncached"}));
    s.moonshine_cached_decoder = path_text(_onnx(folder, {"cached"}, {"uncached"}));
    s.tokens = path_text(_tokens(folder));
  } else if (t == "sense_voice") {
    s.sense_voice_model = path_text(_onnx(folder, {}, {"tokens"}));
    s.tokens = path_text(_tokens(folder));
  } else if (t == "qwen3_asr") {
    s.qwen3_conv_frontend = path_text(_onnx(folder, {"conv_frontend"}));
    s.qwen3_encoder = path_text(_onnx(folder, {"encoder"}, {"conv", "decoder"}));
    s.qwen3_decoder = path_text(_onnx(folder, {"decoder"}, {"encoder", "conv"}));
    s.qwen3_tokenizer = path_text(_tokenizer_dir(folder));
  } else if (t == "omnilingual") {
    s.omnilingual_model = path_text(_onnx(folder, {}));
    s.tokens = path_text(_tokens(folder));
  } else {
    throw EngineError("sherpa-onnx: unsupported model_type '" + t + "'");
  }
  return s;
}

// ---- load / unload ---------------------------------------------------------------------------

void SherpaOnnxEngine::remove_file_quietly(const std::optional<fs::path>& path) {
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

void SherpaOnnxEngine::add_hotwords(const fs::path& folder, RecognizerSettings& settings,
                                    std::optional<fs::path>& written) const {
  if (model_type_ != "transducer") return;
  std::vector<std::string> terms = bias_terms();
  if (terms.empty()) return;
  std::optional<fs::path> vocab = find_named(folder, "bpe.vocab");
  if (!vocab) return;
  std::string why;
  if (!bpe_vocab_usable(*vocab, why)) {
    log("sherpa hotwords: bpe.vocab unusable, biasing left off: " + why, "warning");
    return;
  }

  std::string body;
  int count = 0;
  for (const auto& term : terms) {
    std::string line = hotword_line(term);
    if (line.empty()) continue;
    body += line + "\n";
    ++count;
  }
  if (count == 0) return;

  std::string error;
  std::optional<fs::path> file = write_temp_file("vlt_hotwords_", ".txt", body, error);
  if (!file) {
    log("hotwords file write failed: " + error, "warning");
    return;
  }
  const std::string templ = file->string();
  written = fs::path(templ);
  log("sherpa hotwords: biasing toward " + std::to_string(count) + " custom term(s)");
  settings.hotwords_file = templ;
  settings.hotwords_score = HOTWORDS_SCORE;
  settings.modeling_unit = "bpe";
  settings.bpe_vocab = vocab->string();
  settings.decoding_method = "modified_beam_search";
}

void SherpaOnnxEngine::add_session_options(RecognizerSettings& settings, std::optional<fs::path>& written) const {
  if (provider_ != "cpu") return;
  // ONNX Runtime's CPU arena keeps the largest working set a decode ever needed and never
  // gives it back, and its memory patterns plan buffers for shapes that vary with every
  // clip: both only cost resident memory in a program that waits between takes.
  static const std::string body =
      "# Written by VeltrinVoice for one recognizer; removed when it is unloaded.\n"
      "EnableCpuMemArena=0\n"
      "EnableMemPattern=0\n";
  std::string error;
  std::optional<fs::path> file = write_temp_file("vlt_session_", ".txt", body, error);
  if (!file) {
    log("sherpa-onnx session options not written (" + error + "); the runtime keeps its defaults", "warning");
    return;
  }
  // sherpa-onnx trims the file name it is given; one that trimming would change is not used.
  if (util::trim(file->string()) != file->string()) {
    remove_file_quietly(file);
    return;
  }
  written = file;
  settings.provider_config = file->string();
}

void SherpaOnnxEngine::load() { load_from(_snapshot(true)); }

void SherpaOnnxEngine::load_from(const fs::path& folder) {
  if (std::string why; !open_speech_runtime(why))
    throw EngineError("sherpa-onnx: could not load the model from " + folder.string() + ": " + why);
  RecognizerSettings settings = recognizer_settings(folder);
  for (const auto& warning : check_offline_model(settings)) log(warning, "warning");
  log("Loading sherpa-onnx [" + model_type_ + "]… provider=" + provider_ +
      " threads=" + std::to_string(settings.num_threads));

  std::optional<fs::path> hotwords, session_options;
  add_hotwords(folder, settings, hotwords);
  add_session_options(settings, session_options);

  RecognizerPtr recognizer;
  try {
    CConfig config(settings);
    const SherpaOnnxOfflineRecognizer* raw = SherpaOnnxCreateOfflineRecognizer(&config.c);
    if (raw) recognizer.reset(raw, [](const SherpaOnnxOfflineRecognizer* r) { SherpaOnnxDestroyOfflineRecognizer(r); });
  } catch (...) {
    remove_file_quietly(hotwords);
    remove_file_quietly(session_options);
    throw EngineError("sherpa-onnx: could not load the model from " + folder.string() + ": " +
                      describe_current_exception());
  }
  if (!recognizer) {
    remove_file_quietly(hotwords);
    remove_file_quietly(session_options);
    throw EngineError("sherpa-onnx: could not load the " + model_type_ + " model from " + folder.string());
  }

  std::optional<fs::path> previous, previous_options;
  RecognizerPtr old;
  {
    std::lock_guard lock(state_mu_);
    old = std::move(recognizer_);
    recognizer_ = std::move(recognizer);
    previous = std::move(hotwords_file_);
    hotwords_file_ = std::move(hotwords);
    previous_options = std::move(session_options_file_);
    session_options_file_ = std::move(session_options);
  }
  remove_file_quietly(previous);
  remove_file_quietly(previous_options);
  log("sherpa-onnx model loaded successfully");
}

void SherpaOnnxEngine::unload() {
  RecognizerPtr old;
  std::optional<fs::path> hotwords, session_options;
  {
    std::lock_guard lock(state_mu_);
    old = std::move(recognizer_);
    recognizer_.reset();
    hotwords = std::move(hotwords_file_);
    hotwords_file_.reset();
    session_options = std::move(session_options_file_);
    session_options_file_.reset();
  }
  remove_file_quietly(hotwords);
  remove_file_quietly(session_options);
  // `old` is released here, or by a decode still holding it once that decode ends.
}

// ---- decoding ----------------------------------------------------------------------------------

TranscriptionResult SherpaOnnxEngine::transcribe(std::span<const float> audio, const std::string& language) {
  RecognizerPtr recognizer;
  {
    std::lock_guard lock(state_mu_);
    recognizer = recognizer_;
  }
  if (!recognizer) throw EngineError("sherpa-onnx model is not loaded");

  // Samples that are not numbers would poison every feature frame: they are decoded as
  // silence. Only a clip that holds some is copied to mend it; the recognizer reads any
  // other clip where it lies.
  std::vector<float> mended;
  std::span<const float> samples = audio;
  if (!all_finite(audio)) {
    mended.assign(audio.begin(), audio.end());
    for (float& s : mended)
      if (!std::isfinite(s)) s = 0.0f;
    samples = mended;
  }

  std::vector<std::span<const float>> pieces = _split_long_audio(samples, SAMPLE_RATE);
  if (pieces.size() > 1) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(samples.size()) / SAMPLE_RATE);
    log(std::string("Long clip (") + secs + "s) — decoding as " + std::to_string(pieces.size()) +
        " pause-aligned segments");
  }

  std::string text;
  std::lock_guard decode_lock(decode_mu_);
  for (const auto& piece : pieces) {
    if (piece.size() < MIN_DECODE_SAMPLES) continue;
    std::string part;
    try {
      part = decode_piece(recognizer.get(), piece);
    } catch (const EngineError&) {
      throw;
    } catch (...) {
      throw EngineError("sherpa-onnx decode failed: " + describe_current_exception());
    }
    if (part.empty()) continue;
    if (!text.empty()) text += ' ';
    text += part;
  }
  return TranscriptionResult{text, language, std::nullopt};
}

// ---- long audio ---------------------------------------------------------------------------------

std::vector<std::span<const float>> _split_long_audio(std::span<const float> samples, int sample_rate,
                                                      double max_sec) {
  const std::size_t n = samples.size();
  const double longest_d = max_sec * sample_rate;
  if (!(longest_d >= 1.0) || static_cast<double>(n) <= longest_d) {
    if (n == 0) return {};
    return {samples};
  }
  const std::size_t longest = static_cast<std::size_t>(longest_d);
  const std::size_t frame = std::max<std::size_t>(1, static_cast<std::size_t>(0.02 * sample_rate));
  const std::size_t frames = n / frame;

  std::vector<double> rms(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    const float* p = samples.data() + f * frame;
    for (std::size_t i = 0; i < frame; ++i) sum += static_cast<double>(p[i]) * static_cast<double>(p[i]);
    rms[f] = std::sqrt(sum / static_cast<double>(frame));
  }

  double threshold = 0.004;
  if (frames > 0) {
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    double pos = 0.95 * static_cast<double>(frames - 1);
    auto lo = static_cast<std::size_t>(std::floor(pos));
    auto hi = static_cast<std::size_t>(std::ceil(pos));
    double p95 = sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
    threshold = std::max(0.004, 0.08 * p95);
  }

  // A pause is at least 17 silent frames (340 ms); its middle is a candidate cut.
  const int min_run = static_cast<int>(0.35 / 0.02);
  std::vector<std::size_t> cuts;
  auto record = [&](std::size_t index, std::size_t run) {
    double at = (static_cast<double>(index) - static_cast<double>(run) / 2.0) * static_cast<double>(frame);
    cuts.push_back(static_cast<std::size_t>(at));
  };
  std::size_t run = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    if (rms[f] < threshold) {
      ++run;
    } else {
      if (run >= static_cast<std::size_t>(min_run)) record(f, run);
      run = 0;
    }
  }
  if (run >= static_cast<std::size_t>(min_run)) record(frames, run);

  std::vector<std::span<const float>> pieces;
  std::size_t start = 0;
  const std::size_t rate = static_cast<std::size_t>(std::max(sample_rate, 0));
  while (n - start > longest) {
    std::size_t cut = start + longest;
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
      if (*it > start + rate && *it <= start + longest) {
        cut = *it;
        break;
      }
    }
    pieces.push_back(samples.subspan(start, cut - start));
    start = cut;
  }
  if (start < n) pieces.push_back(samples.subspan(start));
  return pieces;
}

}  // namespace vv::stt
