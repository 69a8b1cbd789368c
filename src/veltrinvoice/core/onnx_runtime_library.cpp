// The runtime's one entry point, OrtGetApiBase, forwarded to the library opened on first call;
// everything else the program and sherpa-onnx call goes through the table it returns. It joins
// the global scope, as a linked library would: GenAI and sherpa-onnx, opened after it, bind to
// this very copy.
#include "veltrinvoice/core/onnx_runtime_library.h"

#include "veltrinvoice/util/shared_library.h"

#if defined(VV_LAZY_SYSTEM_LIBRARIES)

// The runtime's header marks its entry point as exported, which would put this forwarder in
// the program's dynamic symbol table, where sherpa-onnx and GenAI would bind to it instead of
// the library's own. It is declared here instead, as the header has it, and hidden.
#pragma GCC visibility push(hidden)
extern "C" {
struct OrtApiBase;
const OrtApiBase* OrtGetApiBase(void);
}  // extern "C"
#pragma GCC visibility pop

#include "veltrinvoice/util/lazy_library.h"

namespace {
vv::util::LazyLibrary runtime_library(VV_ONNXRUNTIME_LIBRARY, true);
}  // namespace

extern "C" {
VV_LAZY_FUNCTION(runtime_library, const OrtApiBase*, OrtGetApiBase, (void), (), nullptr)
}  // extern "C"

namespace vv::onnx_runtime {

bool open(std::string& why) {
  if (runtime_library.open()) return true;
  why = runtime_library.error();
  return false;
}

std::optional<std::string> file() {
  if (!runtime_library.loaded()) return std::nullopt;
  // The library's own entry point (ours is hidden from this lookup): where the loader found it.
  const void* real = util::shared_library::symbol(nullptr, "OrtGetApiBase", true);
  if (real == nullptr) return std::nullopt;
  return util::shared_library::file_holding(real);
}

bool loaded() { return runtime_library.loaded(); }

}  // namespace vv::onnx_runtime

#else

#include <onnxruntime_c_api.h>

namespace vv::onnx_runtime {

bool open(std::string&) { return true; }

std::optional<std::string> file() {
  return util::shared_library::file_holding(reinterpret_cast<const void*>(&OrtGetApiBase));
}

bool loaded() { return true; }

}  // namespace vv::onnx_runtime

#endif
