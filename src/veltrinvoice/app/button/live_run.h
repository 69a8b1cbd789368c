#pragma once
// A live dictation run: the state of one take whose speech becomes text while the user is
// still speaking. Cadence "pauses" pastes each pause-separated segment as it is recognised;
// "streaming" shows word-by-word text in the live caption and delivers at the end; the caption
// alone (cadence "end" with the caption on) shows each segment and delivers at the end.
// The button keeps the record (button_live.cpp); GUI thread only.
#include <cstdint>
#include <string>
#include <vector>

#include "veltrinvoice/app/button/delivery.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {

// Whether a take runs live: never while a capture is active, nor in a rewriting mode whose
// provider is available (a rewrite works on the whole utterance); otherwise for the "pauses"
// and "streaming" cadences, or when the caption is on.
bool live_session_wanted(const std::string& cadence, const std::string& mode_id, bool provider_available,
                         bool capture_active, bool caption);

// One run, fixed at take start except where noted.
struct LiveRun {
  bool paste = false;      // paste each segment while speaking
  bool smart = false;      // paste only into an editable focus
  bool streaming = false;  // the take runs a streaming session
  bool caption = false;    // the caption shows (false once it failed to open)
  bool pasted_any = false;               // changes during the take
  bool dead = false;                     // a paste failed: no further segment is pasted
  std::vector<std::string> clip_acc;     // segments that were not pasted, in order
  winsys::TargetRef target_ref;          // the focused window at take start
  PreSnapshot orig_clip;                 // the clipboard at take start, when it is borrowed
  // What the run last put on the clipboard: a dropped run gives the user's clipboard back only
  // while it still holds this.
  std::string clip_text;
  // Tells this run from the next one when a paste's nested wait outlives it.
  std::uint64_t serial = 0;
};

}  // namespace vv::app
