// Live dictation end to end, as a user runs it: the real app as a source run with the generated
// speech models installed in its model-hub cache, espeak-ng speech with pauses in the virtual
// microphone, and the tiny target application holding the focus on a real X desktop. With the
// "pauses" cadence each spoken stretch lands in the target while the user is still speaking;
// with "streaming" the words show in the live caption and the text is delivered at the stop.
#include <atomic>
#include <thread>

#include "app/dictation_e2e_harness.h"
#include "support/log_files.h"
#include "veltrinvoice/util/unicode.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

class LiveDictationE2E : public test::DictationAppTest {
 protected:
  // A catalog row's repository filled from a generated model folder, fetched by the real hub
  // client into the app's cache.
  void install_as(const std::string& model_id, const fs::path& folder) {
    const stt::catalog::ModelSpec* spec = stt::catalog::get(model_id);
    ASSERT_TRUE(spec);
    test::HubStandIn hub;
    hub.add_repo_from_dir(spec->repo, folder);
    hub::HubOptions o;
    o.endpoint = hub.endpoint();
    o.cache_dir = tmp_ / "hub";
    hub::snapshot_download(spec->repo, {}, o);
    ASSERT_TRUE(hub::is_cached(spec->repo, hub::DEFAULT_REVISION, o));
  }

  // Starts the app and clicks the pill until the microphone has a listener.
  void start_recording(test::Child& app, test::PasteTarget& target) {
    ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10)) << "the target never had the focus";
    ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20));
    ASSERT_TRUE(app.running()) << app.stderr_text();
    bool recording = false;
    for (int attempt = 0; attempt < 30 && !recording; ++attempt) {
      ASSERT_TRUE(click(mic_point()));
      recording = test::wait_until([&] { return mic_.has_recording_client(); }, 1.0);
    }
    ASSERT_TRUE(recording) << "the app never started recording\n" << app.stderr_text();
  }

  QString target_clipboard(test::PasteTarget& target) {
    return target.request("clipboard").value_or(QJsonObject{}).value("text").toString();
  }

  // The caption's window on the desktop, found by its title.
  std::optional<QRect> caption_rect() {
    util::RunOptions o;
    o.timeout_s = 5;
    const auto found = util::run({"xdotool", "search", "--onlyvisible", "--name", "VeltrinVoice live caption"}, o);
    const std::string id = util::trim(found.out);
    if (id.empty() || id.find('\n') != std::string::npos) return std::nullopt;
    const auto geo = util::run({"xdotool", "getwindowgeometry", "--shell", id}, o);
    int x = 0, y = 0, w = 0, h = 0;
    for (const auto& line : test::split_lines(geo.out)) {
      if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
      if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
      if (line.rfind("HEIGHT=", 0) == 0) h = std::stoi(line.substr(7));
    }
    if (w <= 0 || h <= 0) return std::nullopt;
    return QRect(x, y, w, h);
  }
};

TEST_F(LiveDictationE2E, PausesPasteEachSpokenStretchBeforeTheStop) {
  install_model();
  write_config({{"live", {{"cadence", "pauses"}, {"endpoint_ms", 700}}}});
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(target.request("copy_text what the user had"));
  test::Child app({test::source_exe()}, app_env(), tmp_ / "app-out");
  start_recording(app, target);

  const fs::path pause = tmp_ / "pause.wav";
  test::VirtualMic::write_silence_wav(pause, 1.5);
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  ASSERT_TRUE(mic_.play(pause));
  EXPECT_TRUE(target.wait_text("Hello ", 10)) << "the first stretch did not land while speaking\n"
                                              << app.stderr_text();
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  ASSERT_TRUE(mic_.play(pause));
  EXPECT_TRUE(target.wait_text("Hello Hello ", 10)) << "target has '" << target.text().toStdString() << "'";
  EXPECT_TRUE(mic_.has_recording_client()) << "both landed before the stop";
  EXPECT_TRUE(target_focused(target));

  ASSERT_TRUE(click(mic_point()));
  EXPECT_TRUE(spin_until([&] { return target_clipboard(target) == "what the user had"; }, 15))
      << "clipboard: '" << target_clipboard(target).toStdString() << "'\n" << app.stderr_text();
  EXPECT_EQ(target.text(), "Hello Hello ") << "the stop pasted nothing more";

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

// The user keeps the shortcut's Ctrl+Alt down while speaking: every stretch still lands in the
// target, not as Ctrl+Alt+V that pastes nothing while the clipboard is given back.
TEST_F(LiveDictationE2E, PausesPasteWhileTheShortcutKeysAreHeld) {
  install_model();
  write_config({{"live", {{"cadence", "pauses"}, {"endpoint_ms", 700}}}});
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(target.request("copy_text what the user had"));
  util::Environ env = app_env();
  env["WHISPER_DEBUG"] = "true";  // the log on standard error too
  test::Child app({test::source_exe()}, env, tmp_ / "app-out");
  start_recording(app, target);

  // Whatever happens, the keys do not stay down for the tests after this one.
  const std::shared_ptr<void> let_go(nullptr, [this](void*) { xdotool({"keyup", "ctrl+alt"}); });
  const fs::path pause = tmp_ / "pause.wav";
  test::VirtualMic::write_silence_wav(pause, 1.5);
  ASSERT_TRUE(xdotool({"keydown", "ctrl+alt"}));
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  ASSERT_TRUE(mic_.play(pause));
  EXPECT_TRUE(target.wait_text("Hello ", 10)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app.stderr_text();
  ASSERT_TRUE(xdotool({"keydown", "ctrl+alt"}));
  ASSERT_TRUE(mic_.play(test::spoken_wav("hello")));
  ASSERT_TRUE(mic_.play(pause));
  EXPECT_TRUE(target.wait_text("Hello Hello ", 10)) << "target has '" << target.text().toStdString() << "'";
  EXPECT_TRUE(test::keys_down(display_).empty()) << "a modifier stayed down";

  ASSERT_TRUE(click(mic_point()));
  EXPECT_TRUE(spin_until([&] { return target_clipboard(target) == "what the user had"; }, 15));
  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();

  EXPECT_NE(app.stderr_text().find("auto-insert: released held modifiers [Control"), std::string::npos)
      << app.stderr_text();
}

TEST_F(LiveDictationE2E, StreamingShowsTheWordsInTheCaptionAndDeliversAtTheStop) {
  install_as("streaming-zipformer-en", test::word_streaming_model());
  write_config({{"speech_model", "streaming-zipformer-en"},
                {"language", "en"},
                {"live", {{"cadence", "streaming"}}}});
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(target.request("copy_text what the user had"));
  test::Child app({test::source_exe()}, app_env(), tmp_ / "app-out");
  start_recording(app, target);

  std::optional<QRect> where;
  ASSERT_TRUE(spin_until([&] { return (where = caption_rect()).has_value(); }, 5)) << "no caption showed";
  const QImage listening = area_shot(*where);
  test::save_screen(listening, "e2e_caption_listening");
  // While the word plays and the partial arrives, the caption's text changes; keep the frame
  // that differs most from "Listening…".
  std::atomic<bool> played{false};
  std::thread speaker([&] { played = mic_.play(test::spoken_wav("hello")); });
  QImage best = listening;
  int most = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (std::chrono::steady_clock::now() < deadline) {
    const QImage now = area_shot(*where);
    int diff = 0;
    // The text sits between the waveform and the Stop button.
    for (int y = 14; y < now.height() - 14; ++y)
      for (int x = 14 + 18 + 34 + 8; x < now.width() - 14 - 40 - 10; ++x) diff += now.pixel(x, y) != listening.pixel(x, y);
    if (diff > most) most = diff, best = now;
    if (played && most > 40) break;
    spin_until([] { return false; }, 0.03);
  }
  speaker.join();
  ASSERT_TRUE(played);
  test::save_screen(best, "e2e_caption_streaming");
  EXPECT_GT(most, 40) << "the caption never showed the words";
  EXPECT_EQ(target.text(), "") << "streaming pastes nothing while speaking";
  EXPECT_TRUE(target_focused(target)) << "the caption took the focus";

  const fs::path quiet = tmp_ / "quiet.wav";
  test::VirtualMic::write_silence_wav(quiet, 0.6);
  ASSERT_TRUE(mic_.play(quiet));
  ASSERT_TRUE(click(mic_point()));
  EXPECT_TRUE(target.wait_text("Hello ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app.stderr_text();
  EXPECT_TRUE(spin_until([&] { return target_clipboard(target) == "what the user had"; }, 5));
  EXPECT_TRUE(spin_until([&] { return !caption_rect(); }, 5)) << "the caption stayed up";

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv
