// The system's own cost per dictation: from the click that ends a take to the paste chord
// having reached the X server, minus the speech engine's own decode and minus the paste settle
// wait the text insertion requires (50 ms before the paste chord). What the target application
// does with the chord (its paste handling, its report back, our polling for that report) is the
// target's time, not ours: the clock stops when the chord's last key event has been sent and
// the server has answered. The text must still arrive for a take to count.
//
// A real floating button and recorder (microphone and engine scripted, so the numbers are not
// the audio device's or the model's) deliver into the tiny target application on a private X
// desktop (Xvfb + openbox). Each take is measured in phases:
//   stop -> transcript   the record thread's close-out and the transcription thread, less decode
//   transcript -> slot   the queued hop to the GUI thread
//   slot -> chord sent   text passes, clipboard, paste keys (less the settle wait)
// Target: the median overhead (total - decode - settle) at most 5 ms; exit code 1 when missed.
#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "support/fake_audio.h"
#include "support/fake_engine.h"
#include "support/paste_target.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/window_system.h"

using Clock = std::chrono::steady_clock;
using namespace vv;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Decodes like the test engine and remembers how long the decode took.
class TimedEngine : public test::FakeEngine {
 public:
  TimedEngine() : FakeEngine("hello") {}
  stt::TranscriptionResult transcribe(std::span<const float> audio, const std::string& language) override {
    const auto t0 = Clock::now();
    auto r = FakeEngine::transcribe(audio, language);
    std::lock_guard lock(mu);
    last_decode = Clock::now() - t0;
    return r;
  }
  std::mutex mu;
  Clock::duration last_decode{};
};

// The keyboard facility the app would use, noting when each key event has gone out: the last
// release of a paste chord is the moment the chord is complete at the server.
class TimedKeys : public winsys::KeyboardFacility {
 public:
  explicit TimedKeys(std::shared_ptr<winsys::KeyboardFacility> inner) : inner_(std::move(inner)) {}
  std::vector<winsys::SynthKey> parse_combo(std::string_view combo) override { return inner_->parse_combo(combo); }
  void press(const winsys::SynthKey& key) override { inner_->press(key); }
  void release(const winsys::SynthKey& key) override {
    inner_->release(key);
    std::lock_guard lock(mu);
    last_release = Clock::now();
  }
  std::vector<std::string> held_modifiers() override { return inner_->held_modifiers(); }
  void release_held_modifiers() override { inner_->release_held_modifiers(); }
  std::string paste_chord() const override { return inner_->paste_chord(); }
  std::unique_ptr<winsys::HotkeyListener> global_hotkeys(const winsys::HotkeyMapping& m) override {
    return inner_->global_hotkeys(m);
  }
  Clock::time_point released() {
    std::lock_guard lock(mu);
    return last_release;
  }

 private:
  std::shared_ptr<winsys::KeyboardFacility> inner_;
  std::mutex mu;
  Clock::time_point last_release{};
};

// Runs the event loop until `pred` holds, checking every millisecond; unlike a sleeping poll
// the loop answers the X server (clipboard requests) and queued signals at once.
bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
  QEventLoop loop;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (pred() || Clock::now() > deadline) loop.quit();
  });
  tick.start(1);
  if (!pred()) loop.exec();
  return pred();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int, char**) {
  if (auto why = test::x11_desktop_unavailable()) {
    std::fprintf(stderr, "no desktop: %s\n", why->c_str());
    return 2;
  }
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  app::publish_settings(app::derive_settings(util::Json::object(), std::nullopt));
  auto real_keys = winsys::keyboard_facility();
  if (!real_keys) {
    std::fprintf(stderr, "no key sender on this desktop\n");
    return 2;
  }
  auto keys = std::make_shared<TimedKeys>(real_keys);
  winsys::set_keyboard_facility(keys);

  auto mic = std::make_shared<test::FakeAudioBackend>();
  auto engine = std::make_shared<TimedEngine>();
  stt::RecorderSettings rs;
  rs.speech_model = "parakeet-tdt-0.6b-v3";
  rs.audio.backend = mic;
  rs.language = [] { return std::string("en"); };
  rs.live = [] { return util::Json{{"cadence", "end"}, {"caption", false}, {"endpoint_ms", 700}}; };
  rs.builders.make_engine = [engine](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(engine); };
  rs.builders.default_engine = [](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(); };
  rs.best_provider = [](const std::string&) { return std::string("cpu"); };
  rs.cpu_count = [] { return 4; };
  rs.capture_profile_ctx = [] { return std::optional<winsys::AppIdentity>(); };
  auto* rec = new stt::AudioRecorder(std::move(rs));  // handed to the button below
  stt::AudioRecorder& recorder = *rec;

  Clock::time_point t_emit{}, t_slot{};
  QObject::connect(&recorder, &stt::AudioRecorder::transcription_ready, &recorder,
                   [&](const QString&) { t_emit = Clock::now(); }, Qt::DirectConnection);

  app::ButtonOptions o;
  o.start_tick = false;
  o.arm_request_watch = false;
  o.start_recorder = false;
  o.profile_dir = home.path() / "profile";
  app::FloatingButton button(o);
  // Connected before the button's own slot, so it notes the arrival just before the work.
  QObject::connect(&recorder, &stt::AudioRecorder::transcription_ready, &button,
                   [&](const QString&) { t_slot = Clock::now(); }, Qt::QueuedConnection);
  button._connect_recorder(rec);
  recorder.load_model();
  if (!QTest::qWaitFor([&] { return button._state == "ready"; }, 5000)) {
    std::fprintf(stderr, "the model did not load\n");
    return 2;
  }

  test::PasteTarget target;
  if (!target.start()) return 2;
  if (!test::spin_until(
          [&] {
            auto app = winsys::current()->foreground_app();
            return app && app->pid == target.pid();
          },
          10))
    return 2;

  const std::vector<float> loud(stt::AudioRecorder::BLOCK_FRAMES, 0.3f);
  constexpr double SETTLE_MS = 50.0;
  constexpr double TARGET_MS = 5.0;
  std::vector<double> total, decode, to_emit, hop, to_chord, overhead, to_text;
  const int rounds = 21;
  for (int i = 0; i < rounds + 1; ++i) {
    target.request("clear");
    const int opens = mic->opens();
    button._handle_click();
    mic->wait_open(5.0, opens + 1);
    for (int b = 0; b < 8; ++b) mic->deliver(loud);
    const auto t0 = Clock::now();
    button._handle_click();
    if (!wait_for([&] { return target.text() == "Hello "; }, 10000)) {
      std::fprintf(stderr, "round %d: the text never arrived\n", i);
      return 2;
    }
    const auto t_seen = Clock::now();
    const auto t1 = keys->released();
    wait_for([&] { return button._state == "ready" && !recorder._transcribing(); }, 5000);
    const auto settle_until = Clock::now() + std::chrono::milliseconds(250);  // past the clipboard restore
    wait_for([&] { return Clock::now() > settle_until; }, 1000);
    if (i == 0) continue;  // the first take pays one-time costs
    if (t1 < t0) {
      std::fprintf(stderr, "round %d: the text arrived without a paste chord\n", i);
      return 2;
    }
    double dec;
    {
      std::lock_guard lock(engine->mu);
      dec = ms(engine->last_decode);
    }
    total.push_back(ms(t1 - t0));
    decode.push_back(dec);
    to_emit.push_back(ms(t_emit - t0) - dec);
    hop.push_back(ms(t_slot - t_emit));
    to_chord.push_back(ms(t1 - t_slot) - SETTLE_MS);
    overhead.push_back(ms(t1 - t0) - dec - SETTLE_MS);
    to_text.push_back(ms(t_seen - t1));
  }

  std::sort(overhead.begin(), overhead.end());
  std::printf("%-48s %10s\n", "phase (median of 21 takes)", "ms");
  std::printf("%-48s %10.2f\n", "click -> paste chord sent (total)", median(total));
  std::printf("%-48s %10.2f\n", "  engine decode (excluded)", median(decode));
  std::printf("%-48s %10.2f\n", "  paste settle wait (excluded)", SETTLE_MS);
  std::printf("%-48s %10.2f\n", "  stop -> transcript emitted, less decode", median(to_emit));
  std::printf("%-48s %10.2f\n", "  transcript -> GUI slot", median(hop));
  std::printf("%-48s %10.2f\n", "  slot -> paste chord sent, less settle", median(to_chord));
  std::printf("%-48s %10.2f\n", "target app pastes and reports (not counted)", median(to_text));
  const double m = median(overhead);
  std::printf("%-48s %10.2f   (min %.2f, max %.2f)\n", "system overhead", m, overhead.front(), overhead.back());
  const bool ok = m <= TARGET_MS;
  std::printf("dictation overhead: median %.2f ms, target <= %.0f ms: %s\n", m, TARGET_MS, ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
