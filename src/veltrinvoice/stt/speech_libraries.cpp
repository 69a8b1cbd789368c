// sherpa-onnx's C library, opened by the first local model to load instead of at start: with
// ONNX Runtime beneath it, it was the largest part of the libraries mapped, relocated and
// initialised before the window could appear, and a session on an online engine never uses it.
// It joins the global scope, as a linked library would, and finds the runtime the rest of the
// program shares (core/onnx_runtime_library.cpp) by its file name.
#include "veltrinvoice/stt/speech_libraries.h"

#if defined(VV_LAZY_SYSTEM_LIBRARIES)

#include <stdint.h>

// The library's header marks every function it declares as exported, which would put these
// forwarders in the program's dynamic symbol table, in front of the library's own functions.
// They are declared here instead, exactly as the header has them, and hidden.
#pragma GCC visibility push(hidden)
extern "C" {
// The types stay incomplete because the forwarders only pass pointers through. Their fields are
// known just to the callers, which include the library's own header, and to the library itself, so
// nothing in this file may dereference one.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineRecognizerConfig;
struct SherpaOnnxOfflineRecognizerResult;
struct SherpaOnnxOfflineStream;
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineRecognizerConfig;
struct SherpaOnnxOnlineRecognizerResult;
struct SherpaOnnxOnlineStream;
// With C linkage the bare name is the symbol, and parameter types are no part of it. A signature
// that drifts from the library's header would therefore still link and pass wrong arguments at run
// time, so each declaration has to be compared with the header by hand.
const char* SherpaOnnxGetVersionStr();
// The config crosses as a plain pointer, so its layout is whatever the caller was compiled with.
// The header used by the engines and the library opened at run time have to agree on it.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// The count is a signed 32-bit number of samples, not bytes. Splitting a longer buffer is left to
// the caller.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples,
                                     int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream);
const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult* r);
const SherpaOnnxOnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const SherpaOnnxOnlineRecognizerConfig* config);
void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer* recognizer);
const SherpaOnnxOnlineStream* SherpaOnnxCreateOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream* stream);
// The word order differs from the batch counterpart, SherpaOnnxAcceptWaveformOffline. Both
// spellings have to stay as they are, since they are the names the library exports.
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream* stream, int32_t sample_rate,
                                          const float* samples, int32_t n);
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream* stream);
// The answer is an int32_t used as a flag: callers loop on it, decoding while it is nonzero. A 0
// from the forwarder therefore ends such a loop instead of spinning.
int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer* recognizer,
                                      const SherpaOnnxOnlineStream* stream);
void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
const SherpaOnnxOnlineRecognizerResult* SherpaOnnxGetOnlineStreamResult(const SherpaOnnxOnlineRecognizer* recognizer,
                                                                        const SherpaOnnxOnlineStream* stream);
// A result is a separate allocation from its stream, so every non-null one fetched needs this
// call, even when the stream lives on.
void SherpaOnnxDestroyOnlineRecognizerResult(const SherpaOnnxOnlineRecognizerResult* r);
int32_t SherpaOnnxOnlineStreamIsEndpoint(const SherpaOnnxOnlineRecognizer* recognizer,
                                         const SherpaOnnxOnlineStream* stream);
void SherpaOnnxOnlineStreamReset(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream);
}  // extern "C"
#pragma GCC visibility pop

#include "veltrinvoice/core/onnx_runtime_library.h"
#include "veltrinvoice/util/lazy_library.h"

namespace {
// One object serves open_speech_runtime and all the forwarders below, so they share a single
// handle and a single error. The file name comes from the build through VV_SHERPA_ONNX_LIBRARY.
vv::util::LazyLibrary sherpa_library(VV_SHERPA_ONNX_LIBRARY, true);
}  // namespace

namespace vv::stt {

// Has to succeed before the engines make any other sherpa-onnx call, which is why load_from starts
// with it. If the runtime can't be opened, the function returns at once with the reason from that
// step and sherpa_library is not tried.
bool open_speech_runtime(std::string& why) {
  // The runtime first, so that a missing one is named rather than the library that needs it.
  if (!onnx_runtime::open(why)) return false;
  // On success this step leaves `why` as it was, so callers should read it only after a false
  // result.
  if (sherpa_library.open()) return true;
  // The text is read straight after the failed open, while it still describes that attempt.
  why = sherpa_library.error();
  return false;
}

}  // namespace vv::stt

extern "C" {

// Each entry gives the library, the return type, the name, the typed parameters, the same
// parameters as bare arguments, and a last value that fits the return type: nullptr for pointers,
// 0 for int32_t, nothing for void. A new function needs both a hidden declaration above and an
// entry here, with matching types. The declaration has to come first, because it is what gives the
// definition its hidden visibility.
VV_LAZY_FUNCTION(sherpa_library, const char*, SherpaOnnxGetVersionStr, (), (), nullptr)

// Batch recognition
VV_LAZY_FUNCTION(sherpa_library, const SherpaOnnxOfflineRecognizer*, SherpaOnnxCreateOfflineRecognizer,
                 (const SherpaOnnxOfflineRecognizerConfig* config), (config), nullptr)
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxDestroyOfflineRecognizer,
                 (const SherpaOnnxOfflineRecognizer* recognizer), (recognizer), )
VV_LAZY_FUNCTION(sherpa_library, const SherpaOnnxOfflineStream*, SherpaOnnxCreateOfflineStream,
                 (const SherpaOnnxOfflineRecognizer* recognizer), (recognizer), nullptr)
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxDestroyOfflineStream, (const SherpaOnnxOfflineStream* stream),
                 (stream), )
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxAcceptWaveformOffline,
                 (const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples, int32_t n),
                 (stream, sample_rate, samples, n), )
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxDecodeOfflineStream,
                 (const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream),
                 (recognizer, stream), )
VV_LAZY_FUNCTION(sherpa_library, const SherpaOnnxOfflineRecognizerResult*, SherpaOnnxGetOfflineStreamResult,
                 (const SherpaOnnxOfflineStream* stream), (stream), nullptr)
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxDestroyOfflineRecognizerResult,
                 (const SherpaOnnxOfflineRecognizerResult* r), (r), )

// Streaming recognition
VV_LAZY_FUNCTION(sherpa_library, const SherpaOnnxOnlineRecognizer*, SherpaOnnxCreateOnlineRecognizer,
                 (const SherpaOnnxOnlineRecognizerConfig* config), (config), nullptr)
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxDestroyOnlineRecognizer,
                 (const SherpaOnnxOnlineRecognizer* recognizer), (recognizer), )
VV_LAZY_FUNCTION(sherpa_library, const SherpaOnnxOnlineStream*, SherpaOnnxCreateOnlineStream,
                 (const SherpaOnnxOnlineRecognizer* recognizer), (recognizer), nullptr)
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxDestroyOnlineStream, (const SherpaOnnxOnlineStream* stream),
                 (stream), )
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxOnlineStreamAcceptWaveform,
                 (const SherpaOnnxOnlineStream* stream, int32_t sample_rate, const float* samples, int32_t n),
                 (stream, sample_rate, samples, n), )
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxOnlineStreamInputFinished, (const SherpaOnnxOnlineStream* stream),
                 (stream), )
VV_LAZY_FUNCTION(sherpa_library, int32_t, SherpaOnnxIsOnlineStreamReady,
                 (const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream),
                 (recognizer, stream), 0)
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxDecodeOnlineStream,
                 (const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream),
                 (recognizer, stream), )
VV_LAZY_FUNCTION(sherpa_library, const SherpaOnnxOnlineRecognizerResult*, SherpaOnnxGetOnlineStreamResult,
                 (const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream),
                 (recognizer, stream), nullptr)
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxDestroyOnlineRecognizerResult,
                 (const SherpaOnnxOnlineRecognizerResult* r), (r), )
VV_LAZY_FUNCTION(sherpa_library, int32_t, SherpaOnnxOnlineStreamIsEndpoint,
                 (const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream),
                 (recognizer, stream), 0)
VV_LAZY_FUNCTION(sherpa_library, void, SherpaOnnxOnlineStreamReset,
                 (const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream),
                 (recognizer, stream), )

}  // extern "C"

#else

namespace vv::stt {
// Without VV_LAZY_SYSTEM_LIBRARIES there is nothing to open by hand: no forwarders are compiled
// and the engines' calls go directly to the library. The answer is then true every time and the
// string is left untouched, so load_from needs no conditional code of its own.
bool open_speech_runtime(std::string&) { return true; }
}  // namespace vv::stt

#endif
