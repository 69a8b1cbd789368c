// The dictation controller on a real floating button and a real recorder whose microphone and
// speech engine are scripted: every state change of a take, the routing of its transcript,
// the plain finish (delivery, history, after-insert key, output actions) and the model's load,
// retry, download progress and engine change.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QTest>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/fake_audio.h"
#include "support/fake_keystores.h"
#include "support/fake_engine.h"
#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/stt/factory.h"
#include "veltrinvoice/util/env.h"

namespace vv::app {
namespace {

using test::FakeAudioBackend;
using test::FakeEngine;
using util::Json;

// A button that remembers every state it painted.
class Probe : public FloatingButton {
 public:
  using FloatingButton::FloatingButton;
  std::vector<std::string> painted;
  // Queued calls delivered to the button (signals, posted callables).
  int queued_calls = 0;

 protected:
  void paintEvent(QPaintEvent* e) override {
    if (painted.empty() || painted.back() != _state) painted.push_back(_state);
    FloatingButton::paintEvent(e);
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::MetaCall) ++queued_calls;
    return FloatingButton::event(e);
  }
};

// An engine whose load can be made to fail, or held until the test lets it go on.
class LoadableEngine : public FakeEngine {
 public:
  using FakeEngine::FakeEngine;
  void load() override {
    if (hold_load.valid()) {
      loading = true;
      hold_load.wait();
    }
    if (fail_load) throw stt::EngineError("model files are missing");
    FakeEngine::load();
  }
  std::atomic<bool> fail_load{false};
  std::shared_future<void> hold_load;
  std::atomic<bool> loading{false};
};

const std::vector<float> LOUD(stt::AudioRecorder::BLOCK_FRAMES, 0.3f);

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    configure(Json::object());
  }
  void TearDown() override {
    button_.reset();  // the button owns its recorder
    publish_settings(Settings{});
  }

  void configure(const Json& doc) { publish_settings(derive_settings(doc, std::nullopt)); }

  stt::RecorderSettings recorder_settings() {
    stt::RecorderSettings s;
    s.speech_model = "parakeet-tdt-0.6b-v3";
    s.audio.backend = no_audio_ ? nullptr : mic_;
    if (no_audio_) s.audio.error = "libportaudio.so.2: cannot open shared object file";
    s.language = [] { return std::string("en"); };
    s.live = [] { return Json{{"cadence", "end"}, {"caption", false}, {"endpoint_ms", 700}}; };
    s.builders.make_engine = [this](const std::string& id, auto&&...) {
      std::lock_guard lock(mu_);
      built_.push_back(id);
      if (real_engine_) return real_engine_;
      return std::shared_ptr<stt::TranscriptionEngine>(engine_);
    };
    s.builders.default_engine = [](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(); };
    s.best_provider = [](const std::string&) { return std::string("cpu"); };
    s.cpu_count = [] { return 4; };
    s.capture_profile_ctx = [this] { return foreground_; };
    s.record_join_s = 0.5;
    s.discard_join_s = 0.5;
    return s;
  }

  // A button with its recorder wired and its model loaded (or failed). A shown one paints (and
  // counts as the active window, so its pastes are refused as they would be into itself).
  Probe& make(bool load = true, bool shown = false) {
    ButtonOptions o;
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = home_.path() / ".config" / "VeltrinVoice" / "dev";
    button_ = std::make_unique<Probe>(o);
    recorder_ = new stt::AudioRecorder(recorder_settings());
    button_->_connect_recorder(recorder_);
    if (shown) button_->show();
    if (load) {
      recorder_->load_model();
      EXPECT_TRUE(QTest::qWaitFor([&] { return button_->_state != "loading"; }, 5000));
    }
    return *button_;
  }

  // One whole take: click, some loud audio, click, then wait until the button is settled.
  void take(Probe& b, int blocks = 3) {
    const int opens = mic_->opens();
    b._handle_click();
    ASSERT_EQ(b._state, "recording");
    ASSERT_TRUE(mic_->wait_open(5.0, opens + 1));
    for (int i = 0; i < blocks; ++i) mic_->deliver(LOUD);
    b._handle_click();
    ASSERT_EQ(b._state, "processing");
  }
  bool settle(Probe& b) {
    return QTest::qWaitFor([&] { return b._state == "ready" && !recorder_->_transcribing(); }, 5000);
  }
  QString toast_text(Probe& b) { return b._toast_widget ? b._toast_widget->text() : QString(); }

  test::PrivateHome home_;
  test::FakeDesktop desk_;
  std::shared_ptr<FakeAudioBackend> mic_ = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<LoadableEngine> engine_ = std::make_shared<LoadableEngine>("hello");
  std::shared_ptr<stt::TranscriptionEngine> real_engine_;  // when set, built in place of `engine_`
  bool no_audio_ = false;
  std::optional<winsys::AppIdentity> foreground_;
  std::mutex mu_;
  std::vector<std::string> built_;
  stt::AudioRecorder* recorder_ = nullptr;
  std::unique_ptr<Probe> button_;

 private:
};

TEST_F(Controller, AWholeTakeIsDeliveredRecordedAndTheButtonIsReadyAgain) {
  Probe& b = make();
  ASSERT_EQ(b._state, "ready");
  QGuiApplication::clipboard()->setText("user's clipboard");
  take(b);
  ASSERT_TRUE(settle(b));
  ASSERT_EQ(b._history.size(), 1u);
  const HistoryEntry& e = b._history.front();
  EXPECT_EQ(e.text, "Hello");  // cleaned and capitalised
  EXPECT_EQ(e.kind, "voice");
  EXPECT_EQ(e.meta, (Json{{"cleanup", true}, {"vocab", true}, {"profile", ""}, {"actions", Json::array()}}));
  EXPECT_EQ(b.toolTip(), "Inserted at cursor");
  EXPECT_EQ((desk_.keyboard->events), (std::vector<std::string>{"down:<ctrl>", "down:v", "up:v", "up:<ctrl>"}));
  EXPECT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->text() == "user's clipboard"; }, 2000));
  take(b);
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(b._history.size(), 2u);
  EXPECT_EQ(b._history.front().id, std::to_string(std::stoi(b._history.back().id) + 1));
}

TEST_F(Controller, OnlyTheFirstTakeAttemptPaintsStarting) {
  Probe& b = make(true, true);
  take(b);
  ASSERT_TRUE(settle(b));
  EXPECT_NE(std::find(b.painted.begin(), b.painted.end(), "starting"), b.painted.end());
  b.painted.clear();
  take(b);
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(std::find(b.painted.begin(), b.painted.end(), "starting"), b.painted.end());
}

TEST_F(Controller, EmptyOrBlankTranscriptsGoBackToReadyWithNothingDone) {
  Probe& b = make();
  for (const char* heard : {"", "   \n\t"}) {
    SCOPED_TRACE(std::string("heard '") + heard + "'");
    engine_->set_decoder([heard](std::span<const float>) { return std::string(heard); });
    QGuiApplication::clipboard()->setText("untouched");
    desk_.keyboard->events.clear();
    take(b);
    ASSERT_TRUE(settle(b));
    EXPECT_TRUE(b._history.empty());
    EXPECT_TRUE(desk_.keyboard->events.empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
  }
}

TEST_F(Controller, ARefusedFirstStartGoesBackToReadyAndSaysWhyOnce) {
  no_audio_ = true;
  Probe& b = make(true, true);
  ASSERT_EQ(b._state, "ready");
  b._handle_click();
  EXPECT_EQ(b._state, "ready");
  EXPECT_NE(std::find(b.painted.begin(), b.painted.end(), "starting"), b.painted.end());
  EXPECT_TRUE(b._first_take_started);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !toast_text(b).isEmpty(); }, 2000));
  EXPECT_EQ(toast_text(b).toStdString(), stt::MSG_BACKEND_UNAVAILABLE);
  EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 8000);
  b.painted.clear();
  b._handle_click();  // the second attempt skips "starting"
  EXPECT_EQ(b._state, "ready");
  EXPECT_EQ(std::find(b.painted.begin(), b.painted.end(), "starting"), b.painted.end());
}

TEST_F(Controller, WithoutAMicrophoneTheTakeEndsAtOnceAndSaysSo) {
  Probe& b = make(true, true);
  mic_->fail_open("no default input device");
  b._handle_click();
  // Back to ready by itself, with no second click and nothing decoded or delivered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 5000)) << b._state;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !toast_text(b).isEmpty(); }, 2000));
  EXPECT_EQ(toast_text(b).toStdString(), stt::MSG_NO_MICROPHONE);
  EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 8000);
  EXPECT_FALSE(recorder_->is_recording());
  EXPECT_EQ(engine_->calls(), 0);
  EXPECT_TRUE(b._history.empty());
  EXPECT_TRUE(desk_.keyboard->events.empty());
  // Once a microphone is there, the next click records as usual.
  mic_->fail_open("");
  take(b);
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(b._history.size(), 1u);
}

TEST_F(Controller, EscDuringTranscriptionDropsTheLateTranscript) {
  Probe& b = make();
  engine_->hold();
  take(b);
  ASSERT_TRUE(engine_->wait_calls(1, 5));
  // What Esc does while a take is transcribing.
  b._cancel_transcript = true;
  b._state = "ready";
  // A click before the transcription ends: the recorder refuses, and the drop mark stays.
  b._handle_click();
  EXPECT_EQ(b._state, "ready");
  EXPECT_TRUE(b._cancel_transcript);
  engine_->release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b._cancel_transcript; }, 5000));
  QTest::qWait(50);
  EXPECT_TRUE(b._history.empty());
  EXPECT_TRUE(desk_.keyboard->events.empty());
  EXPECT_EQ(b._state, "ready");
}

// What Esc throws away, and what it tells the user, in each state.
TEST_F(Controller, EscCancelsWhatIsInFlightAndSaysSo) {
  const QString cancelled = QString::fromUtf8("Recording cancelled \xE2\x80\x94 nothing was inserted.");
  Probe& b = make();

  // Recording: the audio is thrown away and nothing is transcribed.
  const int opens = mic_->opens();
  b._handle_click();
  ASSERT_TRUE(mic_->wait_open(5.0, opens + 1));
  mic_->deliver(LOUD);
  b._tick();
  b.setToolTip("something earlier");
  EXPECT_TRUE(b._cancel_in_flight());
  EXPECT_EQ(b._state, "ready");
  EXPECT_FALSE(recorder_->is_recording());
  EXPECT_EQ(b._wave_levels, std::vector<double>(WAVE_BARS, 0.0));
  EXPECT_EQ(b.toolTip(), "");
  EXPECT_EQ(toast_text(b), cancelled);
  EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 3000);
  ASSERT_TRUE(settle(b));
  QTest::qWait(50);
  EXPECT_EQ(engine_->calls(), 0);
  EXPECT_TRUE(b._history.empty());
  EXPECT_FALSE(b._cancel_transcript);

  // Processing while the engine decodes: the late transcript is dropped.
  engine_->hold();
  take(b);
  ASSERT_TRUE(engine_->wait_calls(1, 5));
  EXPECT_TRUE(b._cancel_in_flight());
  EXPECT_EQ(b._state, "ready");
  EXPECT_EQ(toast_text(b), QString::fromUtf8("Cancelled \xE2\x80\x94 nothing was inserted."));
  engine_->release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !b._cancel_transcript; }, 5000));
  EXPECT_TRUE(b._history.empty());
  EXPECT_TRUE(desk_.keyboard->events.empty());

  // A take that answers an agent's question: the question keeps waiting, and says so.
  b._bridge_ask_answering = true;
  b._handle_click();
  ASSERT_EQ(b._state, "recording");
  EXPECT_TRUE(b._cancel_in_flight());
  EXPECT_FALSE(b._bridge_ask_answering);
  EXPECT_EQ(toast_text(b), QString::fromUtf8("Answer cancelled \xE2\x80\x94 the question is still waiting in the "
                                             "button's right-click menu."));
  EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 5000);
  ASSERT_TRUE(settle(b));

  // Nothing in flight: nothing happens, and a model download goes on.
  b._toast_widget->hide();
  for (const char* idle : {"ready", "loading", "downloading", "error"}) {
    b._state = idle;
    EXPECT_FALSE(b._cancel_in_flight()) << idle;
    EXPECT_EQ(b._state, idle);
  }
  EXPECT_FALSE(b._toast_widget->isVisible());

  // A capture in progress is cancelled without a toast.
  struct Capture : CaptureView {
    int cancels = 0;
    bool active() const override { return true; }
    void cancel() override { ++cancels; }
  };
  auto capture = std::make_unique<Capture>();
  Capture* cap = capture.get();
  b._veltrin = std::move(capture);
  b._state = "ready";
  EXPECT_TRUE(b._cancel_in_flight());
  EXPECT_EQ(cap->cancels, 1);
  EXPECT_FALSE(b._toast_widget->isVisible());
}

// The recorder hands the transcript to the GUI thread before it says it has stopped
// transcribing; Esc in that gap must still keep the text out of the focused application.
TEST_F(Controller, EscAfterTheTranscriptWasQueuedStillDropsIt) {
  Probe& b = make();
  take(b);
  // Without running the event loop: the transcript is queued, not yet routed.
  for (int i = 0; i < 500 && recorder_->_transcribing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(recorder_->_transcribing());
  ASSERT_EQ(b._state, "processing");
  b._on_cancel_hotkey_pressed();
  EXPECT_EQ(b._state, "ready");
  EXPECT_TRUE(b._cancel_transcript);
  QTest::qWait(100);
  EXPECT_TRUE(b._history.empty());
  EXPECT_TRUE(desk_.keyboard->events.empty());
  EXPECT_FALSE(b._cancel_transcript);
  // The next take is not touched by the old mark.
  take(b);
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(b._history.size(), 1u);
}

TEST_F(Controller, TranscriptionFailuresToastOnceUnlessCancelled) {
  Probe& b = make();
  engine_->fail_with("decoder exploded");
  take(b);
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(b.toolTip(), "Couldn't transcribe \xE2\x80\x94 decoder exploded");
  EXPECT_EQ(toast_text(b), "Couldn't transcribe your speech. decoder exploded");
  EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 9000);
  EXPECT_TRUE(b._history.empty());

  // The texts are cut: 200 characters in the tooltip, 300 in the toast.
  b._on_transcribe_failed(QString(400, QChar(0x00E9)));
  EXPECT_EQ(b.toolTip().size(), QString("Couldn't transcribe \xE2\x80\x94 ").size() + 200);
  EXPECT_EQ(toast_text(b).size(), QString("Couldn't transcribe your speech. ").size() + 300);

  b._toast_widget->hide();
  b._cancel_transcript = true;
  b._on_transcribe_failed("after Esc");
  b._on_transcribe_failed("   ");
  EXPECT_FALSE(b._toast_widget->isVisible());
}

TEST_F(Controller, AModelThatFailsToLoadIsRetriedByAClick) {
  engine_->fail_load = true;
  Probe& b = make();
  ASSERT_EQ(b._state, "error");
  EXPECT_EQ(b.toolTip(), "Model failed to load \xE2\x80\x94 click to retry");
  EXPECT_EQ(toast_text(b), "");  // the start-up load was nobody's click
  b._handle_click();
  EXPECT_EQ(b._state, "loading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "error"; }, 5000));
  // A retry that fails says why, where the user just clicked.
  EXPECT_EQ(toast_text(b), "Couldn't load the speech model. model files are missing");
  EXPECT_TRUE(b._toast_widget->isVisible());
  b._toast_widget->hide();
  engine_->fail_load = false;
  b._handle_click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 5000));
  EXPECT_EQ(b.toolTip(), "");
  EXPECT_FALSE(b._toast_widget->isVisible());
  EXPECT_EQ(recorder_->load_error(), "");
  // Clicks are ignored while loading or downloading.
  for (const char* busy : {"loading", "downloading", "processing"}) {
    b._state = busy;
    b._handle_click();
    EXPECT_EQ(b._state, busy);
  }
}

// A first run without network: the click on the error look tries again and the toast names the
// unreachable hub with the sentence every online failure uses.
TEST_F(Controller, AnOfflineRetrySaysTheModelHubCannotBeReached) {
  test::TempDir cache;
  test::ScopedEnvVar cache_var("HF_HUB_CACHE", cache.path().string());
  test::ScopedEnvVar online("HF_HUB_OFFLINE", std::nullopt);
  test::ScopedEnvVar nowhere("HF_ENDPOINT", std::string("http://127.0.0.1:9"));
  real_engine_ = stt::make_engine("omnilingual-asr-300m-ctc");
  Probe& b = make(true, true);
  ASSERT_EQ(b._state, "error");
  b._handle_click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "error"; }, 10000));
  const QString toast = toast_text(b);
  EXPECT_TRUE(toast.startsWith(QStringLiteral("Couldn't load the speech model. Couldn't reach Hugging Face: ")))
      << toast.toStdString();
  EXPECT_TRUE(toast.endsWith(QStringLiteral(". Check your internet connection."))) << toast.toStdString();
  ASSERT_TRUE(b._toast_widget->isVisible());
  EXPECT_FALSE(test::save_screen(b._toast_widget->grab().toImage(), "toast_offline_model_retry").empty());
}

TEST_F(Controller, AButtonGoneDuringAModelLoadLeavesItsRecorderToTheLoadToFree) {
  std::promise<void> go_on;
  engine_->hold_load = go_on.get_future().share();
  Probe& b = make(/*load=*/false);
  auto freed = std::make_shared<std::atomic<bool>>(false);
  QObject::connect(recorder_, &QObject::destroyed, [freed] { freed->store(true); });
  b._state = "error";
  b._handle_click();  // the retry starts the load on its own thread
  ASSERT_EQ(b._state, "loading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine_->loading.load(); }, 5000));
  button_.reset();
  EXPECT_FALSE(freed->load());  // the load still uses it
  go_on.set_value();
  EXPECT_TRUE(QTest::qWaitFor([&] { return freed->load(); }, 5000));
}

TEST_F(Controller, AnEngineChangeWaitsUntilTheTakeIsOver) {
  Probe& b = make();
  const int opens = mic_->opens();
  b._handle_click();
  ASSERT_TRUE(mic_->wait_open(5.0, opens + 1));
  b._pending_engine_apply = Json{{"override", ""}, {"model", "whisper-small"}, {"online", Json::object()}, {"model_changed", true}};
  b._tick();
  EXPECT_EQ(b._state, "recording");
  EXPECT_TRUE(b._pending_engine_apply);
  mic_->deliver(LOUD);
  b._handle_click();
  ASSERT_TRUE(settle(b));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(std::count(built_.begin(), built_.end(), "whisper-small"), 0);
  }
  // The new load is held, so the check below sees the gap between the engines and not a load
  // that happened to finish first.
  std::promise<void> go_on;
  engine_->hold_load = go_on.get_future().share();
  b._tick();
  EXPECT_FALSE(b._pending_engine_apply);
  EXPECT_EQ(b._state, "loading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine_->loading.load(); }, 5000));
  EXPECT_FALSE(recorder_->model()) << "no take may start on the old engine";
  go_on.set_value();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 5000));
  std::lock_guard lock(mu_);
  EXPECT_EQ(built_.back(), "whisper-small");
}

TEST_F(Controller, AskingForAGpuThatIsNotThereExplains) {
  Probe& b = make();
  b._reload_model("gpu");
  EXPECT_EQ(b.toolTip(), "No GPU detected \xE2\x80\x94 using CPU");
  QMessageBox* box = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box != nullptr;
  }, 2000));
  EXPECT_EQ(box->windowTitle(), "GPU acceleration unavailable");
  EXPECT_EQ(box->text(), "No GPU acceleration is available on this machine \xE2\x80\x94 staying on CPU.");
  box->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._state == "ready"; }, 5000));
}

TEST_F(Controller, DownloadProgressShowsOnTheTooltip) {
  Probe& b = make();
  b._state = "loading";
  b._on_model_downloading(true);
  EXPECT_EQ(b._state, "downloading");
  EXPECT_EQ(b._dl_total_mb, 600.0);  // the catalog's "~0.6 GB" for the configured model
  const std::string name = b._dl_name;
  EXPECT_EQ(b.toolTip().toStdString(), "Downloading " + name + "\xE2\x80\xA6  0 / ~600 MB  \xC2\xB7  0%");
  b._on_download_progress(150.4);
  EXPECT_EQ(b.toolTip().toStdString(), "Downloading " + name + "\xE2\x80\xA6  150 / ~600 MB  \xC2\xB7  25%");
  b._on_model_downloading(false);
  EXPECT_EQ(b._state, "downloading");  // still loading what was fetched
  b._on_model_loaded(true);
  EXPECT_EQ(b._state, "ready");
  b._on_download_progress(10);  // late progress after the load changes only the number
  EXPECT_EQ(b._download_mb, 10);
  EXPECT_EQ(b.toolTip(), "");
}

TEST_F(Controller, ATranscriptWaitsQuietlyForALiveSegmentPasteThenLandsOnce) {
  Probe& b = make();
  b._in_live_segment = true;  // a segment's paste waits in its nested loop
  take(b);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder_->_transcribing(); }, 5000));
  QTest::qWait(20);
  const int calls = b.queued_calls;
  QTest::qWait(100);
  // Held back without going round the GUI thread's event loop.
  EXPECT_LT(b.queued_calls - calls, 5);
  EXPECT_EQ(b._state, "processing");
  EXPECT_TRUE(b._history.empty());
  // The segments drained: the transcript lands, once.
  b._in_live_segment = false;
  emit b.live_segments_drained();
  ASSERT_TRUE(settle(b));
  QTest::qWait(50);
  EXPECT_EQ(b._history.size(), 1u);
}

TEST_F(Controller, RoutesDeliveryAndActionsAsTheModeSays) {
  const auto log_file = home_.path() / "dictations.txt";
  const auto bad_dir = home_.path() / "a-file";
  test::write_text(bad_dir, "x");
  Json actions = {
      {"definitions",
       {{"a_log", {{"type", "append_file"}, {"label", "Log"}, {"path", log_file.string()}}},
        {"a_bad", {{"type", "append_file"}, {"label", "Broken"}, {"path", (bad_dir / "x.txt").string()}}}}},
      {"default", {{"chain", {"a_log"}}, {"deliver", "off"}}},
      {"by_mode", {{"polish", {{"chain", {"a_log", "a_bad"}}, {"deliver", "normal"}}}}},
  };
  configure(Json{{"output_actions", actions}});
  Probe& b = make();
  QGuiApplication::clipboard()->setText("untouched");

  // Delivery off: nothing on the clipboard or in the target, an entry, the action ran.
  take(b);
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(b.toolTip(), "Routed to Log");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
  EXPECT_TRUE(desk_.keyboard->events.empty());
  ASSERT_EQ(b._history.size(), 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._history[0].meta["actions"][0]["ok"] == true; }, 5000));
  EXPECT_EQ(test::read_text(log_file), "Hello\n");
  EXPECT_EQ(b.toolTip().left(5), "Log: ");
  // The action's row changed the entry's meta in place, as it started and as it reported back:
  // both are announced to the history's count.
  EXPECT_GE(b._history_generation, 2u);

  // A mode without a provider delivers the raw text and says so; its chain runs, one failing.
  rebind_settings([](Settings& s) { s.VOICE_MODE = "polish"; });
  take(b);
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(b.toolTip(), "Polish mode needs an AI provider \xE2\x80\x94 delivered raw text");
  EXPECT_TRUE(QTest::qWaitFor([] { return QGuiApplication::clipboard()->text() == "untouched"; }, 2000));
  const HistoryEntry& e = b._history.front();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const Json& rows = b._history.front().meta["actions"];
    return rows.size() == 2 && !rows[0]["ok"].is_null() && !rows[1]["ok"].is_null();
  }, 5000));
  EXPECT_EQ(e.meta["actions"][1]["label"], "Broken");
  EXPECT_EQ(e.meta["actions"][1]["ok"], false);
  EXPECT_TRUE(toast_text(b).startsWith("Broken: "));
  EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 7000);
  EXPECT_EQ(test::read_text(log_file), "Hello\nHello\n");
}

TEST_F(Controller, AMatchedProfileShapesTextMetaAndTheAfterInsertKey) {
  configure(Json::object());
  rebind_settings([](Settings& s) {
    s.PROFILES_CFG = Json::array({profiles::coerce_profile(Json{
        {"id", "p1"}, {"name", "Chat"}, {"match", {{"app_id", "chat"}}},
        {"override", {{"cleanup", "off"}, {"vocab", "off"}, {"after_insert", "<enter>"}}}}).value()});
  });
  foreground_ = winsys::AppIdentity{"x11", "chat", "Chat", "", "", "", 42};
  Probe& b = make();
  take(b);
  ASSERT_TRUE(settle(b));
  const HistoryEntry& e = b._history.front();
  EXPECT_EQ(e.text, "hello");  // clean-up off: no capital
  EXPECT_EQ(e.meta["profile"], "Chat");
  EXPECT_EQ(e.meta["cleanup"], false);
  EXPECT_EQ(e.meta["vocab"], false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return desk_.keyboard->events.size() >= 6; }, 2000));
  EXPECT_EQ(desk_.keyboard->events[4], "down:<enter>");
}

}  // namespace
}  // namespace vv::app
