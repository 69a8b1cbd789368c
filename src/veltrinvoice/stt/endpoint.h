#pragma once
// Ends a dictation by itself once the speaker has finished: fed the recorder's loudness level
// on every GUI tick, it learns the room's noise, waits for real speech, and answers "stop" once
// the trailing silence has lasted long enough (or the take hit its length cap).
//
// Pure: no audio, no threads, no clock. The caller passes the same monotonic milliseconds to
// `reset` and `feed`. Energy is not voice detection: a steady fan can hold a take open, which
// the `max_ms` cap covers.
#include "veltrinvoice/util/json_text.h"
#include <string_view>

namespace vv::stt {

// The endpointer's tunables, each floored by the constructor.
struct EndpointerSettings {
  bool enabled = true;
  double threshold = 0.06;        // level above which a tick is voiced, before the ambient raise
  double silence_ms = 1600.0;     // trailing silence after speech that ends the take
  double min_speech_ms = 300.0;   // voiced time needed before silence can end the take
  double max_ms = 120000.0;       // the longest take, whatever the level does
  double grace_ms = 250.0;        // after start, the level only teaches the room's noise
  double ambient_k = 2.0;         // the threshold is at least this many times the ambient
};

class SilenceEndpointer {
 public:
  enum class Verdict { Continue, Stop };
  enum class State { Grace, Waiting, Speaking, Stopped };
  using Settings = EndpointerSettings;

  static constexpr double GRACE_MS_DEFAULT = 250.0;
  static constexpr double AMBIENT_ALPHA = 0.2;  // weight of the newest level in the noise estimate
  static constexpr double AMBIENT_K_DEFAULT = 2.0;
  static constexpr double THRESHOLD_CAP = 0.5;

  // Floors every setting (a value that is not a finite number takes its default) and arms the
  // endpointer for a take starting at 0.
  explicit SilenceEndpointer(const Settings& settings = {});

  // From the clamped `auto_stop` block; a missing key (or a block that is not a map) takes the
  // default above, `enabled` included (true). Grace and ambient multiplier keep their defaults.
  static SilenceEndpointer from_config(const util::Json& cfg);

  // Re-arms for a take starting at `now_ms`.
  void reset(double now_ms);
  // One tick. "stop" comes at most once per take; later ticks answer "continue" until `reset`.
  Verdict feed(double level, double now_ms);
  // How far the trailing silence has run toward `silence_ms`, 0..1; 0 unless speaking.
  double silence_ratio() const;
  bool stopped() const { return state_ == State::Stopped; }

  State state() const { return state_; }
  // The effective speech threshold: max(threshold, ambient × k), capped at 0.5.
  double effective_threshold() const;
  double ambient() const { return ambient_; }
  const Settings& settings() const { return s_; }

 private:
  Verdict stop();
  void learn_ambient(double level);

  Settings s_;
  State state_ = State::Grace;
  double start_ms_ = 0.0;
  double last_speech_ms_ = 0.0;
  double voiced_ms_ = 0.0;
  double trailing_silence_ms_ = 0.0;
  double ambient_ = 0.0;
};

// "continue" / "stop", and "grace" / "waiting" / "speaking" / "stopped", for logs and tests.
std::string_view to_string(SilenceEndpointer::Verdict verdict);
std::string_view to_string(SilenceEndpointer::State state);

}  // namespace vv::stt
