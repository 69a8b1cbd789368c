// Redelivery and drag-out of history entries on a real (offscreen) button over a scripted window
// system: the two gestures of a card's text and a preview, the click that closes the flyout and
// delivers 140 ms later (retrying while our own window keeps the focus), a target that is gone,
// the payloads of image and text drags with their deferred flyout deletion, and the rescue
// decisions a drag's end leads to.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>

#include <filesystem>

#include "app/history/history_fixture.h"
#include "support/fake_win32_api.h"
#include "support/log_files.h"
#include "veltrinvoice/app/history/history_thumbs.h"
#include "veltrinvoice/app/history/history_widgets.h"
#include "veltrinvoice/app/button/toast.h"
#include "veltrinvoice/winsys/win_drag.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using testing_support::Spec;
using util::Json;

// Mouse events are sent straight to the labels of the flyout's cards, and the outcome is read back
// from records: the clipboard text at each paste chord, the windows that were refocused, the
// combined pastes, the files offered to a native drag, and new lines in the process log. The
// fixture installs the scripted window system during set-up, before a test makes its button. Tests
// then steer a case by setting that system's fields and replacing the button's hooks for own
// focus, held mouse button and toolkit drag, which must be done before the gesture that consults
// them. A clicked delivery runs from the event loop, so those tests wait for its record, while the
// rescue tests read theirs as soon as the call returns.
const char* const MANUAL = "Text on clipboard \xE2\x80\x94 press Ctrl/Cmd+V";

// What the rescue and the native drag ask of the window system, scripted.
class DragWindowSystem : public testing_support::TargetWindowSystem {
 public:
  // A default-made reference is null and stands for no window under the pointer. The throw comes
  // first, so a failing probe wins over whatever under_cursor holds.
  winsys::TargetRef window_at_cursor() override {
    if (probe_throws) throw std::runtime_error("no pointer");
    return under_cursor;
  }
  // The window under the pointer can have another capability than the delivery target, so a test
  // can tell which of the two was consulted. The null check matters because under_cursor starts
  // out null: without it a query for a null reference would be answered with cursor_capability.
  std::string target_capability(const winsys::TargetRef& ref) override {
    if (ref == under_cursor && !winsys::is_null_ref(under_cursor)) return cursor_capability;
    return FakeWindowSystem::target_capability(ref);
  }
  bool target_web_surface(const winsys::TargetRef&) override { return web_surface; }
  // The path is recorded before the throw, so an attempt that fails still counts as asked. The
  // default answer "unsupported" is the one that makes the button go on to the toolkit's drag.
  std::string drag_file(const std::string& path) override {
    dragged_files.push_back(path);
    if (drag_throws) throw std::runtime_error("shell drag failed");
    return drag_answer;
  }
  winsys::TargetRef under_cursor;
  std::string cursor_capability = winsys::CAPABILITY_UNKNOWN;
  bool web_surface = false;
  bool probe_throws = false;
  std::string drag_answer = "unsupported";
  bool drag_throws = false;
  std::vector<std::string> dragged_files;
};

// Gives an empty string while no toast widget exists. It reads the label's text only and says
// nothing about whether the toast is visible.
QString drag_toast_text(FloatingButton& b) { return b._toast_widget ? b._toast_widget->text() : QString(); }

// Adds to the history fixture a scripted window system, a record of pasted texts, and helpers that
// find a card's labels and play mouse gestures on them.
class HistoryDrag : public testing_support::HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // Must come before a test makes its button. The fixture keeps its own shared pointer, so a
    // test can go on changing the answers while the system is in use.
    winsys::detail::install(ws_);
    // A text goes in through the clipboard and the paste chord; what the chord pasted is kept.
    desk_.keyboard->on_press = [this](const std::string& token) {
      // The clipboard is read at the moment of the key press, so a later change to the clipboard
      // does not alter what counts as pasted.
      if (token == "v") text_pastes_.push_back(QGuiApplication::clipboard()->text());
    };
  }
  // Writes a real PNG in one colour and returns its path. The default of 640 by 400 is larger than
  // the 160 by 120 allowed for a drag's pixmap, so scaling is exercised.
  std::string png(const std::string& name, int w = 640, int h = 400) {
    const fs::path p = home_.path() / "caps" / name;
    fs::create_directories(p.parent_path());
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(QColor("#2255aa"));
    EXPECT_TRUE(img.save(QString::fromStdString(p.string()), "PNG"));
    return p.string();
  }
  // sendEvent is synchronous: the handler, and any drag it starts, has finished when this returns.
  // As in real Qt events, held is the state after the event, so a press includes its own button, a
  // release leaves it out, and a move has NoButton as its button.
  static void send(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent ev(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
  }
  static void click(QWidget* w, Qt::MouseButton button = Qt::LeftButton) {
    send(w, QEvent::MouseButtonPress, {5, 5}, button, button);
    send(w, QEvent::MouseButtonRelease, {5, 5}, button, Qt::NoButton);
  }
  // The move goes two pixels past the start distance: with a distance of 10 it runs from x 5 to x
  // 17. The release is sent after the drag has returned, so w must still exist then, even when a
  // drop has closed the flyout around it.
  static void drag(QWidget* w) {
    send(w, QEvent::MouseButtonPress, {5, 5}, Qt::LeftButton, Qt::LeftButton);
    send(w, QEvent::MouseMove, {5 + QApplication::startDragDistance() + 2, 5}, Qt::NoButton, Qt::LeftButton);
    send(w, QEvent::MouseButtonRelease, {40, 5}, Qt::LeftButton, Qt::NoButton);
  }
  // Null when the card has no text label, as for a capture whose text is empty. The card index is
  // not checked, so the flyout must be open and hold that many cards.
  static QWidget* text_of(FloatingButton& b, int card = 0) {
    return cards(b)[static_cast<std::size_t>(card)]->findChild<QLabel*>(QStringLiteral("historyText"));
  }
  // Looks for the preview label in the same way and gives null when the card has none.
  static QWidget* image_of(FloatingButton& b, int card = 0) {
    return cards(b)[static_cast<std::size_t>(card)]->findChild<QLabel*>(QStringLiteral("historyThumb"));
  }
  std::shared_ptr<DragWindowSystem> ws_ = std::make_shared<DragWindowSystem>();
  std::vector<QString> text_pastes_;
};

// ---- Gestures ---------------------------------------------------------------------------------

TEST_F(HistoryDrag, AClickFiresOnReleaseAndADragNeverClicks) {
  int clicks = 0, drags = 0;
  // The label is tested alone, without a button or a flyout: its two callbacks only count.
  detail::DraggableThumb label([&](QMouseEvent*) { ++clicks; }, [&] { ++drags; });
  label.resize(100, 30);
  // Two pixels beyond the start distance, so a move by this much from the press has to count as a
  // drag.
  const int far = QApplication::startDragDistance() + 2;
  struct Step {
    QEvent::Type type;
    QPoint at;
    Qt::MouseButton button;
    Qt::MouseButtons held;
  };
  // The steps are played in order, then both counters are compared with the expected clicks and
  // drags.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int clicks;
    int drags;
  };
  const auto P = QEvent::MouseButtonPress, M = QEvent::MouseMove, R = QEvent::MouseButtonRelease;
  // With a start distance of 10, the wobble from (5,5) to (6,6) stays below it and remains a
  // click. In the drag case the moves reach x 17 and then x 21; the second must not start another
  // drag, and the release must not add a click. The right button, a release without a press and a
  // move with nothing held do nothing.
  const std::vector<Case> cases = {
      {"press only", {{P, {5, 5}, Qt::LeftButton, Qt::LeftButton}}, 0, 0},
      {"click", {{P, {5, 5}, Qt::LeftButton, Qt::LeftButton}, {R, {5, 5}, Qt::LeftButton, {}}}, 1, 0},
      {"small wobble", {{P, {5, 5}, Qt::LeftButton, Qt::LeftButton}, {M, {6, 6}, Qt::NoButton, Qt::LeftButton},
                        {R, {6, 6}, Qt::LeftButton, {}}}, 1, 0},
      {"drag", {{P, {5, 5}, Qt::LeftButton, Qt::LeftButton}, {M, {5 + far, 5}, Qt::NoButton, Qt::LeftButton},
                {M, {9 + far, 5}, Qt::NoButton, Qt::LeftButton}, {R, {9 + far, 5}, Qt::LeftButton, {}}}, 0, 1},
      {"right button", {{P, {5, 5}, Qt::RightButton, Qt::RightButton}, {R, {5, 5}, Qt::RightButton, {}}}, 0, 0},
      {"right drag", {{P, {5, 5}, Qt::RightButton, Qt::RightButton}, {M, {5 + far, 5}, Qt::NoButton, Qt::RightButton},
                      {R, {5 + far, 5}, Qt::RightButton, {}}}, 0, 0},
      {"release without press", {{R, {5, 5}, Qt::LeftButton, {}}}, 0, 0},
      {"hover", {{M, {5 + far, 5}, Qt::NoButton, Qt::NoButton}}, 0, 0},
  };
  for (const auto& c : cases) {
    clicks = drags = 0;
    for (const auto& s : c.steps) send(&label, s.type, s.at, s.button, s.held);
    // An unfinished press must not leak into the next case.
    send(&label, R, {0, 0}, Qt::MiddleButton, {});
    EXPECT_EQ(clicks, c.clicks) << c.name;
    EXPECT_EQ(drags, c.drags) << c.name;
  }
}

// ---- Click and redelivery ----------------------------------------------------------------------

TEST_F(HistoryDrag, AClickClosesTheFlyoutAndPastesIntoTheWindowOfTheOpening) {
  auto& b = make_enhancing();
  set_history(b, {{.text = "hello again"}});
  // The foreground window at the opening is the one to paste into. It is changed to 5 before the
  // click, so a delivery that asked for the foreground again would refocus 5 and not 77.
  ws_->foreground = std::int64_t{77};
  open(b);
  ws_->foreground = std::int64_t{5};  // the flyout's closing hands the focus back later
  click(text_of(b), Qt::RightButton);
  EXPECT_TRUE(b._history_menu) << "a right click does nothing";
  click(cards(b)[0]);
  EXPECT_TRUE(b._history_menu) << "nor does a click on the card outside its text";
  click(text_of(b));
  EXPECT_FALSE(b._history_menu) << "closed at once";
  EXPECT_TRUE(ws_->refocused.empty()) << "the delivery waits 140 ms";
  // The wait runs the event loop, which the delayed delivery needs in order to fire.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !text_pastes_.empty(); }, 3000));
  EXPECT_EQ(ws_->refocused.front(), winsys::TargetRef{std::int64_t{77}});
  // A delivered text ends in one space, so that the next words do not run into it.
  EXPECT_EQ(text_pastes_.back(), "hello again ");
}

TEST_F(HistoryDrag, RedeliveryWaitsWhileOurWindowKeepsTheFocusThenGoesAhead) {
  auto& b = make_enhancing();
  HistoryEntry e = testing_support::make_entry({.text = "later"}, 1);
  int asked = 0;
  // True for the first three questions and false for the fourth, so the delivery goes out on the
  // fourth, which the count of 4 below confirms.
  b._own_focus_probe = [&] { return ++asked <= 3; };
  b._redeliver_history(e, false);
  // The first answer was "ours", so nothing may be pasted before the call returns; the retries
  // come from the event loop.
  EXPECT_TRUE(text_pastes_.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !text_pastes_.empty(); }, 3000));
  EXPECT_EQ(asked, 4);

  // Our window never lets go: after the eighth retry the delivery goes ahead anyway.
  asked = 0;
  text_pastes_.clear();
  b._own_focus_probe = [&] { return ++asked, true; };
  b._redeliver_history(e, false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !text_pastes_.empty(); }, 5000));
  // One question at the start plus eight retries makes nine. The last answer is still true and no
  // longer holds the delivery back.
  EXPECT_EQ(asked, 9);
  // A probe that fails counts as "not ours".
  asked = 0;
  text_pastes_.clear();
  b._own_focus_probe = [&]() -> bool { ++asked; throw std::runtime_error("no"); };
  b._redeliver_history(e, false);
  // Checked without running the event loop: a failing probe causes no retry, so the paste is done
  // when the call returns.
  EXPECT_EQ(text_pastes_.size(), 1u);
}

TEST_F(HistoryDrag, ATargetThatIsGoneGetsTheClipboardAndTheToast) {
  auto& b = make_enhancing();
  b._own_focus_probe = [] { return false; };
  // Set by hand in place of an opening, because the entry is redelivered directly. With refocus_ok
  // false this window cannot be brought back.
  b._history_target_ref = std::int64_t{99};
  ws_->refocus_ok = false;
  // Only log lines from this index on are searched, so an earlier line with the same wording
  // cannot satisfy the check.
  const size_t from = test::process_log_lines().size();
  b._redeliver_history(testing_support::make_entry({.text = "keep me  \n"}, 1), false);
  EXPECT_TRUE(text_pastes_.empty()) << "never into an unrelated window";
  // The trailing blanks and the newline are cut and a single space is put back, so "keep me  \n"
  // becomes "keep me ", just as for a pasted text.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "keep me ");
  EXPECT_EQ(drag_toast_text(b), MANUAL);
  const auto lines = test::process_log_lines();
  EXPECT_GE(test::find_line(lines, ".*Re-copied history text \\(target unavailable\\): .*", from), 0);

  // A paste that fails outside clipboard mode: the outcome's report, then the same toast.
  ws_->refocus_ok = true;
  // The refocus works this time and the chord itself fails, so the toast is reached by the other
  // path.
  desk_.keyboard->fail_press_on = "v";
  b._toast_widget->hide();
  b._redeliver_history(testing_support::make_entry({.text = "again"}, 1), false);
  EXPECT_EQ(drag_toast_text(b), MANUAL);
}

TEST_F(HistoryDrag, ACaptureGoesThroughTheCombinedDeliveryAndAMissingImageLeavesTheText) {
  auto& b = make_enhancing();
  const std::string img = png("veltrin-c.png", 60, 40);
  // Three captures: one with its image on disk, one whose image is gone but which has a text, and
  // one left with neither.
  set_history(b, {{.kind = "veltrin", .text = "look here", .image = img},
                  {.kind = "veltrin", .text = "only words", .image = (home_.path() / "gone.png").string()},
                  {.kind = "veltrin", .text = "", .image = (home_.path() / "gone.png").string()}});
  // The combined delivery has an image phase only where the target takes images. The missing file
  // alone must then be what drops that phase for the second card.
  ws_->capability = winsys::CAPABILITY_IMAGE;
  b._own_focus_probe = [] { return false; };
  open(b);
  click(image_of(b, 0));
  EXPECT_FALSE(b._history_menu);
  // Two entries are awaited because the image and the text are pasted separately, and their order
  // is checked next.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ws_->pastes.size() >= 2; }, 3000));
  EXPECT_FALSE(ws_->pastes[0].image.isNull()) << "the image first";
  EXPECT_TRUE(ws_->pastes[1].text.contains("look here")) << "then the text";
  EXPECT_FALSE(b.toolTip().isEmpty());

  ws_->pastes.clear();
  open(b);
  click(text_of(b, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !text_pastes_.empty(); }, 3000));
  EXPECT_EQ(text_pastes_[0], "only words ") << "the text alone";
  EXPECT_TRUE(ws_->pastes.empty()) << "no image phase";

  // No text and no image: nothing happens and the flyout stays.
  open(b);
  ASSERT_FALSE(text_of(b, 2));
  // The third card has no text label to click, so the handler is called directly with a copy of
  // the entry and no source widget.
  HistoryEntry nothing = b._history[2];
  b._on_history_text_click(nothing, nullptr);
  EXPECT_TRUE(b._history_menu);
}

// ---- Drags ------------------------------------------------------------------------------------

TEST_F(HistoryDrag, AnImageDragCarriesTheFileAndTheImageButNoText) {
  auto& b = make_enhancing();
  const std::string img = png("veltrin-d.png", 640, 400);
  set_history(b, {{.kind = "veltrin", .text = "a note that must not ride along", .image = img}});
  open(b);
  // The preview is loaded apart from the opening of the flyout, so the drag waits until the loader
  // holds it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return b._history_thumb_loader && b._history_thumb_loader->cached() == 1; }, 5000));
  QStringList formats;
  QList<QUrl> urls;
  QSize image_size, pixmap_size;
  QPoint hot;
  // Takes the place of the toolkit's blocking drag. The values are copied out here, while the drag
  // object is at hand, and the checks follow once the gesture has returned. The returned action
  // decides whether the drag counts as cancelled or dropped.
  b._run_toolkit_drag = [&](QDrag* d) {
    formats = d->mimeData()->formats();
    urls = d->mimeData()->urls();
    image_size = qvariant_cast<QImage>(d->mimeData()->imageData()).size();
    pixmap_size = d->pixmap().deviceIndependentSize().toSize();
    hot = d->hotSpot();
    EXPECT_TRUE(b._history_drag_active);
    return Qt::IgnoreAction;
  };
  const size_t from = test::process_log_lines().size();
  drag(image_of(b));
  EXPECT_EQ(ws_->dragged_files, std::vector<std::string>{img}) << "the native drag was asked first";
  EXPECT_FALSE(formats.contains("text/plain"));
  EXPECT_TRUE(formats.contains("text/uri-list"));
  EXPECT_TRUE(formats.contains("application/x-qt-image"));
  EXPECT_EQ(urls, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(img))});
  // The payload keeps the full size of the file; only the pixmap under the pointer is scaled down.
  EXPECT_EQ(image_size, QSize(640, 400));
  // A proportional fit of 640 by 400 into 160 by 120 would be 160 by 100, which puts the hot spot
  // at (80, 50).
  EXPECT_LE(pixmap_size.width(), 160);
  EXPECT_LE(pixmap_size.height(), 120);
  EXPECT_EQ(hot, QPoint(pixmap_size.width() / 2, pixmap_size.height() / 2));
  EXPECT_FALSE(b._history_drag_active);
  EXPECT_TRUE(b._history_menu) << "a cancelled drag leaves the flyout open";
  EXPECT_GE(test::find_line(test::process_log_lines(), ".*History image drag: veltrin-d.png cancelled", from), 0);

  // The cancelled drag left the flyout open, so the same card is dragged again without a new
  // opening.
  b._run_toolkit_drag = [](QDrag*) { return Qt::CopyAction; };
  drag(image_of(b));
  EXPECT_FALSE(b._history_menu) << "a drop closes it";
}

TEST_F(HistoryDrag, ANativeFileDragIsUsedWhereThePlatformHasOne) {
  auto& b = make_enhancing();
  const std::string img = png("veltrin-n.png", 20, 20);
  set_history(b, {{.kind = "veltrin", .text = "", .image = img}});
  int toolkit = 0;
  // Counts the runs of the toolkit's drag, which must stay at zero while the native drag gives a
  // final answer. Both "cancelled" and "dropped" are final; only the second closes the flyout.
  b._run_toolkit_drag = [&](QDrag*) { return ++toolkit, Qt::CopyAction; };
  ws_->drag_answer = "cancelled";
  open(b);
  drag(image_of(b));
  EXPECT_EQ(toolkit, 0);
  EXPECT_TRUE(b._history_menu);
  ws_->drag_answer = "dropped";
  drag(image_of(b));
  EXPECT_EQ(toolkit, 0);
  EXPECT_FALSE(b._history_menu);
  // A native drag that raises hands over to the toolkit's, with a warning.
  ws_->drag_throws = true;
  // The drop before this closed the flyout, so a fresh one is needed to have a label to drag.
  open(b);
  const size_t from = test::process_log_lines().size();
  drag(image_of(b));
  EXPECT_EQ(toolkit, 1);
  EXPECT_GE(test::find_line(test::process_log_lines(), ".*native file drag errored \\(shell drag failed\\); using Qt drag", from), 0);
  // A file deleted meanwhile: no drag at all.
  fs::remove(img);
  // The native drag is the first thing an image drag asks for, so an unchanged count shows that it
  // stopped before offering the missing file.
  const size_t asked = ws_->dragged_files.size();
  b._drag_history_image(nullptr, b._history[0]);
  EXPECT_EQ(ws_->dragged_files.size(), asked);
}

TEST_F(HistoryDrag, ATextDragCarriesPlainTextOnly) {
  auto& b = make_enhancing();
  // The entry also has an image, so the test shows that a drag of the text label leaves the
  // picture out.
  set_history(b, {{.kind = "veltrin", .text = "  words to drag \n", .image = png("veltrin-t.png", 20, 20)}});
  open(b);
  QStringList formats;
  QString text;
  b._run_toolkit_drag = [&](QDrag* d) {
    formats = d->mimeData()->formats();
    text = d->mimeData()->text();
    return Qt::IgnoreAction;
  };
  drag(text_of(b));
  EXPECT_EQ(formats, QStringList{"text/plain"});
  // Blanks are trimmed at both ends and no space is added, unlike a pasted text, which ends in
  // one.
  EXPECT_EQ(text, "words to drag");
  EXPECT_TRUE(ws_->dragged_files.empty()) << "no native drag for text";
  EXPECT_TRUE(b._history_menu);
}

TEST_F(HistoryDrag, AFlyoutThatHidesDuringTheDragIsDeletedAfterIt) {
  auto& b = make_enhancing();
  set_history(b, {{.text = "drag me"}, {.text = "other"}});
  open(b);
  // A QPointer turns null when its object is destroyed, so these two show exactly when the flyout
  // and the replaced list go.
  QPointer<QWidget> menu = b._history_menu.data();
  QPointer<QWidget> old_list = list(b);
  b._run_toolkit_drag = [&](QDrag*) {
    // The drop target takes the focus and the flyout hides; an action result rebuilds the list.
    b._refresh_history_if_open();
    // The refresh comes first, so the list that holds the drag's source has already been replaced
    // when the flyout hides.
    menu->hide();
    // Carries out deletions already posted. Had the flyout or the old list been given to
    // deleteLater during the drag, it would be destroyed here, under the running drag.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(menu) << "the drag's source lives in it";
    EXPECT_TRUE(old_list) << "the old list holds the source too";
    return Qt::CopyAction;
  };
  drag(text_of(b));
  // The flyout held back during the drag is no longer pending, and its deletion has been handed to
  // the event queue, which the next line empties.
  EXPECT_EQ(b._history_menu_pending_delete, nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(menu) << "deleted once the drag returned";
  EXPECT_FALSE(old_list);
}

// ---- Rescue -----------------------------------------------------------------------------------

TEST_F(HistoryDrag, RescueDecisions) {
  auto& b = make_enhancing();
  // Keeps the retries out of the way, so a rescue delivers before its call returns and can be
  // checked at once.
  b._own_focus_probe = [] { return false; };
  const HistoryEntry e = testing_support::make_entry({.text = "rescued text"}, 1);
  struct Case {
    const char* name;
    bool window;  // a window under the pointer at all
    const char* cap;
    bool web;
    bool dropped;
    bool aborted;
    bool rescued;
  };
  // Read together: an abort, a missing window or an unknown capability rules a rescue out. A
  // refused drop is rescued for text and image windows alike. An accepted drop is rescued only on
  // a text window with a web surface, where the drop may have shown nothing.
  const std::vector<Case> cases = {
      {"dropped on a text window", true, "text", false, true, false, false},
      {"dropped on a web-view terminal", true, "text", true, true, false, true},
      {"dropped on an image window", true, "image", true, true, false, false},
      {"dropped on an unknown window", true, "unknown", true, true, false, false},
      {"refused by a text window", true, "text", false, false, false, true},
      {"refused by an image window", true, "image", false, false, false, true},
      {"Esc with the button held", true, "text", false, false, true, false},
      {"Esc over an image window", true, "image", true, false, true, false},
      {"released over the desktop", true, "unknown", false, false, false, false},
      {"no window named under the pointer", false, "text", true, false, false, false},
      {"nothing under the pointer, dropped", false, "text", true, true, false, false},
  };
  for (const auto& c : cases) {
    ws_->under_cursor = c.window ? winsys::TargetRef{std::int64_t{555}} : winsys::TargetRef{};
    ws_->cursor_capability = c.cap;
    ws_->web_surface = c.web;
    // Holds c by reference, so it is good for this round only; it is replaced after the loop
    // before the next rescue.
    b._mouse_held_probe = [&] { return c.aborted; };
    text_pastes_.clear();
    // Cleared for each case, so that front() below is the refocus of this rescue and not of an
    // earlier one.
    ws_->refocused.clear();
    EXPECT_EQ(b._history_drag_terminal_rescue(e, false, c.dropped), c.rescued) << c.name;
    EXPECT_EQ(!text_pastes_.empty(), c.rescued) << c.name;
    if (c.rescued) EXPECT_EQ(ws_->refocused.front(), ws_->under_cursor) << "aimed at the window under the pointer";
  }
  const size_t from = test::process_log_lines().size();
  ws_->under_cursor = std::int64_t{555};
  ws_->cursor_capability = "text";
  b._mouse_held_probe = [] { return false; };
  ASSERT_TRUE(b._history_drag_terminal_rescue(e, false, false));
  EXPECT_GE(test::find_line(test::process_log_lines(),
                            ".*history drag: rescuing via paste into the 'text' window under the cursor \\(dropped=False\\)",
                            from),
            0);
  // A probe that fails rescues nothing, with a warning.
  ws_->probe_throws = true;
  EXPECT_FALSE(b._history_drag_terminal_rescue(e, false, false));
  EXPECT_GE(test::find_line(test::process_log_lines(), ".*WARNING.*drag terminal-rescue probe failed: no pointer", from), 0);
  // An image rescue goes through the combined delivery.
  ws_->probe_throws = false;
  ws_->pastes.clear();
  // A capture without text, so the first paste can only come from its image. The second argument
  // of the rescue is true for an image drag and false for a text drag.
  const HistoryEntry cap = testing_support::make_entry({.kind = "veltrin", .text = "", .image = png("veltrin-r.png", 30, 20)}, 2);
  ws_->capability = winsys::CAPABILITY_IMAGE;
  ws_->cursor_capability = "image";
  ASSERT_TRUE(b._history_drag_terminal_rescue(cap, true, false));
  ASSERT_FALSE(ws_->pastes.empty());
  EXPECT_FALSE(ws_->pastes[0].image.isNull());
}

TEST(HistoryDragAbort, AMouseButtonHeldAtTheEndOfADragIsAnAbort) {
  // Needs no button and no fixture: the function gets its key states from the fake. Either mouse
  // button is enough on its own.
  test::FakeWin32Api api;
  EXPECT_FALSE(winsys::mouse_button_held(api));
  api.keys_down = {1};
  EXPECT_TRUE(winsys::mouse_button_held(api));
  api.keys_down = {2};
  EXPECT_TRUE(winsys::mouse_button_held(api));
  api.keys_down = {0x1B};  // Esc alone is not consulted
  EXPECT_FALSE(winsys::mouse_button_held(api));
  api.keys_down = {1};
  // Key 1 stays down, so the false below comes from the failing call and not from a released
  // button.
  api.throw_on = {"get_async_key_state"};
  EXPECT_FALSE(winsys::mouse_button_held(api)) << "a failure is never taken for an abort";
}

}  // namespace
}  // namespace vv::app
