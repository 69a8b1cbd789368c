// One dictation end to end, as a new user would run it: the real app as a source run with its
// own per-user folder, the generated speech model installed in a private model-hub cache, the
// virtual microphone hearing espeak-ng speech, and the tiny target application holding the
// focus on a real X desktop. Two clicks on the pill later, the cleaned text is in the target's
// line edit, the user's clipboard is back, the history entry is on disk and the output action
// appended the text to a file.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include "support/gui_app.h"
#include "support/hub_stand_in.h"
#include "support/paste_target.h"
#include "support/speech_fixtures.h"
#include "support/test_env.h"
#include "support/virtual_mic.h"
#include "support/x_session.h"
#include "veltrinvoice/app/pill.h"
#include "veltrinvoice/net/model_hub.h"
#include "veltrinvoice/stt/catalog.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/window_system.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

constexpr const char* MODEL_ID = "omnilingual-asr-300m-ctc";
const QPoint BUTTON_POS(760, 520);

class DictationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!mic_.ok()) GTEST_SKIP() << mic_.why();
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
  }

  // The generated model, published on a loopback hub and fetched into a private cache by the
  // real hub client, exactly where the app's engine looks for it.
  void install_model() {
    const stt::catalog::ModelSpec* spec = stt::catalog::get(MODEL_ID);
    ASSERT_TRUE(spec);
    test::HubStandIn hub;
    hub.add_repo_from_dir(spec->repo, test::word_ctc_model());
    hub::HubOptions o;
    o.endpoint = hub.endpoint();
    o.cache_dir = tmp_ / "hub";
    hub::snapshot_download(spec->repo, {}, o);
    ASSERT_TRUE(hub::is_cached(spec->repo, hub::DEFAULT_REVISION, o));
  }

  fs::path profile_dir() const { return tmp_ / "config" / "VeltrinVoice" / "dev"; }

  void write_config() {
    Json doc = {
        {"speech_model", MODEL_ID},
        {"history_enabled", true},
        {"button_pos", {{"x", BUTTON_POS.x()}, {"y", BUTTON_POS.y()}}},
        {"output_actions",
         {{"definitions", {{"a_log", {{"type", "append_file"}, {"label", "Log"}, {"path", (tmp_ / "log.md").string()}}}}},
          {"default", {{"chain", {"a_log"}}, {"deliver", "normal"}}}}},
    };
    test::write_text(profile_dir() / "config.json", util::dump_json(doc, util::JsonTextOptions::indented(2)));
  }

  util::Environ app_env() {
    util::Environ env = util::current_environ();  // DISPLAY and the microphone's HOME and PulseAudio
    env["XDG_CONFIG_HOME"] = (tmp_ / "config").string();
    env["HF_HUB_CACHE"] = (tmp_ / "hub").string();
    env["HF_HUB_OFFLINE"] = "1";
    env["QT_QPA_PLATFORM"] = "xcb";
    env["VELTRINVOICE_ONBOARDING"] = "hide";
    env.erase("VELTRINVOICE_ROLE");
    env.erase("WHISPER_LANG");
    return env;
  }

  // The centre of the pill's microphone area on the desktop.
  QPoint mic_point() const {
    const QRectF mic = app::pill_layout(false).mic;
    return BUTTON_POS + mic.center().toPoint();
  }
  bool click(const QPoint& p) {
    util::RunOptions o;
    o.timeout_s = 10;
    o.env = util::current_environ();
    o.env->insert_or_assign("DISPLAY", display_);
    return util::run({"xdotool", "mousemove", std::to_string(p.x()), std::to_string(p.y()), "click", "1"}, o)
        .ok();
  }
  // The pill's window is mapped (a source run draws it from a child process, so look it up by
  // its class rather than by the launcher's process id).
  bool app_window_shown() {
    util::RunOptions o;
    o.timeout_s = 5;
    return !util::run({"xdotool", "search", "--onlyvisible", "--class", "VeltrinVoice"}, o).out.empty();
  }
  bool target_focused(const test::PasteTarget& target) {
    auto app = winsys::current()->foreground_app();
    return app && app->pid == target.pid();
  }
  QImage pill_shot() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = app::pill_window_logical(false).toSize();
    return screen->grabWindow(0, BUTTON_POS.x(), BUTTON_POS.y(), size.width(), size.height()).toImage();
  }

  test::VirtualMic mic_;  // first: the audio environment exists before anything opens a device
  test::TempDir tmp_;
  std::string display_;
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
