#pragma once
// The live session of the per-pause cadence: while the user still speaks, capture blocks are
// cut at each pause and every finished segment is decoded with the engine that is already
// loaded, through its whole-clip `transcribe`. Text therefore shows at each pause for every
// model, local or online, in every language, with no second model.
//
// Silence is found from the energy of 20 ms frames against a threshold that follows the
// loudness of the recent audio; the pause length is the user's live `endpoint_ms`.
#include <memory>
#include <string>

#include "veltrinvoice/stt/engine.h"
#include "veltrinvoice/stt/live_session.h"

namespace vv::stt {

namespace detail {
inline constexpr double FRAME_SEC = 0.02;        // frame length (320 samples at 16 kHz)
inline constexpr int LEVEL_WINDOW = 500;         // recent frame levels kept for the threshold (10 s)
inline constexpr double MIN_SPEECH_SEC = 0.3;    // voiced audio a segment needs before a pause cuts it
inline constexpr double KEEP_SILENCE_SEC = 0.25; // trailing silence left on a cut segment
inline constexpr double MAX_IDLE_SEC = 2.0;      // buffered audio trimmed while too little speech was heard
inline constexpr double RMS_FLOOR = 0.004;       // lowest silence threshold (frame RMS, -1..1 scale)
inline constexpr double RMS_RATIO = 0.08;        // threshold as a share of the recent 95th percentile
// Levels needed before the threshold follows them (about the first half second).
inline constexpr int MIN_LEVELS_FOR_THRESHOLD = 25;
// Voiced frames a segment needs (MIN_SPEECH_SEC / FRAME_SEC).
inline constexpr int MIN_SPEECH_FRAMES = 15;
}  // namespace detail

inline constexpr int DEFAULT_ENDPOINT_MS = 700;

class LiveSegmenter : public LiveSession {
 public:
  // `engine` must be loaded and is only borrowed (never loaded or released here); `language`
  // empty means auto-detect. `on_segment` receives every decoded non-empty segment on the
  // session's worker thread. The worker starts at once.
  LiveSegmenter(std::shared_ptr<TranscriptionEngine> engine, std::string language,
                int endpoint_ms = DEFAULT_ENDPOINT_MS, TextCallback on_segment = {},
                int sample_rate = DEFAULT_SAMPLE_RATE);
  ~LiveSegmenter() override;

  // The pause length in frames: endpoint_ms / 1000 / 0.02 truncated, at least 1.
  static int endpoint_frames_for(int endpoint_ms);
  // The threshold for a window of frame levels: the floor until 25 levels are known, then the
  // larger of the floor and 8 % of their 95th percentile (linear interpolation).
  static double threshold_for(std::vector<double> levels);

  int endpoint_frames() const { return endpoint_frames_; }
  int frame_length() const { return frame_length_; }

 private:
  int endpoint_frames_;
  int frame_length_;
};

}  // namespace vv::stt
