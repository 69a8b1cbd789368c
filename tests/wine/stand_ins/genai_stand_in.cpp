// A stand-in for onnxruntime-genai.dll, built by the Windows test build: it exports the entry
// points the GenAI loader binds, so the loader's Windows path (LoadLibraryExW from the folder of
// ONNX Runtime, GetProcAddress, FreeLibrary) runs against a real DLL. It runs no model: creating
// one fails with a message naming the path, which shows a call reached this DLL. Built with
// VV_STAND_IN_WITHOUT_SHUTDOWN it lacks OgaShutdown, as an incomplete runtime would.
#include <string>

#include "ort_genai_c.h"

struct OgaResult {
  std::string error;
};

extern "C" {

OgaResult* OGA_API_CALL OgaCreateModel(const char* config_path, OgaModel** out) {
  *out = nullptr;
  return new OgaResult{std::string("stand-in runtime: no model at ") + (config_path ? config_path : "")};
}
void OGA_API_CALL OgaDestroyModel(OgaModel*) {}
OgaResult* OGA_API_CALL OgaCreateTokenizer(const OgaModel*, OgaTokenizer** out) {
  *out = nullptr;
  return new OgaResult{"stand-in runtime: no tokenizer"};
}
void OGA_API_CALL OgaDestroyTokenizer(OgaTokenizer*) {}
OgaResult* OGA_API_CALL OgaTokenizerApplyChatTemplate(const OgaTokenizer*, const char*, const char*, const char*, bool,
                                                      const char**) {
  return new OgaResult{"stand-in runtime: no template"};
}
OgaResult* OGA_API_CALL OgaTokenizerEncode(const OgaTokenizer*, const char*, OgaSequences*) {
  return new OgaResult{"stand-in runtime: no tokenizer"};
}
OgaResult* OGA_API_CALL OgaTokenizerDecode(const OgaTokenizer*, const int32_t*, size_t, const char**) {
  return new OgaResult{"stand-in runtime: no tokenizer"};
}
void OGA_API_CALL OgaDestroyString(const char*) {}
OgaResult* OGA_API_CALL OgaCreateSequences(OgaSequences** out) {
  *out = nullptr;
  return new OgaResult{"stand-in runtime: no sequences"};
}
void OGA_API_CALL OgaDestroySequences(OgaSequences*) {}
size_t OGA_API_CALL OgaSequencesCount(const OgaSequences*) { return 0; }
size_t OGA_API_CALL OgaSequencesGetSequenceCount(const OgaSequences*, size_t) { return 0; }
const int32_t* OGA_API_CALL OgaSequencesGetSequenceData(const OgaSequences*, size_t) { return nullptr; }
OgaResult* OGA_API_CALL OgaCreateGeneratorParams(const OgaModel*, OgaGeneratorParams** out) {
  *out = nullptr;
  return new OgaResult{"stand-in runtime: no generator"};
}
void OGA_API_CALL OgaDestroyGeneratorParams(OgaGeneratorParams*) {}
OgaResult* OGA_API_CALL OgaGeneratorParamsSetSearchNumber(OgaGeneratorParams*, const char*, double) { return nullptr; }
OgaResult* OGA_API_CALL OgaGeneratorParamsSetSearchBool(OgaGeneratorParams*, const char*, bool) { return nullptr; }
OgaResult* OGA_API_CALL OgaCreateGenerator(const OgaModel*, const OgaGeneratorParams*, OgaGenerator** out) {
  *out = nullptr;
  return new OgaResult{"stand-in runtime: no generator"};
}
void OGA_API_CALL OgaDestroyGenerator(OgaGenerator*) {}
OgaResult* OGA_API_CALL OgaGenerator_AppendTokens(OgaGenerator*, const int32_t*, size_t) { return nullptr; }
bool OGA_API_CALL OgaGenerator_IsDone(OgaGenerator*) { return true; }
OgaResult* OGA_API_CALL OgaGenerator_GenerateNextToken(OgaGenerator*) { return nullptr; }
OgaResult* OGA_API_CALL OgaGenerator_GetNextTokens(const OgaGenerator*, const int32_t** out, size_t* count) {
  *out = nullptr;
  *count = 0;
  return nullptr;
}
const char* OGA_API_CALL OgaResultGetError(const OgaResult* result) { return result->error.c_str(); }
void OGA_API_CALL OgaDestroyResult(OgaResult* result) { delete result; }
OgaResult* OGA_API_CALL OgaSetLogCallback(void (*)(const char*, size_t)) { return nullptr; }
#ifndef VV_STAND_IN_WITHOUT_SHUTDOWN
void OGA_API_CALL OgaShutdown() {}
#endif

}  // extern "C"
