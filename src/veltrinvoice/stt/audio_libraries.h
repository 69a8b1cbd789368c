#pragma once
// The sound libraries are opened on first use (audio_libraries.cpp); what the recorder needs
// from them beyond their functions.
#if defined(__linux__)
#include <alsa/asoundlib.h>

namespace vv::stt {

// Opens ALSA and PortAudio (with JACK beneath it) now, into the global scope, so that what
// looks their functions up by name finds them; the first call to either would open it anyway.
void open_sound_libraries();

// ALSA's configuration tree (the library's `snd_config`) as snd_config_update left it;
// nullptr when ALSA is missing or has read nothing.
snd_config_t* alsa_config_tree();

}  // namespace vv::stt
#endif
