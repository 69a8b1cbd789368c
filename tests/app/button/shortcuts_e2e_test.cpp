// The keyboard drives dictation end to end: the real app (source run, private profile,
// generated model, virtual microphone) with a record shortcut in its configuration, the
// target application focused on a real X desktop, and keys sent through XTEST by xdotool as a
// person's keys reach the X server. The record chord starts and stops a take without the
// target ever seeing it; silence can end a take; Esc throws a take away while only Esc in
// "ready" reaches the target; "hold" falls back to toggling on X11; and a chord another client
// already holds says so on the idle tooltip while clicks still dictate.
#include <atomic>
#include <thread>

#include "app/dictation_e2e_harness.h"
#include "veltrinvoice/winsys/x11_keyboard.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

constexpr const char* SHORTCUT_CHORD = "<ctrl>+<alt>+r";
constexpr const char* SHORTCUT_XDO_CHORD = "ctrl+alt+r";
constexpr const char* DASH = "\xE2\x80\x94";

class ShortcutsE2E : public test::DictationAppTest {
 protected:
  void write_config(Json extra = Json::object()) {
    extra["hotkey"] = {{"display", "Ctrl+Alt+R"}, {"combo", SHORTCUT_CHORD}};
    DictationAppTest::write_config(extra);
  }

  // The app with its log mirrored to its standard error, which the test reads.
  std::unique_ptr<test::Child> launch() {
    util::Environ env = app_env();
    env["WHISPER_DEBUG"] = "true";
    return std::make_unique<test::Child>(std::vector<std::string>{test::source_exe()}, env, tmp_ / "app-out");
  }
  static int said(test::Child& app, const std::string& text) {
    const std::string err = app.stderr_text();
    int n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++n;
    return n;
  }
  static bool wait_said(test::Child& app, const std::string& text, double timeout_s, int times = 1) {
    return spin_until([&] { return !app.running() || said(app, text) >= times; }, timeout_s) &&
           said(app, text) >= times;
  }

  // Target focused, pill shown, model loaded; the shortcut listener's start line when asked.
  void start_up(test::PasteTarget& target, test::Child& app, bool expect_listener = true) {
    ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10)) << "the target never had the focus";
    ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20)) << app.stderr_text();
    ASSERT_TRUE(wait_said(app, "Model loaded successfully", 30)) << app.stderr_text();
    if (expect_listener)
      ASSERT_TRUE(wait_said(app, std::string("Global hotkey listener started (1 combo(s): ") + SHORTCUT_CHORD + ")", 5))
          << app.stderr_text();
    ASSERT_TRUE(target_focused(target)) << "showing the pill took the focus";
  }

  // "hello" into the microphone, then enough quiet to carry it through the device's buffers.
  bool speak() {
    const fs::path quiet = tmp_ / "quiet.wav";
    test::VirtualMic::write_silence_wav(quiet, 0.6);
    return mic_.play(test::spoken_wav("hello")) && mic_.play(quiet);
  }
  bool recording() { return test::wait_until([&] { return mic_.has_recording_client(); }, 5.0); }
  bool idle_mic(double timeout_s = 5.0) { return test::wait_until([&] { return !mic_.has_recording_client(); }, timeout_s); }
  static bool saw_key(const test::PasteTarget& target, const QString& key) {
    const auto keys = target.keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  void quit(test::Child& app) {
    test::write_text(profile_dir() / "quit.request", "");
    EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
  }
};

TEST_F(ShortcutsE2E, TheChordStartsAndStopsATakeAndEscThrowsOneAway) {
  install_model();
  write_config();
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  auto app = launch();
  start_up(target, *app);

  // The chord starts a take; the pill shows it while the word plays.
  ASSERT_TRUE(xdotool({"key", SHORTCUT_XDO_CHORD}));
  ASSERT_TRUE(recording()) << app->stderr_text();
  const QImage silent_look = pill_shot();
  std::atomic<bool> played{false};
  std::thread speaker([&] { played = speak(); });
  QImage recording_look = silent_look;
  int best = 0;
  do {
    const QImage now = pill_shot();
    int diff = 0;
    for (int y = 0; y < now.height(); y += 2)
      for (int x = 0; x < now.width(); x += 2) diff += now.pixel(x, y) != silent_look.pixel(x, y);
    if (diff > best) best = diff, recording_look = now;
  } while (!test::wait_until([&] { return played.load(); }, 0.02));
  speaker.join();
  ASSERT_TRUE(played);
  EXPECT_GT(best, 0) << "the pill never showed the take";
  test::save_screen(recording_look, "e2e_hotkey_recording");

  // The chord again: the text lands in the target, which never saw the chord's key.
  ASSERT_TRUE(xdotool({"key", SHORTCUT_XDO_CHORD}));
  EXPECT_TRUE(target.wait_text("Hello ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app->stderr_text();
  EXPECT_TRUE(target_focused(target));
  EXPECT_FALSE(saw_key(target, "R"));
  EXPECT_EQ(said(*app, "Recording hotkey fired (state=ready, mode=toggle)"), 1);
  EXPECT_EQ(said(*app, "Recording hotkey fired (state=recording, mode=toggle)"), 1);
  ASSERT_TRUE(wait_said(*app, "Esc-to-cancel released", 5));

  // Esc while recording: the audio is thrown away, the toast says so, and the target never
  // gets that Esc.
  ASSERT_TRUE(xdotool({"key", SHORTCUT_XDO_CHORD}));
  ASSERT_TRUE(recording());
  ASSERT_TRUE(wait_said(*app, "Esc-to-cancel bound", 5, 2)) << app->stderr_text();
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(wait_said(*app, std::string("Cancelled: recording (Esc) ") + DASH + " audio discarded", 5))
      << app->stderr_text();
  EXPECT_TRUE(spin_until([&] { return window_titled(std::string("^Recording cancelled ") + DASH + " nothing was inserted\\.$"); }, 3));
  spin_until([] { return false; }, 0.4);  // the toast fades in
  test::save_screen(area_shot(QRect(BUTTON_POS.x() - 260, BUTTON_POS.y() - 170, 680, 270)), "e2e_esc_cancel_toast");
  EXPECT_TRUE(idle_mic());
  ASSERT_TRUE(wait_said(*app, "Esc-to-cancel released", 5, 2));
  spin_until([] { return false; }, 1.0);
  EXPECT_EQ(target.text(), "Hello ") << "a cancelled take inserted text";
  EXPECT_FALSE(saw_key(target, "Esc"));
  EXPECT_EQ(said(*app, "Transcribing"), 1) << "the cancelled take was transcribed";

  // Esc in "ready" is not bound: it reaches the focused application as usual.
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  EXPECT_TRUE(spin_until([&] { return saw_key(target, "Esc"); }, 5));
  EXPECT_EQ(said(*app, "Esc pressed"), 1);
  quit(*app);
}

TEST_F(ShortcutsE2E, SilenceAfterSpeechEndsTheTakeByItself) {
  install_model();
  write_config({{"auto_stop", {{"enabled", true}, {"silence_ms", 800}, {"min_speech_ms", 100}}}});
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  auto app = launch();
  start_up(target, *app);

  ASSERT_TRUE(xdotool({"key", SHORTCUT_XDO_CHORD}));
  ASSERT_TRUE(recording()) << app->stderr_text();
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  // Nothing more is pressed: the quiet after the word ends the take.
  EXPECT_TRUE(target.wait_text("Hello ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app->stderr_text();
  EXPECT_EQ(said(*app, std::string("Auto-stop: trailing silence ") + DASH + " finishing the recording"), 1);
  EXPECT_EQ(said(*app, "Recording hotkey fired"), 1);
  EXPECT_TRUE(idle_mic());
  quit(*app);
}

TEST_F(ShortcutsE2E, HoldFallsBackToToggleWhereReleasesCannotBeSeen) {
  install_model();
  write_config({{"hotkey_mode", "hold"}});
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  auto app = launch();
  start_up(target, *app);

  // Held for a second and let go: X11 reports no release, so the take goes on.
  ASSERT_TRUE(xdotool({"keydown", SHORTCUT_XDO_CHORD}));
  spin_until([] { return false; }, 1.0);
  ASSERT_TRUE(xdotool({"keyup", SHORTCUT_XDO_CHORD}));
  ASSERT_TRUE(recording()) << app->stderr_text();
  spin_until([] { return false; }, 0.5);
  EXPECT_TRUE(mic_.has_recording_client());
  EXPECT_EQ(said(*app, "Recording stopped"), 0);
  EXPECT_EQ(said(*app, "Recording hotkey fired (state=ready, mode=hold)"), 1) << "a held chord fires once";

  // The next press ends it.
  ASSERT_TRUE(speak());
  ASSERT_TRUE(xdotool({"key", SHORTCUT_XDO_CHORD}));
  EXPECT_TRUE(target.wait_text("Hello ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app->stderr_text();
  EXPECT_EQ(said(*app, "PTT release"), 0);
  quit(*app);
}

TEST_F(ShortcutsE2E, AChordAnotherAppHoldsIsReportedAndClicksStillDictate) {
  install_model();
  write_config();
  // Another client owns the chord before the app starts.
  std::atomic<int> other_app_fired{0};
  winsys::X11HotkeyListener other({{SHORTCUT_CHORD, [&] { ++other_app_fired; }}});
  other.start();
  ASSERT_EQ(other.registered(), std::vector<std::string>{SHORTCUT_CHORD});

  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  auto app = launch();
  start_up(target, *app, false);
  const std::string message = std::string("Global shortcut unavailable (the recording shortcut is already in use by "
                                          "another app). Global shortcuts may not work under Wayland ") +
                              DASH + " try an X11 session.";
  ASSERT_TRUE(wait_said(*app, message, 5)) << app->stderr_text();
  // Past the listener check: the reason stays the real one.
  spin_until([] { return false; }, 1.0);
  EXPECT_EQ(said(*app, "the OS blocked the keyboard listener"), 0);
  EXPECT_EQ(said(*app, message), 1);

  // The idle tooltip, over a part of the pill that has no action of its own.
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(BUTTON_POS.x() + 4), std::to_string(BUTTON_POS.y() + 4)}));
  spin_until([] { return false; }, 1.5);
  test::save_screen(area_shot(QRect(0, BUTTON_POS.y() - 20, 1280, 140)), "e2e_hotkey_unavailable_tooltip");

  // The chord reaches its owner, not the app.
  ASSERT_TRUE(xdotool({"key", SHORTCUT_XDO_CHORD}));
  EXPECT_TRUE(spin_until([&] { return other_app_fired.load() == 1; }, 5));
  EXPECT_EQ(said(*app, "Recording hotkey fired"), 0);

  // Clicks still dictate.
  bool started = false;
  for (int attempt = 0; attempt < 10 && !started; ++attempt) {
    ASSERT_TRUE(click(mic_point()));
    started = test::wait_until([&] { return mic_.has_recording_client(); }, 1.0);
  }
  ASSERT_TRUE(started) << app->stderr_text();
  ASSERT_TRUE(speak());
  ASSERT_TRUE(click(mic_point()));
  EXPECT_TRUE(target.wait_text("Hello ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app->stderr_text();
  quit(*app);
  other.stop();
}

}  // namespace
}  // namespace vv
