/*
 * Cuts live audio into segments at pauses and decodes each one with the loaded engine. On the
 * session's worker, `ingest` splits blocks into frames and counts voiced and silent ones against a
 * threshold; a long enough silence then either cuts and decodes the segment or trims an idle
 * buffer. `flush_tail` decodes what remains at the end. The counters and buffers need no lock
 * because that one thread uses them. A decode error fails the session, after which the worker
 * hands over no more audio.
 */
#include "veltrinvoice/stt/live_segmenter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <vector>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::stt {

namespace {

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Everything the worker knows about the take; touched by the worker thread only.
class SegmenterWork : public LiveSession::Work {
 public:
  SegmenterWork(std::shared_ptr<TranscriptionEngine> engine, std::string language, int endpoint_frames,
                int frame_length, int sample_rate, TextCallback on_segment)
      : engine_(std::move(engine)),
        language_(std::move(language)),
        endpoint_frames_(endpoint_frames),
        frame_(static_cast<std::size_t>(frame_length)),
        sample_rate_(sample_rate),
        on_segment_(std::move(on_segment)) {}

  void ingest(std::vector<float> samples, LiveSessionState& state) override {
    // A sample that is not a number would make every level and the threshold meaningless.
    for (float& s : samples)
      if (!std::isfinite(s)) s = 0.0f;
    // Levels are measured on whole frames, so the rest of the last block goes in front of this
    // one. With 320-sample frames, a block of 500 gives one frame and carries 180; the next 500
    // then make 680, two frames with 40 carried.
    if (!carry_.empty()) {
      samples.insert(samples.begin(), carry_.begin(), carry_.end());
      carry_.clear();
    }
    if (samples.size() < frame_) {
      carry_ = std::move(samples);
      return;
    }
    const std::size_t frames = samples.size() / frame_;
    const std::size_t whole = frames * frame_;
    carry_.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole), samples.end());
    samples.resize(whole);

    std::vector<double> rms(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      double sum = 0.0;
      const float* p = samples.data() + f * frame_;
      for (std::size_t i = 0; i < frame_; ++i) sum += static_cast<double>(p[i]) * static_cast<double>(p[i]);
      rms[f] = std::sqrt(sum / static_cast<double>(frame_));
    }
    buffered_ += samples.size();
    chunks_.push_back(std::move(samples));

    // Judged against the levels before this block, so a block can't raise its own bar.
    const double threshold = LiveSegmenter::threshold_for(std::vector<double>(levels_.begin(), levels_.end()));
    for (double level : rms) {
      levels_.push_back(level);
      if (levels_.size() > static_cast<std::size_t>(detail::LEVEL_WINDOW)) levels_.pop_front();
      if (level < threshold) {
        ++silence_;
      } else {
        ++voiced_;
        // One voiced frame restarts the pause, while `voiced_` keeps adding up across short gaps
        // until a cut resets it.
        silence_ = 0;
      }
    }
    // Tested once per block, after its last frame: a pause followed by speech in the same block
    // makes no cut of its own, since `silence_` has restarted by then.
    if (silence_ >= endpoint_frames_) {
      if (voiced_ >= detail::MIN_SPEECH_FRAMES) {
        cut_segment(state);
      } else {
        trim_idle();
      }
    }
  }

  void flush_tail(LiveSessionState& state) override {
    if (!carry_.empty()) {
      buffered_ += carry_.size();
      chunks_.push_back(std::move(carry_));
      carry_.clear();
    }
    std::vector<float> audio = joined();
    chunks_.clear();
    buffered_ = 0;
    // One voiced frame is enough here, against 15 at a pause, because a short last word has no
    // later pause to wait for. The carried samples are decoded too, though their level was never
    // measured.
    if (!audio.empty() && voiced_ > 0) decode(audio, state);
  }

  std::string ingest_failure_prefix() const override { return "Live segmenter error — batch fallback at stop"; }
  std::string flush_failure_prefix() const override { return "Live segmenter error — batch fallback at stop"; }

 private:
  std::vector<float> joined() const {
    std::vector<float> out;
    out.reserve(buffered_);
    for (const auto& c : chunks_) out.insert(out.end(), c.begin(), c.end());
    return out;
  }

  void cut_segment(LiveSessionState& state) {
    std::vector<float> audio = joined();
    const long long keep = static_cast<long long>(detail::KEEP_SILENCE_SEC * sample_rate_);
    // With 35 silent frames of 320 samples at 16 kHz, 11200 samples are silent and 4000 are kept,
    // so 7200 come off the end. A pause shorter than 0.25 s makes `drop` negative and leaves the
    // audio whole.
    const long long drop = static_cast<long long>(silence_) * static_cast<long long>(frame_) - keep;
    if (drop > 0) audio.resize(audio.size() - std::min<std::size_t>(audio.size(), static_cast<std::size_t>(drop)));
    chunks_.clear();
    buffered_ = 0;
    voiced_ = 0;
    silence_ = 0;
    if (!audio.empty()) decode(audio, state);
  }

  // Keeps the buffer of a take that has heard too little speech to at most the last second.
  void trim_idle() {
    // At 16 kHz the cap is 32000 samples: the buffer may grow to two seconds and is then cut to
    // its last 16000, which spares a copy on each small block. What is kept gives the next word
    // its lead-in.
    const std::size_t cap = static_cast<std::size_t>(detail::MAX_IDLE_SEC * sample_rate_);
    if (buffered_ <= cap) return;
    std::vector<float> audio = joined();
    const std::size_t keep = cap / 2;
    std::vector<float> tail(audio.end() - static_cast<std::ptrdiff_t>(keep), audio.end());
    chunks_.clear();
    buffered_ = tail.size();
    chunks_.push_back(std::move(tail));
    silence_ = std::min(silence_, endpoint_frames_);
  }

  void decode(const std::vector<float>& audio, LiveSessionState& state) {
    std::string text;
    try {
      if (!engine_) throw EngineError("no speech engine");
      text = util::trim(engine_->transcribe(audio, language_).text);
    } catch (...) {
      const std::string err = describe_current_exception();
      state.fail(err);
      log("Live segment decode failed — batch fallback at stop: " + err, "warning");
      return;
    }
    if (text.empty()) return;
    if (!state.commit(text)) return;  // the take was cancelled meanwhile
    const std::size_t n = state.segment_count();
    log("Live segment " + std::to_string(n) + " (" +
        one_decimal(static_cast<double>(audio.size()) / static_cast<double>(sample_rate_)) + "s): " + redact(text));
    call_safely(on_segment_, text, "live on_segment callback failed");
  }

  std::shared_ptr<TranscriptionEngine> engine_;
  std::string language_;
  int endpoint_frames_;
  std::size_t frame_;
  int sample_rate_;
  TextCallback on_segment_;

  std::vector<float> carry_;                  // less than one frame
  std::vector<std::vector<float>> chunks_;    // the segment in progress, whole frames
  std::size_t buffered_ = 0;                  // samples in chunks_
  int voiced_ = 0;                            // voiced frames since the last cut
  int silence_ = 0;                           // silent frames since the last voiced one
  std::deque<double> levels_;
};

}  // namespace

int LiveSegmenter::endpoint_frames_for(int endpoint_ms) {
  const double frames = static_cast<double>(endpoint_ms) / 1000.0 / detail::FRAME_SEC;
  // Zero and negative settings end up here: with a pause of no frames the test in `ingest` would
  // hold even during speech. 50 ms is 2.5 frames and becomes 2.
  if (!(frames >= 1.0)) return 1;
  if (frames >= 1.0e9) return 1'000'000'000;
  return static_cast<int>(frames);
}

double LiveSegmenter::threshold_for(std::vector<double> levels) {
  if (levels.size() < static_cast<std::size_t>(detail::MIN_LEVELS_FOR_THRESHOLD)) return detail::RMS_FLOOR;
  std::sort(levels.begin(), levels.end());
  // With 25 levels `pos` is 0.95 * 24 = 22.8, so the result lies 80 % of the way from sorted level
  // 22 to level 23. A 95th percentile of 0.1 gives a threshold of 0.008; one of 0.03 would give
  // 0.0024, so the floor of 0.004 holds instead.
  const double pos = 0.95 * static_cast<double>(levels.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  const double p95 = levels[lo] + (levels[hi] - levels[lo]) * (pos - static_cast<double>(lo));
  return std::max(detail::RMS_FLOOR, detail::RMS_RATIO * p95);
}

LiveSegmenter::LiveSegmenter(std::shared_ptr<TranscriptionEngine> engine, std::string language, int endpoint_ms,
                             TextCallback on_segment, int sample_rate)
    : LiveSession(Options{"LiveSegmenter", "Live segmenter did not finish in time", false}),
      endpoint_frames_(endpoint_frames_for(endpoint_ms)) {
  if (sample_rate < 1) sample_rate = DEFAULT_SAMPLE_RATE;
  // At least one sample, since `ingest` divides by the frame length and rates below 50 would give
  // 0.
  frame_length_ = std::max(1, static_cast<int>(detail::FRAME_SEC * sample_rate));
  // The last step, because the worker runs from here on; it gets its own copies of the numbers and
  // never touches this object. A language made of blanks is trimmed to empty, which means
  // auto-detect.
  start(std::make_shared<SegmenterWork>(std::move(engine), util::trim(language), endpoint_frames_, frame_length_,
                                        sample_rate, std::move(on_segment)));
}

LiveSegmenter::~LiveSegmenter() = default;

}  // namespace vv::stt
