// One dictation end to end, as a new user would run it: the real app as a source run with its
// own per-user folder, the generated speech model installed in a private model-hub cache, the
// virtual microphone hearing espeak-ng speech, and the tiny target application holding the
// focus on a real X desktop. Two clicks on the pill later, the cleaned text is in the target's
// line edit, the user's clipboard is back, the history entry is on disk and the output action
// appended the text to a file.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/dictation_e2e_harness.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

class DictationE2E : public test::DictationAppTest {
 protected:
  void write_config() {
    DictationAppTest::write_config({
        {"history_enabled", true},
        {"output_actions",
         {{"definitions", {{"a_log", {{"type", "append_file"}, {"label", "Log"}, {"path", (tmp_ / "log.md").string()}}}}},
          {"default", {{"chain", {"a_log"}}, {"deliver", "normal"}}}}},
    });
  }
};

TEST_F(DictationE2E, SpeechBecomesTextInTheFocusedAppWithClipboardHistoryAndActions) {
  install_model();
  write_config();

  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(target.request("copy_text what the user had"));

  test::Child app({test::source_exe()}, app_env(), tmp_ / "app-out");
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10)) << "the target never had the focus";
  // The pill shows once the window is mapped; the model loads behind it. A click before the
  // model is ready is ignored, so click until the microphone has a listener.
  // (A click on the bare desktop before the pill is mapped would take the focus from the target.)
  ASSERT_TRUE(spin_until([&] { return !app.running() || app_window_shown(); }, 20));
  ASSERT_TRUE(app.running()) << app.stderr_text();
  ASSERT_TRUE(target_focused(target)) << "showing the pill took the focus";
  bool recording = false;
  for (int attempt = 0; attempt < 30 && !recording; ++attempt) {
    ASSERT_TRUE(click(mic_point()));
    recording = test::wait_until([&] { return mic_.has_recording_client(); }, 1.0);
  }
  ASSERT_TRUE(recording) << "the app never started recording\n" << app.stderr_text();
  // The click must not have taken the focus from the target.
  EXPECT_TRUE(target_focused(target));
  // While the word plays, the pill's wave moves: keep the frame that differs most from the
  // silent start as the recording screenshot.
  const QImage silent_look = pill_shot();
  std::atomic<bool> played{false};
  std::thread speaker([&] { played = mic_.play(test::spoken_wav("hello")); });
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
  test::save_screen(recording_look, "e2e_pill_recording");
  const fs::path quiet = tmp_ / "quiet.wav";
  test::VirtualMic::write_silence_wav(quiet, 0.6);
  ASSERT_TRUE(mic_.play(quiet));  // carries the word through the device's buffers

  const QImage before_stop = pill_shot();
  ASSERT_TRUE(click(mic_point()));
  // The first look that differs from the recording one: the processing spinner (it lasts at
  // least the paste's settle wait), so grab without pausing.
  QImage processing_look;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do processing_look = pill_shot();
  while (processing_look == before_stop && std::chrono::steady_clock::now() < deadline);
  test::save_screen(processing_look, "e2e_pill_processing");

  EXPECT_TRUE(target.wait_text("Hello ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                              << app.stderr_text();
  EXPECT_TRUE(spin_until(
      [&] { return target.request("clipboard").value_or(QJsonObject{}).value("text").toString() == "what the user had"; },
      5));
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(tmp_ / "log.md"); }, 10));
  EXPECT_EQ(test::read_text(tmp_ / "log.md"), "Hello\n");
  test::save_screen(pill_shot(), "e2e_pill_ready");

  test::write_text(profile_dir() / "quit.request", "");
  EXPECT_EQ(app.wait(20), 0) << app.stderr_text();

  struct stat st {};
  ASSERT_EQ(::stat((profile_dir() / "history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the history holds what the user said";
  auto rows = util::parse_json(test::read_text(profile_dir() / "history.json"));
  ASSERT_TRUE(rows && rows->is_array() && rows->size() == 1) << test::read_text(profile_dir() / "history.json");
  const Json& row = (*rows)[0];
  EXPECT_EQ(row["text"], "Hello");
  EXPECT_EQ(row["kind"], "voice");
  EXPECT_EQ(row["meta"]["actions"], Json::array({Json{{"label", "Log"}, {"ok", true}, {"detail", row["meta"]["actions"][0]["detail"]}}}));
}

}  // namespace
}  // namespace vv
