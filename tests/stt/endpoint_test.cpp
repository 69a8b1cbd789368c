#include "veltrinvoice/stt/endpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vv::stt {
namespace {

using Verdict = SilenceEndpointer::Verdict;
using State = SilenceEndpointer::State;
using Json = nlohmann::ordered_json;

// Feeds `level(t)` every `step` ms over [from, to]; returns the time of the first "stop" and
// counts every "stop" seen (there must never be more than one per take).
struct Outcome {
  std::optional<double> stop_at;
  int stops = 0;
  std::optional<double> speaking_at;
};

Outcome drive(SilenceEndpointer& ep, const std::function<double(double)>& level, double from, double to, double step) {
  Outcome r;
  for (double t = from; t <= to; t += step) {
    if (ep.feed(level(t), t) == Verdict::Stop) {
      ++r.stops;
      if (!r.stop_at) r.stop_at = t;
    }
    if (!r.speaking_at && ep.state() == State::Speaking) r.speaking_at = t;
  }
  return r;
}

TEST(SilenceEndpointer, SequencesEndWhereTheRulesSay) {
  struct Case {
    std::string name;
    SilenceEndpointer::Settings settings;
    std::function<double(double)> level;
    double to, step;
    std::optional<double> speaking_at, stop_at;
  };
  auto speech = [](double a, double b, double lvl) {
    return [=](double t) { return (t > a && t <= b) ? lvl : 0.0; };
  };
  const std::vector<Case> cases = {
      // Grace until 250, voiced 300..550 reaches 300 ms of speech at 550, and the first tick
      // 1600 ms after the last voiced one stops.
      {"defaults", {}, speech(250, 550, 0.2), 5000, 50, 550.0, 2150.0},
      // Nobody speaks: only the length cap ends it, on the first tick at or past 120 s.
      {"silent take hits max_ms", {}, [](double) { return 0.0; }, 130000, 33, std::nullopt, 120021.0},
      // Speech that never stops still ends at the cap, from "speaking".
      {"endless speech hits max_ms", {}, [](double t) { return t > 250 ? 0.4 : 0.0; }, 130000, 100, 600.0, 120000.0},
      // Too little speech stays "waiting" and is never ended by silence.
      {"short blip stays waiting", {}, speech(250, 400, 0.3), 10000, 50, std::nullopt, std::nullopt},
      // Voiced ticks separated by quiet ones add up toward the minimum.
      {"voiced time accumulates across pauses",
       {},
       [](double t) { return (t > 250 && static_cast<long>(t) % 200 < 100) ? 0.3 : 0.0; },
       20000, 50, 850.0, std::nullopt},
      // A level equal to the effective threshold is silence, so the take never starts speaking.
      {"equal to threshold is silence", {.grace_ms = 0, .ambient_k = 0}, [](double) { return 0.06; }, 5000, 50,
       std::nullopt, std::nullopt},
      // Shorter settings: 100 ms of speech, 500 ms of silence.
      {"custom silence", {.silence_ms = 500, .min_speech_ms = 100}, speech(250, 600, 0.2), 5000, 50, 350.0, 1100.0},
      {"custom max", {.max_ms = 1000}, [](double) { return 0.0; }, 5000, 50, std::nullopt, 1000.0},
      {"disabled", {.enabled = false}, speech(250, 550, 0.2), 200000, 100, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilenceEndpointer ep(c.settings);
    ep.reset(0);
    Outcome r = drive(ep, c.level, 0, c.to, c.step);
    EXPECT_EQ(r.speaking_at, c.speaking_at);
    EXPECT_EQ(r.stop_at, c.stop_at);
    EXPECT_LE(r.stops, 1);
  }
}

TEST(SilenceEndpointer, AmbientNoiseRaisesTheThresholdUpToTheCapAndFreezesWhileSpeaking) {
  struct Case {
    double room;
    double expected;
  };
  for (const Case& c : {Case{0.05, 0.1}, Case{0.3, 0.5}, Case{0.01, 0.06}}) {
    SilenceEndpointer ep({.grace_ms = 5000});
    ep.reset(0);
    for (double t = 0; t < 5000; t += 33) ep.feed(c.room, t);
    EXPECT_NEAR(ep.effective_threshold(), c.expected, 1e-6) << "room level " << c.room;
  }

  // Once speaking, loud speech leaves the learned ambient (and so the threshold) alone.
  SilenceEndpointer ep;
  ep.reset(0);
  for (double t = 0; t <= 250; t += 50) ep.feed(0.02, t);
  for (double t = 300; t <= 700; t += 50) ep.feed(0.2, t);
  ASSERT_EQ(ep.state(), State::Speaking);
  const double ambient = ep.ambient(), threshold = ep.effective_threshold();
  for (double t = 750; t <= 1500; t += 50) ep.feed(0.9, t);
  EXPECT_EQ(ep.ambient(), ambient);
  EXPECT_EQ(ep.effective_threshold(), threshold);
  // Quiet ticks while waiting teach the ambient; voiced ones don't.
  SilenceEndpointer w({.min_speech_ms = 100000, .grace_ms = 0});
  w.reset(0);
  w.feed(0.0, 0);
  w.feed(0.04, 10);
  EXPECT_NEAR(w.ambient(), 0.008, 1e-12);
  w.feed(0.5, 20);
  EXPECT_NEAR(w.ambient(), 0.008, 1e-12);
}

TEST(SilenceEndpointer, SilenceRatioStopAndReset) {
  SilenceEndpointer ep;
  ep.reset(1000);
  EXPECT_EQ(ep.silence_ratio(), 0.0);  // grace
  ep.feed(0.0, 1250);                   // -> waiting
  for (double t = 1300; t <= 1600; t += 50) ep.feed(0.3, t);
  ASSERT_EQ(ep.state(), State::Speaking);
  ep.feed(0.0, 2400);  // 800 ms after the last voiced tick at 1600
  EXPECT_DOUBLE_EQ(ep.silence_ratio(), 0.5);
  ep.feed(0.0, 1500);  // a clock that ran backwards: negative trailing silence reads as 0
  EXPECT_EQ(ep.silence_ratio(), 0.0);
  EXPECT_EQ(ep.feed(0.0, 3200), Verdict::Stop);
  EXPECT_TRUE(ep.stopped());
  EXPECT_EQ(ep.silence_ratio(), 0.0);
  EXPECT_EQ(ep.feed(0.0, 9000), Verdict::Continue);
  EXPECT_EQ(ep.feed(0.9, 500000), Verdict::Continue);
  EXPECT_TRUE(ep.stopped());
  ep.reset(10000);
  EXPECT_FALSE(ep.stopped());
  EXPECT_EQ(ep.state(), State::Grace);
  EXPECT_EQ(ep.ambient(), 0.0);

  // A tick earlier than the previous one adds no voiced time while waiting.
  SilenceEndpointer back({.min_speech_ms = 100, .grace_ms = 0});
  back.reset(0);
  back.feed(0.0, 1000);  // -> waiting, last tick 1000
  back.feed(0.3, 900);   // earlier: adds 0
  back.feed(0.3, 990);   // +90
  EXPECT_EQ(back.state(), State::Waiting);
  back.feed(0.3, 1000);  // +10 -> 100
  EXPECT_EQ(back.state(), State::Speaking);
}

TEST(SilenceEndpointer, JunkLevelsAndSettingsNeverMisbehave) {
  SilenceEndpointer ep({.threshold = -3, .silence_ms = 0, .min_speech_ms = -1, .max_ms = -5, .grace_ms = -1,
                        .ambient_k = -2});
  EXPECT_EQ(ep.settings().threshold, 0.0);
  EXPECT_EQ(ep.settings().silence_ms, 1.0);
  EXPECT_EQ(ep.settings().min_speech_ms, 0.0);
  EXPECT_EQ(ep.settings().max_ms, 1.0);
  EXPECT_EQ(ep.settings().grace_ms, 0.0);
  EXPECT_EQ(ep.settings().ambient_k, 0.0);

  SilenceEndpointer nan({.threshold = std::nan(""), .max_ms = std::numeric_limits<double>::infinity()});
  EXPECT_EQ(nan.settings().threshold, 0.06);
  EXPECT_EQ(nan.settings().max_ms, 120000.0);

  SilenceEndpointer lv;
  lv.reset(0);
  for (double t = 0; t <= 300; t += 50) lv.feed(-4.0, t);
  lv.feed(std::nan(""), 350);
  EXPECT_EQ(lv.ambient(), 0.0);
  EXPECT_EQ(lv.state(), State::Waiting);
}

TEST(SilenceEndpointer, FromConfig) {
  struct Case {
    std::string name;
    Json cfg;
    SilenceEndpointer::Settings expected;
  };
  const std::vector<Case> cases = {
      {"empty block", Json::object(), {}},
      {"missing block", Json(), {}},
      {"not a map", Json::array({1, 2}), {}},
      {"clamped values",
       Json{{"enabled", true}, {"silence_ms", 800}, {"threshold", 0.1}, {"min_speech_ms", 0}, {"max_ms", 5000}},
       {.threshold = 0.1, .silence_ms = 800, .min_speech_ms = 0, .max_ms = 5000}},
      {"disabled", Json{{"enabled", false}}, {.enabled = false}},
      {"junk types fall back", Json{{"silence_ms", "soon"}, {"threshold", nullptr}, {"max_ms", Json::array()}}, {}},
      // Grace and multiplier are not settings: they always keep their defaults.
      {"grace not configurable", Json{{"grace_ms", 0}, {"ambient_k", 9}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = SilenceEndpointer::from_config(c.cfg);
    const auto& s = ep.settings();
    EXPECT_EQ(s.enabled, c.expected.enabled);
    EXPECT_EQ(s.threshold, c.expected.threshold);
    EXPECT_EQ(s.silence_ms, c.expected.silence_ms);
    EXPECT_EQ(s.min_speech_ms, c.expected.min_speech_ms);
    EXPECT_EQ(s.max_ms, c.expected.max_ms);
    EXPECT_EQ(s.grace_ms, 250.0);
    EXPECT_EQ(s.ambient_k, 2.0);
    EXPECT_EQ(ep.state(), State::Grace);
  }
  EXPECT_EQ(to_string(Verdict::Stop), "stop");
  EXPECT_EQ(to_string(State::Speaking), "speaking");
}

}  // namespace
}  // namespace vv::stt
