// Live runs on a real desktop (Xvfb with openbox): the tiny target application holds the focus,
// segments are pasted into it through the clipboard and a synthetic Ctrl+V while the take
// still records, the live caption shows without taking the focus, and a real click on the
// caption's Stop ends the take. The microphone and the live session are scripted; the window
// system, the keyboard, the clipboard and the target are real.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QScreen>
#include <QTest>

#include "support/fake_audio.h"
#include "support/fake_engine.h"
#include "support/gui_app.h"
#include "support/paste_target.h"
#include "support/test_env.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/live_caption.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {
namespace {

using test::PasteTarget;
using test::spin_until;
using util::Json;

// One recorder block of constant samples at 0.3; start() delivers it once, so the take holds audio
// above zero before a segment is scripted.
const std::vector<float> LOUD(stt::AudioRecorder::BLOCK_FRAMES, 0.3f);

// A test calls make(), then start(), then segment() for each piece of scripted text, ends the take
// and waits in settled(). The recorder's callbacks capture the fixture, so the button that is
// connected to the recorder has to go before the scripted parts do.
class LiveRunsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once, but TearDown still runs, so it has to cope with a button
    // and a target that were never created.
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
    target_ = std::make_unique<PasteTarget>();
    ASSERT_TRUE(target_->start());
    // A synthetic Ctrl+V goes to whatever window holds the focus, so no test starts before the
    // target has it.
    ASSERT_TRUE(spin_until([&] { return target_focused(); }, 10));
    // This text plays the user's own clipboard content; two tests expect it back after the take.
    // The wait below is needed because a clipboard change in another process arrives here later.
    ASSERT_TRUE(target_->request("copy_text what the user had"));
    ASSERT_TRUE(spin_until([] { return QGuiApplication::clipboard()->text() == "what the user had"; }, 5));
  }
  void TearDown() override {
    button_.reset();
    target_.reset();
    // Settings are shared by the whole process, so the defaults are published again for the next
    // test.
    publish_settings(Settings{});
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
  }

  bool target_focused() {
    auto app = winsys::current()->foreground_app();
    return app && app->pid == target_->pid();
  }
  // Asks the target process, so the clipboard is seen as another application sees it. A failed
  // request gives an empty string, which can't pass for the user's text.
  QString target_clipboard() {
    return target_->request("clipboard").value_or(QJsonObject{}).value("text").toString();
  }

  // Settings are published before the button and the recorder exist, since both work from them.
  // The fixture keeps recorder_ as a plain pointer and does not delete it, so it is of use only
  // while button_ lives.
  FloatingButton& make(const Json& config) {
    publish_settings(derive_settings(config, std::nullopt));
    ButtonOptions o;
    o.start_tick = false;
    o.arm_request_watch = false;
    // The button starts no recorder of its own; the one built below with scripted parts is
    // connected instead.
    o.start_recorder = false;
    o.profile_dir = home_.path() / ".config" / "VeltrinVoice" / "dev";
    button_ = std::make_unique<FloatingButton>(o);
    stt::RecorderSettings s;
    s.speech_model = "parakeet-tdt-0.6b-v3";
    s.audio.backend = mic_;
    s.language = [] { return std::string("en"); };
    s.live = [] { return settings()->LIVE; };
    s.builders.make_engine = [this](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(engine_); };
    s.builders.default_engine = [](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(); };
    // The recorder's text callback is handed to sessions_, which lets segment() release text at a
    // chosen moment without any recognition.
    s.make_live_segmenter = [this](stt::EnginePtr, const std::string&, int, stt::TextCallback cb, int) {
      return sessions_->make(std::move(cb));
    };
    s.best_provider = [](const std::string&) { return std::string("cpu"); };
    s.cpu_count = [] { return 4; };
    s.record_join_s = 0.5;
    s.discard_join_s = 0.5;
    recorder_ = new stt::AudioRecorder(std::move(s));
    button_->_connect_recorder(recorder_);
    recorder_->load_model();
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(spin_until([&] { return button_->_state == "ready"; }, 5));
    return *button_;
  }
  // The block is delivered after the input is open, since before that there is no stream to take
  // it. A failed ASSERT in here ends this helper but not the calling test.
  void start(FloatingButton& b) {
    b._handle_click();
    ASSERT_EQ(b._state, "recording");
    ASSERT_TRUE(mic_->wait_open(5.0));
    mic_->deliver(LOUD);
  }
  void segment(const std::string& text) {
    ASSERT_TRUE(sessions_->segment(text));
    // The condition never holds, so this is a plain wait of 0.05 s that lets the released text be
    // handled.
    spin_until([] { return false; }, 0.05);
  }
  // The ready state alone is not enough: the recorder may still be transcribing, or a live segment
  // may still be in the middle of its paste.
  bool settled(FloatingButton& b) {
    return spin_until([&] { return b._state == "ready" && !recorder_->_transcribing() && !b._in_live_segment; }, 10);
  }
  bool xdotool(std::vector<std::string> args) {
    util::RunOptions o;
    o.timeout_s = 10;
    o.env = util::current_environ();
    // The child gets a copy of this process's environment with DISPLAY replaced, so the input
    // lands on the test desktop.
    o.env->insert_or_assign("DISPLAY", display_);
    args.insert(args.begin(), "xdotool");
    return util::run(args, o).ok();
  }

  test::PrivateHome home_;
  std::string display_;
  std::unique_ptr<PasteTarget> target_;
  std::shared_ptr<test::FakeAudioBackend> mic_ = std::make_shared<test::FakeAudioBackend>();
  std::shared_ptr<test::FakeEngine> engine_ = std::make_shared<test::FakeEngine>("hello");
  std::shared_ptr<test::ReleasedSessions> sessions_ = std::make_shared<test::ReleasedSessions>();
  stt::AudioRecorder* recorder_ = nullptr;
  std::unique_ptr<FloatingButton> button_;
};

TEST_F(LiveRunsX11, APausesRunPastesEachSegmentWhileRecordingAndGivesTheClipboardBack) {
  FloatingButton& b = make({{"live", {{"cadence", "pauses"}, {"caption", true}}}});
  start(b);
  ASSERT_TRUE(b._caption && b._caption->isVisible());
  segment("hello there");
  EXPECT_TRUE(target_->wait_text("Hello there ")) << target_->text().toStdString();
  EXPECT_EQ(b._state, "recording");
  segment("general kenobi");
  // With this cadence each segment is capitalised and followed by a space on its own, so "general
  // kenobi" arrives as "General kenobi " although it continues the take.
  EXPECT_TRUE(target_->wait_text("Hello there General kenobi ")) << target_->text().toStdString();
  EXPECT_EQ(b._state, "recording");
  EXPECT_TRUE(target_focused()) << "the caption took the focus";
  b._handle_click();
  ASSERT_TRUE(settled(b));
  EXPECT_EQ(b.toolTip(), "Inserted while you spoke");
  EXPECT_TRUE(spin_until([&] { return target_clipboard() == "what the user had"; }, 5)) << target_clipboard().toStdString();
  EXPECT_EQ(target_->text(), "Hello there General kenobi ") << "nothing more was pasted at the end";
  // A Ctrl or V left pressed by the synthetic paste would change whatever the user types next.
  EXPECT_TRUE(test::keys_down(display_).empty());
}

TEST_F(LiveRunsX11, AClickOnTheCaptionsStopLeavesTheFocusOnTheTargetWhereTheTextLands) {
  FloatingButton& b = make({{"live", {{"cadence", "end"}, {"caption", true}}}});
  start(b);
  ASSERT_TRUE(b._caption);
  LiveCaption& cap = *b._caption;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cap));
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  // The window must report that it takes no input focus; the real click further down checks the
  // effect.
  EXPECT_FALSE(x.accepts_input(cap.winId()));
  segment("hello there");
  segment("general kenobi");
  EXPECT_EQ(cap.text(), "Hello there General kenobi");
  EXPECT_EQ(target_->text(), "") << "a caption-only run pastes nothing while speaking";
  // Nine levels from 0.2 to 0.84, so the saved picture shows a moving meter.
  for (int i = 0; i < 9; ++i) cap.push_level(0.2 + 0.08 * i);
  spin_until([] { return false; }, 0.2);
  const QRect on_screen = cap.frameGeometry().adjusted(-40, -60, 40, 20);
  test::save_screen(QGuiApplication::primaryScreen()->grabWindow(0, on_screen.x(), on_screen.y(), on_screen.width(),
                                                                   on_screen.height())
                        .toImage(),
                    "caption_on_desktop");

  // The Stop rectangle is in the caption's own coordinates, while xdotool needs a point on the
  // screen.
  const QPoint stop = cap.mapToGlobal(cap.stop_rect().center().toPoint());
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(stop.x()), std::to_string(stop.y()), "click", "1"}));
  ASSERT_TRUE(spin_until([&] { return b._state != "recording"; }, 5)) << "the Stop click did not end the take";
  EXPECT_TRUE(target_focused()) << "the click took the focus from the target";
  ASSERT_TRUE(settled(b));
  // The text at the end is capitalised as one piece, so "general" is lower case here although the
  // caption showed "General".
  EXPECT_TRUE(target_->wait_text("Hello there general kenobi ")) << target_->text().toStdString();
  EXPECT_TRUE(spin_until([&] { return target_clipboard() == "what the user had"; }, 5))
      << "the clipboard as it was before the take, not as the segments left it";
  EXPECT_TRUE(spin_until([&] { return !cap.isVisible(); }, 3));
}

TEST_F(LiveRunsX11, ATargetThatClosesMidRunBreaksNothing) {
  FloatingButton& b = make({{"live", {{"cadence", "pauses"}}}});
  start(b);
  segment("hello there");
  EXPECT_TRUE(target_->wait_text("Hello there "));
  // The pid is kept before the target quits, to tell its window from whatever comes to the front
  // next.
  const qint64 pid = target_->pid();
  target_->request("quit", 2);
  ASSERT_TRUE(spin_until([&] {
    auto app = winsys::current()->foreground_app();
    return !app || app->pid != pid;
  }, 10));
  segment("general kenobi");
  b._handle_click();
  ASSERT_TRUE(settled(b));
  ASSERT_EQ(b._history.size(), 1u);
  // The segment spoken after the target closed is kept too: the take becomes one history entry
  // with both segments.
  EXPECT_EQ(b._history.front().text, "Hello there general kenobi");
  EXPECT_TRUE(spin_until([&] { return test::keys_down(display_).empty(); }, 2));
}

}  // namespace
}  // namespace vv::app
