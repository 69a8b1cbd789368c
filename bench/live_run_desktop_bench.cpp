// The live run's own costs on the GUI thread, with a real floating button, recorder, clipboard
// and X desktop (Xvfb + openbox, the tiny target application holding the focus); the
// microphone, the engine and the live session are scripted so the numbers are the app's:
// - segment: from the session reporting a segment to the paste chord having gone out (queued
//   hop, text passes, caption, clipboard, the XTEST chord), less the 50 ms settle wait text
//   insertion takes before the chord; target: median under 30 ms;
// - partial: one streaming hypothesis of a running text of about 300 words: the text passes
//   over the whole text plus `set_live_text`; target: median under 5 ms. Also reported: the
//   whole way from the session reporting it to the caption repainted on the desktop (queued
//   hop and the paint of a large translucent window through the X server).
// Prints the breakdown; exit code 1 when a target is missed.
#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "support/fake_audio.h"
#include "support/fake_engine.h"
#include "support/paste_target.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/live_caption.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/winsys/window_system.h"

using Clock = std::chrono::steady_clock;
using namespace vv;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * 0.95)];
}

// Runs the event loop until `pred` holds, checking every millisecond.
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

// Counts its paints, so the bench knows when a new text is on screen.
class TimedCaption : public app::LiveCaption {
 public:
  int paints = 0;
  Clock::time_point painted{};

 protected:
  void paintEvent(QPaintEvent* e) override {
    app::LiveCaption::paintEvent(e);
    ++paints;
    painted = Clock::now();
  }
};

const char* WORDS[] = {"the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog", "and",
                       "then", "runs", "into", "the", "forest", "where", "birds", "sing", "all", "day"};

}  // namespace

int main(int, char**) {
  if (auto why = test::x11_desktop_unavailable()) {
    std::fprintf(stderr, "no desktop: %s\n", why->c_str());
    return 2;
  }
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  app::publish_settings(app::derive_settings(util::Json{{"live", {{"cadence", "pauses"}, {"caption", true}}}},
                                             std::nullopt));

  auto mic = std::make_shared<test::FakeAudioBackend>();
  auto engine = std::make_shared<test::StreamingFakeEngine>("hello");
  auto sessions = engine->sessions;
  stt::RecorderSettings rs;
  rs.speech_model = "parakeet-tdt-0.6b-v3";
  rs.audio.backend = mic;
  rs.language = [] { return std::string("en"); };
  rs.live = [] { return app::settings()->LIVE; };
  rs.builders.make_engine = [engine](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(engine); };
  rs.builders.default_engine = [](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(); };
  rs.make_live_segmenter = [sessions](stt::EnginePtr, const std::string&, int, stt::TextCallback cb, int) {
    return sessions->make(std::move(cb));
  };
  rs.best_provider = [](const std::string&) { return std::string("cpu"); };
  rs.cpu_count = [] { return 4; };
  rs.capture_profile_ctx = [] { return std::optional<winsys::AppIdentity>(); };
  auto* rec = new stt::AudioRecorder(std::move(rs));  // handed to the button below

  app::ButtonOptions o;
  o.start_tick = false;
  o.arm_request_watch = false;
  o.start_recorder = false;
  o.profile_dir = home.path() / "profile";
  app::FloatingButton button(o);
  button._caption_factory = [] { return std::make_shared<TimedCaption>(); };
  button._connect_recorder(rec);
  rec->load_model();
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
  auto start_take = [&] {
    const int opens = mic->opens();
    button._handle_click();
    mic->wait_open(5.0, opens + 1);
    mic->deliver(loud);
  };
  auto end_take = [&] {
    button._handle_click();
    wait_for([&] { return button._state == "ready" && !rec->_transcribing(); }, 10000);
    const auto settle_until = Clock::now() + std::chrono::milliseconds(250);  // past the clipboard restore
    wait_for([&] { return Clock::now() > settle_until; }, 1000);
  };

  // ---- Segments: live_segment -> paste chord out ----
  constexpr double SETTLE_MS = 50.0;
  Clock::time_point t_sent{};
  button._live_insert = [&](std::string_view text, bool smart) {
    const PasteOutcome r = insert_at_cursor(text, smart);
    t_sent = Clock::now();
    return r;
  };
  std::vector<double> segment_ms;
  for (int take = 0; take < 4; ++take) {
    target.request("clear");
    start_take();
    for (int i = 0; i < 8; ++i) {
      const std::string word = std::string(WORDS[(take * 8 + i) % 20]) + " " + WORDS[(take * 8 + i + 7) % 20];
      t_sent = {};
      const auto t0 = Clock::now();
      sessions->segment(word);
      if (!wait_for([&] { return t_sent != Clock::time_point{}; }, 5000)) {
        std::fprintf(stderr, "take %d: segment %d was never pasted\n", take, i);
        return 2;
      }
      if (take > 0) segment_ms.push_back(ms(t_sent - t0) - SETTLE_MS);  // the first take pays one-time costs
      wait_for([&] { return !button._in_live_segment; }, 1000);
    }
    end_take();
  }

  // ---- Partials: live_partial -> caption repainted ----
  app::rebind_settings([](app::Settings& s) { s.LIVE = util::Json{{"cadence", "streaming"}, {"caption", true}}; });
  std::vector<double> partial_ms;
  start_take();
  auto* caption = static_cast<TimedCaption*>(button._caption.get());
  std::string running;
  for (int i = 0; i < 300; ++i) {
    if (!running.empty()) running += ' ';
    running += WORDS[i % 20];
    const int paints = caption->paints;
    const auto t0 = Clock::now();
    sessions->partial(running);
    if (!wait_for([&] { return caption->paints > paints; }, 2000)) {
      std::fprintf(stderr, "partial %d never showed\n", i);
      return 2;
    }
    if (i >= 250) partial_ms.push_back(ms(caption->painted - t0));  // the text is 250 to 300 words long
  }
  sessions->commit(running);
  end_take();

  // The two parts of a partial on their own: the text passes over the whole running text, and
  // the caption taking a new text (measure and place; its paint follows on the event loop).
  std::vector<double> passes_ms, set_text_ms;
  {
    const app::DictationSettings ds = button._dictation_settings();
    const util::Json ov = app::_profile_override_for(std::nullopt, ds.profiles);
    TimedCaption cap;
    cap.begin();
    for (int i = 0; i < 60; ++i) {
      const std::string text = running + (i % 2 ? " more" : " words");
      auto t0 = Clock::now();
      const std::string shown = app::_apply_text_overrides(text, ov, ds, "en");
      passes_ms.push_back(ms(Clock::now() - t0));
      t0 = Clock::now();
      cap.set_live_text(QString::fromStdString(shown));
      set_text_ms.push_back(ms(Clock::now() - t0));
    }
  }

  std::printf("%-52s %8s %8s\n", "measure", "median", "p95");
  std::printf("%-52s %8.2f %8.2f   (target median < 30 ms)\n", "segment -> paste chord out, less the settle (ms)",
              median(segment_ms), p95(segment_ms));
  std::vector<double> per_partial;
  for (std::size_t i = 0; i < passes_ms.size(); ++i) per_partial.push_back(passes_ms[i] + set_text_ms[i]);
  std::printf("%-52s %8.2f %8.2f   (target median < 5 ms)\n", "partial of 300 words: passes + set_live_text (ms)",
              median(per_partial), p95(per_partial));
  std::printf("%-52s %8.2f %8.2f\n", "  text passes (ms)", median(passes_ms), p95(passes_ms));
  std::printf("%-52s %8.2f %8.2f\n", "  set_live_text, before its paint (ms)", median(set_text_ms), p95(set_text_ms));
  std::printf("%-52s %8.2f %8.2f\n", "partial of 250-300 words -> caption painted (ms)", median(partial_ms),
              p95(partial_ms));
  const bool ok = median(segment_ms) < 30.0 && median(per_partial) < 5.0;
  std::printf("live run: segment -> chord %.2f ms (target < 30), partial %.2f ms (target < 5): %s\n",
              median(segment_ms), median(per_partial), ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
