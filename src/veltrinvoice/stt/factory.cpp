/*
 * Turns a model id into an engine object, leaving download and load to the caller. The id is first
 * resolved to a catalog row, and the row's `engine` and `streaming` fields then choose one of
 * three builders. Each builder copies what its engine needs from the row and the caller's
 * settings, and the result is handed out as a shared TranscriptionEngine. An id that matches
 * nothing ends at the default row instead of failing.
 */
#include "veltrinvoice/stt/factory.h"

#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/stt/online_engine.h"
#include "veltrinvoice/stt/sherpa_engine.h"
#include "veltrinvoice/stt/streaming.h"
#include "veltrinvoice/util/coerce.h"

namespace vv::stt {
namespace {

// The subtype test reads the row's own `model_type`, not the filled-in one: an empty type is built
// as "transducer" with an empty subtype, while a row that says "transducer" also gets
// "nemo_transducer".
std::shared_ptr<TranscriptionEngine> _make_sherpa(const catalog::ModelSpec& row, const std::string& provider,
                                                  const std::string& language) {
  SherpaEngineOptions opt;
  opt.display_name = row.short_name();
  opt.model_type = row.model_type.empty() ? std::string("transducer") : row.model_type;
  opt.transducer_subtype = row.model_type == "transducer" ? std::string("nemo_transducer") : std::string();
  opt.download_ignore = row.download_ignore;
  opt.provider = provider.empty() ? std::string("cpu") : provider;
  opt.language = language;
  return std::make_shared<SherpaOnnxEngine>(row.repo, std::move(opt));
}

// Zero and negative lengths count as unset: 0 or -1 gives the default, 800 stays 800.
int endpoint_or_default(int streaming_endpoint_ms) {
  return streaming_endpoint_ms > 0 ? streaming_endpoint_ms : DEFAULT_STREAMING_ENDPOINT_MS;
}

// An online row: the provider's block of `online_config` (empty when missing) gives the model,
// key and server; the row gives the provider and its default model.
std::shared_ptr<TranscriptionEngine> _make_online(const catalog::ModelSpec& row, const util::Json& online_config,
                                                  int endpoint_ms) {
  // A hand-edited settings file can hold anything here: what isn't a text counts as unset.
  const util::Json& block = util::field(online_config, row.provider);
  // An empty model name falls back to the row's `repo`, which on online rows holds the provider's
  // default model; an empty key or server is passed on as it is.
  std::string model = util::string_or_empty(util::field(block, "model"));
  if (model.empty()) model = row.repo;
  return std::make_shared<OnlineTranscribeEngine>(row.provider, std::move(model),
                                                  util::string_or_empty(util::field(block, "api_key")),
                                                  util::string_or_empty(util::field(block, "base_url")),
                                                  row.short_name(), endpoint_ms);
}

// A local row that decodes while audio arrives; the live pause length is its endpoint.
std::shared_ptr<TranscriptionEngine> _make_streaming(const catalog::ModelSpec& row, const std::string& provider,
                                                     const std::string& language, int endpoint_ms) {
  StreamingEngineOptions opt;
  opt.display_name = row.short_name();
  opt.provider = provider.empty() ? std::string("cpu") : provider;
  opt.download_ignore = row.download_ignore;
  opt.language = language;
  opt.endpoint_ms = endpoint_ms;
  return std::make_shared<SherpaStreamingEngine>(row.repo, std::move(opt));
}

}  // namespace

// Current rows win over retired ids, and the default row comes last. The result is a copy because
// a retired spec lives only in the local optional, so a reference to it would dangle.
catalog::ModelSpec _resolve_spec(const std::string& model_id) {
  if (const catalog::ModelSpec* row = catalog::get(model_id)) return *row;
  if (auto retired = model_retirement::retired_stt_spec(model_id)) return std::move(*retired);
  return catalog::default_();
}

// `provider` is the execution device for local engines and is unrelated to `row.provider`, the
// online service. Online engines get neither it nor `language`, and the plain local engine gets no
// endpoint length.
std::shared_ptr<TranscriptionEngine> make_engine(const std::string& model_id, const std::string& provider,
                                                 const util::Json& online_config,
                                                 const std::vector<std::string>& bias_terms,
                                                 const std::string& language, int streaming_endpoint_ms) {
  const catalog::ModelSpec row = _resolve_spec(model_id);
  const int endpoint_ms = endpoint_or_default(streaming_endpoint_ms);
  std::shared_ptr<TranscriptionEngine> engine;
  // Online first: the streaming online rows are built as online engines too.
  if (row.engine == "online") {
    engine = _make_online(row, online_config, endpoint_ms);
  } else if (row.streaming) {
    engine = _make_streaming(row, provider, language, endpoint_ms);
  } else {
    engine = _make_sherpa(row, provider, language);
  }
  // Called on every kind of engine without asking `supports_term_biasing`, since the base version
  // simply ignores the terms.
  engine->set_bias_terms(bias_terms);
  return engine;
}

// Skips the row's `online` and `streaming` choice and sets no bias terms; a caller that wants them
// must call `set_bias_terms` itself.
std::shared_ptr<TranscriptionEngine> default_engine(const std::string& provider, const std::string& language) {
  return _make_sherpa(catalog::default_(), provider, language);
}

// Resolves the id the way `make_engine` does, so the answer fits the engine built for the same id,
// with an unknown id answering for the default row.
std::string native_biasing(const std::string& model_id) {
  const catalog::ModelSpec row = _resolve_spec(model_id);
  if (row.engine == "online") return row.provider == "deepgram" ? "keyterm" : "prompt";
  return "none";
}

std::string engine_repo(const TranscriptionEngine& engine) {
  // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so an engine
  // of another type gives an empty string.
  if (const auto* sherpa = dynamic_cast<const SherpaOnnxEngine*>(&engine)) return sherpa->repo();
  return {};
}

}  // namespace vv::stt
