#include "veltrinvoice/text/genai_runtime.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "veltrinvoice/core/onnx_runtime_library.h"
#include "veltrinvoice/util/shared_library.h"

#define ORT_API_MANUAL_INIT
#include "onnxruntime_c_api.h"

namespace vv::genai {

namespace {

namespace fs = std::filesystem;
namespace shlib = util::shared_library;

// Holds from every thread meet here: loading, and the shut-down of the last one.
std::mutex& state_mu() {
  static std::mutex mu;
  return mu;
}
std::weak_ptr<const Runtime>& current() {
  static std::weak_ptr<const Runtime> runtime;
  return runtime;
}
int live = 0;  // Runtime objects not yet destroyed, under state_mu()

// GenAI must run on the ONNX Runtime the speech engines use, which it finds by its file name
// once that is in the process: the runtime is opened first (the speech engines may not have
// yet), and the copy of GenAI beside it is preferred; the library search path is the fallback.
std::string library_path() {
  std::string why;
  if (!onnx_runtime::open(why)) return LIBRARY_NAME;
  if (const auto ort = onnx_runtime::file()) {
    const fs::path beside = fs::path(*ort).parent_path() / LIBRARY_NAME;
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return beside.string();
  }
  return LIBRARY_NAME;
}

// A function is taken from the process's global scope first, as the dynamic linker would
// have bound it had the library been linked (so a preloaded library still stands in for
// it), and else from the library itself.
template <typename F>
void bind(void* library, const char* name, F& out) {
  void* symbol = shlib::symbol(library, name, true);
  if (symbol == nullptr) throw std::runtime_error(std::string("ONNX Runtime GenAI lacks ") + name);
  out = reinterpret_cast<F>(symbol);
}

Api bind_all(void* library) {
  Api a;
  bind(library, "OgaCreateModel", a.CreateModel);
  bind(library, "OgaDestroyModel", a.DestroyModel);
  bind(library, "OgaCreateTokenizer", a.CreateTokenizer);
  bind(library, "OgaDestroyTokenizer", a.DestroyTokenizer);
  bind(library, "OgaTokenizerApplyChatTemplate", a.TokenizerApplyChatTemplate);
  bind(library, "OgaTokenizerEncode", a.TokenizerEncode);
  bind(library, "OgaTokenizerDecode", a.TokenizerDecode);
  bind(library, "OgaDestroyString", a.DestroyString);
  bind(library, "OgaCreateSequences", a.CreateSequences);
  bind(library, "OgaDestroySequences", a.DestroySequences);
  bind(library, "OgaSequencesCount", a.SequencesCount);
  bind(library, "OgaSequencesGetSequenceCount", a.SequencesGetSequenceCount);
  bind(library, "OgaSequencesGetSequenceData", a.SequencesGetSequenceData);
  bind(library, "OgaCreateGeneratorParams", a.CreateGeneratorParams);
  bind(library, "OgaDestroyGeneratorParams", a.DestroyGeneratorParams);
  bind(library, "OgaGeneratorParamsSetSearchNumber", a.GeneratorParamsSetSearchNumber);
  bind(library, "OgaGeneratorParamsSetSearchBool", a.GeneratorParamsSetSearchBool);
  bind(library, "OgaCreateGenerator", a.CreateGenerator);
  bind(library, "OgaDestroyGenerator", a.DestroyGenerator);
  bind(library, "OgaGenerator_AppendTokens", a.GeneratorAppendTokens);
  bind(library, "OgaGenerator_IsDone", a.GeneratorIsDone);
  bind(library, "OgaGenerator_GenerateNextToken", a.GeneratorGenerateNextToken);
  bind(library, "OgaGenerator_GetNextTokens", a.GeneratorGetNextTokens);
  bind(library, "OgaResultGetError", a.ResultGetError);
  bind(library, "OgaDestroyResult", a.DestroyResult);
  bind(library, "OgaSetLogCallback", a.SetLogCallback);
  bind(library, "OgaShutdown", a.Shutdown);
  return a;
}

}  // namespace

Runtime::~Runtime() {
  std::lock_guard lock(state_mu());
  // A newer hold taken while this one was on its way out keeps the runtime up.
  if (--live == 0) api_.Shutdown();
  shlib::close(library_);
}

void Runtime::check(OgaResult* result) const {
  if (result == nullptr) return;
  const char* error = api_.ResultGetError(result);
  std::string message = error != nullptr && *error != '\0' ? error : "ONNX Runtime GenAI failed";
  api_.DestroyResult(result);
  throw std::runtime_error(message);
}

std::shared_ptr<const Runtime> acquire() {
  std::lock_guard lock(state_mu());
  if (std::shared_ptr<const Runtime> held = current().lock()) return held;
  const std::string path = library_path();
  std::string why;
  void* library = shlib::open(path, false, why);
  if (library == nullptr) throw std::runtime_error("ONNX Runtime GenAI could not be loaded: " + why);
  Api api;
  try {
    api = bind_all(library);
  } catch (...) {
    shlib::close(library);
    throw;
  }
  std::shared_ptr<const Runtime> runtime(new Runtime(library, api));
  ++live;
  current() = runtime;
  return runtime;
}

bool library_loadable(const std::string& path) {
  std::string why;
  void* library = shlib::open(path, true, why);
  if (library == nullptr) return false;
  bool ok = true;
  try {
    bind_all(library);
  } catch (...) {
    ok = false;
  }
  shlib::close(library);
  return ok;
}

bool library_available() {
  static const bool available = [] {
    {
      std::lock_guard lock(state_mu());
      if (current().lock()) return true;
    }
    return library_loadable(library_path());
  }();
  return available;
}

bool library_mapped() { return shlib::mapped(LIBRARY_NAME); }

}  // namespace vv::genai
