#pragma once
// Turns a catalog id and an execution provider into a new speech engine. Building reads no
// file, touches no network and loads nothing, so callers may build one only to ask
// `is_cached`, `cache_dir` or `download`.
#include <memory>
#include <string>
#include <vector>

#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/stt/engine.h"
#include "veltrinvoice/util/json_text.h"

namespace vv::stt {

inline constexpr int DEFAULT_STREAMING_ENDPOINT_MS = 700;

// The catalog row an id builds: the row itself, else the row model retirement keeps for a
// retired id, else the catalog's default row.
catalog::ModelSpec _resolve_spec(const std::string& model_id);

// A new engine for `model_id` (see the catalog) on `provider` ("cpu" when empty), with the
// user's online settings block, vocabulary terms, language (empty: auto-detect) and live pause
// length in ms (0: 700). Never fails for an unknown id: that builds the default model.
std::shared_ptr<TranscriptionEngine> make_engine(const std::string& model_id, const std::string& provider = "cpu",
                                                 const util::Json& online_config = util::Json::object(),
                                                 const std::vector<std::string>& bias_terms = {},
                                                 const std::string& language = {}, int streaming_endpoint_ms = 0);

// The local batch engine of the catalog's default row: what a failed load falls back to.
std::shared_ptr<TranscriptionEngine> default_engine(const std::string& provider = "cpu",
                                                    const std::string& language = {});

// How the model biases recognition toward vocabulary terms: "keyterm", "prompt" or "none".
std::string native_biasing(const std::string& model_id);

// The model-hub repository a local engine loads, batch or streaming (the streaming engine is a
// sherpa-onnx engine too); empty for an online engine. The recorder compares it only for the
// batch engine, to tell a failed default model from any other.
std::string engine_repo(const TranscriptionEngine& engine);

}  // namespace vv::stt
