/*
 * Decides tick by tick whether a dictation is over, from loudness levels and timestamps alone. A
 * take moves forward through Grace, Waiting, Speaking and Stopped, and goes back only through
 * `reset`. Grace and the quiet ticks of Waiting teach the ambient level, which raises the
 * threshold `feed` compares later levels with. The length cap can stop a take from each live
 * state, the silence rule only from Speaking.
 */
#include "veltrinvoice/stt/endpoint.h"

#include <algorithm>
#include <cmath>

#include "veltrinvoice/util/coerce.h"

namespace vv::stt {
namespace {

// Finiteness is tested first because std::max(NaN, floor) would hand back the NaN.
double floored(double value, double floor, double fallback) {
  if (!std::isfinite(value)) value = fallback;
  return std::max(value, floor);
}

// A clamped block holds plain numbers; anything else (a hand-edited or older document that
// slipped past the clamps) takes the default rather than a surprise value.
double number_or(const util::Json& cfg, const char* key, double fallback) {
  auto it = cfg.find(key);
  if (it == cfg.end()) return fallback;
  return util::to_finite_number(*it, false).value_or(fallback);
}

}  // namespace

SilenceEndpointer::SilenceEndpointer(const Settings& settings) {
  const Settings d;
  s_.enabled = settings.enabled;
  s_.threshold = floored(settings.threshold, 0.0, d.threshold);
  // The floor of 1 keeps the division in `silence_ratio` away from zero.
  s_.silence_ms = floored(settings.silence_ms, 1.0, d.silence_ms);
  s_.min_speech_ms = floored(settings.min_speech_ms, 0.0, d.min_speech_ms);
  s_.max_ms = floored(settings.max_ms, 1.0, d.max_ms);
  s_.grace_ms = floored(settings.grace_ms, 0.0, d.grace_ms);
  s_.ambient_k = floored(settings.ambient_k, 0.0, d.ambient_k);
  reset(0.0);
}

SilenceEndpointer SilenceEndpointer::from_config(const util::Json& cfg) {
  Settings s;
  if (cfg.is_object()) {
    if (auto it = cfg.find("enabled"); it != cfg.end()) s.enabled = util::truthy(*it);
    s.threshold = number_or(cfg, "threshold", s.threshold);
    s.silence_ms = number_or(cfg, "silence_ms", s.silence_ms);
    s.min_speech_ms = number_or(cfg, "min_speech_ms", s.min_speech_ms);
    s.max_ms = number_or(cfg, "max_ms", s.max_ms);
  }
  return SilenceEndpointer(s);
}

void SilenceEndpointer::reset(double now_ms) {
  state_ = State::Grace;
  start_ms_ = now_ms;
  last_speech_ms_ = now_ms;
  voiced_ms_ = 0.0;
  trailing_silence_ms_ = 0.0;
  ambient_ = 0.0;
}

// With the defaults an ambient of 0.05 gives max(0.06, 0.10) = 0.10; an ambient of 0.4 would ask
// for 0.8 and is held at 0.5, so loud speech can still count as voiced.
double SilenceEndpointer::effective_threshold() const {
  return std::min(THRESHOLD_CAP, std::max(s_.threshold, ambient_ * s_.ambient_k));
}

// Exponential average starting from 0: two ticks at 0.1 give 0.02, then 0.036.
void SilenceEndpointer::learn_ambient(double level) {
  ambient_ = (1.0 - AMBIENT_ALPHA) * ambient_ + AMBIENT_ALPHA * level;
}

SilenceEndpointer::Verdict SilenceEndpointer::stop() {
  state_ = State::Stopped;
  trailing_silence_ms_ = s_.silence_ms;
  return Verdict::Stop;
}

SilenceEndpointer::Verdict SilenceEndpointer::feed(double level, double now_ms) {
  if (!s_.enabled || state_ == State::Stopped) return Verdict::Continue;
  // A NaN level carries no information; treat it as silence rather than poisoning the ambient.
  if (!(level > 0.0)) level = 0.0;

  if (now_ms - start_ms_ >= s_.max_ms) return stop();

  if (state_ == State::Grace) {
    learn_ambient(level);
    if (now_ms - start_ms_ >= s_.grace_ms) {
      state_ = State::Waiting;
      // Waiting measures from the previous tick, so restarting the clock here keeps grace time out
      // of the voiced sum.
      last_speech_ms_ = now_ms;
    }
    return Verdict::Continue;
  }

  const bool voiced = level > effective_threshold();
  if (state_ == State::Waiting) {
    if (voiced) {
      // In Waiting `last_speech_ms_` is the time of the previous tick, voiced or not, so a voiced
      // tick adds just its own interval. Quiet ticks don't clear the sum: at 50 ms a tick, six
      // voiced ticks reach the default 300 ms even with gaps between them.
      voiced_ms_ += std::max(0.0, now_ms - last_speech_ms_);
      last_speech_ms_ = now_ms;
      if (voiced_ms_ >= s_.min_speech_ms) state_ = State::Speaking;
    } else {
      learn_ambient(level);
      last_speech_ms_ = now_ms;
    }
    return Verdict::Continue;
  }

  // Speaking: the ambient stays frozen so loud speech can't lift the threshold over itself.
  if (voiced) {
    last_speech_ms_ = now_ms;
    trailing_silence_ms_ = 0.0;
  } else {
    // A last voiced tick at 5000 and a quiet one at 6600 make 1600, the default limit, and end the
    // take.
    trailing_silence_ms_ = now_ms - last_speech_ms_;
    if (trailing_silence_ms_ >= s_.silence_ms) return stop();
  }
  return Verdict::Continue;
}

double SilenceEndpointer::silence_ratio() const {
  if (!s_.enabled || state_ != State::Speaking || !(s_.silence_ms > 0.0)) return 0.0;
  return std::clamp(trailing_silence_ms_ / s_.silence_ms, 0.0, 1.0);
}

std::string_view to_string(SilenceEndpointer::Verdict verdict) {
  return verdict == SilenceEndpointer::Verdict::Stop ? "stop" : "continue";
}

std::string_view to_string(SilenceEndpointer::State state) {
  switch (state) {
    case SilenceEndpointer::State::Grace: return "grace";
    case SilenceEndpointer::State::Waiting: return "waiting";
    case SilenceEndpointer::State::Speaking: return "speaking";
    case SilenceEndpointer::State::Stopped: return "stopped";
  }
  return "grace";
}

}  // namespace vv::stt
