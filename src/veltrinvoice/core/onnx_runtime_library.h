#pragma once
// ONNX Runtime, which the speech engines (through sherpa-onnx) and the local language model
// (through GenAI) share. On Linux the program opens it on first use instead of linking it
// (onnx_runtime_library.cpp): at 27 MB and some 24,000 relocations it was the largest part of
// a start, and a session may never need it.
#include <optional>
#include <string>

namespace vv::onnx_runtime {

// Opens the runtime now (from any thread) unless it is in the process already. False when it
// can't be opened, with the loader's reason in `why`.
bool open(std::string& why);

// The file the runtime was loaded from; empty while it isn't loaded.
std::optional<std::string> file();

// Whether the runtime is in the process now, whoever brought it in.
bool loaded();

}  // namespace vv::onnx_runtime
