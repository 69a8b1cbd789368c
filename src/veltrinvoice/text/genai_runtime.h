#pragma once
// ONNX Runtime GenAI, in the process only while a local language model needs it. The program
// starts and runs without the library: the first model to load brings it in (from the folder
// of the ONNX Runtime the speech engines use), and when the last handle goes the runtime is
// shut down and the library closed.
//
// Only the C declarations are included, never called directly: every call goes through the
// functions bound at load time.
#include <memory>
#include <string>

#include "ort_genai_c.h"

namespace vv::genai {

// The runtime's functions this program calls.
struct Api {
  decltype(&::OgaCreateModel) CreateModel = nullptr;
  decltype(&::OgaDestroyModel) DestroyModel = nullptr;
  decltype(&::OgaCreateTokenizer) CreateTokenizer = nullptr;
  decltype(&::OgaDestroyTokenizer) DestroyTokenizer = nullptr;
  decltype(&::OgaTokenizerApplyChatTemplate) TokenizerApplyChatTemplate = nullptr;
  decltype(&::OgaTokenizerEncode) TokenizerEncode = nullptr;
  decltype(&::OgaTokenizerDecode) TokenizerDecode = nullptr;
  decltype(&::OgaDestroyString) DestroyString = nullptr;
  decltype(&::OgaCreateSequences) CreateSequences = nullptr;
  decltype(&::OgaDestroySequences) DestroySequences = nullptr;
  decltype(&::OgaSequencesCount) SequencesCount = nullptr;
  decltype(&::OgaSequencesGetSequenceCount) SequencesGetSequenceCount = nullptr;
  decltype(&::OgaSequencesGetSequenceData) SequencesGetSequenceData = nullptr;
  decltype(&::OgaCreateGeneratorParams) CreateGeneratorParams = nullptr;
  decltype(&::OgaDestroyGeneratorParams) DestroyGeneratorParams = nullptr;
  decltype(&::OgaGeneratorParamsSetSearchNumber) GeneratorParamsSetSearchNumber = nullptr;
  decltype(&::OgaGeneratorParamsSetSearchBool) GeneratorParamsSetSearchBool = nullptr;
  decltype(&::OgaCreateGenerator) CreateGenerator = nullptr;
  decltype(&::OgaDestroyGenerator) DestroyGenerator = nullptr;
  decltype(&::OgaGenerator_AppendTokens) GeneratorAppendTokens = nullptr;
  decltype(&::OgaGenerator_IsDone) GeneratorIsDone = nullptr;
  decltype(&::OgaGenerator_GenerateNextToken) GeneratorGenerateNextToken = nullptr;
  decltype(&::OgaGenerator_GetNextTokens) GeneratorGetNextTokens = nullptr;
  decltype(&::OgaResultGetError) ResultGetError = nullptr;
  decltype(&::OgaDestroyResult) DestroyResult = nullptr;
  decltype(&::OgaSetLogCallback) SetLogCallback = nullptr;
  decltype(&::OgaShutdown) Shutdown = nullptr;
};

// One hold on the loaded runtime. Every object made through `api()` must be destroyed before
// the last hold is released.
class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  const Api& api() const { return api_; }
  // Nothing for a null result; else throws std::runtime_error with the runtime's message
  // (the result is freed either way).
  void check(OgaResult* result) const;

 private:
  friend std::shared_ptr<const Runtime> acquire();
  Runtime(void* library, const Api& api) : library_(library), api_(api) {}
  void* library_;
  Api api_;
};

// The runtime, loaded on first use and shared while any hold lives. Throws
// std::runtime_error when the library can't be loaded or lacks one of the functions.
std::shared_ptr<const Runtime> acquire();

// Whether the library at `path` opens and offers every function this program calls: what
// `acquire` would need. Opening runs the library's initialisers; nothing else of it is called.
bool library_loadable(const std::string& path);

// `library_loadable` for the library `acquire` opens, asked once per process and remembered
// (true at once while a runtime is held). The program runs without the library; this tells
// whether a local language model could run at all.
bool library_available();

// Whether the runtime's library is mapped into this process now (as /proc/self/maps tells, or
// on Windows the loader's list of modules).
bool library_mapped();

// The library's file name.
#ifdef _WIN32
inline constexpr const char* LIBRARY_NAME = "onnxruntime-genai.dll";
#else
inline constexpr const char* LIBRARY_NAME = "libonnxruntime-genai.so";
#endif

}  // namespace vv::genai
