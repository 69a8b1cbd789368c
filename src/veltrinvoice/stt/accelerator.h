#pragma once
// Which ONNX Runtime execution provider the speech engines run on: what this installation
// offers, the best one for the user's device preference, and a short label for the status line.
// Nothing here fails: without a usable ONNX Runtime everything resolves to "cpu".
#include <string>
#include <string_view>
#include <vector>

namespace vv {

// Operating systems that order GPU providers differently.
enum class HostOs { Windows, Linux, MacOS, Other };
HostOs current_host_os();

// ONNX Runtime's provider names mapped to our words ("cuda", "directml", "coreml", "cpu"), in
// the runtime's order, others dropped, "cpu" appended when missing.
std::vector<std::string> map_providers(const std::vector<std::string>& ort_names);

// The execution providers this installation offers, e.g. {"cpu"}.
std::vector<std::string> available_providers();

// One provider word for a device preference ("auto", "cpu", "gpu"; trimmed, any case).
std::string best_provider(std::string_view device_pref);
// The same choice for a given system and provider list.
std::string best_provider(std::string_view device_pref, HostOs os, const std::vector<std::string>& available);

// "CUDA", "DirectML", "CoreML", "CPU"; other words upper-cased; empty gives "CPU".
std::string describe(std::string_view provider);

}  // namespace vv
