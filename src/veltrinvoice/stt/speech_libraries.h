#pragma once
// sherpa-onnx's C library is opened when a local speech model first loads (speech_libraries.cpp),
// not at start; what the engines need to know about that.
#include <string>

namespace vv::stt {

// Opens sherpa-onnx (and ONNX Runtime beneath it) now unless it is in the process already.
// False when it can't be opened, with the loader's reason in `why`: a broken install, which
// the engine reports like any model that fails to load.
bool open_speech_runtime(std::string& why);

}  // namespace vv::stt
