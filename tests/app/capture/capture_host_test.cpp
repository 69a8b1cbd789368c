// The floating button as the capture tool's host: a real button with a real recorder (scripted
// microphone and engine), the real controller and delivery over a scripted window system, and a
// scripted capturer in place of the overlays. Shortcuts while busy, selecting and processing;
// the pill mirroring the capture; the one transcription after a refused take; clipboard mode;
// an agent's ticket answered, abandoned and declined; the remembered region and window snap;
// the entry's meta; the button's own windows kept out of the grab; refused starts and junk
// settings; the sweep of old captures at start-up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <utime.h>

#include <functional>

#include "support/fake_audio.h"
#include "support/fake_engine.h"
#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/app/capture/capture_host.h"
#include "veltrinvoice/app/capture/capture_ticket.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/veltrin/storage.h"

namespace vv::app {
namespace {

using test::FakeAudioBackend;
using test::FakeEngine;
using util::Json;
using veltrin::VeltrinState;
namespace fs = std::filesystem;

// A speech model whose files cannot be loaded.
class BrokenEngine : public FakeEngine {
 public:
  void load() override { throw std::runtime_error("the model file is damaged"); }
};

const std::vector<float> CAPTURE_LOUD(stt::AudioRecorder::BLOCK_FRAMES, 0.3f);
const Json REGION = Json{{"x", 40}, {"y", 60}, {"w", 320}, {"h", 200}};

struct Script {
  std::optional<fs::path> result;  // the saved image
  Json selection = REGION;
  Json info = Json{{"width", 320}, {"height", 200}, {"quality", "high"}};
  int made = 0;
  // What the button's windows looked like while the screens were grabbed.
  std::vector<bool> visible_at_grab;
  std::function<void()> on_begin;
};

class ScriptedCapturer : public veltrin::Capturer {
 public:
  explicit ScriptedCapturer(Script& s) : s_(s) {}
  void begin(const BeginArgs&) override {
    if (s_.on_begin) s_.on_begin();
  }
  std::optional<fs::path> finish(const std::optional<fs::path>&) override { return s_.result; }
  void cancel() override {}
  Json last_selection_global() const override { return s_.selection; }
  Json last_capture_info() const override { return s_.info; }

 private:
  Script& s_;
};

// A backend whose screen checks and window exclusion are scripted.
class CaptureBackend : public test::FakeWindowSystem {
 public:
  bool has_screen_permission() override { return permitted; }
  void request_screen_permission() override { ++permission_requests; }
  bool can_capture_screen() override { return capturable; }
  bool exclude_from_capture(std::uintptr_t id, bool excluded) override {
    exclusions.emplace_back(id, excluded);
    return excludes;
  }
  std::optional<winsys::AppIdentity> foreground_app() override {
    ++foreground_asked;
    return focused_app;
  }
  bool focus_window(const winsys::WindowRow& row) override {
    focused.push_back(row.handle.value_or(0));
    return true;
  }
  bool permitted = true, capturable = true, excludes = false;
  std::vector<std::pair<std::uintptr_t, bool>> exclusions;
  std::optional<winsys::AppIdentity> focused_app;  // who holds the focus: nobody by default
  int foreground_asked = 0;
  std::vector<std::int64_t> focused;  // windows handed the focus
};

class CaptureHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    winsys::detail::install(backend_);
    configure(Json::object());
    QImage img(320, 200, QImage::Format_RGB32);
    img.fill(QColor("#3060c0"));
    image_ = dir_.path() / "veltrin-shot.png";
    ASSERT_TRUE(img.save(QString::fromStdString(image_.string())));
    script_.result = image_;
  }
  void TearDown() override {
    button_.reset();
    publish_settings(Settings{});
  }

  void configure(const Json& doc) { publish_settings(derive_settings(doc, std::nullopt)); }
  fs::path profile_dir() const { return home_.path() / ".config" / "VeltrinVoice" / "dev"; }

  stt::RecorderSettings recorder_settings() {
    stt::RecorderSettings s;
    s.speech_model = "parakeet-tdt-0.6b-v3";
    s.audio.backend = no_audio_ ? nullptr : mic_;
    if (no_audio_) s.audio.error = "libportaudio.so.2: cannot open shared object file";
    s.language = [] { return std::string("en"); };
    s.live = [] { return Json{{"cadence", "end"}, {"caption", false}, {"endpoint_ms", 700}}; };
    s.builders.make_engine = [this](const std::string&, auto&&...) {
      return std::shared_ptr<stt::TranscriptionEngine>(engine_);
    };
    s.builders.default_engine = [](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(); };
    s.best_provider = [](const std::string&) { return std::string("cpu"); };
    s.cpu_count = [] { return 4; };
    s.record_join_s = 0.5;
    s.discard_join_s = 0.5;
    return s;
  }

  // A ready button (or, with a model that fails to load, one in error) with its recorder and the
  // scripted capturer behind the real controller.
  FloatingButton& make(const char* expected_state = "ready") {
    ButtonOptions o;
    o.monotonic = [this] { return now_; };
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = profile_dir();
    button_ = std::make_unique<FloatingButton>(o);
    auto* rec = new stt::AudioRecorder(recorder_settings());
    button_->_connect_recorder(rec);
    rec->load_model();
    EXPECT_TRUE(QTest::qWaitFor([&] { return button_->_state == expected_state; }, 5000)) << button_->_state;
    veltrin::ControllerOptions co;
    co.capturer_factory = [this] {
      ++script_.made;
      return std::make_unique<ScriptedCapturer>(script_);
    };
    install_capture_controller(*button_, std::move(co));
    return *button_;
  }
  veltrin::VeltrinController& ctl() { return *button_->_veltrin_controller(); }
  bool settle(FloatingButton& b) {
    return QTest::qWaitFor([&] { return b._state == "ready" && !b.recorder->_transcribing() && !ctl().active(); }, 5000);
  }
  QString toast(FloatingButton& b) {
    return b._toast_widget && b._toast_widget->isVisible() ? b._toast_widget->text() : QString();
  }
  int toast_ms(FloatingButton& b) { return b._toast_widget->dismiss_timer()->interval(); }
  // The offscreen platform keeps a toast that was shown as the focused window, even hidden, and
  // a capture's paste waits to see our focus leave; on a desktop a toast never takes it.
  void hide_toast(FloatingButton& b) {
    delete b._toast_widget;
    b._toast_widget = nullptr;
  }
  // Speech while a capture with a note selects.
  void speak() {
    ASSERT_TRUE(mic_->wait_open(5.0));
    for (int i = 0; i < 3; ++i) mic_->deliver(CAPTURE_LOUD);
  }

  test::PrivateHome home_;
  test::TempDir dir_;
  fs::path image_;
  test::FakeDesktop desk_;
  std::shared_ptr<CaptureBackend> backend_ = std::make_shared<CaptureBackend>();
  std::shared_ptr<FakeAudioBackend> mic_ = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>("hello");
  bool no_audio_ = false;
  double now_ = 500.0;
  Script script_;
  std::unique_ptr<FloatingButton> button_;
};

// ---- Shortcuts, the pill, the spoken note --------------------------------------------------

TEST_F(CaptureHost, ShortcutsStartFinishOrAreIgnoredAndTheNoteLandsOnceWithItsActions) {
  const fs::path log_file = dir_.path() / "actions.md";
  configure({{"output_actions",
              {{"definitions", {{"a_log", {{"type", "append_file"}, {"label", "Log"}, {"path", log_file.string()}}}}},
               {"default", {{"chain", {"a_log"}}, {"deliver", "normal"}}}}}});
  FloatingButton& b = make();

  // Busy with a dictation: the capture shortcut is ignored.
  b._handle_click();
  ASSERT_EQ(b._state, "recording");
  b._veltrin_hotkey(true);
  EXPECT_EQ(script_.made, 0);
  EXPECT_FALSE(ctl().active());
  b._cancel_in_flight();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.recorder->_transcribing() && !b.recorder->is_recording(); }, 5000));
  ASSERT_EQ(b._state, "ready");
  hide_toast(b);

  // Ready: the shortcut starts a capture with a note; the pill records.
  b._veltrin_hotkey(true);
  EXPECT_EQ(ctl().state(), VeltrinState::SELECTING);
  EXPECT_EQ(b._state, "recording");
  EXPECT_EQ(b._visual_state(), "crop_talk");
  speak();
  // While selecting, any shortcut finishes; while processing, it does nothing.
  b._veltrin_hotkey(false);
  EXPECT_EQ(ctl().state(), VeltrinState::PROCESSING);
  EXPECT_EQ(b._state, "processing");
  b._veltrin_hotkey(true);
  EXPECT_EQ(ctl().state(), VeltrinState::PROCESSING);
  EXPECT_EQ(script_.made, 1);

  ASSERT_TRUE(settle(b));
  QTest::qWait(50);  // room for a stray second transcription
  ASSERT_EQ(b._history.size(), 1u);
  const HistoryEntry& e = b._history.front();
  EXPECT_EQ(e.kind, "veltrin");
  EXPECT_EQ(e.text, "Hello");
  EXPECT_EQ(e.image_path, image_.string());
  EXPECT_EQ(e.meta["capture"], script_.info);
  EXPECT_EQ(e.meta["cleanup"], true);  // the spoken note's dictation meta
  EXPECT_EQ(b._veltrin_last_entry_id, e.id);
  EXPECT_EQ(b._veltrin_last_image, image_.string());
  // The route's output actions ran on the note.
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(log_file) && test::read_text(log_file) == "Hello\n"; }, 5))
      << (fs::exists(log_file) ? test::read_text(log_file) : "no file");
}

TEST_F(CaptureHost, ARefusedTakeGetsExactlyOneEmptyTranscription) {
  no_audio_ = true;
  FloatingButton& b = make();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "finished");
    b._history.clear();
    b._veltrin_hotkey(true);
    ASSERT_EQ(ctl().state(), VeltrinState::SELECTING);
    EXPECT_TRUE(ctl().with_voice());
    hide_toast(b);
    if (cancel)
      b._on_cancel_hotkey_pressed();  // Esc
    else
      b._veltrin_hotkey(true);
    EXPECT_EQ(ctl().state(), VeltrinState::PROCESSING);  // the empty one is queued, not yet here
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl().active(); }, 2000));
    QTest::qWait(50);
    EXPECT_EQ(b._state, "ready");
    if (cancel) {
      EXPECT_TRUE(b._history.empty());
    } else {
      ASSERT_EQ(b._history.size(), 1u);  // the image alone
      EXPECT_EQ(b._history.front().text, "");
      EXPECT_EQ(b._history.front().image_path, image_.string());
    }
  }
}

TEST_F(CaptureHost, ACaptureEndsInTheStateTheButtonHadBeforeIt) {
  engine_ = std::make_shared<BrokenEngine>();
  FloatingButton& b = make("error");
  const std::string not_ready = "VeltrinVoice can't record right now (its speech model isn't ready).";
  // An agent's captures are taken without a model: one finished (its note refused), one cancelled.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "finished");
    auto ticket = b._bridge_begin_capture(true, "Claude Code", Json(nullptr));
    ASSERT_EQ(ctl().state(), VeltrinState::SELECTING);
    EXPECT_EQ(b._state, "recording");
    hide_toast(b);
    if (cancel)
      b._on_cancel_hotkey_pressed();
    else
      b._veltrin_hotkey(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl().active(); }, 2000));
    QTest::qWait(50);
    ASSERT_TRUE(ticket->is_set());
    EXPECT_EQ(ticket->result().value_or(Json())["ok"], !cancel);
    EXPECT_EQ(b._state, "error");
    EXPECT_EQ(b._visual_state(), "error");
    // A question cannot be answered without a model: refused at once, not left to time out.
    auto ask = b._bridge_begin_ask("Which file?", "Claude Code");
    ASSERT_TRUE(ask->is_set());
    EXPECT_EQ(ask->result(), std::optional<Json>(Json{{"ok", false}, {"message", not_ready}}));
    EXPECT_FALSE(b._bridge_ask_ticket);
    b._bridge_decline_until = 0.0;
  }

  // A model that loads while a capture runs leaves the capture's look alone and is there after it.
  auto ticket = b._bridge_begin_capture(false, "Claude Code", Json(nullptr));
  ASSERT_EQ(ctl().state(), VeltrinState::SELECTING);
  b._on_model_loaded(true);
  EXPECT_EQ(b._state, "processing");
  b._veltrin_hotkey(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl().active(); }, 2000));
  EXPECT_EQ(b._state, "ready");
  auto ask = b._bridge_begin_ask("Which file?", "Claude Code");
  EXPECT_FALSE(ask->is_set());
  EXPECT_EQ(b._bridge_ask_ticket, ask);
}

TEST_F(CaptureHost, ATakeThatEndsByItselfBeforeTheFinishStillEndsTheCapture) {
  FloatingButton& b = make();
  mic_->fail_open("no default input device");
  b._veltrin_hotkey(true);
  ASSERT_EQ(ctl().state(), VeltrinState::SELECTING);
  // The recorder gives up on the microphone and hands back its (empty) transcript at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b.recorder->is_recording(); }, 2000));
  QTest::qWait(50);
  EXPECT_EQ(ctl().state(), VeltrinState::SELECTING);
  hide_toast(b);
  b._veltrin_hotkey(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl().active(); }, 2000));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().image_path, image_.string());
}

// The take can end while the capture is still starting (its windows are being hidden, which lets
// queued events through): the empty note is held for the finish, not dropped, so the capture
// does not wait in "processing" for a transcript that has come and gone.
TEST_F(CaptureHost, ATakeThatEndsWhileTheCaptureStartsStillEndsTheCapture) {
  FloatingButton* button = nullptr;
  bool ended_during_start = false;
  script_.on_begin = [&] {
    ended_during_start = QTest::qWaitFor([&] { return !button->recorder->is_recording(); }, 2000);
    QTest::qWait(50);  // the recorder's queued transcript is handled here, mid-start
  };
  FloatingButton& b = make();
  button = &b;
  mic_->fail_open("no default input device");
  b._veltrin_hotkey(true);
  ASSERT_TRUE(ended_during_start);
  ASSERT_EQ(ctl().state(), VeltrinState::SELECTING);
  hide_toast(b);
  b._veltrin_hotkey(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl().active(); }, 2000));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().image_path, image_.string());
}

// The overlays held the focus: after Esc the window it came from gets it back when the window
// manager leaves it nowhere, and is left alone when the focus went somewhere.
TEST_F(CaptureHost, AnEscapedCaptureHandsTheFocusBackOnlyWhereItWentNowhere) {
  backend_->test::FakeWindowSystem::focus_window = true;  // can_focus_window
  backend_->foreground = winsys::TargetRef(std::int64_t{0x600006});
  FloatingButton& b = make();
  b._veltrin_hotkey(false);
  ASSERT_EQ(ctl().state(), VeltrinState::SELECTING);
  b._veltrin->cancel();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !backend_->focused.empty(); }, 3000));
  EXPECT_EQ(backend_->focused, std::vector<std::int64_t>{0x600006});

  backend_->focused.clear();
  backend_->focused_app = winsys::AppIdentity{"x11", "editor", "Editor", "", "Editor", "notes", 4242};
  b._veltrin_hotkey(false);
  ASSERT_EQ(ctl().state(), VeltrinState::SELECTING);
  const int asked = backend_->foreground_asked;
  b._veltrin->cancel();
  ASSERT_TRUE(QTest::qWaitFor([&] { return backend_->foreground_asked > asked; }, 3000));
  QCoreApplication::processEvents();
  EXPECT_TRUE(backend_->focused.empty());
}

TEST_F(CaptureHost, ClipboardInsertModeNeverPastesAndSmartModeDoes) {
  struct Case {
    const char* mode;
    bool pastes;
    QString toast;
  };
  for (const Case& k : {Case{"clipboard", false, "Image (or its path) on clipboard \u2014 press Ctrl/Cmd+V"},
                        Case{"smart", true, ""}}) {
    SCOPED_TRACE(k.mode);
    configure({{"insert_mode", k.mode}});
    backend_->pastes.clear();
    FloatingButton& b = make();
    b._veltrin_hotkey(false);
    EXPECT_EQ(b._state, "processing");  // image only: the spinner
    b._veltrin_hotkey(false);
    ASSERT_TRUE(settle(b));
    EXPECT_EQ(!backend_->pastes.empty(), k.pastes);
    EXPECT_EQ(toast(b), k.toast);
    EXPECT_EQ(b._veltrin_last_pasted, k.pastes);
    if (k.pastes) EXPECT_EQ(b.toolTip(), "Zori & Vodaz: image pasted");
  }
}

// ---- An agent's capture ---------------------------------------------------------------------

TEST_F(CaptureHost, AnAgentsCaptureGoesToTheAgentNotTheTarget) {
  struct Case {
    bool abandoned;
    std::string toast;
  };
  for (const Case& k :
       {Case{false, "Sent to Claude Code"},
        Case{true, "Capture saved to History \u2014 the AI app stopped waiting, but can fetch it with get_last_capture"}}) {
    SCOPED_TRACE(k.toast);
    FloatingButton& b = make();
    QGuiApplication::clipboard()->setText("mine");
    backend_->pastes.clear();
    auto ticket = std::make_shared<CaptureTicket>();
    if (k.abandoned) ticket->abandon();
    b._bridge_capture_ticket = ticket;
    b._bridge_capture_client = "Claude Code";
    b._veltrin_hotkey(false);
    b._veltrin_hotkey(false);
    ASSERT_TRUE(settle(b));
    ASSERT_TRUE(ticket->is_set());
    const Json answer = ticket->result().value_or(Json());
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["path"], image_.string());
    EXPECT_EQ(answer["info"], script_.info);
    EXPECT_TRUE(answer["content_hash"].is_string());  // the record the bridge sends, with its wire copy
    EXPECT_EQ(toast(b).toStdString(), k.toast);
    EXPECT_EQ(toast_ms(b), 4500);
    EXPECT_EQ(b.toolTip().toStdString(), k.toast);
    EXPECT_TRUE(backend_->pastes.empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "mine");
    ASSERT_EQ(b._history.size(), 1u);
    EXPECT_EQ(b._history.front().meta["agent"], "Claude Code");
    EXPECT_FALSE(b._bridge_capture_ticket);
    EXPECT_EQ(b._bridge_decline_until, 0.0);
  }
}

TEST_F(CaptureHost, AnAgentsCaptureThatEndsEmptyIsDeclinedWithACoolDown) {
  for (const bool by_esc : {true, false}) {
    SCOPED_TRACE(by_esc ? "Esc" : "nothing selected");
    FloatingButton& b = make();
    script_.result.reset();
    script_.selection = nullptr;
    auto ticket = std::make_shared<CaptureTicket>();
    b._bridge_capture_ticket = ticket;
    b._bridge_capture_client = "Cursor";
    const size_t logged = test::process_log_lines().size();
    b._veltrin_hotkey(false);
    if (by_esc)
      b._cancel_in_flight();
    else
      b._veltrin_hotkey(false);
    EXPECT_FALSE(ctl().active());
    ASSERT_TRUE(ticket->is_set());
    EXPECT_EQ(ticket->result(), std::optional<Json>(Json{{"ok", false}, {"message", "The user declined the capture."}}));
    EXPECT_EQ(b._bridge_decline_until, now_ + BRIDGE_DECLINE_COOLDOWN_S);
    EXPECT_TRUE(b._history.empty());
    const std::vector<std::string> lines = test::process_log_lines();
    const std::vector<std::string> since(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end());
    EXPECT_GE(test::find_line(since, test::LOG_STAMP + R"( \[INFO *\] .*\] mcp: request_capture declined by the user)"), 0);
  }
}

// ---- What the host remembers and records ----------------------------------------------------

TEST_F(CaptureHost, TheSameRegionTwiceWritesTheConfigurationOnce) {
  FloatingButton& b = make();
  const fs::path config = profile_dir() / "config.json";
  auto capture = [&] {
    b._veltrin_hotkey(false);
    b._veltrin_hotkey(false);
    ASSERT_TRUE(settle(b));
  };
  capture();
  ASSERT_TRUE(fs::exists(config));
  EXPECT_EQ(util::parse_json(test::read_text(config)).value_or(Json())["veltrin_last_region"], REGION);
  EXPECT_EQ(settings()->CONFIG["veltrin_last_region"], REGION);
  fs::remove(config);
  capture();
  EXPECT_FALSE(fs::exists(config)) << "an unchanged region was written again";
  script_.selection["w"] = 321;
  capture();
  ASSERT_TRUE(fs::exists(config));
  EXPECT_EQ(ctl().config().last_region["w"], 321);
}

TEST_F(CaptureHost, EntryMetaBelongsToItsOwnCapture) {
  FloatingButton& b = make();
  // A spoken note without an image: no capture record even though one is pending.
  script_.result.reset();
  b._veltrin_hotkey(true);
  speak();
  b._veltrin_hotkey(true);
  ASSERT_TRUE(settle(b));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().text, "Hello");
  EXPECT_FALSE(b._history.front().meta.contains("capture"));
  EXPECT_TRUE(b._history.front().meta.contains("cleanup"));
  // An image-only capture afterwards carries none of that note's meta.
  script_.result = image_;
  b._veltrin_hotkey(false);
  b._veltrin_hotkey(false);
  ASSERT_TRUE(settle(b));
  ASSERT_EQ(b._history.size(), 2u);
  EXPECT_EQ(b._history.front().meta, (Json{{"capture", script_.info}}));
}

TEST_F(CaptureHost, WindowSnapIsSavedOnlyWhenItChanges) {
  FloatingButton& b = make();
  const fs::path config = profile_dir() / "config.json";
  b._set_veltrin_window_snap(true);  // already on
  EXPECT_FALSE(fs::exists(config));
  b._set_veltrin_window_snap(false);
  ASSERT_TRUE(fs::exists(config));
  EXPECT_EQ(util::parse_json(test::read_text(config)).value_or(Json())["veltrin"]["window_snap"], false);
  EXPECT_FALSE(settings()->VELTRIN["window_snap"]);
  EXPECT_FALSE(ctl().config().window_snap);
  // A settings apply builds the configuration again from the globals and keeps it.
  b._apply_veltrin_settings();
  EXPECT_FALSE(ctl().config().window_snap);
}

TEST_F(CaptureHost, TheButtonsWindowsLeaveTheGrabAndComeBack) {
  for (const bool excludes : {false, true}) {
    SCOPED_TRACE(excludes ? "the window system excludes them" : "hidden for the grab");
    backend_->excludes = excludes;
    backend_->exclusions.clear();
    FloatingButton& b = make();
    b.show();
    b._show_hover_tab();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
    script_.visible_at_grab.clear();
    script_.on_begin = [&] { script_.visible_at_grab = {b.isVisible(), b._hover_tab->isVisible()}; };
    b._veltrin_hotkey(false);
    EXPECT_EQ(script_.visible_at_grab, (std::vector<bool>{excludes, excludes}));
    EXPECT_TRUE(b.isVisible());
    EXPECT_TRUE(b._hover_tab->isVisible());
    EXPECT_TRUE(b._capture_hidden.empty());
    // Each window was asked to be left out, and let back in after the grab.
    const auto id = static_cast<std::uintptr_t>(b.internalWinId());
    EXPECT_NE(std::find(backend_->exclusions.begin(), backend_->exclusions.end(), std::make_pair(id, true)),
              backend_->exclusions.end());
    EXPECT_EQ(backend_->exclusions.back().second, false);
    ctl().cancel();
    script_.on_begin = nullptr;
  }
}

// ---- Refusals, failures, junk ----------------------------------------------------------------

TEST_F(CaptureHost, NoScreenPermissionOrNoCaptureRefusesWithoutRecording) {
  struct Case {
    bool permitted, capturable;
    QString toast;
  };
  for (const Case& k : {Case{false, true, "Grant screen-capture permission, then veltrin again"},
                        Case{true, false,
                             "Screen capture isn't available on this session yet (Wayland needs the desktop portal)"}}) {
    SCOPED_TRACE(k.toast.toStdString());
    backend_->permitted = k.permitted;
    backend_->capturable = k.capturable;
    FloatingButton& b = make();
    b._veltrin_hotkey(true);
    EXPECT_FALSE(ctl().active());
    EXPECT_EQ(b._state, "ready");
    EXPECT_EQ(toast(b), k.toast);
    EXPECT_EQ(mic_->opens(), 0);
    EXPECT_EQ(script_.made, 0);
  }
}

TEST_F(CaptureHost, AFailedStartOnTheShortcutPathIsCaughtAndSaid) {
  FloatingButton& b = make();
  struct Failing : CaptureView {
    void toggle(bool) override { throw std::runtime_error("PortAudio exploded"); }
  };
  b._veltrin = std::make_unique<Failing>();
  EXPECT_NO_THROW(b._veltrin_hotkey(true));
  EXPECT_EQ(b._state, "ready");
  EXPECT_EQ(toast(b), "Couldn't start Zori & Vodaz \u2014 the microphone didn't start.");
}

TEST_F(CaptureHost, JunkCaptureSettingsFallBackToDefaults) {
  const std::vector<Json> docs = {
      {{"veltrin", "junk"}, {"veltrin_last_region", "junk"}},
      {{"veltrin", {{"delivery", 5}, {"quality", "ultra"}, {"save_dir", 7}, {"hotkey", 3}}},
       {"veltrin_last_region", {{"x", "a"}, {"y", 0}, {"w", 10}, {"h", 10}}}},
      {{"veltrin", Json::array()}, {"veltrin_last_region", {{"x", 0}, {"y", 0}, {"w", 1e12}, {"h", 5}}}},
  };
  for (const Json& doc : docs) {
    SCOPED_TRACE(doc.dump());
    configure(doc);
    const veltrin::VeltrinConfig c = veltrin_config_from_settings(*settings());
    EXPECT_EQ(c.delivery, "auto");
    EXPECT_EQ(c.quality, "high");
    EXPECT_FALSE(c.save_dir);
    EXPECT_TRUE(c.window_snap);
    EXPECT_TRUE(c.last_region.is_null());
    FloatingButton& b = make();
    b._veltrin_hotkey(false);
    b._veltrin_hotkey(false);
    ASSERT_TRUE(settle(b));
    EXPECT_EQ(b._history.size(), 1u);
  }
}

TEST_F(CaptureHost, ATranscriptAfterTheCaptureEndedIsAnOrdinaryDictation) {
  FloatingButton& b = make();
  b._veltrin_hotkey(false);
  b._veltrin_hotkey(false);
  ASSERT_TRUE(settle(b));
  b._on_transcribed("hello again");
  ASSERT_TRUE(settle(b));
  ASSERT_EQ(b._history.size(), 2u);
  EXPECT_EQ(b._history.front().kind, "voice");
  EXPECT_EQ(b._history.front().text, "Hello again");
}

TEST_F(CaptureHost, StartUpSweepsOldCapturesButKeepsThoseTheHistoryShows) {
  test::TempDir tmp;
  const std::optional<std::string> old_tmp = util::getenv_opt("TMPDIR");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const fs::path dir = veltrin::veltrin_dir();
  auto old_capture = [&](const std::string& name) {
    const fs::path p = dir / name;
    test::write_text(p, "png");
    struct utimbuf t {1000, 1000};
    ::utime(p.c_str(), &t);
    return p;
  };
  const fs::path shown = old_capture("veltrin-20000101-000000-11111111.png");
  const fs::path stale = old_capture("veltrin-20000101-000000-22222222.png");
  test::write_text(profile_dir() / "history.json",
                   Json::array({{{"id", "1"}, {"ts", "09:00"}, {"text", ""}, {"kind", "veltrin"},
                                 {"image_path", shown.string()}, {"day", "2000-01-01"}, {"meta", Json::object()}}})
                       .dump());
  configure({{"history_enabled", true}});
  FloatingButton& b = make();
  ASSERT_EQ(b._history.size(), 1u);
  b._veltrin_cleanup.join();
  EXPECT_TRUE(fs::exists(shown));
  EXPECT_FALSE(fs::exists(stale));
  button_.reset();
  if (old_tmp)
    ::setenv("TMPDIR", old_tmp->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// The hole a hidden window leaves until the application beneath repaints it: the window
// server clears what the window covered. A window cut to its outline (the pill, where no
// compositor runs) leaves a hole of that outline; the spot's corners keep what they showed.
TEST(ClearedHole, TellsAnUnpaintedHoleFromWhatLiesBeneath) {
  const QRect spot(10, 10, 40, 20);
  const QRect area = spot.adjusted(-3, -3, 3, 3);
  const QColor app_colour("#2a9d6f"), pill_colour("#7c5cfc");
  auto picture = [&](const std::function<QColor(const QPoint&)>& colour_at) {
    QImage img(area.size(), QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) img.setPixelColor(x, y, colour_at(area.topLeft() + QPoint(x, y)));
    return img;
  };
  // The pill's outline inside its window: everything but the corners.
  const auto in_outline = [&](const QPoint& p) {
    return spot.contains(p) && !((p.x() < spot.left() + 4 || p.x() > spot.right() - 4) &&
                                 (p.y() < spot.top() + 4 || p.y() > spot.bottom() - 4));
  };
  const QImage covered = picture([&](const QPoint& p) { return in_outline(p) ? pill_colour : app_colour; });
  struct Case {
    const char* name;
    std::function<QColor(const QPoint&)> now;
    bool hole;
  };
  const std::vector<Case> cases = {
      {"the outline cleared, the corners as they were",
       [&](const QPoint& p) { return in_outline(p) ? QColor(Qt::black) : app_colour; }, true},
      {"the whole window cleared", [&](const QPoint& p) { return spot.contains(p) ? QColor(Qt::black) : app_colour; },
       true},
      {"repainted by the application beneath", [&](const QPoint&) { return app_colour; }, false},
      {"black beyond the spot too (a dark window beneath)", [&](const QPoint&) { return QColor(Qt::black); }, false},
      {"half repainted", [&](const QPoint& p) { return in_outline(p) && p.x() < spot.center().x() ? QColor(Qt::black) : app_colour; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::cleared_hole(picture(c.now), covered, area, spot, {spot}), c.hole);
  }
}

}  // namespace
}  // namespace vv::app
