// Zori & Vodaz end to end, as a new user runs it: the real app as a source run with its own
// per-user folder and temporary folder, the generated speech model, the virtual microphone, and
// a target application whose window class counts as taking images, focused on a real X desktop.
// The capture shortcut freezes the screen; the user speaks, drags over the target (and across
// the pill's spot) and presses Enter: the target receives the image, then the spoken note, and
// the capture is on disk, in the history and remembered. Then an image-only capture from the
// pill's crop area, and Esc in the middle of a selection.
#include <atomic>
#include <thread>

#include "app/dictation_e2e_harness.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using util::Json;

constexpr const char* CAPTURE_CHORD = "<ctrl>+<alt>+s";
constexpr const char* CAPTURE_XDO_CHORD = "ctrl+alt+s";
const char* const CAPTURE_TARGET_COLOR = "#2a9d6f";

class CaptureE2E : public test::DictationAppTest {
 protected:
  std::unique_ptr<test::Child> launch() {
    DictationAppTest::write_config({
        {"history_enabled", true},
        {"veltrin", {{"hotkey", {{"display", "Ctrl+Alt+S"}, {"combo", CAPTURE_CHORD}}}}},
    });
    util::Environ env = app_env();
    env["TMPDIR"] = temp_dir().string();
    env["WHISPER_DEBUG"] = "true";
    fs::create_directories(temp_dir());
    return std::make_unique<test::Child>(std::vector<std::string>{test::source_exe()}, env, tmp_ / "app-out");
  }
  fs::path temp_dir() const { return tmp_ / "tmp"; }
  fs::path captures_dir() const { return temp_dir() / "VeltrinVoice" / "veltrin" / "dev"; }
  std::vector<fs::path> captures() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(captures_dir(), ec))
      if (e.path().filename().string().rfind("veltrin-", 0) == 0 && e.path().extension() == ".png")
        out.push_back(e.path());
    return out;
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
  // The images the target received, in order.
  static std::vector<QJsonObject> images(const test::PasteTarget& target) {
    std::vector<QJsonObject> out;
    for (const auto& e : target.events())
      if (e.value("event").toString() == "image") out.push_back(e);
    return out;
  }
  // Index of the first event matching `pred`, or -1.
  static int first_event(const test::PasteTarget& target, const std::function<bool(const QJsonObject&)>& pred) {
    const auto events = target.events();
    for (size_t i = 0; i < events.size(); ++i)
      if (pred(events[i])) return static_cast<int>(i);
    return -1;
  }
  bool drag(const QPoint& from, const QPoint& to) {
    return xdotool({"mousemove", "--sync", std::to_string(from.x()), std::to_string(from.y())}) &&
           xdotool({"mousedown", "1"}) &&
           xdotool({"mousemove", "--sync", std::to_string((from.x() + to.x()) / 2), std::to_string((from.y() + to.y()) / 2)}) &&
           xdotool({"mousemove", "--sync", std::to_string(to.x()), std::to_string(to.y())}) && xdotool({"mouseup", "1"});
  }
  QPoint crop_point() const { return BUTTON_POS + app::pill_layout(false).crop.center().toPoint(); }
  QRect pill_rect() const { return QRect(BUTTON_POS, app::pill_window_logical(false).toSize()); }
  bool speak() {
    const fs::path quiet = tmp_ / "quiet.wav";
    test::VirtualMic::write_silence_wav(quiet, 0.6);
    return mic_.play(test::spoken_wav("hello")) && mic_.play(quiet);
  }
  void quit(test::Child& app) {
    test::write_text(profile_dir() / "quit.request", "");
    EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
  }
};

TEST_F(CaptureE2E, AShortcutCaptureWithASpokenNoteLandsInTheTargetThenImageOnlyThenEsc) {
  install_model();
  std::unique_ptr<test::Child> app = launch();

  // The target lies under the pill, so the region dragged over it crosses the pill's spot; it
  // repaints what the hidden pill uncovers only after a while, like a busy application on a
  // loaded machine, and the frozen screen must still show it rather than the pill.
  test::PasteTarget::Options to;
  to.title = "VV Capture Target";
  to.app_class = "VvSlackTarget";  // a chat application: takes images
  to.geometry = "560,300,560,420";
  to.color = CAPTURE_TARGET_COLOR;
  to.expose_delay_ms = 400;
  test::PasteTarget target(to);
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(target.request("copy_text what the user had"));
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10)) << "the target never had the focus";
  ASSERT_TRUE(spin_until([&] { return !app->running() || app_window_shown(); }, 20)) << app->stderr_text();
  ASSERT_TRUE(wait_said(*app, "Model loaded successfully", 30)) << app->stderr_text();
  ASSERT_TRUE(wait_said(*app, std::string("Global hotkey listener started (1 combo(s): ") + CAPTURE_CHORD + ")", 5))
      << app->stderr_text();
  ASSERT_TRUE(target_focused(target)) << "showing the pill took the focus";
  ASSERT_TRUE(pill_rect().intersects(QRect(560, 300, 560, 420)));

  // 1. The shortcut: overlays up over the frozen screen, the microphone records.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", CAPTURE_XDO_CHORD}));
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: selecting (button recording)", 10)) << app->stderr_text();
  ASSERT_TRUE(test::wait_until([&] { return mic_.has_recording_client(); }, 5.0)) << app->stderr_text();
  ASSERT_TRUE(speak());
  const QPoint from(620, 420), to_pt(1059, 659);  // 440 x 240, across the pill at (760, 520)
  ASSERT_FALSE(pill_rect().contains(from));
  ASSERT_FALSE(pill_rect().contains(to_pt));
  ASSERT_TRUE(drag(from, to_pt));
  spin_until([] { return false; }, 0.3);  // the selection painted
  test::save_screen(area_shot(QRect(0, 0, 1280, 800)), "e2e_capture_overlay");
  ASSERT_TRUE(xdotool({"key", "Return"}));

  // The image first (the region's size, the target's colour, no trace of the pill), then the note.
  ASSERT_TRUE(target.wait_text(" Hello ", 30)) << "target has '" << target.text().toStdString() << "'\n"
                                               << app->stderr_text();
  auto imgs = images(target);
  ASSERT_EQ(imgs.size(), 1u) << app->stderr_text();
  EXPECT_EQ(imgs[0].value("w").toInt(), 440);
  EXPECT_EQ(imgs[0].value("h").toInt(), 240);
  EXPECT_EQ(imgs[0].value("pixel").toString(), CAPTURE_TARGET_COLOR);
  EXPECT_EQ(imgs[0].value("odd_pixels").toInteger(), 0) << "the frozen screen shows something besides the target";
  const int image_at = first_event(target, [](const QJsonObject& e) { return e.value("event").toString() == "image"; });
  const int text_at = first_event(target, [](const QJsonObject& e) {
    return e.value("event").toString() == "changed" && e.value("text").toString().contains("Hello");
  });
  EXPECT_LT(image_at, text_at);
  ASSERT_EQ(captures().size(), 1u);
  // The clipboard ends with the recovery item: the note, the file's path and the image.
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: idle (button ready)", 10)) << app->stderr_text();
  const auto clip = target.request("clipboard").value_or(QJsonObject{});
  EXPECT_TRUE(clip.value("has_image").toBool());
  EXPECT_TRUE(clip.value("text").toString().contains("Hello"));
  EXPECT_TRUE(clip.value("text").toString().contains(QString::fromStdString(captures()[0].string())));
  test::save_screen(pill_shot(), "e2e_capture_pill_ready");

  // 2. Image only, from a click on the pill's crop area.
  ASSERT_TRUE(target.request("clear"));
  ASSERT_TRUE(click(crop_point()));
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: selecting (button processing)", 10)) << app->stderr_text();
  ASSERT_TRUE(drag(QPoint(600, 600), QPoint(699, 679)));  // 100 x 80
  spin_until([] { return false; }, 0.2);
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(spin_until([&] { return images(target).size() == 2; }, 10)) << app->stderr_text();
  imgs = images(target);
  EXPECT_EQ(imgs[1].value("w").toInt(), 100);
  EXPECT_EQ(imgs[1].value("h").toInt(), 80);
  EXPECT_EQ(imgs[1].value("pixel").toString(), CAPTURE_TARGET_COLOR);
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: idle (button ready)", 10, 2)) << app->stderr_text();
  EXPECT_EQ(target.text(), "");
  EXPECT_EQ(captures().size(), 2u);

  // 3. Esc in the middle of a selection, with words spoken: nothing saved, recorded or typed.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", CAPTURE_XDO_CHORD}));
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: selecting (button recording)", 10, 2)) << app->stderr_text();
  ASSERT_TRUE(test::wait_until([&] { return mic_.has_recording_client(); }, 5.0));
  ASSERT_TRUE(speak());
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "640", "450"}) && xdotool({"mousedown", "1"}) &&
              xdotool({"mousemove", "--sync", "800", "560"}));
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: idle (button ready)", 15, 3)) << app->stderr_text();
  ASSERT_TRUE(test::wait_until([&] { return !mic_.has_recording_client(); }, 5.0));
  spin_until([] { return false; }, 0.5);  // room for anything that should not come
  EXPECT_EQ(target.text(), "");
  EXPECT_EQ(images(target).size(), 2u);
  EXPECT_EQ(captures().size(), 2u);
  test::save_screen(pill_shot(), "e2e_capture_after_esc");

  quit(*app);

  // The history: the image-only capture on top of the spoken one, each with its image and record.
  auto rows = util::parse_json(test::read_text(profile_dir() / "history.json"));
  ASSERT_TRUE(rows && rows->is_array() && rows->size() == 2) << test::read_text(profile_dir() / "history.json");
  const Json& spoken = (*rows)[1];
  EXPECT_EQ(spoken["kind"], "veltrin");
  EXPECT_EQ(spoken["text"], "Hello");
  ASSERT_TRUE(spoken["image_path"].is_string());
  EXPECT_TRUE(fs::exists(spoken["image_path"].get<std::string>()));
  EXPECT_EQ(spoken["meta"]["capture"]["width"], 440);
  EXPECT_EQ(spoken["meta"]["capture"]["region"], (Json{{"x", 620}, {"y", 420}, {"w", 440}, {"h", 240}}));
  const Json& silent = (*rows)[0];
  EXPECT_EQ(silent["kind"], "veltrin");
  EXPECT_EQ(silent["text"], "");
  EXPECT_EQ(silent["meta"]["capture"]["width"], 100);
  EXPECT_FALSE(silent["meta"].contains("cleanup")) << "the image-only capture took the spoken note's meta";
  // The last region is remembered in the configuration.
  auto config = util::parse_json(test::read_text(profile_dir() / "config.json"));
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["veltrin_last_region"], (Json{{"x", 600}, {"y", 600}, {"w", 100}, {"h", 80}}));
}

// A plain-text target (a window class that names no image-taking application) takes text only:
// the image phase leaves nothing there, and the spoken note lands once with the capture's path,
// also after the time a late second delivery would have needed.
TEST_F(CaptureE2E, APlainTextTargetGetsTheNoteAndThePathOnce) {
  install_model();
  std::unique_ptr<test::Child> app = launch();
  test::PasteTarget::Options to;
  to.title = "notes.txt - Plain Editor";
  to.app_class = "VvPlainEditor";
  to.geometry = "560,300,560,420";
  to.color = TARGET_COLOR;
  test::PasteTarget target(to);
  ASSERT_TRUE(target.start());
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10)) << "the target never had the focus";
  ASSERT_TRUE(spin_until([&] { return !app->running() || app_window_shown(); }, 20)) << app->stderr_text();
  ASSERT_TRUE(wait_said(*app, "Model loaded successfully", 30)) << app->stderr_text();
  ASSERT_TRUE(wait_said(*app, std::string("Global hotkey listener started (1 combo(s): ") + CHORD + ")", 5))
      << app->stderr_text();
  // The capture pastes where the focus was when it began.
  ASSERT_TRUE(spin_until([&] { return target_focused(target); }, 10)) << "showing the pill took the focus";

  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", XDO_CHORD}));
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: selecting (button recording)", 10)) << app->stderr_text();
  ASSERT_TRUE(test::wait_until([&] { return mic_.has_recording_client(); }, 5.0)) << app->stderr_text();
  ASSERT_TRUE(speak());
  ASSERT_TRUE(drag(QPoint(620, 420), QPoint(819, 539)));
  spin_until([] { return false; }, 0.3);  // the selection painted
  ASSERT_TRUE(xdotool({"key", "Return"}));
  ASSERT_TRUE(wait_said(*app, "Zori & Vodaz: idle (button ready)", 30)) << app->stderr_text();
  ASSERT_EQ(captures().size(), 1u);
  const QString once = QString(" Hello ") + QString::fromStdString(captures()[0].string()) + " ";
  ASSERT_TRUE(target.wait_text(once, 10)) << "target has '" << target.text().toStdString() << "'\n"
                                          << app->stderr_text();
  // A second delivery seen by users came seconds after the first.
  spin_until([] { return false; }, 6);
  EXPECT_EQ(target.text(), once);
  EXPECT_EQ(said(*app, "veltrin deliver:"), 1) << app->stderr_text();
  EXPECT_EQ(said(*app, "Transcription: "), 1) << app->stderr_text();
  quit(*app);
}

}  // namespace
}  // namespace vv
