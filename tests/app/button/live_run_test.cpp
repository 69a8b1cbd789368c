// Live dictation runs on a real floating button with a real recorder: the microphone is the
// scripted one, the speech engine a fake, and the live sessions hand out segments and
// streaming text when the test says so. Pastes go to the scripted keyboard, which notes what
// the clipboard held at each paste chord.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QWindow>

#include <cmath>
#include <mutex>

#include "support/fake_audio.h"
#include "support/fake_engine.h"
#include "support/fake_winsys.h"
#include "support/gui_app.h"
#include "support/log_files.h"
#include "support/test_env.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/live_caption.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/text/profiles.h"

namespace vv::app {
namespace {

using test::FakeAudioBackend;
using test::ReleasedSessions;
using test::StreamingFakeEngine;
using util::Json;

// One recorder block of constant 0.3 samples. start() delivers it once per take, so a take has
// some sound to transcribe; what is recognised comes from the fakes, not from these numbers.
const std::vector<float> LIVE_LOUD(stt::AudioRecorder::BLOCK_FRAMES, 0.3f);
constexpr const char* USERS = "user's clipboard";
// Compared for equality with the visible toast, so a row that expects no partial toast still
// allows another message, or none.
const QString PARTIAL_TOAST = QStringLiteral(
    "Some of the dictation wasn't inserted \u2014 the full text is on the clipboard (Ctrl/Cmd+V)");

class LiveProbe : public FloatingButton {
 public:
  using FloatingButton::FloatingButton;
  bool provider = false;
  // Unset, the real recorder level passes through. Set, it pins the value the next _tick() reads,
  // so the caption's wave can be compared with an exact number.
  std::optional<double> level;
  // Stands in for the rewriting provider. It matters in a mode such as "polish", where an
  // available provider turns a live run back into a whole take; in the plain mode it changes
  // nothing.
  bool _provider_available() override { return provider; }
  double _recorder_level() const override { return level ? *level : FloatingButton::_recorder_level(); }
  // Queued calls delivered to the button (signals, posted callables).
  int queued_calls = 0;

 protected:
  // MetaCall is the event type Qt uses for queued slots and posted callables. Counting before
  // forwarding lets a test compare two readings and notice work that keeps reposting itself.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::MetaCall) ++queued_calls;
    return FloatingButton::event(e);
  }
};

std::string clipboard_text() { return QGuiApplication::clipboard()->text().toStdString(); }
void set_clipboard(const std::string& t) { QGuiApplication::clipboard()->setText(QString::fromStdString(t)); }

// Lets queued signals (the recorder's reports) run, with whatever paste they start.
void drain() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// Offscreen, every window that shows becomes the active one (a paste would then be refused as
// one into ourselves); on a real desktop the caption never does. Leave the focus to nobody, as
// when the user's application holds it.
void focus_elsewhere() {
  QCoreApplication::processEvents();  // the activation of a window just shown
  if (!QGuiApplication::focusWindow()) return;
  // Showing a throwaway window moves the focus to it, and deleting it while it holds the focus
  // leaves no focus window at all. The early return above keeps this away from desktops where
  // nothing of ours was focused.
  auto* w = new QWindow;
  w->show();
  QCoreApplication::processEvents();
  delete w;
  EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
}

class LiveRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    configure(Json::object());
    engine_->sessions = sessions_;
    // The window the user is dictating into. A run records it as its target_ref when the take
    // starts, and the caption's stop asks for this same value to be focused again.
    desk_.backend->foreground = std::int64_t{77};
    // The clipboard is read at the moment "v" goes down because its content is short-lived: the
    // next segment or the restore replaces it. An insertion that never reaches the keyboard
    // therefore leaves no entry in pastes_.
    desk_.keyboard->on_press = [this](const std::string& token) {
      if (token == "v") pastes_.push_back(clipboard_text());
    };
  }
  void TearDown() override {
    button_.reset();
    publish_settings(Settings{});
  }

  void configure(const Json& doc) { publish_settings(derive_settings(doc, std::nullopt)); }

  // The callbacks capture the fixture and read its members and the published settings when they
  // are called, not when this struct is built. So streaming_engine_ and the configuration have to
  // be in place before the recorder asks for them.
  stt::RecorderSettings recorder_settings() {
    stt::RecorderSettings s;
    s.speech_model = "parakeet-tdt-0.6b-v3";
    s.audio.backend = mic_;
    s.language = [] { return std::string("en"); };
    s.live = [] { return settings()->LIVE; };
    s.builders.make_engine = [this](auto&&...) {
      return streaming_engine_ ? std::shared_ptr<stt::TranscriptionEngine>(engine_)
                               : std::shared_ptr<stt::TranscriptionEngine>(plain_engine_);
    };
    s.builders.default_engine = [](auto&&...) { return std::shared_ptr<stt::TranscriptionEngine>(); };
    // Sessions made here and those the streaming engine opens come from the same ReleasedSessions.
    // segmenters_ counts this kind alone, so subtracting it from the number made gives the
    // streaming ones.
    s.make_live_segmenter = [this](stt::EnginePtr, const std::string&, int ms, stt::TextCallback cb, int) {
      segmenter_ms_ = ms;
      ++segmenters_;
      return sessions_->make(std::move(cb));
    };
    s.best_provider = [](const std::string&) { return std::string("cpu"); };
    s.cpu_count = [] { return 4; };
    s.capture_profile_ctx = [this] { return foreground_; };
    s.record_join_s = 0.5;
    s.discard_join_s = 0.5;
    s.live_finish_timeout_s = 5.0;
    return s;
  }

  // Builds a fresh button and recorder for one case; call configure() first. The old button goes
  // before the new one is made, and streaming_engine_ is set before load_model(), because the
  // engine factory picks its engine by it. Counters and recorded keys are cleared at the end, so
  // they cover just what follows. The session count is not reset, which is why a test that needs
  // it takes its own reading beforehand.
  LiveProbe& make(bool streaming_engine = false) {
    streaming_engine_ = streaming_engine;
    button_.reset();
    ButtonOptions o;
    // With the tick off, the caption's wave moves only when a test calls _tick() itself, which
    // keeps the levels predictable.
    o.start_tick = false;
    o.arm_request_watch = false;
    o.start_recorder = false;
    o.profile_dir = home_.path() / ".config" / "VeltrinVoice" / "dev";
    button_ = std::make_unique<LiveProbe>(o);
    recorder_ = new stt::AudioRecorder(recorder_settings());
    button_->_connect_recorder(recorder_);
    recorder_->load_model();
    // qWaitFor keeps the event loop turning while the model loads. Without it the recorder's
    // queued reports could not reach the button, and the state would not become "ready".
    EXPECT_TRUE(QTest::qWaitFor([&] { return button_->_state == "ready"; }, 5000));
    segmenters_ = 0;
    pastes_.clear();
    desk_.keyboard->events.clear();
    return *button_;
  }

  // Starts a take by a click and returns with the microphone open and one loud block delivered. An
  // ASSERT that fails in this helper returns from the helper alone, so the test body carries on
  // after it.
  void start(LiveProbe& b) {
    // Read before the click, so that wait_open() waits for this take's opening and is not
    // satisfied by one from an earlier take.
    const int opens = mic_->opens();
    b._handle_click();
    ASSERT_EQ(b._state, "recording");
    ASSERT_TRUE(mic_->wait_open(5.0, opens + 1));
    mic_->deliver(LIVE_LOUD);
    // Comes last because the caption may have appeared with the take and, offscreen, taken the
    // focus; a paste would then be refused as one into our own window.
    focus_elsewhere();
  }
  // Hands over a segment and drains, so the paste it triggers has normally finished on return. A
  // test that needs several segments waiting at once calls sessions_->segment() directly instead.
  void segment(const std::string& text) {
    ASSERT_TRUE(sessions_->segment(text)) << "no live session is open";
    drain();
  }
  // "ready" alone is not enough: the recorder may still be transcribing, or a segment may still be
  // in the middle of its paste. Waiting for the three together keeps later checks from racing with
  // the end of the take.
  bool settle(LiveProbe& b) {
    return QTest::qWaitFor(
        [&] { return b._state == "ready" && !recorder_->_transcribing() && !b._in_live_segment; }, 5000);
  }
  // Valid only while a take is recording, since the same click would otherwise start one; the
  // "processing" check catches that.
  void stop(LiveProbe& b) {
    b._handle_click();
    ASSERT_EQ(b._state, "processing");
    ASSERT_TRUE(settle(b));
  }
  QString toast(LiveProbe& b) {
    return b._toast_widget && b._toast_widget->isVisible() ? b._toast_widget->text() : QString();
  }
  // Waits until the clipboard restore (if any) has had its chance.
  static void past_restore_delay() { QTest::qWait(static_cast<int>(settings()->RESTORE_CLIPBOARD_DELAY_MS) + 120); }
  int streaming_sessions() const { return sessions_->made() - segmenters_; }

  test::PrivateHome home_;
  test::FakeDesktop desk_;
  std::shared_ptr<FakeAudioBackend> mic_ = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<ReleasedSessions> sessions_ = std::make_shared<ReleasedSessions>();
  std::shared_ptr<StreamingFakeEngine> engine_ = std::make_shared<StreamingFakeEngine>("hello");
  std::shared_ptr<test::FakeEngine> plain_engine_ = std::make_shared<test::FakeEngine>("hello");
  bool streaming_engine_ = false;
  int segmenters_ = 0;
  // make() does not reset this, so it can hold the value from an earlier case. It means something
  // only when segmenters_ is above zero.
  int segmenter_ms_ = 0;
  std::optional<winsys::AppIdentity> foreground_;
  std::vector<std::string> pastes_;  // the clipboard at each paste chord
  stt::AudioRecorder* recorder_ = nullptr;
  // Declared last and so destroyed first: members go in reverse order, and the button must not
  // outlive the fakes and the fixture state that its recorder's callbacks use.
  std::unique_ptr<LiveProbe> button_;
};

TEST(LiveSessionWanted, FollowsCaptureModeProviderCadenceAndCaption) {
  struct Case {
    const char* cadence;
    const char* mode;
    bool provider, capture, caption, wanted;
  };
  // The columns are cadence, mode, provider, capture, caption, wanted. The caption alone is enough
  // to want a session at cadence "end". Capture rules it out whatever else is on, and so does
  // "polish" with a provider, even with the caption on; the same mode without a provider is
  // treated like plain dictation.
  const Case cases[] = {
      {"end", "voice", false, false, false, false},    {"end", "voice", false, false, true, true},
      {"pauses", "voice", false, false, false, true},  {"streaming", "voice", true, false, false, true},
      {"pauses", "voice", false, true, true, false},   {"pauses", "polish", true, false, true, false},
      {"pauses", "polish", false, false, false, true}, {"end", "polish", false, false, false, false},
      {"streaming", "polish", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cadence) + " " + c.mode + (c.provider ? " provider" : "") +
                 (c.capture ? " capture" : "") + (c.caption ? " caption" : ""));
    EXPECT_EQ(live_session_wanted(c.cadence, c.mode, c.provider, c.capture, c.caption), c.wanted);
  }
}

// Each row starts a take under one configuration and checks whether a LiveRun exists, what flags
// it carries and which kind of session was opened. Fields a row leaves out keep their defaults,
// which describe a whole take: no run, no segmenter, no stream.
TEST_F(LiveRuns, WhetherATakeRunsLiveAndWhatItsRunHolds) {
  struct Case {
    const char* name;
    Json config;
    bool streaming_engine = false;
    bool provider = false;
    bool answering = false;
    bool run = false;
    bool paste = false, smart = false, streaming = false, caption = false;
    int segmenters = 0, streams = 0;
  };
  const Json pauses = {{"cadence", "pauses"}};
  const Case cases[] = {
      {"whole take", Json::object(), false, false, false, false},
      {"pauses, smart", {{"live", {{"cadence", "pauses"}, {"endpoint_ms", 1200}}}}, false, false, false, true, true,
       true, false, false, 1, 0},
      {"pauses, insert", {{"live", pauses}, {"insert_mode", "insert"}}, false, false, false, true, true, false, false,
       false, 1, 0},
      {"clipboard mode never pastes: caption only",
       {{"live", {{"cadence", "pauses"}, {"caption", true}}}, {"insert_mode", "clipboard"}}, false, false, false,
       true, false, false, false, true, 1, 0},
      {"clipboard mode without the caption is a whole take", {{"live", pauses}, {"insert_mode", "clipboard"}}},
      {"streaming on an engine that cannot: a whole take", {{"live", {{"cadence", "streaming"}}}}},
      {"streaming on an engine that cannot, caption on: caption only",
       {{"live", {{"cadence", "streaming"}, {"caption", true}}}}, false, false, false, true, false, true, false, true,
       1, 0},
      {"streaming", {{"live", {{"cadence", "streaming"}}}}, true, false, false, true, false, true, true, true, 0, 1},
      {"a rewriting mode with its provider", {{"live", pauses}, {"voice_mode", "polish"}}, false, true},
      {"a rewriting mode without a provider", {{"live", pauses}, {"voice_mode", "polish"}}, false, false, false, true,
       true, true, false, false, 1, 0},
      {"the plain mode with a provider", {{"live", pauses}}, false, true, false, true, true, true, false, false, 1, 0},
      {"an agent's answer", {{"live", {{"cadence", "pauses"}, {"caption", true}}}}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.config);
    LiveProbe& b = make(c.streaming_engine);
    b.provider = c.provider;
    b._bridge_ask_answering = c.answering;
    const int made = sessions_->made();
    // Has to come before start(), because the run saves the clipboard as the take begins and the
    // saved text is compared below.
    set_clipboard(USERS);
    start(b);
    ASSERT_EQ(b._has_live_run(), c.run);
    EXPECT_EQ(segmenters_, c.segmenters);
    // Sessions opened since the start of this row, less the segmenters. For "streaming" that is 1
    // made minus 0 segmenters, so 1 stream; for "pauses, smart" it is 1 minus 1, so none.
    EXPECT_EQ(sessions_->made() - made - segmenters_, c.streams);
    if (c.run) {
      const LiveRun& r = *b._live_run;
      EXPECT_EQ(r.paste, c.paste);
      EXPECT_EQ(r.smart, c.smart);
      EXPECT_EQ(r.streaming, c.streaming);
      EXPECT_EQ(r.caption, c.caption);
      EXPECT_EQ(b._caption && b._caption->isVisible(), c.caption);
      EXPECT_EQ(r.target_ref, winsys::TargetRef(std::int64_t{77}));
      // The clipboard is saved in every insert mode but "clipboard", even when the run itself
      // pastes nothing, as with streaming, because the final delivery still has to borrow it.
      const bool borrowed = c.config.value("insert_mode", "smart") != "clipboard";
      ASSERT_EQ(r.orig_clip.has_value(), borrowed);
      if (borrowed) EXPECT_EQ((*r.orig_clip)->text, QString(USERS));
      // An endpoint_ms in the configuration must reach the segmenter unchanged; 700 is what
      // arrives when none is given. The row is recognised by its name, so renaming it breaks this
      // check.
      if (c.segmenters) EXPECT_EQ(segmenter_ms_, c.name == std::string("pauses, smart") ? 1200 : 700);
    }
    // A whole take has no open session, so the text is committed only where a live one is waiting
    // for its result.
    if (sessions_->open()) ASSERT_TRUE(sessions_->commit("hello"));
    stop(b);
    EXPECT_FALSE(b._has_live_run());
    if (!c.answering) EXPECT_EQ(b._history.size(), 1u);
  }
}

// How a "pauses" run ends, by what each segment's paste met.
TEST_F(LiveRuns, APausesRunEndsByWhatItsPastesMet) {
  using O = PasteOutcome;
  // attempts counts calls to the insert hook, while pastes lists those that got as far as the
  // paste chord; rows where a paste fails differ in the two. fully means that the whole dictation
  // landed, which decides the tooltip, the clipboard restore and the after-insert key.
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::vector<O> outcomes;  // per paste attempt; BLOCKED_ELEVATED goes through the real check
    bool session_fails = false;
    int attempts;
    std::vector<std::string> pastes;
    std::string clipboard_after_segments;
    std::string history;
    bool fully;
    bool partial_toast;
  };
  // A missing target costs one segment and the run goes on, but an elevated window or a failure
  // ends the pasting. In the elevated row "Hello there " lands, the second attempt is blocked and
  // the third segment is never tried, so the clipboard gathers "General kenobi You are bold ". The
  // partial toast needs something to have landed, hence none in the failed row. A recorder
  // fallback is not counted as fully inserted even though both segments landed.
  const Case cases[] = {
      {"every segment landed", {"hello there", "general kenobi"}, {O::PASTED, O::PASTED}, false, 2,
       {"Hello there ", "General kenobi "}, "General kenobi ", "Hello there general kenobi", true, false},
      {"no editable focus for one segment (smart)", {"hello there", "general kenobi"}, {O::NO_TARGET, O::PASTED},
       false, 2, {"General kenobi "}, "General kenobi ", "Hello there general kenobi", false, true},
      {"an elevated window kills the run", {"hello there", "general kenobi", "you are bold"},
       {O::PASTED, O::BLOCKED_ELEVATED}, false, 2, {"Hello there "}, "General kenobi You are bold ",
       "Hello there general kenobi you are bold", false, true},
      {"a paste that failed, nothing landed", {"hello there", "general kenobi"}, {O::FAILED}, false, 1, {},
       "Hello there General kenobi ", "Hello there general kenobi", false, false},
      {"the session failed and the recorder fell back", {"hello there", "general kenobi"}, {O::PASTED, O::PASTED},
       true, 2, {"Hello there ", "General kenobi "}, "General kenobi ", "Hello", false, true},
      {"a segment the passes empty", {"um", "hello there"}, {O::PASTED}, false, 1, {"Hello there "}, "Hello there ",
       "Hello there", true, false},
  };
  // The profile matches the foreground application set below and adds an Enter after insertion.
  // That key press is the visible sign that the run was judged fully inserted.
  configure({{"live", {{"cadence", "pauses"}}},
             {"profiles", Json::array({{{"id", "p1"},
                                        {"name", "Chat"},
                                        {"match", {{"app_id", "chat"}}},
                                        {"override", {{"after_insert", "<enter>"}}}}})}});
  foreground_ = winsys::AppIdentity{"x11", "chat", "Chat", "", "", "", 42};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveProbe& b = make();
    int attempts = 0;
    // Scripts one outcome per attempt, with PASTED once the list runs out. PASTED goes through the
    // real insertion so that the clipboard and keyboard are exercised; NO_TARGET and FAILED are
    // returned without touching either.
    b._live_insert = [&](std::string_view text, bool smart) {
      const O scripted = attempts < static_cast<int>(c.outcomes.size()) ? c.outcomes[attempts] : O::PASTED;
      ++attempts;
      if (scripted == O::PASTED) return insert_at_cursor(text, smart);
      if (scripted == O::BLOCKED_ELEVATED) {
        // Raised just around this call, so the real elevation check produces the outcome and later
        // insertions find the desktop unblocked.
        desk_.backend->blocks_injection = true;
        const O real = insert_at_cursor(text, smart);
        desk_.backend->blocks_injection = false;
        return real;
      }
      return scripted;
    };
    set_clipboard(USERS);
    start(b);
    QString elevated_toast;
    for (const auto& s : c.segments) {
      segment(s);
      // Taken as soon as the run is dead, because by the end of the take the partial-insertion
      // toast is showing instead.
      if (elevated_toast.isEmpty() && b._live_run->dead) elevated_toast = toast(b);
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pastes_, c.pastes);
    EXPECT_EQ(clipboard_text(), c.clipboard_after_segments);
    // Found by the word "elevated" in the row's name; if the name loses that word, these two
    // checks are silently skipped.
    if (std::string(c.name).find("elevated") != std::string::npos) {
      EXPECT_TRUE(elevated_toast.contains("administrator")) << elevated_toast.toStdString();
      EXPECT_EQ(b.toolTip().toStdString(), describe_outcome(O::BLOCKED_ELEVATED).tooltip);
    }
    if (c.session_fails) ASSERT_TRUE(sessions_->fail("the decoder broke"));
    // Drops the paste chords of the segments, so the comparison at the end sees just the keys
    // pressed once the take was stopped.
    desk_.keyboard->events.clear();
    stop(b);
    ASSERT_EQ(b._history.size(), 1u);
    EXPECT_EQ(b._history.front().text, c.history);
    EXPECT_EQ(b._history.front().meta["profile"], "Chat");
    EXPECT_EQ(recorder_->live_fell_back(), c.session_fails);
    EXPECT_EQ(b.toolTip(), c.fully ? "Inserted while you spoke" : "Copied to clipboard");
    EXPECT_EQ(toast(b) == PARTIAL_TOAST, c.partial_toast) << toast(b).toStdString();
    if (c.partial_toast) EXPECT_EQ(b._toast_widget->dismiss_timer()->interval(), 6500);
    // Right after the stop the clipboard holds the full text in every row. Only the wait that
    // follows tells them apart: a fully inserted run gives the user's content back, any other
    // leaves the text there for pasting by hand.
    EXPECT_EQ(clipboard_text(), c.history + " ");
    past_restore_delay();
    EXPECT_EQ(clipboard_text(), c.fully ? USERS : c.history + " ");
    // The after-insert key only after a run that fully landed; no paste at the end either way.
    const std::vector<std::string> enter{"down:<enter>", "up:<enter>"};
    EXPECT_EQ(desk_.keyboard->events, c.fully ? enter : std::vector<std::string>{});
  }
}

TEST_F(LiveRuns, SegmentsDuringAPasteWaitTheirTurnAndTheTranscriptComesLast) {
  configure({{"live", {{"cadence", "pauses"}, {"caption", true}}}});
  LiveProbe& b = make();
  // The first paste is still waiting when the next segments and the final transcript arrive.
  int attempts = 0;
  std::vector<std::size_t> backlog_seen;
  // The first call keeps its paste open by running a nested event loop, which is how the other
  // segments and the final transcript arrive in the middle of it. With "one" in hand, "two" and
  // "three" make the backlog 2, and the state must stay "processing" until the paste returns.
  b._live_insert = [&](std::string_view text, bool smart) {
    if (attempts++ == 0) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !recorder_->_transcribing(); }, 5000));
      // The transcript has arrived; it waits without going round the event loop meanwhile.
      QTest::qWait(10);
      // A transcript that waited by reposting itself would add a great many queued calls in 50 ms;
      // fewer than 5 shows that it is parked.
      const int calls = b.queued_calls;
      QTest::qWait(50);
      EXPECT_LT(b.queued_calls - calls, 5) << "the waiting transcript spins on the GUI thread";
      backlog_seen.push_back(b._live_segment_backlog.size());
      EXPECT_EQ(b._state, "processing") << "the transcript was handled during the paste";
    }
    return insert_at_cursor(text, smart);
  };
  set_clipboard(USERS);
  start(b);
  // Sent without draining in between, so "one" is not already pasted before the others and the
  // stop click have been queued behind it.
  ASSERT_TRUE(sessions_->segment("one"));
  ASSERT_TRUE(sessions_->segment("two"));
  ASSERT_TRUE(sessions_->segment("three"));
  b._handle_click();
  ASSERT_TRUE(settle(b));
  EXPECT_EQ(backlog_seen, std::vector<std::size_t>{2});
  EXPECT_EQ(pastes_, (std::vector<std::string>{"One ", "Two ", "Three "}));
  // The caption joins segments that were capitalised one by one, while the history below holds the
  // transcript processed as a whole, hence "One Two Three" against "One two three".
  EXPECT_EQ(b._caption->text(), "One Two Three");
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().text, "One two three");
  EXPECT_EQ(b.toolTip(), "Inserted while you spoke");
  EXPECT_TRUE(b._live_segment_backlog.empty());
}

TEST_F(LiveRuns, ClipboardModeWithTheCaptionCollectsSegmentsAndDeliversTheWholeText) {
  configure({{"live", {{"cadence", "pauses"}, {"caption", true}}}, {"insert_mode", "clipboard"}});
  LiveProbe& b = make();
  set_clipboard(USERS);
  start(b);
  segment("hello there");
  // With no paste to wait for, each segment is appended to the clipboard, so the text so far is
  // available during the take. At the stop it is replaced by the whole transcript, which turns
  // "General" into "general", and nothing restores the user's content afterwards.
  EXPECT_EQ(clipboard_text(), "Hello there ");
  segment("general kenobi");
  EXPECT_EQ(clipboard_text(), "Hello there General kenobi ");
  EXPECT_EQ(b._caption->text(), "Hello there General kenobi");
  stop(b);
  EXPECT_TRUE(pastes_.empty());
  EXPECT_TRUE(desk_.keyboard->events.empty());
  EXPECT_EQ(clipboard_text(), "Hello there general kenobi ");
  EXPECT_EQ(b.toolTip(), "Copied to clipboard");
  EXPECT_FALSE(b._caption->listening());
  EXPECT_TRUE(b._caption->hide_timer()->isActive());
  past_restore_delay();
  EXPECT_EQ(clipboard_text(), "Hello there general kenobi ");
}

TEST_F(LiveRuns, StreamingTextShowsInTheCaptionAndIsDeliveredAtTheEnd) {
  configure({{"live", {{"cadence", "streaming"}}}});
  LiveProbe& b = make(true);
  set_clipboard(USERS);
  start(b);
  ASSERT_TRUE(b._live_run_streaming());
  ASSERT_TRUE(sessions_->partial("hello"));
  drain();
  EXPECT_EQ(b._caption->text(), "Hello");
  // A burst of a hundred partials costs one pass: only the newest is shown.
  std::string running = "hello";
  for (int i = 0; i < 100; ++i) {
    running += " word" + std::to_string(i);
    // No drain inside the loop, so the hundred partials pile up before the button sees one. Each
    // carries the whole text so far, which is why skipping to the newest loses nothing.
    ASSERT_TRUE(sessions_->partial(running));
  }
  drain();
  EXPECT_TRUE(b._caption->text().startsWith("Hello word0 word1"));
  EXPECT_TRUE(b._caption->text().endsWith("word99"));
  ASSERT_TRUE(sessions_->partial("hello there"));
  drain();
  EXPECT_EQ(b._caption->text(), "Hello there");
  EXPECT_TRUE(pastes_.empty()) << "nothing is pasted while streaming";
  EXPECT_EQ(clipboard_text(), USERS);
  ASSERT_TRUE(sessions_->commit("hello there"));
  stop(b);
  EXPECT_EQ(pastes_, std::vector<std::string>{"Hello there "});
  EXPECT_EQ(b.toolTip(), "Inserted at cursor");
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history.front().text, "Hello there");
  EXPECT_TRUE(QTest::qWaitFor([] { return clipboard_text() == USERS; }, 2000));
}

TEST_F(LiveRuns, AStreamingSessionThatCannotOpenFallsBackToSegmentsInTheCaption) {
  configure({{"live", {{"cadence", "streaming"}}}});
  // Makes the engine refuse the streaming session, and the recorder opens a segmenter in its
  // place. The run still counts as streaming, so segments are gathered in the caption and on the
  // clipboard, and the one paste comes at the end.
  engine_->open_error = "the streaming model has no encoder";
  LiveProbe& b = make(true);
  set_clipboard(USERS);
  start(b);
  EXPECT_EQ(segmenters_, 1);
  ASSERT_TRUE(b._live_run_streaming());
  segment("hello there");
  segment("general kenobi");
  EXPECT_EQ(b._caption->text(), "Hello there General kenobi");
  EXPECT_EQ(clipboard_text(), "Hello there General kenobi ") << "the text so far waits on the clipboard";
  EXPECT_TRUE(pastes_.empty());
  stop(b);
  // Delivered like a whole take, and the clipboard goes back to what it was before the take.
  EXPECT_EQ(pastes_, std::vector<std::string>{"Hello there general kenobi "});
  EXPECT_TRUE(QTest::qWaitFor([] { return clipboard_text() == USERS; }, 2000));
}

TEST_F(LiveRuns, EscGivesTheBorrowedClipboardBackWhileItHoldsTheRunsText) {
  struct Case {
    const char* name;
    bool copy_meanwhile;
    bool esc_during_paste;
    std::string after;
  };
  // The clipboard is given back only while it still holds the run's own text. In the second row
  // the user has copied "something new" since, and restoring would destroy it. In the third the
  // cancel comes before the segment's insertion has written to the clipboard, yet the user's text
  // must still return.
  const Case cases[] = {
      {"after a landed segment", false, false, USERS},
      {"the user copied something meanwhile", true, false, "something new"},
      {"Esc while a segment is being pasted", false, true, USERS},
  };
  configure({{"live", {{"cadence", "pauses"}, {"caption", true}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveProbe& b = make();
    b._live_insert = [&](std::string_view text, bool smart) {
      if (c.esc_during_paste) {
        EXPECT_TRUE(b._cancel_in_flight());
        focus_elsewhere();  // its toast showed
      }
      return insert_at_cursor(text, smart);
    };
    set_clipboard(USERS);
    start(b);
    segment("hello there");
    if (c.copy_meanwhile) set_clipboard("something new");
    if (!c.esc_during_paste) EXPECT_TRUE(b._cancel_in_flight());
    EXPECT_EQ(pastes_, std::vector<std::string>{"Hello there "}) << "the segment already pasted stays";
    EXPECT_FALSE(b._has_live_run());
    EXPECT_EQ(b._state, "ready");
    EXPECT_FALSE(b._caption->listening());
    sessions_->segment("too late");  // the recorder may not have aborted the session yet
    drain();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !recorder_->_transcribing(); }, 5000));
    EXPECT_FALSE(sessions_->open()) << "the session was aborted";
    // Waits past the restore delay before looking, so a restore scheduled by the segment's paste
    // would also show up if it overwrote the wrong content.
    past_restore_delay();
    EXPECT_EQ(clipboard_text(), c.after);
    EXPECT_EQ(pastes_.size(), 1u);
  }
}

TEST_F(LiveRuns, CaptionStopHandsTheFocusBackAndStopsTheTake) {
  struct Case {
    const char* name;
    const char* insert_mode;
    bool can_refocus, refocus_ok, throws;
    bool asked;
    const char* warning;
  };
  // Refocusing is asked for only when the mode pastes and the desktop can bring a window back. A
  // refusal or an exception costs a warning in the log and nothing more: the take is stopped and
  // transcribed in each row.
  const Case cases[] = {
      {"refocused", "smart", true, true, false, true, nullptr},
      {"refused", "smart", true, false, false, true, "caption stop: could not refocus the dictation target"},
      {"failed", "insert", true, false, true, true, "caption stop refocus failed: refocus refused by the window manager"},
      {"clipboard mode pastes nothing", "clipboard", true, true, false, false, nullptr},
      {"a session that cannot bring a window back", "smart", false, true, false, false, nullptr},
  };
  test::SessionLogFile log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({{"live", {{"cadence", "end"}, {"caption", true}}}, {"insert_mode", c.insert_mode}});
    desk_.backend->refocus_possible = c.can_refocus;
    desk_.backend->refocus_ok = c.refocus_ok;
    desk_.backend->refocus_throws = c.throws;
    // The fake desktop is shared by the rows, so the previous row's refocus requests would
    // otherwise be counted again.
    desk_.backend->refocused.clear();
    LiveProbe& b = make();
    start(b);
    ASSERT_TRUE(b._caption && b._caption->isVisible());
    emit b._caption->stop_clicked();
    EXPECT_EQ(b._state, "processing");
    EXPECT_EQ(desk_.backend->refocused.size(), c.asked ? 1u : 0u);
    if (c.asked) EXPECT_EQ(desk_.backend->refocused.front(), winsys::TargetRef(std::int64_t{77}));
    if (c.warning) EXPECT_TRUE(log.has("WARNING", c.warning));
    ASSERT_TRUE(settle(b));
    emit b._caption->stop_clicked();  // not recording: nothing happens
    EXPECT_EQ(b._state, "ready");
  }
}

TEST_F(LiveRuns, LateBlankAndAfterQuitInputChangesNothing) {
  configure({{"live", {{"cadence", "streaming"}}}});
  LiveProbe& b = make(true);
  set_clipboard(USERS);
  start(b);
  // Calls the button's handlers directly, without a session, to try input at moments when a
  // session would not send it.
  b._on_live_segment(QStringLiteral("   \n"));
  b._on_live_partial(QStringLiteral("hello"));
  drain();
  EXPECT_EQ(b._caption->text(), "Hello");
  EXPECT_TRUE(b._live_run->clip_acc.empty()) << "a blank segment";
  ASSERT_TRUE(sessions_->commit("hello"));
  stop(b);
  const std::string after = clipboard_text();
  // After the run: nothing reaches the caption, the clipboard or the keyboard.
  b._on_live_segment(QStringLiteral("late segment"));
  b._on_live_partial(QStringLiteral("late partial"));
  drain();
  EXPECT_EQ(b._caption->text(), "Hello");
  EXPECT_EQ(clipboard_text(), after);
  // While quitting, even during a run.
  start(b);
  b._quitting = true;
  b._on_live_partial(QStringLiteral("quitting"));
  b._on_live_segment(QStringLiteral("quitting"));
  drain();
  // Empty because the new take cleared the "Hello" left by the previous one and the partial sent
  // while quitting was ignored.
  EXPECT_EQ(b._caption->text(), "");
  EXPECT_TRUE(b._live_run->clip_acc.empty());
  b._quitting = false;
  stop(b);
}

TEST_F(LiveRuns, ACaptionThatFailsToBuildLeavesTheRunGoingWithoutIt) {
  test::SessionLogFile log;
  configure({{"live", {{"cadence", "pauses"}, {"caption", true}}}});
  LiveProbe& b = make();
  // Throws on every build, so both places that create the caption are tried: the pre-warm and the
  // start of a take. Each logs its own warning, and the run drops its caption flag but goes on
  // pasting.
  b._caption_factory = []() -> std::shared_ptr<LiveCaption> { throw std::runtime_error("no window for you"); };
  b._prewarm_caption();
  EXPECT_TRUE(log.has("WARNING", "caption pre-warm failed: no window for you"));
  EXPECT_FALSE(b._caption);
  set_clipboard(USERS);
  start(b);
  EXPECT_TRUE(log.has("WARNING", "live caption failed: no window for you"));
  ASSERT_TRUE(b._has_live_run());
  EXPECT_FALSE(b._live_run->caption);
  segment("hello there");
  EXPECT_EQ(pastes_, std::vector<std::string>{"Hello there "}) << "segments still paste";
  stop(b);
  EXPECT_EQ(b.toolTip(), "Inserted while you spoke");
  // The next take builds it.
  b._caption_factory = nullptr;
  start(b);
  ASSERT_TRUE(b._caption);
  EXPECT_TRUE(b._caption->isVisible());
  stop(b);
}

TEST_F(LiveRuns, PrewarmBuildsTheHiddenCaptionOnlyWhenATakeWillWantIt) {
  struct Case {
    const char* name;
    Json live;
    bool built;
  };
  const Case cases[] = {
      {"caption on", {{"caption", true}}, true},
      {"streaming", {{"cadence", "streaming"}}, true},
      {"pauses without the caption", {{"cadence", "pauses"}}, false},
      {"defaults", Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({{"live", c.live}});
    LiveProbe& b = make();
    b._prewarm_caption();
    ASSERT_EQ(static_cast<bool>(b._caption), c.built);
    if (!c.built) continue;
    // Qt sets this attribute once a widget's native window has been created, which happens here
    // without showing it. A second pre-warm must keep the same object.
    EXPECT_TRUE(b._caption->testAttribute(Qt::WA_WState_Created)) << "the native window exists ahead";
    EXPECT_FALSE(b._caption->isVisible());
    LiveCaption* first = b._caption.get();
    b._prewarm_caption();
    EXPECT_EQ(b._caption.get(), first);
  }
}

TEST_F(LiveRuns, TheTickFeedsTheVisibleCaptionAndARefusedStartLeavesNoCaption) {
  configure({{"live", {{"caption", true}}}});
  LiveProbe& b = make();
  start(b);
  b.level = 0.7;
  b._tick();
  EXPECT_DOUBLE_EQ(b._caption->wave_levels().back(), 0.7);
  stop(b);
  b._tick();
  EXPECT_DOUBLE_EQ(b._caption->wave_levels().back(), 0.7) << "not listening any more";
  // The recorder refuses the next start (no model): no caption is left on screen.
  recorder_->clear_model();
  // Clicks directly because start() insists on the "recording" state, which a refused start does
  // not stay in.
  b._handle_click();
  EXPECT_EQ(b._state, "ready");
  EXPECT_FALSE(b._has_live_run());
  EXPECT_FALSE(b._caption->isVisible());
}

}  // namespace
}  // namespace vv::app
