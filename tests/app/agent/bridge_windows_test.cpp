// The button's window tools on the button fixture with a scripted window system: a page that
// really scrolls under the scroll calls, the scroll guards and reason sentences, the worker's
// end in every way (failure, abandoned, bridge stopped), focusing, showing and the mark-up.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/button/button_fixture.h"
#include "support/synthetic_page.h"
#include "support/x_session.h"
#include "veltrinvoice/app/agent/bridge_host.h"
#include "veltrinvoice/veltrin/stitch.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using mcp_bridge::CaptureTicket;
using testing_support::ButtonTest;
using util::Json;

// A scrolling window: a tall page seen through a view, moved by the scroll calls (any thread).
struct ScriptedPage {
  // The width of 120 and the view of 150 match the size of the Notes window listed by
  // script_window, so a grab has the same dimensions as the rectangle returned with it.
  veltrin::stitch::Frame page = test::busy_rows(120, 590, 7);  // 440 rows of travel, 22 notches
  int view = 150;
  int per_notch = 20;
  // Atomic because the scroll worker moves it while the test thread reads it. scroll() loads and
  // stores in two steps, so calls must not overlap; the scroll script in script_window holds
  // calls_mu_ around it.
  std::atomic<int> pos{0};
  std::atomic<int> scrolls{0};
  bool moves = true;       // the first (shallow) scroll moves the page
  bool deep_moves = true;  // a deep scroll moves it
  // Runs on the grabbing thread before the rows are cut, so a test can slow a grab or stop the
  // capture at a chosen one.
  std::function<void()> on_grab;
  QImage shot() {
    if (on_grab) on_grab();
    QImage img = veltrin::stitch::from_array(test::rows_of(page, pos.load(), view));
    return img;
  }
  // Reports success even when the page stays put, as a window that ignores the wheel would. The
  // caller therefore has to compare pictures to learn whether anything moved.
  winsys::ScrollResult scroll(int notches, bool deep) {
    ++scrolls;
    // The position is held between 0 and 440: three notches from 0 give 60, three from 430 give
    // 440 rather than 490, and a backward scroll at the top stays at 0.
    if (deep ? deep_moves : moves)
      pos = std::clamp(pos.load() + notches * per_notch, 0, page.height - view);
    return {true, ""};
  }
};

// The fake window system with the window tools themselves scripted (any thread may call them).
class ScriptedWindows : public test::FakeWindowSystem {
 public:
  // With no script set, a grab yields nothing, a scroll answers "unsupported" and a focus is
  // refused, so a test has to opt in to each ability.
  std::optional<winsys::WindowGrab> grab_window(const winsys::WindowRow& row) override {
    return grab_fn ? grab_fn(row) : std::nullopt;
  }
  winsys::ScrollResult scroll_window(const winsys::WindowRow& row, int notches, std::optional<QPoint> at,
                                     bool horizontal, bool deep) override {
    return scroll_fn ? scroll_fn(row, notches, at, horizontal, deep) : winsys::ScrollResult{false, "unsupported"};
  }
  bool focus_window(const winsys::WindowRow& row) override { return focus_fn ? focus_fn(row) : false; }
  using test::FakeWindowSystem::can_focus_window;
  using test::FakeWindowSystem::can_grab_window;
  // The worker calls these, so a test replaces one before it starts a scroll or after the previous
  // ticket is set, not while a scroll is using it.
  std::function<std::optional<winsys::WindowGrab>(const winsys::WindowRow&)> grab_fn;
  std::function<winsys::ScrollResult(const winsys::WindowRow&, int, std::optional<QPoint>, bool, bool)> scroll_fn;
  std::function<bool(const winsys::WindowRow&)> focus_fn;
};

// Fixture that joins a real FloatingButton to the scripted windows. A test scripts the window,
// starts a tool on the button and spins the GUI thread until the ticket is set, then checks the
// answer, the saved file, the history and the toast.
class BridgeWindowsTest : public ButtonTest {
 protected:
  void SetUp() override {
    ButtonTest::SetUp();
    // The button's desk and the installed window system are the same object, so a change made
    // through ws_ is seen by either route.
    desk_.backend = ws_;
    winsys::detail::install(ws_);
    captures_ = home_.path() / "captures";
    fs::create_directories(captures_);
    // Set before a test builds its button, so captures land in a folder the test can inspect and
    // entries reach the history.
    use_config(Json{{"veltrin", {{"save_dir", captures_.string()}}}, {"history_enabled", true}});
  }
  FloatingButton& button() {
    auto& b = make();
    b._bridge_scroll_options_hook = [](veltrin::WholePageCapturer::Options& o) {
      // With a sleep that does nothing, no patience and a short settle limit, a whole-page run of
      // many screens finishes without real waiting.
      o.sleep = [](double) {};
      o.patience_s = 0.0;
      o.settle_max_s = 0.2;
    };
    return b;
  }
  // One listed window over the scripted page; own-content grabs when `own`.
  void script_window(bool own = true, const std::string& style = "pointer") {
    auto& ws = *ws_;
    ws.list_windows_supported = true;
    // The query "Notes" fits just the first window, while "e" occurs in both "Notes page" and
    // "Terminal" and so serves as the ambiguous query. The rectangle's 120 x 150 is also the range
    // that the `at` point is checked against.
    ws.window_rows = {winsys::WindowRow{QRect(10, 20, 120, 150), "Notes page", "notes", "Notes", "", 42, 42},
                      winsys::WindowRow{QRect(0, 0, 50, 50), "Terminal", "term", "Terminal", "", 43, 43}};
    // The qualified name reaches the fake's bool switch. Unqualified, grab_window would name the
    // override in ScriptedWindows, which hides it; the same goes for focus_window.
    ws.FakeWindowSystem::grab_window = own;
    // An empty style stands for a system that can't scroll windows, which the guard test uses by
    // clearing it.
    ws.scroll_style_text = style;
    ws.FakeWindowSystem::focus_window = true;
    ws.grab_fn = [this](const winsys::WindowRow& r) -> std::optional<winsys::WindowGrab> {
      return winsys::WindowGrab{page_.shot(), r.rect};
    };
    ws.scroll_fn = [this](const winsys::WindowRow&, int n, std::optional<QPoint> at, bool horizontal, bool deep) {
      // Scrolls arrive on the worker thread. The lock covers both the record and the page move, so
      // the order in calls_ is the order in which the page moved.
      std::lock_guard l(calls_mu_);
      calls_.push_back({n, at, horizontal, deep});
      return page_.scroll(n, deep);
    };
  }
  // Waits for the ticket while the GUI thread serves the worker's posts.
  Json result_of(const std::shared_ptr<CaptureTicket>& t, double limit_s = 20) {
    // Spinning rather than blocking matters: work the worker posts to the GUI thread runs only
    // while this thread serves its events.
    EXPECT_TRUE(test::spin_until([&] { return t->is_set(); }, limit_s));
    // The ticket can be set before the last posts are delivered, for instance the one that clears
    // the busy flag. One more pass lets the tests check the button's state straight away.
    QCoreApplication::processEvents();
    // After a timeout the expectation above has already failed and the caller gets a null Json.
    return t->result().value_or(Json());
  }
  QString toast(FloatingButton& b) { return b._toast_widget ? b._toast_widget->text() : QString(); }
  // Hashes the file's raw bytes, so even a rewrite that leaves the pixels equal would show if it
  // changed the encoding.
  static QByteArray sha(const std::string& path) {
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
  }

  struct Call {
    int notches;
    std::optional<QPoint> at;
    bool horizontal, deep;
  };
  // Shared because the desk and the installed window system hold it besides the fixture.
  std::shared_ptr<ScriptedWindows> ws_ = std::make_shared<ScriptedWindows>();
  fs::path captures_;
  ScriptedPage page_;
  std::mutex calls_mu_;
  std::vector<Call> calls_;
};

// Gets a port by binding to loopback with port 0, which makes the kernel choose one, then reading
// the choice back. The socket is closed before returning so that the bridge can bind the port
// itself.
std::int64_t windows_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, the request for a port of the kernel's choosing.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // In and out parameter: it must hold the buffer size before getsockname, which overwrites it
  // with the length of the address.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The kernel stores the port in network byte order.
  return ntohs(a.sin_port);
}

// Builds the arguments of a scroll call with working defaults, so a test names just what differs.
// The default 3 clicks move the scripted page 3 * 20 = 60 rows.
Json spec(const std::string& mode, Json extra = Json::object()) {
  Json s{{"window", "Notes"}, {"mode", mode}, {"direction", "down"}, {"clicks", 3},   {"at", nullptr},
         {"capture", true},   {"focus", false}, {"quality", nullptr}};
  // Replaces whole values key by key; a nested object such as `at` is swapped, not merged.
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// ---- Reasons and guards ----

TEST_F(BridgeWindowsTest, EveryReasonReadsItsSentence) {
  // The name in curly quotes, written as UTF-8 bytes so the comparison doesn't depend on the
  // source encoding.
  const std::string L = "\xE2\x80\x9CNotes\xE2\x80\x9D";
  // Pairs a reason code with its full sentence. "covered_by:" carries the covering window's name
  // after the colon and falls back to "another window" when that is empty; an unknown code is
  // quoted in brackets, and an empty one reads "unknown". The literal is split before "another"
  // because a hex escape takes every hex digit that follows, and "a" is one.
  const std::vector<std::pair<std::string, std::string>> table{
      {"covered_by:Mail", L + " is covered by \xE2\x80\x9CMail\xE2\x80\x9D \xE2\x80\x94 on this system scrolling needs the window uncovered; bring it to the front first (focus_window)."},
      {"covered_by:", L + " is covered by \xE2\x80\x9C" "another window\xE2\x80\x9D \xE2\x80\x94 on this system scrolling needs the window uncovered; bring it to the front first (focus_window)."},
      {"no_scroll", L + " did not scroll \xE2\x80\x94 this app ignores wheel input sent this way, or the content doesn't scroll. Try step mode aimed at a different point (`at`), or request_capture."},
      {"no_match", L + " changed in a way that couldn't be aligned (a page that re-flowed, an animation) \xE2\x80\x94 read it in step mode instead."},
      {"no_grab", "VeltrinVoice couldn't capture " + L + " (minimised, protected or gone)."},
      {"cancelled", "The capture was stopped before it finished."},
      {"uipi_blocked", L + " runs as administrator and VeltrinVoice doesn't, so input can't reach it (Windows UIPI) \xE2\x80\x94 use request_capture, or the user can restart VeltrinVoice as administrator."},
      {"minimised", L + " is minimised \xE2\x80\x94 restore it first (focus_window)."},
      {"gone", "That window is no longer open."},
      {"no_permission", "Scrolling needs the Accessibility permission on macOS \xE2\x80\x94 the user can grant it from Settings \xE2\x86\x92 Connect AI apps (MCP)."},
      {"error", "The scroll of " + L + " failed (error)."},
      {"refused:odd", "The scroll of " + L + " failed (refused:odd)."},
      {"", "The scroll of " + L + " failed (unknown)."},
  };
  for (const auto& [reason, sentence] : table)
    EXPECT_EQ(FloatingButton::_bridge_scroll_reason_message(reason, "Notes"), sentence) << reason;
  // The optional window system decides the wording of "unsupported": one that has a scroll style
  // gets the plain sentence, one without gets the sentence that names Wayland.
  test::FakeWindowSystem styled;
  styled.scroll_style_text = "posted";
  EXPECT_EQ(FloatingButton::_bridge_scroll_reason_message("unsupported", "x", &styled),
            "Scrolling a window isn't available on this system.");
  test::FakeWindowSystem none;
  EXPECT_EQ(FloatingButton::_bridge_scroll_reason_message("unsupported", "x", &none),
            "Scrolling a window isn't available on this system (Wayland).");
}

// Sets one obstacle at a time and clears it before the next, so that a refusal can be traced to
// its guard. The point check treats width and height as exclusive: in a window of 120 x 150, x =
// 120 and y = 150 are refused just like x = -1, so the last valid point is (119, 149).
TEST_F(BridgeWindowsTest, ScrollGuardsRefuseInTheirOrderAndLeaveTheButtonAlone) {
  auto& b = button();
  script_window(false);
  // A refusal comes back as a ticket that is already set, so it can be read without serving
  // events. "(running)" in a failure message means the guard let the call through.
  const auto message = [](const std::shared_ptr<CaptureTicket>& t) {
    return t->is_set() ? t->result()->value("message", "") : std::string("(running)");
  };
  // Cooldown of a declined capture.
  b._bridge_decline_until = now_ + 5;
  // The cooldown is a point in time on the fixture's clock now_, here 5 seconds ahead; setting it
  // to 0 ends it.
  EXPECT_EQ(message(b._bridge_begin_scroll(spec("step"), "agent")),
            "The user just declined a capture \xE2\x80\x94 ask before trying again.");
  b._bridge_decline_until = 0;
  // Busy: a dictation, then an agent capture pending.
  b._state = "recording";
  EXPECT_EQ(message(b._bridge_begin_scroll(spec("step"), "agent")),
            "The user is in the middle of a dictation \xE2\x80\x94 try again shortly.");
  b._state = "ready";
  // A pending ticket alone marks a capture as in progress; the button's state is "ready" at this
  // point.
  b._bridge_capture_ticket = std::make_shared<CaptureTicket>();
  EXPECT_EQ(message(b._bridge_begin_scroll(spec("step"), "agent")),
            "A capture is already in progress \xE2\x80\x94 try again when it finishes.");
  b._bridge_capture_ticket = nullptr;
  // A second scroll while one runs.
  b._bridge_scroll_busy = true;
  EXPECT_EQ(message(b._bridge_begin_scroll(spec("step"), "agent")),
            "Another scroll is still running \xE2\x80\x94 wait for it to finish.");
  b._bridge_scroll_busy = false;
  // Ambiguous and unknown windows, in match_window's words.
  EXPECT_NE(message(b._bridge_begin_scroll(spec("step", {{"window", "e"}}), "agent")).find("Notes"),
            std::string::npos);
  // A point off the window (which is 120 x 150).
  for (const Json& at : {Json{{"x", -1}, {"y", 5}}, Json{{"x", 120}, {"y", 5}}, Json{{"x", 5}, {"y", 150}}})
    EXPECT_EQ(message(b._bridge_begin_scroll(spec("step", {{"at", at}}), "agent")),
              "The point `at` (" + std::to_string(at["x"].get<int>()) + ", " + std::to_string(at["y"].get<int>()) +
                  ") lies outside \xE2\x80\x9CNotes page \xE2\x80\x94 Notes\xE2\x80\x9D, which is 120\xC3\x97" "150 "
                  "\xE2\x80\x94 aim inside the window, or leave `at` out to scroll at its centre.");
  // Full mode without an own-content grab; step mode still runs through screen crops.
  EXPECT_EQ(message(b._bridge_begin_scroll(spec("full"), "agent")),
            "A whole-page capture needs the window's own content (not a crop of the screen), which this system can't "
            "provide \xE2\x80\x94 read it in step mode instead.");
  // Unsupported.
  desk_.backend->scroll_style_text.clear();
  EXPECT_EQ(message(b._bridge_begin_scroll(spec("step"), "agent")),
            "Scrolling a window isn't available on this system (Wayland).");
  // A refused call must leave no trace: a busy flag left behind would block later scrolls, and a
  // history entry would claim a capture that did not happen.
  EXPECT_EQ(b._state, "ready");
  EXPECT_FALSE(b._bridge_scroll_busy);
  EXPECT_TRUE(b._history.empty());
}

// ---- Step mode ----

TEST_F(BridgeWindowsTest, StepModeReportsWhatThePictureShowsAndCapturesTheMovedWindow) {
  auto& b = button();
  script_window();
  const Json r = result_of(b._bridge_begin_scroll(spec("step", {{"at", {{"x", 5}, {"y", 6}}}}), "Claude"));
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(r["window"], "Notes page \xE2\x80\x94 Notes");
  EXPECT_EQ(r["changed"], true);
  EXPECT_EQ(r["deep"], false);
  EXPECT_EQ(r["scrolled"], true);
  EXPECT_EQ(r["clicks"], 3);
  // Null means that no focus was asked for, which differs from false, an attempt that was denied.
  EXPECT_TRUE(r["focused"].is_null());
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_[0].notches, 3);
  // The point reaches the window system relative to the window, unchanged by the window's own
  // position of (10, 20).
  EXPECT_EQ(calls_[0].at, QPoint(5, 6));
  // The capture is of the moved page, saved in the capture folder and recorded as scrolled.
  const QImage saved(QString::fromStdString(r["path"].get<std::string>()));
  // Three notches of 20 rows put the view at row 60, so the file must hold rows 60 to 209. A
  // picture taken before the scroll would start at row 0 and fail here.
  EXPECT_EQ(veltrin::stitch::to_array(saved), test::rows_of(page_.page, 60, 150));
  // The answer carries a resolved path, so the folder is resolved as well before comparing.
  EXPECT_EQ(fs::path(r["path"].get<std::string>()).parent_path(), fs::canonical(captures_));
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history[0].meta["agent"], "Claude");
  EXPECT_EQ(b._history[0].meta["agent_mode"], "scrolled");
  EXPECT_EQ(b._history[0].meta["app"], "Notes");
  EXPECT_TRUE(r["image"].is_binary());
  EXPECT_FALSE(b._bridge_scroll_busy);
  // The pulse may still be waiting to start or may already be running, depending on which events
  // have been served.
  EXPECT_TRUE(b._capture_pulse_armed || b._capture_pulse_until > 0);

  // Up and left scroll backwards; left and right are horizontal; capture false gives no file.
  calls_.clear();
  // The scripted page ignores the horizontal flag, so this scroll of -3 notches takes it from row
  // 60 back to 0 and still counts as movement.
  const Json left = result_of(b._bridge_begin_scroll(spec("step", {{"direction", "left"}, {"capture", false}}), "a"));
  ASSERT_EQ(left.value("ok", false), true) << util::dump_json(left);
  EXPECT_EQ(calls_[0].notches, -3);
  EXPECT_TRUE(calls_[0].horizontal);
  EXPECT_FALSE(left.contains("path"));
  // Without a capture there is no new entry; the one from the first scroll remains.
  EXPECT_EQ(b._history.size(), 1u);
}

TEST_F(BridgeWindowsTest, StepModeRetriesDeepOnlyWhenNothingMovedAndStillCapturesAStuckWindow) {
  auto& b = button();
  script_window();
  // The shallow scroll succeeds but leaves the picture unchanged, which is what triggers the
  // second, deep call. That one moves the page to row 60.
  page_.moves = false;
  Json r = result_of(b._bridge_begin_scroll(spec("step"), "a"));
  EXPECT_EQ(r["changed"], true);
  EXPECT_EQ(r["deep"], true);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_TRUE(calls_[1].deep);

  calls_.clear();
  // The page rests at row 60, away from both ends, so the lack of movement comes from the switches
  // and not from the clamp.
  page_.deep_moves = false;
  r = result_of(b._bridge_begin_scroll(spec("step"), "a"));
  EXPECT_EQ(r["changed"], false);
  // `deep` tells whether a deep scroll moved the page, not whether one was tried, so it is false
  // when neither kind had an effect.
  EXPECT_EQ(r["deep"], false);
  EXPECT_TRUE(r["path"].is_string());
}

// Checks how a failing scroll ends: an exception, an unknown reason and a known one must each
// become a message on the ticket, and the next call must not be told that a scroll is still
// running.
TEST_F(BridgeWindowsTest, ScrollFailuresReachTheAgentAndClearTheBusyFlagFirst) {
  auto& b = button();
  script_window();
  struct Case {
    // A callable rather than a stored result, so that the first case throws on the worker at the
    // moment of the scroll.
    std::function<winsys::ScrollResult()> scroll;
    std::string message;
  };
  const std::vector<Case> cases{
      {[]() -> winsys::ScrollResult { throw std::runtime_error("wheel broke"); },
       "The scroll failed inside VeltrinVoice: wheel broke"},
      {[] { return winsys::ScrollResult{false, "weird"}; },
       "The scroll of \xE2\x80\x9CNotes page \xE2\x80\x94 Notes\xE2\x80\x9D failed (weird)."},
      {[] { return winsys::ScrollResult{false, "gone"}; }, "That window is no longer open."},
  };
  for (const auto& c : cases) {
    ws_->scroll_fn = [&](const winsys::WindowRow&, int, std::optional<QPoint>, bool, bool) {
      return c.scroll();
    };
    auto t = b._bridge_begin_scroll(spec("step"), "a");
    // The ticket is read without serving the GUI thread: the reset is already queued ahead of
    // the next carried-over call, which then finds the flag cleared.
    ASSERT_TRUE(t->wait(10));
    EXPECT_EQ(t->result()->value("message", ""), c.message);
    // Still true because the post that clears it waits in this thread's queue, and nothing has
    // served that queue since the ticket was set.
    EXPECT_TRUE(b._bridge_scroll_busy);
    const auto host = b._bridge_make_host();
    std::shared_ptr<CaptureTicket> next;
    std::atomic<bool> done{false};
    // Can be swapped now since the first scroll's ticket is set. The second scroll gets an
    // ordinary failure and ends quickly.
    ws_->scroll_fn = [](const winsys::WindowRow&, int, std::optional<QPoint>, bool, bool) {
      return winsys::ScrollResult{false, "gone"};
    };
    // The host's call is carried over to the GUI thread and waits for its answer there. Made from
    // this thread it couldn't be served, hence a thread of its own while this one spins.
    std::thread agent([&] {
      next = host->begin_scroll_capture(spec("step"), "a");
      done = true;
    });
    test::spin_until([&] { return done.load(); }, 10);
    // Joining also makes `next`, written by the other thread, fit to read here.
    agent.join();
    ASSERT_TRUE(next);
    // Lets the second scroll finish and its reset be delivered, so the next case starts with the
    // flag clear.
    result_of(next);
    EXPECT_NE(next->result()->value("message", ""), "Another scroll is still running \xE2\x80\x94 wait for it to finish.");
    EXPECT_FALSE(b._bridge_scroll_busy);
  }
}

// ---- Whole page ----

TEST_F(BridgeWindowsTest, WholePageStitchesReportsProgressAndSavesWidthOnly) {
  auto& b = button();
  script_window();
  auto t = b._bridge_begin_scroll(spec("full"), "Claude");
  ASSERT_TRUE(t->has_progress());
  const Json r = result_of(t);
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(r["mode"], "full");
  EXPECT_TRUE(r["elapsed_s"].is_number());
  EXPECT_FALSE(r.contains("hint"));
  EXPECT_EQ(r["info"]["stitched"], true);
  EXPECT_EQ(r["info"]["truncated"], false);
  EXPECT_EQ(r["info"]["restored"], true);
  EXPECT_EQ(r["info"]["source"], "window");
  // The capture scrolls to the bottom and must then put the page back where the user had it.
  EXPECT_EQ(page_.pos.load(), 0);
  const auto reports = t->take_reports();
  ASSERT_FALSE(reports.empty());
  // The length of the page isn't known while it is being scrolled, so progress carries no total.
  EXPECT_FALSE(reports[0].total.has_value());
  // rfind with position 0 is a test for the beginning of the text. The first report speaks of
  // screen 2, so the opening screen is not reported.
  EXPECT_EQ(reports[0].message.rfind("Screen 2 captured \xE2\x80\x94 ", 0), 0u) << reports[0].message;
  const QImage saved(QString::fromStdString(r["path"].get<std::string>()));
  // Equality with the whole page of 590 rows proves that the overlaps were joined with no row
  // lost, doubled or shifted.
  EXPECT_EQ(veltrin::stitch::to_array(saved), page_.page);
  ASSERT_EQ(b._history.size(), 1u);
  EXPECT_EQ(b._history[0].meta["agent_mode"], "scrolled");
  EXPECT_NE(toast(b).indexOf(QStringLiteral("captured the whole page of")), -1) << toast(b).toStdString();
}

TEST_F(BridgeWindowsTest, APageLongerThanTheCapAndAWindowClosingMidPageEndCleanly) {
  auto& b = button();
  script_window();
  // Assigning replaces the hook from button(), so the fast timing has to be repeated beside the
  // cap of 3 screens.
  b._bridge_scroll_options_hook = [](veltrin::WholePageCapturer::Options& o) {
    o.sleep = [](double) {};
    o.patience_s = 0.0;
    o.settle_max_s = 0.2;
    o.max_pages = 3;
  };
  Json r = result_of(b._bridge_begin_scroll(spec("full"), "a"));
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(r["info"]["truncated"], true);
  EXPECT_EQ(r["info"]["pages"], 3);
  EXPECT_EQ(page_.pos.load(), 0);  // scrolled back

  // The window goes away after a few screens: whatever the driver made of it, the agent gets
  // an answer and the button is free again.
  std::atomic<int> grabs{0};
  // Eight grabs succeed and the ninth finds no window. From then on the scroll script answers
  // "gone" too, so both tools agree that the window has closed.
  ws_->grab_fn = [&](const winsys::WindowRow& row) -> std::optional<winsys::WindowGrab> {
    if (++grabs > 8) return std::nullopt;
    return winsys::WindowGrab{page_.shot(), row.rect};
  };
  ws_->scroll_fn = [&](const winsys::WindowRow&, int n, std::optional<QPoint>, bool, bool deep) {
    return grabs > 8 ? winsys::ScrollResult{false, "gone"} : page_.scroll(n, deep);
  };
  b._bridge_scroll_options_hook = [](veltrin::WholePageCapturer::Options& o) {
    o.sleep = [](double) {};
    o.patience_s = 0.0;
    o.settle_max_s = 0.2;
  };
  r = result_of(b._bridge_begin_scroll(spec("full"), "a"));
  // Either a partial page or a refusal with a reason is accepted, since the outcome depends on
  // where in its work the driver meets the loss.
  EXPECT_TRUE(r.value("ok", false) || !r.value("message", "").empty()) << util::dump_json(r);
  EXPECT_FALSE(b._bridge_scroll_busy);
}

// Stops a whole-page capture at its sixth grab, first by abandoning the ticket and then by
// stopping the bridge. Both must end in success with the truncated page saved, so the work done so
// far isn't thrown away.
TEST_F(BridgeWindowsTest, AbandonedTicketOrStoppedBridgeCancelsMidPageAndStillSavesTheTruncatedPage) {
  for (const bool stop_bridge : {false, true}) {
    auto& b = button();
    script_window();
    // The page is shared by both rounds, so each starts again from the top.
    page_.pos = 0;
    if (stop_bridge) {
      // The save folder and the history switch are given again along with the bridge settings,
      // because both rounds rely on them.
      use_config(Json{{"veltrin", {{"save_dir", captures_.string()}}},
                      {"history_enabled", true},
                      {"mcp", {{"enabled", true}, {"port", windows_free_port()}}}});
      b._apply_bridge_settings();
      ASSERT_TRUE(b._mcp_bridge) << "the bridge did not start: " << b._bridge_status_line().second;
    }
    std::shared_ptr<CaptureTicket> ticket;
    // The worker may reach its sixth grab before begin returns the ticket to this thread.
    std::atomic<CaptureTicket*> handed{nullptr};
    std::atomic<int> grabs{0};
    page_.on_grab = [&] {
      // Equality makes the stop fire once, though grabs may continue after it.
      if (++grabs == 6) {
        if (stop_bridge) {
          // The owner stops the bridge (on the GUI thread in the app; the flag is what counts).
          b._mcp_bridge->core()->set_stopping(true);
        } else {
          while (!handed.load()) std::this_thread::yield();
          // A raw pointer is enough because `ticket` in the test keeps the object alive until the
          // round ends.
          handed.load()->abandon();
        }
      }
    };
    ticket = b._bridge_begin_scroll(spec("full"), "a");
    // Publishes the ticket through an atomic and releases a worker waiting in on_grab. Reading the
    // shared_ptr itself there would race with the assignment above.
    handed = ticket.get();
    const Json r = result_of(ticket);
    // The callback refers to locals of this round, so it is removed before they go out of scope.
    page_.on_grab = nullptr;
    ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
    EXPECT_EQ(r["hint"], "The capture was stopped before it finished.");
    EXPECT_EQ(r["info"]["truncated"], true);
    EXPECT_TRUE(fs::exists(r["path"].get<std::string>()));
    ASSERT_FALSE(b._history.empty());
    EXPECT_EQ(b._history[0].meta["agent_mode"], "scrolled");
    if (stop_bridge) b._mcp_bridge.reset();
  }
}

TEST_F(BridgeWindowsTest, QuitStopsARunningScrollWithinItsBoundAndTheLatePostsReachNothing) {
  auto* b = &button();
  script_window();
  // Delays each grab by 20 ms so that the capture is still under way when the quit arrives.
  std::atomic<bool> slow{true};
  page_.on_grab = [&] {
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  auto t = b->_bridge_begin_scroll(spec("full"), "a");
  // A first report proves that the worker is in the middle of the page, so the quit meets a
  // running scroll and not one that has yet to begin.
  ASSERT_TRUE(test::spin_until([&] { return !t->take_reports().empty(); }, 10));
  b->_stop_scroll_for_quit(5.0);
  // No events are served between the quit and this check, so the ticket must be set by the time
  // the call returns.
  EXPECT_TRUE(t->is_set());
  EXPECT_EQ(t->result()->value("hint", ""), "The capture was stopped before it finished.");
}

// ---- Focus and show ----

TEST_F(BridgeWindowsTest, FocusWindowAnswersWithTheVerifiedOutcome) {
  auto& b = button();
  script_window();
  // Succeeds for the Notes window alone; the Terminal serves as the window whose focus the system
  // denies.
  ws_->focus_fn = [](const winsys::WindowRow& r) { return r.title == "Notes page"; };
  Json r = b._bridge_focus_window("Notes", "Claude");
  EXPECT_EQ(r, (Json{{"ok", true}, {"window", "Notes page \xE2\x80\x94 Notes"}, {"focused", true}}));
  EXPECT_EQ(toast(b), QString::fromUtf8("Claude brought \xE2\x80\x9CNotes page \xE2\x80\x94 Notes\xE2\x80\x9D to the front."));
  // With an empty client name the toast falls back to "an MCP client". A denied focus is answered
  // as focused = false.
  r = b._bridge_focus_window("Terminal", "");
  EXPECT_EQ(r["focused"], false);
  EXPECT_TRUE(toast(b).endsWith(QString::fromUtf8("to the front \xE2\x80\x94 the system denied it.")));
  EXPECT_TRUE(toast(b).startsWith(QStringLiteral("an MCP client tried")));
  b._state = "recording";
  EXPECT_EQ(b._bridge_focus_window("Notes", "a")["message"],
            "The user is in the middle of a dictation \xE2\x80\x94 try again shortly.");
  b._state = "ready";
  // Turns off the fake's switch, not the script: the tool must refuse before it tries focus_fn,
  // which would still succeed.
  ws_->FakeWindowSystem::focus_window = false;
  EXPECT_EQ(b._bridge_focus_window("Notes", "a")["message"],
            "Bringing a window to the front isn't available on this system.");
}

TEST_F(BridgeWindowsTest, ShowCaptureOpensOnlyTheAppsOwnCaptures) {
  auto& b = button();
  std::vector<QUrl> opened;
  // Stands in for the desktop's opener, so no viewer starts and the test can see what would have
  // been shown.
  b._open_url = [&](const QUrl& u) {
    opened.push_back(u);
    return true;
  };
  // An empty path asks for the latest capture, and the history is still empty.
  EXPECT_EQ(b._bridge_show("", "a")["message"], "No capture yet \xE2\x80\x94 nothing to show.");
  // An image outside the capture folders, a folder, a non-image inside them.
  QImage img(20, 10, QImage::Format_RGB32);
  img.fill(Qt::blue);
  const std::string outside = (home_.path() / "elsewhere.png").string();
  img.save(QString::fromStdString(outside));
  const std::string inside = (captures_ / "veltrin-1.png").string();
  img.save(QString::fromStdString(inside));
  // Has the right folder and extension but holds text, so a check by name alone would let it
  // through.
  test::write_text(captures_ / "notes.png", "not an image");
  const std::string not_a_capture =
      "That path is not a capture VeltrinVoice saved \xE2\x80\x94 use a `path` from a capture answer or the dictation "
      "history.";
  for (const std::string& p : {outside, captures_.string(), (captures_ / "notes.png").string()})
    EXPECT_EQ(b._bridge_show(p, "a")["message"], not_a_capture) << p;
  // A link inside the folder to a file outside is followed before the check.
  fs::create_symlink(outside, captures_ / "veltrin-link.png");
  EXPECT_EQ(b._bridge_show((captures_ / "veltrin-link.png").string(), "a")["message"], not_a_capture);
  EXPECT_TRUE(opened.empty());
  // This file was put there by the test and has no history entry; being a real image inside the
  // capture folder is enough.
  const Json ok = b._bridge_show(inside, "Claude");
  EXPECT_EQ(ok, (Json{{"ok", true}, {"path", fs::canonical(inside).string()}}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toLocalFile().toStdString(), fs::canonical(inside).string());
  EXPECT_EQ(toast(b), QStringLiteral("Claude opened a capture in your image viewer."));
}

// ---- Mark-up ----

TEST_F(BridgeWindowsTest, AnnotateWritesANewFileOnTheConnectionThreadAndLeavesTheSourceAlone) {
  auto& b = button();
  std::vector<QUrl> opened;
  b._open_url = [&](const QUrl& u) {
    opened.push_back(u);
    return true;
  };
  QImage img(200, 100, QImage::Format_RGB32);
  img.fill(Qt::white);
  const std::string src = (captures_ / "veltrin-src.png").string();
  img.save(QString::fromStdString(src));
  HistoryEntry e;
  e.kind = "veltrin";
  e.image_path = src;
  e.meta = Json{{"app", "Firefox"}, {"capture", {{"redacted", true}, {"redactions", Json::array()}}}};
  // The empty path in the call below resolves to the newest history entry, which makes this image
  // the source.
  b._history = {e};
  const QByteArray before = sha(src);
  const Json marks = Json::array({Json{{"type", "box"}, {"rect", {{"x", 10}, {"y", 10}, {"w", 50}, {"h", 30}}}},
                                  Json{{"type", "arrow"}, {"from", {{"x", 1}, {"y", 1}}}, {"to", {{"x", 90}, {"y", 60}}}}});
  Json r;
  std::atomic<bool> done{false};
  // Plays the connection thread on which the bridge runs annotate. The GUI thread has to keep
  // serving events meanwhile, as the history, the toast and the opener belong to the button.
  std::thread conn([&] {
    r = b._bridge_ops.annotate(Json{{"marks", marks}, {"coord_space", "file"}, {"path", ""}, {"show", true}}, "Claude");
    done = true;
  });
  test::spin_until([&] { return done.load(); }, 20);
  conn.join();
  // Delivers posts that were still queued when annotate returned, before the toast and the opened
  // list are checked.
  QCoreApplication::processEvents();
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(r["marks"], 2);
  EXPECT_EQ(r["shown"], true);
  EXPECT_EQ(r["source_path"], fs::canonical(src).string());
  EXPECT_NE(r["path"], r["source_path"]);
  EXPECT_EQ(sha(src), before);
  EXPECT_EQ(opened.size(), 1u);
  ASSERT_EQ(b._history.size(), 2u);
  // New entries go to the front, so index 0 is the marked-up copy. It takes its app name,
  // "Firefox", from the source's entry.
  EXPECT_EQ(b._history[0].meta["agent_mode"], "annotated");
  EXPECT_EQ(b._history[0].meta["app"], "Firefox");
  EXPECT_EQ(toast(b), QStringLiteral("Claude marked up a copy of a capture (2 marks) and opened it."));

  // A faulty mark refuses the whole call; a path outside is refused.
  EXPECT_EQ(b._bridge_ops.annotate(Json{{"marks", Json::array({Json{{"type", "box"}}})}, {"path", ""}}, "a")["ok"], false);
  // No file exists at this path, yet the answer is the same sentence as for a real file outside
  // the capture folders.
  EXPECT_EQ(b._bridge_ops.annotate(Json{{"marks", marks}, {"path", (home_.path() / "x.png").string()}}, "a")["message"],
            "That path is not a capture VeltrinVoice saved \xE2\x80\x94 use a `path` from a capture answer or the "
            "dictation history.");
}

}  // namespace
}  // namespace vv::app
