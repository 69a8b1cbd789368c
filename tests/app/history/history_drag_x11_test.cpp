// Redelivery and drag-out of history entries on a real desktop (Xvfb with openbox): the tiny
// target application holds the focus, the flyout opens from the history tab with real pointer
// input (XTEST through xdotool), a click on a card pastes into the target, and drags run the
// toolkit's own XDND drag (the X11 backend has no native file drag) into the target's drop
// area, which reports each drop's formats and content.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QScrollArea>
#include <QTest>

#include <filesystem>

#include "support/log_files.h"
#include "support/paste_target.h"
#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/flyout_placement.h"
#include "veltrinvoice/app/history/history_thumbs.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/popup_keyboard.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using test::PasteTarget;
using test::spin_until;
using util::Json;

// Each test runs three parties on one display: the button in this process, a target application in
// its own process, and xdotool as the hand on the mouse. Set-up starts the target and waits until
// it has the focus, because the flyout remembers the foreground window as it opens; only then does
// a test make the button and open the flyout. Single clicks use the blocking helpers, whereas
// drags go through gesture(), which keeps the event loop running. Results come back from the
// target's text and drop events and from the process log, so nearly every check is a wait with a
// time limit.
class HistoryDragX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves set-up early and the test body is not run, but TearDown still is; it copes
    // because resetting the empty pointers does nothing.
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    if (!util::which("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    display_ = test::x11_desktop_display();
    // Drops what an earlier test may have cached, so the window system and the keyboard are chosen
    // anew for this desktop.
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
    PasteTarget::Options o;
    // Asks the target for the area that takes drops; drop_area() later asks where it lies.
    o.drop_area = true;
    target_ = std::make_unique<PasteTarget>(o);
    ASSERT_TRUE(target_->start());
    // Without this wait a flyout could open while another window is in front and remember that one
    // as its target. foreground_app() may give nothing at first, hence the check before the pid is
    // compared.
    ASSERT_TRUE(spin_until(
        [&] {
          auto app = winsys::current()->foreground_app();
          return app && app->pid == target_->pid();
        },
        10));
    publish_settings(derive_settings(Json::object(), std::nullopt));
  }
  // The button goes first, while the target, the settings and the window system it works with are
  // still there. The settings and both caches are shared by the whole process, so they are put
  // back for the next test.
  void TearDown() override {
    button_.reset();
    target_.reset();
    publish_settings(Settings{});
    winsys::reset_cache();
    winsys::reset_keyboard_facility();
  }

  // The width of 320 is compared with the width the target reports for the dropped image.
  std::string png(const std::string& name) {
    const fs::path p = home_.path() / name;
    QImage img(320, 200, QImage::Format_RGB32);
    img.fill(QColor("#3a6ea5"));
    EXPECT_TRUE(img.save(QString::fromStdString(p.string()), "PNG"));
    return p.string();
  }
  // The entries are put straight into the history in display order, so entries[0] is card 0. The
  // fixture owns the button, and a second call would destroy the first and leave its reference
  // dangling.
  FloatingButton& make(const std::vector<HistoryEntry>& entries) {
    ButtonOptions o;
    o.arm_request_watch = false;
    o.start_recorder = false;
    // Lies inside the private home, so nothing is read from or written to the real profile.
    o.profile_dir = home_.path() / ".config" / "VeltrinVoice" / "dev";
    button_ = std::make_unique<FloatingButton>(o);
    button_->_state = "ready";
    button_->_history = entries;
    // A fixed place, because open_flyout() rests the pointer at (660, 336), which is 60 right of
    // and 36 below this corner.
    button_->move(600, 300);
    button_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(button_.get()));
    return *button_;
  }
  static HistoryEntry entry(const std::string& id, const std::string& kind, const std::string& text,
                            std::optional<std::string> image = std::nullopt) {
    HistoryEntry e;
    e.id = id;
    e.ts = "10:00";
    e.kind = kind;
    e.text = text;
    e.image_path = std::move(image);
    // The entry is dated today, with the local date taken at the time of the call.
    e.day = today_local();
    return e;
  }
  // Blocks this thread until xdotool ends, so no Qt event is handled meanwhile; a drag needs
  // gesture() instead. A failed assertion here leaves only this helper, and the test goes on.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    util::RunOptions o;
    util::Environ env = util::current_environ();
    env["DISPLAY"] = display_;
    o.env = env;
    o.timeout_s = 10;
    const auto r = util::run(args, o);
    ASSERT_TRUE(r.ok()) << r.err;
  }
  void pointer(const QPoint& p, bool click = false) {
    // With --sync the pointer has arrived before the command goes on, and the click belongs to the
    // same run, so it lands at p.
    std::vector<std::string> args = {"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y())};
    if (click) args.insert(args.end(), {"click", "1"});
    xdotool(args);
  }
  // Input that must arrive while this thread runs the event loop (a drag's nested loop): one
  // xdotool run in the background, the loop spun until it ends.
  bool gesture(const std::vector<std::string>& steps, double timeout_s = 15) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display_));
    p.setProcessEnvironment(env);
    QStringList args;
    for (const auto& s : steps) args << QString::fromStdString(s);
    p.start("xdotool", args);
    if (!p.waitForStarted(5000)) return false;
    // False on a timeout as well as on a failing exit code. On a timeout p is destroyed on return,
    // which ends an xdotool that is still running. The longest sequence here sleeps for less than
    // a second, well within the 15 allowed.
    const bool done = spin_until([&] { return p.state() == QProcess::NotRunning; }, timeout_s);
    return done && p.exitCode() == 0;
  }
  static std::vector<std::string> move(const QPoint& at) { return {"mousemove", std::to_string(at.x()), std::to_string(at.y())}; }

  QMenu* open_flyout(FloatingButton& b) {
    // Resting the pointer on the button is what brings up the history tab; the tab is then clicked
    // like any other window.
    pointer({660, 336});
    EXPECT_TRUE(spin_until([&] { return b._hover_tab->isVisible(); }, 5)) << "the history tab never showed";
    EXPECT_TRUE(QTest::qWaitForWindowExposed(b._hover_tab));
    // The tab's button is located from the window's corner, its margins and the button's scale, so
    // the click still hits it at another scale.
    const QRect tab = tab_button_rect(b._hover_tab->frameGeometry().topLeft(), HoverTab::MX, HoverTab::MT,
                                      HoverTab::BTN_W, HoverTab::BTN_H, b._scale);
    pointer(tab.center(), true);
    EXPECT_TRUE(spin_until([&] { return b._history_menu && b._history_menu->isVisible(); }, 5)) << "no flyout";
    auto* menu = qobject_cast<QMenu*>(b._history_menu.data());
    if (!menu) return nullptr;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(menu));
    // While a popup holds a grab, X sends the pointer's events to it. The test waits until the
    // flyout has let go, since a click or a drag has to reach another application afterwards.
    EXPECT_TRUE(spin_until([&] { return winsys::popup_grabs_let_go(menu->windowHandle()) >= 1; }, 3));
    // The result is ignored on purpose: the wait gives the previews time to load, and a slow one
    // does not fail the opening.
    spin_until([&] { return b._history_thumb_loader && b._history_thumb_loader->waiting() == 0; }, 3);
    return menu;
  }
  // Only direct children of the list count as cards, so the index matches the order of the
  // entries. The label belongs to the open flyout and must be looked up again after each opening;
  // it is null when the card has none.
  static QWidget* child(FloatingButton& b, int card, const char* name) {
    QWidget* list = b._history_scroll->widget();
    const auto cards = list->findChildren<QWidget*>(QStringLiteral("historyCard"), Qt::FindDirectChildrenOnly);
    return cards.at(card)->findChild<QLabel*>(QString::fromUtf8(name));
  }
  static QPoint centre(QWidget* w) { return w->mapToGlobal(w->rect().center()); }
  // Collects the drop events the target has reported so far. A second drop in one test is
  // therefore recognised by a larger count, and back() is the latest.
  std::vector<QJsonObject> drops() {
    std::vector<QJsonObject> out;
    for (const auto& e : target_->events())
      if (e.value("event").toString() == "drop") out.push_back(e);
    return out;
  }
  // An empty rectangle when the target does not answer; isValid() is false for it, so a test can
  // stop before it aims a drag at nothing.
  QRect drop_area() {
    const auto r = target_->request("droparea");
    if (!r) return {};
    return QRect(r->value("x").toInt(), r->value("y").toInt(), r->value("w").toInt(), r->value("h").toInt());
  }

  // Declared first and so destroyed last, because the button's profile and the pictures lie in it.
  test::PrivateHome home_;
  std::string display_;
  std::unique_ptr<PasteTarget> target_;
  std::unique_ptr<FloatingButton> button_;
};

TEST_F(HistoryDragX11, AClickOnACardPastesIntoTheTargetAndACaptureGoesThroughTheCombinedDelivery) {
  auto& b = make({entry("2", "voice", "hello from history"), entry("1", "veltrin", "capture note", png("veltrin-c.png"))});
  QMenu* menu = open_flyout(b);
  ASSERT_TRUE(menu);
  EXPECT_TRUE(winsys::is_null_ref(b._history_target_ref) == false) << "the target was captured at the opening";
  pointer(centre(child(b, 0, "historyText")), true);
  EXPECT_TRUE(spin_until([&] { return b._history_menu.isNull(); }, 3)) << "the click closes the flyout";
  // The expected text ends in the space that a delivery adds.
  EXPECT_TRUE(target_->wait_text("hello from history ", 5)) << target_->text().toStdString();

  // Empties the target's text, so the second check cannot be met by what the first click pasted.
  ASSERT_TRUE(target_->request("clear"));
  const size_t from = test::process_log_lines().size();
  menu = open_flyout(b);
  ASSERT_TRUE(menu);
  pointer(centre(child(b, 1, "historyText")), true);
  EXPECT_TRUE(spin_until([&] { return target_->text().contains("capture note"); }, 5)) << target_->text().toStdString();
  EXPECT_GE(test::find_line(test::process_log_lines(), ".*combo delivery: .*", from), 0);
}

TEST_F(HistoryDragX11, DragsCarryTheFileAndImageOrThePlainTextIntoAnotherApplication) {
  const std::string img = png("veltrin-d.png");
  auto& b = make({entry("2", "voice", "dragged words"), entry("1", "veltrin", "note beside the image", img)});
  // Asked for before the flyout opens; the same rectangle then serves both drags.
  const QRect area = drop_area();
  ASSERT_TRUE(area.isValid());
  QMenu* menu = open_flyout(b);
  ASSERT_TRUE(menu);

  // The screenshot onto the drop area.
  QWidget* thumb = child(b, 1, "historyThumb");
  ASSERT_TRUE(thumb);
  std::vector<std::string> steps = move(centre(thumb));
  // All steps become one xdotool command line. The move by 25 pixels passes Qt's usual start
  // distance of 10 and starts the drag. Stopping 20 pixels before the centre and then on it gives
  // the target more than one move inside its area before the release, and the sleeps leave time
  // for the drag messages between the two processes.
  for (const auto& s : std::vector<std::vector<std::string>>{
           {"mousedown", "1"}, {"sleep", "0.15"}, move(centre(thumb) + QPoint(25, 0)), {"sleep", "0.15"},
           move(area.center() - QPoint(20, 0)), {"sleep", "0.25"}, move(area.center()), {"sleep", "0.3"},
           {"mouseup", "1"}})
    steps.insert(steps.end(), s.begin(), s.end());
  ASSERT_TRUE(gesture(steps));
  // The end of the gesture says only that the input was sent; the target's report comes from
  // another process and may arrive later.
  ASSERT_TRUE(spin_until([&] { return !drops().empty(); }, 5)) << "no drop reached the target";
  const QJsonObject image_drop = drops().back();
  const QJsonArray formats = image_drop.value("formats").toArray();
  std::vector<std::string> names;
  for (const auto& f : formats) names.push_back(f.toString().toStdString());
  EXPECT_EQ(image_drop.value("urls").toArray().size(), 1) << testing::PrintToString(names);
  EXPECT_EQ(image_drop.value("urls").toArray().at(0).toString(), QUrl::fromLocalFile(QString::fromStdString(img)).toString());
  EXPECT_TRUE(image_drop.value("has_image").toBool()) << testing::PrintToString(names);
  EXPECT_EQ(image_drop.value("image_w").toInt(), 320);
  // The payload carries no text, not even the capture's note (see the in-process test of its
  // formats); the toolkit's X11 drag itself offers the URL list under text/plain as well, and
  // that text is the file's URL and nothing else.
  EXPECT_EQ(std::count(names.begin(), names.end(), "text/uri-list"), 1);
  if (image_drop.value("has_text").toBool())
    EXPECT_EQ(image_drop.value("text").toString().trimmed(), QUrl::fromLocalFile(QString::fromStdString(img)).toString());
  EXPECT_TRUE(spin_until([&] { return b._history_menu.isNull(); }, 3)) << "a drop closes the flyout";

  // The card's text: plain text only.
  menu = open_flyout(b);
  ASSERT_TRUE(menu);
  // The drop closed the earlier flyout and its labels went with it, so the label is taken from the
  // new one.
  QWidget* text = child(b, 0, "historyText");
  steps = move(centre(text));
  for (const auto& s : std::vector<std::vector<std::string>>{
           {"mousedown", "1"}, {"sleep", "0.15"}, move(centre(text) + QPoint(25, 0)), {"sleep", "0.15"},
           move(area.center() - QPoint(20, 0)), {"sleep", "0.25"}, move(area.center()), {"sleep", "0.3"},
           {"mouseup", "1"}})
    steps.insert(steps.end(), s.begin(), s.end());
  // The image's drop is already among the events, so an empty check would pass at once; only
  // growth proves a second drop.
  const size_t before = drops().size();
  ASSERT_TRUE(gesture(steps));
  ASSERT_TRUE(spin_until([&] { return drops().size() > before; }, 5)) << "no drop reached the target";
  const QJsonObject text_drop = drops().back();
  EXPECT_TRUE(text_drop.value("has_text").toBool());
  // The dragged text has no added space, unlike the pasted one.
  EXPECT_EQ(text_drop.value("text").toString(), "dragged words");
  EXPECT_TRUE(text_drop.value("urls").toArray().isEmpty());
  EXPECT_FALSE(text_drop.value("has_image").toBool());
}

TEST_F(HistoryDragX11, EscCancelsADragAndTheBareDesktopTakesNothing) {
  const std::string img = png("veltrin-e.png");
  auto& b = make({entry("1", "veltrin", "", img)});
  const QRect area = drop_area();
  QMenu* menu = open_flyout(b);
  ASSERT_TRUE(menu);
  QWidget* thumb = child(b, 0, "historyThumb");
  const size_t from = test::process_log_lines().size();
  std::vector<std::string> steps = move(centre(thumb));
  // Escape comes while the button is still down over the drop area, where a plain release would
  // have dropped. The release that follows must then do nothing.
  for (const auto& s : std::vector<std::vector<std::string>>{
           {"mousedown", "1"}, {"sleep", "0.15"}, move(centre(thumb) + QPoint(25, 0)), {"sleep", "0.15"},
           move(area.center()), {"sleep", "0.25"}, {"key", "Escape"}, {"sleep", "0.25"}, {"mouseup", "1"}})
    steps.insert(steps.end(), s.begin(), s.end());
  ASSERT_TRUE(gesture(steps));
  ASSERT_TRUE(spin_until(
      [&] { return test::find_line(test::process_log_lines(), ".*History image drag: veltrin-e.png cancelled", from) >= 0; },
      5));
  // The condition stays false, so this simply runs the event loop for 0.3 seconds. A late drop
  // gets time to show up before its absence is checked.
  spin_until([] { return false; }, 0.3);
  EXPECT_TRUE(drops().empty()) << "Esc dropped nothing";
  EXPECT_TRUE(b._history_menu && b._history_menu->isVisible()) << "a cancelled drag leaves the flyout open";

  // Released over the bare desktop: nothing is delivered and nothing is rescued (X11 names no
  // window under the pointer).
  steps = move(centre(thumb));
  for (const auto& s : std::vector<std::vector<std::string>>{{"mousedown", "1"}, {"sleep", "0.15"},
                                                            move(centre(thumb) + QPoint(25, 0)), {"sleep", "0.15"},
                                                            move({1200, 900}), {"sleep", "0.3"}, {"mouseup", "1"}})
    steps.insert(steps.end(), s.begin(), s.end());
  // A new starting index is needed: the pattern below accepts any outcome and would otherwise
  // match the line of the cancelled drag.
  const size_t from2 = test::process_log_lines().size();
  ASSERT_TRUE(gesture(steps));
  ASSERT_TRUE(spin_until(
      [&] { return test::find_line(test::process_log_lines(), ".*History image drag: veltrin-e.png .*", from2) >= 0; }, 5));
  // Again time for a late drop or a rescue's paste to arrive, since the three checks below are
  // about things that must not happen.
  spin_until([] { return false; }, 0.3);
  EXPECT_TRUE(drops().empty());
  EXPECT_EQ(target_->text(), "");
  // find_line gives -1 when no line from the index on matches, so this states that no rescue was
  // logged.
  EXPECT_EQ(test::find_line(test::process_log_lines(), ".*rescuing via paste.*", from2), -1);
}

}  // namespace
}  // namespace vv::app
