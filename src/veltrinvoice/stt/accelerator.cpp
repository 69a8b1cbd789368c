/*
 * Asks ONNX Runtime for its execution providers, translates their names and picks one by the
 * operating system's order of preference. The one-argument `best_provider` joins these steps, and
 * the longer overload makes the choice from its arguments alone. A failed query gives an empty
 * name list, which `map_providers` turns into CPU only. Results aren't cached, so each call of
 * `available_providers` queries the runtime again.
 */
#include "veltrinvoice/stt/accelerator.h"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <cctype>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/unicode.h"

namespace vv {
namespace {

// The bundled runtime is 1.28.x; ask for the API level it implements, not the newer one the
// headers describe, and use only calls that level has.
constexpr uint32_t kRuntimeApiVersion = 28;

std::vector<std::string> runtime_provider_names() {
  const OrtApiBase* base = OrtGetApiBase();
  if (!base) return {};
  const OrtApi* api = base->GetApi(kRuntimeApiVersion);
  if (!api) {
    vv::log("ONNX Runtime does not offer API level 28 — assuming CPU only", "warning");
    return {};
  }
  char** names = nullptr;
  int count = 0;
  // A non-null status means failure and belongs to us; its message must be read before the release
  // frees it.
  if (OrtStatus* st = api->GetAvailableProviders(&names, &count)) {
    vv::log(std::string("ONNX Runtime provider query failed: ") + api->GetErrorMessage(st), "warning");
    api->ReleaseStatus(st);
    return {};
  }
  // The names are copied because the runtime's array is released below.
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    if (names[i]) out.emplace_back(names[i]);
  if (OrtStatus* st = api->ReleaseAvailableProviders(names, count)) api->ReleaseStatus(st);
  return out;
}

}  // namespace

HostOs current_host_os() {
#if defined(_WIN32)
  return HostOs::Windows;
#elif defined(__APPLE__)
  return HostOs::MacOS;
#elif defined(__linux__)
  return HostOs::Linux;
#else
  return HostOs::Other;
#endif
}

// For example, CUDA, an unmapped provider and CPU give {"cuda", "cpu"}; an empty input gives
// {"cpu"}.
std::vector<std::string> map_providers(const std::vector<std::string>& ort_names) {
  std::vector<std::string> out;
  for (const auto& n : ort_names) {
    std::string word;
    if (n == "CUDAExecutionProvider") word = "cuda";
    else if (n == "DmlExecutionProvider") word = "directml";
    else if (n == "CoreMLExecutionProvider") word = "coreml";
    else if (n == "CPUExecutionProvider") word = "cpu";
    else continue;
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
  }
  if (std::find(out.begin(), out.end(), "cpu") == out.end()) out.push_back("cpu");
  return out;
}

std::vector<std::string> available_providers() {
  try {
    return map_providers(runtime_provider_names());
  } catch (...) {
    return {"cpu"};
  }
}

// Only "cpu" changes the outcome: "auto", "gpu", an empty string and unknown words all take the
// same path.
std::string best_provider(std::string_view device_pref, HostOs os, const std::vector<std::string>& available) {
  std::string pref = util::to_lower(util::trim(device_pref));
  if (pref.empty()) pref = "auto";
  if (pref == "cpu") return "cpu";
  std::vector<std::string> order;
  switch (os) {
    case HostOs::Windows: order = {"directml", "cuda"}; break;
    case HostOs::Linux: order = {"cuda"}; break;
    case HostOs::MacOS: order = {"coreml"}; break;
    case HostOs::Other: break;
  }
  // The system's order decides, not that of `available`: on Windows {"cuda", "directml", "cpu"}
  // gives "directml".
  for (const auto& p : order)
    if (std::find(available.begin(), available.end(), p) != available.end()) return p;
  return "cpu";
}

std::string best_provider(std::string_view device_pref) {
  // Checked here as well so that a CPU preference never queries the runtime.
  if (util::to_lower(util::trim(device_pref)) == "cpu") return "cpu";
  return best_provider(device_pref, current_host_os(), available_providers());
}

std::string describe(std::string_view provider) {
  if (provider.empty() || provider == "cpu") return "CPU";
  if (provider == "cuda") return "CUDA";
  if (provider == "directml") return "DirectML";
  if (provider == "coreml") return "CoreML";
  return util::to_upper(provider);
}

}  // namespace vv
