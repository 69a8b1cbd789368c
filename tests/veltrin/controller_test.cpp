// The capture controller's state machine against a scripted capturer, host, delivery and
// window system: every row of its transition table with the exact order of the calls it makes,
// the edge cases (failed begin, nothing selected, blank notes, failures of each host and
// capturer call), re-entry during a delivery that waits in a nested event loop, and the sweep
// of the captures folder.
#include "veltrinvoice/veltrin/controller.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <filesystem>
#include <stdexcept>
#include <utime.h>

#include "support/gui_app.h"
#include "support/test_env.h"
#include "veltrinvoice/veltrin/storage.h"

namespace vv::veltrin {
namespace {

using util::Json;
namespace fs = std::filesystem;

// Everything the scripted parts did, in order.
using Log = std::vector<std::string>;

// The controller creates and destroys its capturers itself, so a test cannot hold on to one. This
// script outlives them: it carries the answers in and the recorded arguments out, and it keeps its
// values from one capture to the next until a test changes them.
struct CapturerScript {
  // Empty means that no file was written; save_failed then tells a failed save from an empty
  // selection.
  std::optional<fs::path> result = fs::path("/caps/veltrin-1.png");
  Json selection = Json{{"x", 10}, {"y", 20}, {"w", 300}, {"h", 200}};
  Json info = Json{{"width", 300}, {"height", 200}};
  bool save_failed = false;
  bool begin_throws = false, finish_throws = false, cancel_throws = false;
  std::optional<Capturer::BeginArgs> args;  // of the last begin
  std::optional<fs::path> save_dir;         // of the last finish
  std::vector<double> levels;
  // Counted in the factory before it may throw, so failed attempts are included.
  int made = 0;
};

// Logs a call before it throws, so a failing step still shows in the expected order. Script and
// log are held by reference and must outlive it.
class FakeCapturer : public Capturer {
 public:
  FakeCapturer(CapturerScript& s, Log& log) : s_(s), log_(log) {}
  void begin(const BeginArgs& args) override {
    log_.push_back("cap:begin");
    // Stored before the throw, so the arguments of a failed begin can be inspected too.
    s_.args = args;
    if (s_.begin_throws) throw std::runtime_error("no screens");
  }
  std::optional<fs::path> finish(const std::optional<fs::path>& save_dir) override {
    log_.push_back("cap:finish");
    s_.save_dir = save_dir;
    if (s_.finish_throws) throw std::runtime_error("crop failed");
    return s_.result;
  }
  void cancel() override {
    log_.push_back("cap:cancel");
    if (s_.cancel_throws) throw std::runtime_error("close failed");
  }
  void minimize() override { log_.push_back("cap:minimize"); }
  void set_recording(bool on) override { log_.push_back(std::string("cap:recording:") + (on ? "1" : "0")); }
  void set_mic_level(double level) override { s_.levels.push_back(level); }
  // The three getters write nothing to the log, so the expected sequences say nothing about when
  // they are read.
  Json last_selection_global() const override { return s_.selection; }
  CaptureInfoMap last_capture_info() const override { return s_.info; }
  bool last_save_failed() const override { return s_.save_failed; }

 private:
  CapturerScript& s_;
  Log& log_;
};

// Records the controller's calls as "name:details" lines and can be told to fail at one of them by
// name.
class FakeHost : public VeltrinHost {
 public:
  explicit FakeHost(Log& log, bool optional_ops = true) : log_(log) {
    // The optional operations are function members; returning here leaves them empty, as in a host
    // that does not provide them.
    if (!optional_ops) return;
    prepare_capture = [this] { hit("prepare"); };
    end_capture_prep = [this] { hit("end_prep"); };
    remember_region = [this](const Json& r) { hit("region:" + r.dump()); };
    set_window_snap = [this](bool on) { hit(std::string("snap:") + (on ? "1" : "0")); };
    remember_capture_info = [this](const Json& i) { hit("info:" + i.dump()); };
  }
  void start_voice() override { hit("start_voice"); }
  void stop_voice() override { hit("stop_voice"); }
  // Not logged, and it throws directly, so its name never shows up in an expected sequence.
  bool wants_auto_insert() override {
    if (throws == "wants_auto_insert") throw std::runtime_error("boom");
    return auto_insert;
  }
  void add_entry(const VeltrinEntry& e) override {
    // The format is text|image|delivery, with "-" for an entry without an image.
    hit("entry:" + e.text + "|" + e.image_path.value_or("-") + "|" + e.delivery);
  }
  void set_status(const std::string& text, bool blocked, bool notify) override {
    hit("status:" + text + (notify ? " [notify]" : "") + (blocked ? " [elevated]" : ""));
  }
  void on_state_change(VeltrinState s) override { hit("state:" + std::string(state_text(s))); }

  // The named operation throws after it was logged.
  std::string throws;
  bool auto_insert = true;

 private:
  // The name is the part before the first colon: "state:idle" gives "state". Without a colon
  // find() returns npos and substr() keeps the whole string, as with "prepare". The line is logged
  // before the throw.
  void hit(const std::string& what) {
    log_.push_back(what);
    const std::string name = what.substr(0, what.find(':'));
    if (name == throws) throw std::runtime_error(name + " failed");
  }
  Log& log_;
};

class ScriptedScreen : public winsys::WindowSystem {
 public:
  bool has_screen_permission() override {
    if (checks_throw) throw std::runtime_error("probe failed");
    return permitted;
  }
  // Counts the request without granting anything, so permitted keeps its scripted value.
  void request_screen_permission() override { ++requests; }
  bool can_capture_screen() override {
    if (checks_throw) throw std::runtime_error("probe failed");
    return capturable;
  }
  // A recognisable target, which the delivery test expects to find again in its call.
  winsys::TargetRef foreground_ref() override { return std::int64_t{42}; }
  bool permitted = true, capturable = true, checks_throw = false;
  int requests = 0;
};

// Keeps what the log line leaves out: the target and the keywords of a delivery.
struct DeliverCall {
  std::string text, image;
  winsys::TargetRef target;
  DeliverKeywords kw;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(test::gui_app(), nullptr); }

  // Builds a new host and controller, so references from an earlier make() are no longer valid and
  // settings on host_ must come after it. The log, script, recorded calls and scripted results
  // carry over, and a test that loops over cases has to reset them itself.
  VeltrinController& make(VeltrinConfig config = {}, bool optional_ops = true) {
    host_ = std::make_unique<FakeHost>(log_, optional_ops);
    ControllerOptions o;
    o.capturer_factory = [this]() -> std::unique_ptr<Capturer> {
      ++script_.made;
      if (factory_throws_) throw std::runtime_error("no capturer");
      return std::make_unique<FakeCapturer>(script_, log_);
    };
    o.deliver_fn = [this](const std::string& text, const std::string& image, const winsys::TargetRef& target,
                          const DeliverKeywords& kw) {
      log_.push_back("deliver:" + text + "|" + (image.empty() ? "-" : image));
      calls_.push_back({text, image, target, kw});
      // Stands in for a delivery that waits in a nested event loop. The function is taken out of
      // the member before it runs, so a delivery nested inside it does not run it a second time.
      if (during_delivery_) {
        auto inner = std::move(during_delivery_);
        inner();
      }
      // Thrown after the call was recorded and any nested work was done.
      if (deliver_throws_) throw std::runtime_error("clipboard gone");
      return result_;
    };
    o.ws = screen_;
    ctl_ = std::make_unique<VeltrinController>(*host_, std::move(config), std::move(o));
    return *ctl_;
  }
  // The log from here on.
  Log take() { return std::exchange(log_, {}); }

  static DeliveryResult pasted(const std::string& word) {
    DeliveryResult r;
    r.delivered = word;
    r.capability = "image";
    r.pasted = true;
    r.can_paste = true;
    return r;
  }

  Log log_;
  CapturerScript script_;
  std::unique_ptr<FakeHost> host_;
  std::shared_ptr<ScriptedScreen> screen_ = std::make_shared<ScriptedScreen>();
  // Declared after log_, script_ and host_, so it is destroyed before the objects it and its
  // capturers refer to.
  std::unique_ptr<VeltrinController> ctl_;
  std::vector<DeliverCall> calls_;
  DeliveryResult result_ = pasted("image+text");
  bool deliver_throws_ = false;
  bool factory_throws_ = false;
  std::function<void()> during_delivery_;
};

// REGION and INFO must equal the compact dump of the script's default JSON, key order included,
// because log lines are compared as whole strings.
const std::string REGION = R"({"x":10,"y":20,"w":300,"h":200})";
const std::string INFO = R"({"width":300,"height":200})";
const std::string IMG = "/caps/veltrin-1.png";

// ---- The transition table ------------------------------------------------------------------

struct Row {
  const char* name;
  bool voice;
  std::vector<std::string> ops;  // after the start: finish, cancel, minimize, voice, note:<text>
  Log expected;                  // everything after the start
  VeltrinState end;
};

TEST_F(ControllerTest, EveryRowOfTheStateTableCallsTheHostInItsOrder) {
  // The words "image + text" come from the scripted result's "image+text", not from what the
  // capture contained. That is why the image-only row expects the same status.
  const std::string PASTED = "status:Zori & Vodaz: image + text pasted";
  const std::vector<Row> rows = {
      {"voice: finish, then the note",
       true,
       {"finish", "note: hello there "},
       {"cap:finish", "region:" + REGION, "info:" + INFO, "stop_voice", "state:processing",
        "deliver:hello there|" + IMG, "entry:hello there|" + IMG + "|image+text", PASTED, "state:idle"},
       VeltrinState::IDLE},
      {"voice: finish, still waiting for the note", true, {"finish"},
       {"cap:finish", "region:" + REGION, "info:" + INFO, "stop_voice", "state:processing"}, VeltrinState::PROCESSING},
      {"image only: finish delivers at once",
       false,
       {"finish"},
       {"cap:finish", "region:" + REGION, "info:" + INFO, "deliver:|" + IMG, "entry:|" + IMG + "|image+text", PASTED,
        "state:idle"},
       VeltrinState::IDLE},
      {"voice: cancel, then the note is discarded",
       true,
       {"cancel", "note:hello"},
       {"cap:cancel", "stop_voice", "state:processing", "state:idle"},
       VeltrinState::IDLE},
      {"voice: cancel while processing tells the host again",
       true,
       {"finish", "cancel", "note:hello"},
       {"cap:finish", "region:" + REGION, "info:" + INFO, "stop_voice", "state:processing", "stop_voice",
        "state:processing", "state:idle"},
       VeltrinState::IDLE},
      {"image only: cancel ends at once", false, {"cancel"}, {"cap:cancel", "state:idle"}, VeltrinState::IDLE},
      {"image only: the microphone turns it into a voice capture",
       false,
       {"voice", "finish"},
       {"start_voice", "cap:recording:1", "state:selecting", "cap:finish", "region:" + REGION, "info:" + INFO,
        "stop_voice", "state:processing"},
       VeltrinState::PROCESSING},
      {"voice: minimize keeps selecting and says how to finish",
       true,
       {"minimize"},
       {"cap:minimize", std::string("status:") + STATUS_MINIMIZED + " [notify]"},
       VeltrinState::SELECTING},
      {"ignored: minimize without voice, voice with voice, a note while selecting",
       false,
       {"minimize", "note:early"},
       {},
       VeltrinState::SELECTING},
      {"ignored: enabling voice twice", true, {"voice"}, {}, VeltrinState::SELECTING},
      {"ignored: a toggle while processing", true, {"finish", "toggle"},
       {"cap:finish", "region:" + REGION, "info:" + INFO, "stop_voice", "state:processing"}, VeltrinState::PROCESSING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    // A new controller per row keeps the state of one scenario out of the next.
    VeltrinController& c = make();
    c.start(row.voice);
    Log start = {"prepare", "cap:begin", "end_prep", "state:selecting"};
    // The voice starts before anything else, ahead of the host's preparation and the overlays.
    if (row.voice) start.insert(start.begin(), "start_voice");
    // take() also empties the log, so the row's expectation begins after the start.
    EXPECT_EQ(take(), start);
    EXPECT_EQ(c.state(), VeltrinState::SELECTING);
    for (const std::string& op : row.ops) {
      // An op has to be spelled exactly as one of these, since any other string runs nothing. For
      // a note, substr(5) drops the "note:" prefix and keeps the blanks around the text.
      if (op == "finish") c.finish();
      else if (op == "cancel") c.cancel();
      else if (op == "minimize") c.minimize();
      else if (op == "voice") c.enable_voice();
      else if (op == "toggle") c.toggle();
      else if (op.rfind("note:", 0) == 0) c.on_transcription(op.substr(5));
    }
    EXPECT_EQ(take(), row.expected);
    EXPECT_EQ(c.state(), row.end);
    EXPECT_EQ(c.active(), row.end != VeltrinState::IDLE);
  }
}

TEST_F(ControllerTest, ARefusedStartStaysIdleWithANoticeAndRecordsNothing) {
  struct Case {
    bool permitted, capturable;
    std::string status;
    int requests;
  };
  // Missing permission is asked for once; a screen that cannot be captured for another reason
  // leads to no request.
  for (const Case& k : {Case{false, true, STATUS_NO_PERMISSION, 1}, Case{true, false, STATUS_UNAVAILABLE, 0}}) {
    SCOPED_TRACE(k.status);
    log_.clear();
    screen_->permitted = k.permitted;
    screen_->capturable = k.capturable;
    screen_->requests = 0;
    script_.made = 0;
    VeltrinController& c = make();
    c.toggle(true);
    // The start asks for voice, yet the notice is the whole log: the refusal comes before
    // start_voice and before a capturer is made.
    EXPECT_EQ(take(), Log{"status:" + k.status + " [notify]"});
    EXPECT_EQ(c.state(), VeltrinState::IDLE);
    EXPECT_EQ(screen_->requests, k.requests);
    EXPECT_EQ(script_.made, 0);
  }
  // A check that fails outright does not stand in the way.
  screen_->permitted = screen_->capturable = false;
  // Both flags are false as well, so the start can succeed here only because a throwing check is
  // passed over.
  screen_->checks_throw = true;
  VeltrinController& c = make();
  c.start(false);
  EXPECT_EQ(c.state(), VeltrinState::SELECTING);
}

TEST_F(ControllerTest, BeginPassesTheSettingsAndTheDeliveryItsKeywords) {
  VeltrinConfig cfg;
  cfg.delivery = "path";
  cfg.auto_paste_image = false;
  cfg.quality = "low";
  cfg.last_region = Json{{"x", 1}, {"y", 2}, {"w", 3}, {"h", 4}};
  cfg.window_snap = false;
  cfg.save_dir = "/my/caps";
  VeltrinController& c = make(cfg);
  // Set after make(), which creates the host.
  host_->auto_insert = false;
  c.start(false);
  ASSERT_TRUE(script_.args);
  EXPECT_FALSE(script_.args->with_voice);
  EXPECT_EQ(script_.args->quality, "low");
  EXPECT_EQ(script_.args->last_region, cfg.last_region);
  EXPECT_FALSE(script_.args->window_snap);
  c.finish();
  EXPECT_EQ(script_.save_dir, fs::path("/my/caps"));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].kw.mode, "path");
  EXPECT_FALSE(calls_[0].kw.auto_paste_image);
  EXPECT_FALSE(calls_[0].kw.auto_insert);
  // The target is the 42 that the scripted window system reports as the foreground window.
  EXPECT_EQ(calls_[0].target, winsys::TargetRef(std::int64_t{42}));
  // The selection became the region offered next time.
  EXPECT_EQ(c.config().last_region, script_.selection);
}

TEST_F(ControllerTest, TheOverlaysCallbacksDriveTheController) {
  VeltrinController& c = make();
  c.start(false);
  ASSERT_TRUE(script_.args);
  // A copy, because the second start overwrites script_.args along with its callbacks.
  const Capturer::BeginArgs args = *script_.args;
  // The toolbar's window toggle: stored at once, so the next capture starts with it.
  args.on_snap_toggle(false);
  EXPECT_FALSE(c.config().window_snap);
  args.on_voice();
  EXPECT_TRUE(c.with_voice());
  args.on_minimize();
  args.on_done();
  // Voice was turned on through on_voice, so on_done leaves the controller waiting for the note
  // instead of delivering at once.
  EXPECT_EQ(c.state(), VeltrinState::PROCESSING);
  // An empty note still ends the wait. Without it the controller would stay in PROCESSING and the
  // next start would not begin a capture.
  c.on_transcription("");
  c.start(false);
  EXPECT_FALSE(script_.args->window_snap);
  script_.args->on_cancel();
  EXPECT_EQ(c.state(), VeltrinState::IDLE);
  Log log = take();
  EXPECT_NE(std::find(log.begin(), log.end(), "snap:0"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "cap:minimize"), log.end());
}

TEST_F(ControllerTest, TheMicLevelReachesTheOverlaysOnlyWhileAVoiceCaptureSelects) {
  VeltrinController& c = make();
  c.push_mic_level(0.1);  // idle
  c.start(false);
  c.push_mic_level(0.2);  // no voice
  c.enable_voice();
  c.push_mic_level(0.3);
  c.finish();
  c.push_mic_level(0.4);  // processing
  // One of the four levels arrives; the others were pushed while idle, without voice, or after the
  // finish.
  EXPECT_EQ(script_.levels, std::vector<double>{0.3});
}

// ---- Edge cases of a capture's end -----------------------------------------------------------

TEST_F(ControllerTest, WithoutOverlaysTheNextToggleEndsImageOnlySilentlyAndDeliversANoteAlone) {
  script_.begin_throws = true;
  VeltrinController& c = make();
  c.start(false);
  EXPECT_EQ(c.state(), VeltrinState::SELECTING);
  // A begin that fails is followed by a cancel, which clears up whatever was opened, and the
  // host's preparation is still ended. The state becomes SELECTING all the same, so that a voice
  // note can go on without a picture.
  EXPECT_EQ(take(), (Log{"prepare", "cap:begin", "cap:cancel", "end_prep", "state:selecting"}));
  c.toggle();
  // There is no "cap:finish": the failed capturer is gone, and without image or note nothing is
  // delivered, recorded or announced.
  EXPECT_EQ(take(), Log{"state:idle"});

  c.start(true);
  take();
  c.toggle();
  c.on_transcription("just the note");
  // The note alone is delivered with an empty image path, which the log shows as "-".
  EXPECT_EQ(take(), (Log{"stop_voice", "state:processing", "deliver:just the note|-",
                         "entry:just the note|-|image+text", "status:Zori & Vodaz: image + text pasted", "state:idle"}));

  // A factory that fails is the same as no overlays.
  factory_throws_ = true;
  // Cleared so that the factory is the only part that fails.
  script_.begin_throws = false;
  c.start(false);
  EXPECT_EQ(c.state(), VeltrinState::SELECTING);
  c.toggle();
  EXPECT_EQ(c.state(), VeltrinState::IDLE);
}

TEST_F(ControllerTest, NothingSelectedKeepsTheLastRegionAndBlankNotesEndSilently) {
  VeltrinConfig cfg;
  cfg.last_region = Json{{"x", 5}, {"y", 5}, {"w", 50}, {"h", 50}};
  VeltrinController& c = make(cfg);
  // No file, selection or info, and save_failed stays false: the script of a capture in which
  // nothing was selected.
  script_.result.reset();
  script_.selection = nullptr;
  script_.info = nullptr;
  c.start(true);
  c.finish();
  c.on_transcription(" \n\t ");
  // Neither "region:" nor "info:" appears, so null values do not reach the host. A note of blanks
  // without an image leads to no delivery and no entry.
  EXPECT_EQ(take(), (Log{"start_voice", "prepare", "cap:begin", "end_prep", "state:selecting", "cap:finish",
                         "stop_voice", "state:processing", "state:idle"}));
  EXPECT_EQ(c.config().last_region, cfg.last_region);

  // Blanks with an image: the image goes with empty text.
  script_.result = fs::path(IMG);
  c.start(true);
  c.finish();
  take();
  c.on_transcription("   ");
  EXPECT_EQ(take(), (Log{"deliver:|" + IMG, "entry:|" + IMG + "|image+text", "status:Zori & Vodaz: image + text pasted",
                         "state:idle"}));
}

TEST_F(ControllerTest, AnImageThatCouldNotBeSavedIsSaidNotSwallowed) {
  script_.result.reset();
  script_.save_failed = true;
  VeltrinController& c = make();
  c.start(false);
  take();
  c.finish();
  Log log = take();
  EXPECT_EQ(log.back(), "state:idle");
  // The script still reports a selection, so region and info lines precede this. The test looks at
  // the last two lines: the notice, then idle.
  EXPECT_EQ(log[log.size() - 2], std::string("status:") + STATUS_NOTHING_SAVED + " [notify]");

  // With a spoken note the text still goes, and the notice says the image is missing.
  result_ = DeliveryResult{};
  result_.delivered = "text";
  result_.pasted = true;
  c.start(true);
  c.finish();
  take();
  c.on_transcription("see this");
  // A paste that succeeded normally raises no notification; the missing image adds both the suffix
  // and [notify].
  EXPECT_EQ(take(), (Log{"deliver:see this|-", "entry:see this|-|text",
                         std::string("status:Zori & Vodaz: text pasted") + STATUS_IMAGE_NOT_SAVED_SUFFIX + " [notify]",
                         "state:idle"}));
}

TEST_F(ControllerTest, ADeliveryThatFailsStillRecordsAndLeavesTheTextOnTheClipboard) {
  // Emptied first, so the text found at the end can only come from this test.
  QGuiApplication::clipboard()->clear();
  deliver_throws_ = true;
  VeltrinController& c = make();
  c.start(true);
  c.finish();
  take();
  c.on_transcription("keep me");
  // The entry is recorded as "text" with the image path kept, although the delivery threw before
  // it returned a result.
  EXPECT_EQ(take(), (Log{"deliver:keep me|" + IMG, "entry:keep me|" + IMG + "|text",
                         "status:Text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V [notify]", "state:idle"}));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("keep me"));

  // A host whose wants_auto_insert fails takes the same road.
  deliver_throws_ = false;
  host_->throws = "wants_auto_insert";
  c.start(false);
  c.finish();
  Log log = take();
  EXPECT_NE(std::find(log.begin(), log.end(), "entry:|" + IMG + "|text"), log.end());
  // The count is still the 1 from the first half: the host is asked before the delivery is called,
  // so its exception skips the delivery.
  EXPECT_TRUE(calls_.size() == 1u) << "the delivery was not reached";
}

TEST_F(ControllerTest, AFailingVoiceStartReachesTheCallerAndLeavesNothingBehind) {
  VeltrinController& c = make();
  host_->throws = "start_voice";
  // Here the exception does reach the caller, unlike most host failures. Voice is the first step
  // of a start, so there is nothing to undo yet.
  EXPECT_THROW(c.toggle(true), std::runtime_error);
  EXPECT_EQ(c.state(), VeltrinState::IDLE);
  EXPECT_EQ(take(), Log{"start_voice"});  // no grab, no overlays, no state change

  // Turning on the note later fails quietly: the capture stays image-only and ends at once.
  c.start(false);
  c.enable_voice();
  EXPECT_FALSE(c.with_voice());
  // Had with_voice stayed on, this finish would wait in PROCESSING for a note that never comes.
  c.finish();
  EXPECT_EQ(c.state(), VeltrinState::IDLE);
  host_->throws.clear();
  // Neither failure blocks a later start with voice.
  c.start(true);
  EXPECT_EQ(c.state(), VeltrinState::SELECTING);
}

TEST_F(ControllerTest, HostAndCapturerFailuresAreLoggedAndTheCaptureGoesOn) {
  struct Case {
    std::string throws;
    bool voice;
    std::vector<std::string> must_follow;  // still happens after the failing call
  };
  // The name in the first column is the part of the log line before the colon. The lines in the
  // last column come after the failing call and prove that the controller went on.
  const std::vector<Case> cases = {
      {"prepare", false, {"cap:begin", "end_prep"}},
      {"end_prep", false, {"state:selecting"}},
      {"region", false, {"deliver:|" + IMG}},
      {"info", false, {"deliver:|" + IMG}},
      {"entry", false, {"status:Zori & Vodaz: image + text pasted"}},
      {"status", false, {"state:idle"}},
      {"state", false, {"cap:finish"}},
      {"stop_voice", true, {"deliver:|" + IMG, "state:idle"}},  // the image goes alone, at once
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.throws);
    log_.clear();
    VeltrinController& c = make();
    // Set on the host that make() has just built; the previous host is gone.
    host_->throws = k.throws;
    c.start(k.voice);
    c.finish();
    const Log log = take();
    // The lines are looked for one by one, so this checks that they are present and not their
    // order.
    for (const std::string& e : k.must_follow) EXPECT_NE(std::find(log.begin(), log.end(), e), log.end()) << e;
    EXPECT_EQ(c.state(), VeltrinState::IDLE);
  }
  // The capturer's finish and cancel.
  script_.finish_throws = true;
  VeltrinController& c = make();
  c.start(true);
  c.finish();
  c.on_transcription("words");
  // A finish that throws counts as having no image, and the words are still delivered.
  EXPECT_EQ(calls_.back().image, "");
  EXPECT_EQ(calls_.back().text, "words");
  script_.cancel_throws = true;
  c.start(true);
  c.cancel();
  // A cancelled voice capture waits in PROCESSING for its note in order to discard it, and a
  // capturer that throws on cancel does not change that.
  EXPECT_EQ(c.state(), VeltrinState::PROCESSING);
  // A host without the optional operations.
  log_.clear();
  VeltrinController& bare = make({}, false);
  // Calling an empty std::function throws std::bad_function_call, so the path from start to idle
  // has to cope with operations the host left out.
  bare.start(false);
  bare.finish();
  EXPECT_EQ(bare.state(), VeltrinState::IDLE);
}

// ---- Re-entry ---------------------------------------------------------------------------------

TEST_F(ControllerTest, AStartRequestedWhileOneIsUnderWayIsIgnored) {
  VeltrinController& c = make();
  host_->prepare_capture = [&] { c.toggle(true); };  // the host's event processing ran a shortcut
  c.start(false);
  // The nested toggle asked for voice, so a second capturer or with_voice() being true would show
  // that it had taken effect.
  EXPECT_EQ(script_.made, 1);
  EXPECT_EQ(c.state(), VeltrinState::SELECTING);
  EXPECT_FALSE(c.with_voice());
}


TEST_F(ControllerTest, AToggleDuringAnImageOnlyDeliveryMakesNoSecondEntry) {
  VeltrinController& c = make();
  c.start(false);
  take();
  // An image-only delivery runs while the controller still counts as selecting, so this toggle
  // acts as a finish: it ends the capture without delivering the image again.
  during_delivery_ = [&] { c.toggle(false); };
  c.finish();
  const Log log = take();
  // Entries are counted because a second one would be the visible trace of the capture being
  // completed twice.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& e) { return e.rfind("entry:", 0) == 0; }), 1);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(c.state(), VeltrinState::IDLE);
}

TEST_F(ControllerTest, ACancelDuringAVoiceDeliveryLetsItCompleteThenEnds) {
  VeltrinController& c = make();
  c.start(true);
  c.finish();
  take();
  during_delivery_ = [&] { c.cancel(); };
  c.on_transcription("hello");
  // The cancel's own lines fall between the delivery and its entry: what has already been handed
  // over is still recorded and announced.
  EXPECT_EQ(take(), (Log{"deliver:hello|" + IMG, "stop_voice", "state:processing", "entry:hello|" + IMG + "|image+text",
                         "status:Zori & Vodaz: image + text pasted", "state:idle"}));
  // The next capture starts clean.
  c.start(false);
  c.finish();
  // Two calls show that the cancel is not carried over; otherwise this second capture's image
  // would be dropped.
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(ControllerTest, ACaptureStartedDuringADeliveryIsNotEndedByIt) {
  VeltrinController& c = make();
  c.start(false);
  during_delivery_ = [&] {
    c.toggle(false);  // the nested finish ends the first capture...
    c.toggle(false);  // ...and a new one starts
  };
  c.finish();
  // When the outer finish returns from its delivery, the capture it belongs to is over. It must
  // leave the state alone, or the new capture would be set to idle while its overlays are open.
  EXPECT_EQ(c.state(), VeltrinState::SELECTING);
  EXPECT_EQ(script_.made, 2);
  c.cancel();
  EXPECT_EQ(c.state(), VeltrinState::IDLE);
}

// ---- The captures folder ---------------------------------------------------------------------

TEST_F(ControllerTest, TheSweepRemovesOldCapturesExceptKeptOnesAndNeverAChosenFolder) {
  test::TempDir root;
  // Remembered so that it can be put back; an unset variable is kept apart from an empty one.
  const std::optional<std::string> old_tmp = util::getenv_opt("TMPDIR");
  ::setenv("TMPDIR", root.path().c_str(), 1);
  // Asked for after TMPDIR is set, so the folder is the one under the test's own root and no real
  // captures are touched.
  const fs::path dir = veltrin_dir();
  auto old_file = [&](const std::string& name) {
    const fs::path p = dir / name;
    test::write_text(p, "x");
    // Access and modification time are put at 1000 seconds after the epoch, far older than the
    // file written just now.
    struct utimbuf t {1000, 1000};
    ::utime(p.c_str(), &t);
    return p;
  };
  const fs::path gone = old_file("veltrin-20000101-000000-aaaaaaaa.png");
  const fs::path kept = old_file("veltrin-20000101-000000-bbbbbbbb.png");
  const fs::path fresh = dir / "veltrin-new.png";
  test::write_text(fresh, "x");

  VeltrinConfig chosen;
  // The same folder given as the user's choice: its old files stay because of the setting, not
  // because of where they are.
  chosen.save_dir = dir.string();
  EXPECT_EQ(make(chosen).cleanup_storage(), 0);
  EXPECT_TRUE(fs::exists(gone));

  // Of the two old files one is on the keep list, so the count of removed files is 1.
  EXPECT_EQ(make().cleanup_storage({kept}), 1);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(fresh));
  // The environment belongs to the whole process, so tests that run later would otherwise use a
  // folder that is gone.
  if (old_tmp)
    ::setenv("TMPDIR", old_tmp->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace vv::veltrin
