#pragma once
// Checks a model folder's files the way sherpa-onnx will read them, before it does: it ends the
// whole process (no unwinding, no crash report) on a missing metadata key, an odd token table
// or a graph of the wrong form, and a cached model would do that again on every start. Every
// such fault here is a load error instead.
#include <string>
#include <vector>

#include "veltrinvoice/stt/sherpa_engine.h"

namespace vv::stt {

// Throws EngineError naming the file and what is wrong with it. May clear a setting sherpa-onnx
// would die on at decode time (a Whisper language the model doesn't know: it then detects the
// language) and returns a warning for each such change.
std::vector<std::string> check_offline_model(RecognizerSettings& settings);

}  // namespace vv::stt
