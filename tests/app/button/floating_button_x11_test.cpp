// The floating button on a real desktop (Xvfb with openbox): what the window manager sees of
// the window, the focus of another application across showing and clicking the button, real
// pointer input through XTEST, and the remembered position across a restart of the program.
#include <gtest/gtest.h>

#include <sstream>

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QWindow>
#include <atomic>
#include <csignal>
#include <thread>

#include "app/button/button_fixture.h"
#include "support/log_files.h"
#include "support/paste_target.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/window_shape.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using test::spin_until;
using test::XProbe;

// xdotool on the test desktop.
util::RunResult xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  util::RunOptions o;
  util::Environ env = util::current_environ();
  env["DISPLAY"] = display;
  o.env = env;
  o.timeout_s = 10;
  return util::run(args, o);
}

class ButtonX11Test : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
    ButtonTest::SetUp();
  }
  // Clicks at a global point with real pointer input.
  void click_at(const QPoint& p) {
    auto r = xdotool(display_, {"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y()), "click", "1"});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  std::string display_;
};

TEST_F(ButtonX11Test, FloatsFramelessOnTopAndLeavesTheFocusWithTheTargetWhenShownAndClicked) {
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  XProbe x(display_);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(spin_until([&] { return x.active_window() == target.window(); }, 10)) << "the target never got the focus";

  auto& b = make();
  b._state = "ready";
  b.move(700, 300);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  const std::uint64_t w = b.winId();
  EXPECT_TRUE(spin_until([&] { return x.has_atom(w, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"); }, 5))
      << "not kept above other windows";
  EXPECT_TRUE(x.has_atom(w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY"));
  EXPECT_FALSE(x.accepts_input(w));
  const auto extents = x.cardinals(w, "_NET_FRAME_EXTENTS");
  EXPECT_TRUE(extents.empty() || extents == std::vector<unsigned long>({0, 0, 0, 0})) << "the window has a frame";
  EXPECT_TRUE(spin_until([&] { return b.geometry() == QRect(700, 300, 162, 72); }, 3));

  // Showing it took nothing from the target.
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(x.active_window(), target.window());

  // A click on the mic area reaches the dictation entry point; the focus stays where it was.
  click_at(QPoint(700, 300) + QPoint(120, 32));
  EXPECT_TRUE(spin_until([&] { return b.dictation_clicks == 1; }, 5));
  click_at(QPoint(700, 300) + QPoint(38, 32));
  EXPECT_TRUE(spin_until([&] { return b.captures == std::vector<bool>{true}; }, 5));
  spin_until([] { return false; }, 0.3);
  EXPECT_EQ(x.active_window(), target.window()) << "clicking the button took the focus";
  EXPECT_FALSE(b.isActiveWindow());
}

// The start-up work held for the first paint (the speech model's load, the tray check, the
// fonts) runs once the window manager has put the window on screen and the pill is drawn, in
// the order it was queued; work queued after that runs on the loop's next turn.
TEST_F(ButtonX11Test, WorkHeldForTheFirstPaintRunsOnceTheWindowIsOnScreenAndDrawn) {
  auto& b = make();
  b._state = "ready";
  b.move(700, 300);
  std::vector<std::string> runs;
  const auto note = [&](const std::string& name) {
    const bool exposed = b.windowHandle() != nullptr && b.windowHandle()->isExposed();
    runs.push_back(name + (exposed && b._first_painted ? " after the paint" : " BEFORE the paint"));
  };
  b._after_first_paint([&] { note("first"); });
  b._after_first_paint([&] { note("second"); });
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  ASSERT_TRUE(spin_until([&] { return runs.size() == 2; }, 5));
  EXPECT_EQ(runs, (std::vector<std::string>{"first after the paint", "second after the paint"}));
  b._after_first_paint([&] { note("later"); });
  EXPECT_EQ(runs.size(), 2u) << "ran inside the call";
  EXPECT_TRUE(spin_until([&] { return runs.size() == 3; }, 5));
  EXPECT_EQ(runs.back(), "later after the paint");
}

TEST_F(ButtonX11Test, ItsTooltipShowsWhenThePointerRestsOnItThoughItIsNeverActive) {
  test::PasteTarget target;
  ASSERT_TRUE(target.start());
  XProbe x(display_);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(spin_until([&] { return x.active_window() == target.window(); }, 10)) << "the target never got the focus";
  auto& b = make();
  b.move(600, 300);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  b._on_model_loaded(false);
  ASSERT_EQ(b.toolTip(), "Model failed to load — click to retry");
  // Real pointer motion onto the pill, then a rest there.
  const QPoint centre = QPoint(600, 300) + QPoint(81, 36);
  for (const QPoint& p : {centre + QPoint(0, 200), centre + QPoint(0, 10), centre}) {
    auto r = xdotool(display_, {"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  EXPECT_TRUE(spin_until([] { return QToolTip::isVisible(); }, 5)) << "no tooltip over the pill";
  EXPECT_EQ(QToolTip::text(), "Model failed to load — click to retry");
  EXPECT_FALSE(b.isActiveWindow());
  EXPECT_EQ(x.active_window(), target.window()) << "showing the tooltip took the focus";
}

TEST_F(ButtonX11Test, ARealDragMovesTheWindowAndSavesTheSpot) {
  auto& b = make();
  b._state = "ready";
  b.move(400, 400);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  // Even when the window manager leaves the toolkit a stale position, the button knows its real one.
  EXPECT_TRUE(spin_until([&] { return b.pos() == QPoint(400, 400); }, 3)) << b.pos().x() << "," << b.pos().y();
  const QPoint grab = QPoint(400, 400) + QPoint(120, 32);
  auto r = xdotool(display_, {"mousemove", "--sync", std::to_string(grab.x()), std::to_string(grab.y()), "mousedown",
                              "1", "mousemove", "--sync", std::to_string(grab.x() + 30), std::to_string(grab.y() + 20),
                              "mousemove", "--sync", std::to_string(grab.x() + 60), std::to_string(grab.y() + 40)});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(spin_until([&] { return b.pos() == QPoint(460, 440); }, 5)) << b.pos().x() << "," << b.pos().y();
  r = xdotool(display_, {"mouseup", "1"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(spin_until([&] { return config_on_disk()["button_pos"] == util::Json{{"x", 460}, {"y", 440}}; }, 5));
  EXPECT_EQ(b.dictation_clicks, 0);
}

// On its real timers: at rest no timer runs but the fade's single shot; the real pointer coming
// into the window's transparent margin (not yet over the pill) wakes it, and so does a new state;
// left alone it sleeps again, and at the deadline the fade runs and the tick stops for good.
TEST_F(ButtonX11Test, AtRestOnlyTheFadeDeadlineWaitsAndThePointerInTheMarginWakesTheTick) {
  const auto pointer = [&](const QPoint& p) {
    auto r = xdotool(display_, {"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())});
    ASSERT_TRUE(r.ok()) << r.err;
  };
  pointer({5, 5});
  // The margin is the window's only where the desktop shows translucency: without a compositing
  // manager the window is cut to the pill's outline (window_shape_x11_test.cpp).
  winsys::detail::set_translucency_override(true);
  struct Restore {
    ~Restore() { winsys::detail::set_translucency_override(std::nullopt); }
  } restore;
  auto& b = make({}, false, true);
  b._state = "ready";
  b.move(600, 300);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  const auto asleep = [&] { return !b._timer.isActive() && b._fade_deadline.isActive(); };
  ASSERT_TRUE(spin_until(asleep, 3)) << "the tick never came to rest";
  EXPECT_GT(b._fade_deadline.remainingTime(), 4000);
  spin_until([] { return false; }, 0.2);
  EXPECT_FALSE(b._timer.isActive());

  // 3 px inside the window's left edge: shadow margin, 10 px short of the pill.
  ASSERT_GE(MARGIN_L * b._scale, FloatingButton::HOVER_ZONE_MARGIN);
  pointer(QPoint(603, 336));
  EXPECT_TRUE(spin_until([&] { return b._timer.isActive() && b._hover_tab->isVisible(); }, 3));
  EXPECT_FALSE(b._fade_deadline.isActive());
  pointer({5, 5});
  EXPECT_TRUE(spin_until([&] { return !b._hover_tab->isVisible() && asleep(); }, 3));

  b._state = "processing";
  EXPECT_TRUE(b._timer.isActive());
  const int spun = b._spinner;
  EXPECT_TRUE(spin_until([&] { return b._spinner >= spun + 3; }, 3)) << "no busy animation";
  b._state = "ready";
  EXPECT_TRUE(spin_until(asleep, 3));

  // The deadline: moved to 50 ms ahead on the test's clock, it fires for real and the fade runs.
  now_ += FloatingButton::IDLE_FADE_AFTER_S - 0.05;
  b._kick_tick();
  ASSERT_TRUE(spin_until(asleep, 3));
  EXPECT_LE(b._fade_deadline.remainingTime(), 50);
  now_ += 0.1;
  EXPECT_TRUE(spin_until([&] { return std::abs(b._applied_opacity - 0.4) < 1e-9 && !b._timer.isActive(); }, 5))
      << b._applied_opacity;
  EXPECT_FALSE(b._fade_deadline.isActive());
}

TEST_F(ButtonX11Test, RealDisplayChangesInABurstLeadToOneReconcile) {
  XProbe x(display_);
  ASSERT_TRUE(x.ok());
  ButtonOptions o;
  o.screen_reconcile_ms = 300;
  auto& b = make(o);
  b.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
  const int screens_before = static_cast<int>(QGuiApplication::screens().size());
  // The system left the button where no display shows it.
  b.move(5000, 5000);
  QSignalSpy fired(&b._screen_reconcile_timer, &QTimer::timeout);
  // A display comes, goes and comes back (a dock being plugged in).
  ASSERT_TRUE(x.set_monitor("VV-SIDE", 640, 0, 640, 800));
  ASSERT_TRUE(spin_until([&] { return static_cast<int>(QGuiApplication::screens().size()) == screens_before + 1; }, 5));
  ASSERT_TRUE(x.delete_monitor("VV-SIDE"));
  ASSERT_TRUE(spin_until([&] { return static_cast<int>(QGuiApplication::screens().size()) == screens_before; }, 5));
  ASSERT_TRUE(x.set_monitor("VV-SIDE", 640, 0, 640, 800));
  ASSERT_TRUE(spin_until([&] { return static_cast<int>(QGuiApplication::screens().size()) == screens_before + 1; }, 5));
  EXPECT_TRUE(b._screen_reconcile_timer.isActive());
  EXPECT_TRUE(fired.wait(3000));
  EXPECT_EQ(b.pos(), primary_area().topLeft() + QPoint(100, 100));  // rescued to the default
  spin_until([] { return false; }, 0.5);
  EXPECT_EQ(fired.count(), 1);
  x.delete_monitor("VV-SIDE");
  // A reconcile never writes the configuration.
  EXPECT_FALSE(fs::exists(profile_dir() / "config.json"));
}

// The real program: started, dragged, asked to quit, started again.
class ButtonRestartX11Test : public ButtonX11Test {
 protected:
  util::Environ env() {
    util::Environ e = test::isolated_env(home_.path());
    e["QT_QPA_PLATFORM"] = "xcb";
    e["DISPLAY"] = display_;
    e["JACK_NO_START_SERVER"] = "1";
    e["HF_HUB_OFFLINE"] = "1";
    return e;
  }
  // The packaged program keeps its session log in the private profile, not in the source tree.
  fs::path user_dir() { return home_.path() / ".config" / "VeltrinVoice"; }

  // The program's visible button window and its top-left corner.
  std::optional<std::pair<std::string, QPoint>> find_button(pid_t pid) {
    std::optional<std::pair<std::string, QPoint>> found;
    spin_until(
        [&] {
          auto r = xdotool(display_, {"search", "--onlyvisible", "--pid", std::to_string(pid)});
          if (!r.ok() || r.out.empty()) return false;
          // The pill is the one 162 wide; its tabs and hint are windows of the same program.
          std::istringstream ids(r.out);
          for (std::string id; std::getline(ids, id);) {
            auto g = xdotool(display_, {"getwindowgeometry", "--shell", id});
            if (!g.ok()) continue;
            int x = 0, y = 0, w = 0;
            bool complete = true;
            for (const auto& line : {std::string("X="), std::string("Y="), std::string("WIDTH=")}) {
              const auto at = g.out.find(line);
              if (at == std::string::npos) {
                complete = false;
                break;
              }
              const int v = std::stoi(g.out.substr(at + line.size()));
              (line == "X=" ? x : line == "Y=" ? y : w) = v;
            }
            if (!complete || w != 162) continue;
            found = std::make_pair(id, QPoint(x, y));
            return true;
          }
          return false;
        },
        20);
    return found;
  }

  int quit(test::Child& child) {
    std::optional<int> code;
    for (int i = 0; i < 60 && !code; ++i) {
      test::write_text(user_dir() / "quit.request", "");
      code = child.wait(0.5);
    }
    return code.value_or(-1);
  }
};

TEST_F(ButtonRestartX11Test, ThePositionIsRememberedAcrossARestart) {
  QPoint moved;
  {
    test::Child app({test::packaged_exe()}, env(), home_.path() / "out");
    const auto button = find_button(app.pid());
    ASSERT_TRUE(button) << app.stderr_text();
    const QPoint start = button->second;
    EXPECT_EQ(start, QPoint(100, 100));  // 100 in from the primary screen's available corner
    // The desktop as the user sees it: the pill is there (once the program has painted it).
    QImage desktop;
    auto bright_pixels = [&] {
      desktop = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      int bright = 0;
      for (int y = start.y() + 12; y < start.y() + 52; ++y)
        for (int x = start.x() + 16; x < start.x() + 146; ++x)
          if (qGray(desktop.pixel(x, y)) > 150) ++bright;
      return bright;
    };
    EXPECT_TRUE(spin_until([&] { return bright_pixels() > 130 * 40 / 2; }, 5)) << "no pill on the desktop";
    EXPECT_FALSE(test::save_screen(desktop, "desktop_with_button_x11").empty());
    const QPoint grab = start + QPoint(120, 32);
    auto r = xdotool(display_, {"mousemove", "--sync", std::to_string(grab.x()), std::to_string(grab.y()),
                                "mousedown", "1", "mousemove", "--sync", std::to_string(grab.x() + 40),
                                std::to_string(grab.y() + 10), "mousemove", "--sync", std::to_string(grab.x() + 300),
                                std::to_string(grab.y() + 200), "mouseup", "1"});
    ASSERT_TRUE(r.ok()) << r.err;
    moved = start + QPoint(300, 200);
    EXPECT_TRUE(spin_until(
        [&] {
          auto doc = util::parse_json(test::read_text(user_dir() / "config.json"));
          return doc && (*doc)["button_pos"] == util::Json{{"x", moved.x()}, {"y", moved.y()}};
        },
        10))
        << test::read_text(user_dir() / "config.json");
    // The window manager applies the last move on its own time; the quit-time save reads the
    // window's real place, so the quit waits until the server has it there.
    EXPECT_TRUE(spin_until(
        [&] {
          const auto now = find_button(app.pid());
          return now && now->second == moved;
        },
        5));
    EXPECT_EQ(quit(app), 0) << app.stderr_text();
  }
  {
    test::Child again({test::packaged_exe()}, env(), home_.path() / "out");
    ASSERT_TRUE(find_button(again.pid())) << again.stderr_text();
    // The window manager may map the window before it applies the requested place.
    std::optional<std::pair<std::string, QPoint>> button;
    EXPECT_TRUE(spin_until(
        [&] {
          button = find_button(again.pid());
          return button && button->second == moved;
        },
        5))
        << (button ? button->second.x() : -1) << "," << (button ? button->second.y() : -1);
    EXPECT_EQ(quit(again), 0);
  }
}

// The real program asked to go by the system rather than by its own menu.
class RealAppX11Test : public ButtonRestartX11Test {
 protected:
  // No JACK setting from the test runner: the program must keep the sound libraries quiet itself.
  util::Environ quiet_env() {
    util::Environ e = env();
    e.erase("JACK_NO_START_SERVER");
    return e;
  }
  // The program's visible windows on the test desktop (a source run's app is the launcher's
  // child, so look for the class).
  std::vector<std::uint64_t> windows(const std::vector<std::string>& how) {
    std::vector<std::string> args = {"search", "--onlyvisible"};
    args.insert(args.end(), how.begin(), how.end());
    std::vector<std::uint64_t> out;
    auto r = xdotool(display_, args);
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t end = r.out.find('\n', at);
      const std::string id = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!id.empty()) out.push_back(std::stoull(id));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  std::string session_log(const fs::path& logs) {
    auto files = test::session_logs(logs);
    return files.empty() ? std::string() : test::read_text(files.back());
  }
  static bool has_line(const std::string& text, const std::string& pattern) {
    return test::find_line(test::split_lines(text), test::LOG_STAMP + " " + pattern) != -1;
  }
};

// Logout sends SIGHUP and SIGTERM, `kill` sends SIGTERM, Ctrl+C in the terminal of a source run
// sends SIGINT (the launcher passes it on to the app it started). Each ends the session through
// the quit routine: code 0, the clean-end line, the position written by the quit. And nothing
// of ALSA's or JACK's probing reaches the console on this machine without a sound card.
TEST_F(RealAppX11Test, LogoutKillAndCtrlCEndTheSessionThroughTheQuitRoutine) {
  struct Case {
    const char* what;
    bool packaged;
    int sig;
  };
  for (const Case& c : {Case{"packaged, SIGTERM", true, SIGTERM}, Case{"packaged, SIGHUP", true, SIGHUP},
                        Case{"source run, SIGINT", false, SIGINT}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(user_dir());
    const fs::path profile = c.packaged ? user_dir() : user_dir() / "dev";
    test::Child app({c.packaged ? test::packaged_exe() : test::source_exe()}, quiet_env(), home_.path() / "out");
    // The handlers are in place before the window is shown.
    ASSERT_TRUE(spin_until([&] { return !app.running() || !windows({"--class", "VeltrinVoice"}).empty(); }, 20));
    ASSERT_TRUE(app.running()) << app.stderr_text();
    // The sound libraries are probed on a worker thread once the window is up: let them talk
    // (a source run logs into the checkout, where other runs log too).
    if (c.packaged)
      EXPECT_TRUE(spin_until(
          [&] {
            const std::string log = session_log(user_dir() / "logs");
            return log.find("No audio input device found") != std::string::npos ||
                   log.find("Audio input devices: ") != std::string::npos;
          },
          20));
    app.signal(c.sig);
    EXPECT_EQ(app.wait(20), 0) << app.stderr_text();
    auto config = util::parse_json(test::read_text(profile / "config.json"));
    ASSERT_TRUE(config) << "the quit routine wrote nothing";
    EXPECT_EQ((*config)["button_pos"], (util::Json{{"x", 100}, {"y", 100}}));
    const std::string err = app.stderr_text();
    for (const char* noise : {"ALSA lib", "jack server", "Cannot connect to server", "JackShm"})
      EXPECT_EQ(err.find(noise), std::string::npos) << err;
    if (c.packaged) {
      const std::string log = session_log(user_dir() / "logs");
      const std::string name = c.sig == SIGTERM ? "SIGTERM" : "SIGHUP";
      EXPECT_TRUE(has_line(log, R"(\[INFO    \] \[MainThread\] Quit requested by )" + name + " — closing")) << log;
      EXPECT_TRUE(has_line(log, R"(\[INFO    \] \[MainThread\] Session ended cleanly \(exit_code=0\))")) << log;
      // What ALSA said while PortAudio looked for devices is in the debug log instead.
      EXPECT_TRUE(has_line(log, R"(\[DEBUG   \] \[AudioProbe\] ALSA lib .+)")) << log;
    }
  }
}

// Without a network the model can't be fetched and the pill shows its error look. The button
// never becomes the active window, yet resting the pointer on it shows the tooltip that says
// what to do.
TEST_F(RealAppX11Test, TheErrorLookTellsWhatToDoWhenThePointerRestsOnThePill) {
  test::Child app({test::packaged_exe()}, env(), home_.path() / "out");
  const auto button = find_button(app.pid());
  ASSERT_TRUE(button) << app.stderr_text();
  ASSERT_TRUE(spin_until([&] { return has_line(session_log(user_dir() / "logs"), R"(.*State → error)"); }, 30))
      << session_log(user_dir() / "logs");
  const QPoint at = button->second;
  const QPoint centre = at + QPoint(81, 36);
  for (const QPoint& p : {centre + QPoint(0, 200), centre + QPoint(0, 10), centre}) {
    auto r = xdotool(display_, {"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  XProbe x(display_);
  ASSERT_TRUE(x.ok());
  std::uint64_t tip = 0;
  EXPECT_TRUE(spin_until(
      [&] {
        for (auto w : windows({"--pid", std::to_string(app.pid())}))
          if (x.has_atom(w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_TOOLTIP")) tip = w;
        return tip != 0;
      },
      5))
      << "no tooltip window over the pill";
  spin_until([] { return false; }, 0.3);  // let it paint
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, at.x() - 20, at.y() - 30, 460, 190).toImage();
  EXPECT_FALSE(test::save_screen(shot, "pill-tooltip").empty());
  EXPECT_EQ(quit(app), 0) << app.stderr_text();
}

}  // namespace
}  // namespace vv::app
