// PortAudio and ALSA, opened by the audio probe (a worker thread once the window is up) instead
// of at start: PortAudio pulls in JACK and its Berkeley DB, and relocating them delayed every
// window by several milliseconds. Both join the global scope, as linked libraries would: the
// program's JACK client constructor stands in front of libjack's, and the probe finds JACK's
// message setters there.
#include "veltrinvoice/stt/audio_libraries.h"

#if defined(VV_LAZY_SYSTEM_LIBRARIES)

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <endian.h>
#include <sys/types.h>

#pragma GCC visibility push(hidden)
#include <alsa/asoundlib.h>
#include <portaudio.h>
#pragma GCC visibility pop

#include "veltrinvoice/util/lazy_library.h"

namespace {
// Both handles are shared by the forwarding functions below. The last argument of a forwarder is
// what its caller gets when the library can't be loaded, and it fits the checks a caller makes
// anyway: the int calls give the negative -ENOSYS, while snd_config_iterator_first and
// snd_config_iterator_end both give nullptr, so a loop from first to end runs zero times.
vv::util::LazyLibrary alsa_library(VV_ALSA_LIBRARY, true);
// PortAudio reports errors as negative numbers, device counts included, so paNotInitialized also
// serves as the answer of Pa_GetDeviceCount: a test for a result below zero covers the missing
// library too. Pa_GetDefaultInputDevice gives paNoDevice instead, the same answer as on a machine
// without an input.
vv::util::LazyLibrary portaudio_library(VV_PORTAUDIO_LIBRARY, true);
}  // namespace

namespace vv::stt {

// Nothing is reported from here: a library that fails to open shows up later, when a forwarder
// returns its fallback value.
void open_sound_libraries() {
  alsa_library.open();
  portaudio_library.open();
}

snd_config_t* alsa_config_tree() {
  // `snd_config` is a variable of the library, not a function, so no forwarder can stand for it.
  // The symbol is the address of that pointer variable, hence the double pointer in the cast.
  auto* root = static_cast<snd_config_t**>(alsa_library.symbol("snd_config"));
  // Read afresh on each call, because snd_config_update can replace the tree behind the variable.
  // A missing symbol and a tree not read yet both come out as nullptr.
  return root != nullptr ? *root : nullptr;
}

}  // namespace vv::stt

extern "C" {

// ALSA
VV_LAZY_FUNCTION(alsa_library, int, snd_config_update, (void), (), -ENOSYS)
VV_LAZY_FUNCTION(alsa_library, int, snd_config_search, (snd_config_t * config, const char* key, snd_config_t** result),
                 (config, key, result), -ENOSYS)
VV_LAZY_FUNCTION(alsa_library, int, snd_config_delete, (snd_config_t * config), (config), -ENOSYS)
VV_LAZY_FUNCTION(alsa_library, int, snd_config_get_id, (const snd_config_t* config, const char** value),
                 (config, value), -ENOSYS)
VV_LAZY_FUNCTION(alsa_library, int, snd_config_get_string, (const snd_config_t* config, const char** value),
                 (config, value), -ENOSYS)
VV_LAZY_FUNCTION(alsa_library, snd_config_type_t, snd_config_get_type, (const snd_config_t* config), (config),
                 SND_CONFIG_TYPE_COMPOUND)
VV_LAZY_FUNCTION(alsa_library, snd_config_iterator_t, snd_config_iterator_first, (const snd_config_t* node), (node),
                 nullptr)
VV_LAZY_FUNCTION(alsa_library, snd_config_iterator_t, snd_config_iterator_next, (const snd_config_iterator_t it), (it),
                 nullptr)
VV_LAZY_FUNCTION(alsa_library, snd_config_iterator_t, snd_config_iterator_end, (const snd_config_t* node), (node),
                 nullptr)
VV_LAZY_FUNCTION(alsa_library, snd_config_t*, snd_config_iterator_entry, (const snd_config_iterator_t it), (it), nullptr)
VV_LAZY_FUNCTION(alsa_library, int, snd_lib_error_set_handler, (snd_lib_error_handler_t handler), (handler), -ENOSYS)
VV_LAZY_FUNCTION(alsa_library, const char*, snd_strerror, (int errnum), (errnum), "ALSA could not be loaded")

// PortAudio
VV_LAZY_FUNCTION(portaudio_library, PaError, Pa_Initialize, (void), (), paNotInitialized)
VV_LAZY_FUNCTION(portaudio_library, const char*, Pa_GetErrorText, (PaError code), (code),
                 "the PortAudio library could not be loaded")
VV_LAZY_FUNCTION(portaudio_library, PaDeviceIndex, Pa_GetDeviceCount, (void), (), paNotInitialized)
VV_LAZY_FUNCTION(portaudio_library, PaDeviceIndex, Pa_GetDefaultInputDevice, (void), (), paNoDevice)
VV_LAZY_FUNCTION(portaudio_library, const PaDeviceInfo*, Pa_GetDeviceInfo, (PaDeviceIndex device), (device), nullptr)
VV_LAZY_FUNCTION(portaudio_library, PaError, Pa_OpenStream,
                 (PaStream * *stream, const PaStreamParameters* input, const PaStreamParameters* output,
                  double sample_rate, unsigned long frames_per_buffer, PaStreamFlags flags,
                  PaStreamCallback* callback, void* user_data),
                 (stream, input, output, sample_rate, frames_per_buffer, flags, callback, user_data),
                 paNotInitialized)
VV_LAZY_FUNCTION(portaudio_library, PaError, Pa_StartStream, (PaStream * stream), (stream), paNotInitialized)
VV_LAZY_FUNCTION(portaudio_library, PaError, Pa_StopStream, (PaStream * stream), (stream), paNotInitialized)
VV_LAZY_FUNCTION(portaudio_library, PaError, Pa_CloseStream, (PaStream * stream), (stream), paNotInitialized)
VV_LAZY_FUNCTION(portaudio_library, PaError, Pa_IsStreamActive, (PaStream * stream), (stream), paNotInitialized)

}  // extern "C"

#elif defined(__linux__)

#include <alsa/asoundlib.h>

namespace vv::stt {
// In this build the libraries are linked in, so they are present before main runs and there is
// nothing left to open.
void open_sound_libraries() {}
// The linked variable can be read directly; it stays nullptr until ALSA has read its
// configuration.
snd_config_t* alsa_config_tree() { return snd_config; }
}  // namespace vv::stt

#endif
