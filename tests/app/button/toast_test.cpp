/*
 * Drives the toast popup on real widgets: a table of strings for the markup, then layout,
 * placement, timing and button clicks on a bare Toast, and at the end the floating button's own
 * operations that show one or must not. Expected positions are built from the layout the widget
 * reports plus its constants, so they don't depend on the font. Fades run on the event loop: a
 * test reads hiding() straight after a call, but has to wait before it checks opacity or
 * visibility.
 */
#include "veltrinvoice/app/button/toast.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "app/button/button_fixture.h"
#include "support/gui_app.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/ui/theme.h"

namespace vv::app {
namespace {

// Tags in the input come out as text, and bold needs at least one character between two ** marks.
// "****" has none and stays; "** **" has a blank and turns bold. In "***x***" the first two
// asterisks open, the next ** closes, and the third asterisk on each side is left over:
// "<b>*x</b>*".
TEST(ToastMarkup, EscapingLineBreaksAndBoldRuns) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"**Copied** to clipboard", "<b>Copied</b> to clipboard"},
      {"<b>typed</b> & more", "&lt;b&gt;typed&lt;/b&gt; &amp; more"},
      {"a lone ** pair", "a lone ** pair"},
      {"****", "****"},
      {"** **", "<b> </b>"},
      {"**a** and **b**", "<b>a</b> and <b>b</b>"},
      {"***x***", "<b>*x</b>*"},
      {"line one\nline two", "line one<br>line two"},
      {"first\n**Target window is elevated.**", "first<br><b>Target window is elevated.</b>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toast_body_markup(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

class ToastTest : public ::testing::Test {
 protected:
  // The theme manager is shared by the whole process, so TearDown has to undo the mode set here. A
  // failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    theme::manager().set_mode("light");
  }
  void TearDown() override { theme::manager().set_mode("system"); }
  static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }
  // 400 px in from both edges leaves room for a toast above the anchor; its centre is at left +
  // 481.
  static QRectF anchor() { return QRectF(area().left() + 400, area().top() + 400, 162, 72); }
  // Delivers the press straight to the widget, so the real pointer and the window under it play no
  // part.
  static void press_at(QWidget& w, const QPoint& local) {
    QMouseEvent ev(QEvent::MouseButtonPress, QPointF(local), QPointF(local), QPointF(w.mapToGlobal(local)),
                   Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &ev);
  }
  // Rendering without DrawWindowBackground leaves unpainted pixels in the grey of the canvas,
  // which lets a test tell a painted bubble from nothing.
  static QImage shot(QWidget& w) {
    QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(QColor("#8a8f99"));
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
  }
};

TEST_F(ToastTest, ContentBoxFollowsTitleBodyAndButtons) {
  Toast t;
  t.show_message("", anchor(), 5000, QString("Only a title"));
  Toast::Layout l = t._layout();
  EXPECT_EQ(t.body(), nullptr);
  EXPECT_EQ(l.title_gap, 0);
  EXPECT_EQ(l.content_h, l.title_h);
  // The window is wider than the bubble by one shadow margin on each side.
  EXPECT_EQ(t.width(), static_cast<int>(l.bubble_w()) + 2 * Toast::MARGIN);

  t.show_message("Short", anchor());
  l = t._layout();
  EXPECT_EQ(t.title(), QString::fromStdString(APP_DISPLAY_NAME));
  EXPECT_EQ(l.title_gap, Toast::TITLE_GAP);
  EXPECT_LT(t.body()->textWidth(), Toast::BODY_W);  // a short message makes a narrow toast

  // A long message wraps within the body width.
  t.show_message(QString("word ").repeated(80), anchor());
  EXPECT_LE(t.body()->textWidth(), Toast::BODY_W);
  // The lower bound shows that the 400 characters fill the lines almost to the limit instead of
  // wrapping early.
  EXPECT_GT(t.body()->textWidth(), Toast::BODY_W - 20);
  EXPECT_GT(t._layout().body_h, 4 * t._layout().title_h);

  // Only the secondary button: where the primary would be, no sub-button gap.
  t.show_message("Body", anchor(), 5000, std::nullopt, {}, {}, "Later", [] {});
  l = t._layout();
  EXPECT_FALSE(t.action_button()->isVisible());
  ASSERT_TRUE(t.action_button2()->isVisible());
  EXPECT_EQ(l.subbtn_gap, 0);
  EXPECT_EQ(l.btn_gap, Toast::BTN_GAP);
  const double bubble_top = Toast::MARGIN;
  // The position is the sum of everything stacked above it; a hidden primary button must add
  // neither height nor gap.
  EXPECT_EQ(t.action_button2()->y(),
            static_cast<int>(bubble_top + Toast::PAD_Y + l.title_h + l.title_gap + l.body_h + l.btn_gap));

  // Both buttons: the second SUBBTN_GAP under the first.
  t.show_message("Body", anchor(), 5000, std::nullopt, "Update now", [] {}, "Later", [] {});
  l = t._layout();
  EXPECT_EQ(l.subbtn_gap, Toast::SUBBTN_GAP);
  EXPECT_EQ(t.action_button2()->y(), t.action_button()->y() + static_cast<int>(l.btn1_h) + Toast::SUBBTN_GAP);
  EXPECT_EQ(t.action_button()->x(), t.action_button2()->x());
  EXPECT_FALSE(t.action_button()->hasFocus());
  // NoFocus keeps a click on the button from taking the keyboard focus.
  EXPECT_EQ(t.action_button()->focusPolicy(), Qt::NoFocus);
}

TEST_F(ToastTest, PlacedAboveTheAnchorOrBelowItNearTheTop) {
  Toast t;
  t.show_message("Hello", anchor());
  // The window's bottom edge includes the shadow margin, so GAP is measured from the bubble's
  // edge, not the window's.
  EXPECT_EQ(t.y() + t.height() - Toast::MARGIN, static_cast<int>(anchor().top()) - Toast::GAP);
  EXPECT_NEAR(t.x() + t.width() / 2.0, anchor().center().x(), 1.0);
  t.show_message("Hello", QRectF(area().left() + 400, area().top() + 5, 162, 72));
  // 5 px under the top of the area there is no room above, so the bubble starts GAP below the
  // anchor's lower edge at 5 + 72.
  EXPECT_EQ(t.y() + Toast::MARGIN, area().top() + 5 + 72 + Toast::GAP);
}

TEST_F(ToastTest, ShownAtLeastOneAndAHalfSecondsAndANewMessageStartsOver) {
  Toast t;
  t.show_message("Brief", anchor(), 500);
  // 500 ms is raised to the 1500 ms minimum, while 9000 ms below is kept as given.
  EXPECT_EQ(t.dismiss_timer()->interval(), 1500);
  EXPECT_TRUE(t.dismiss_timer()->isActive());
  t.show_message("Longer", anchor(), 9000);
  EXPECT_EQ(t.dismiss_timer()->interval(), 9000);
  EXPECT_EQ(t.text(), "Longer");
  t.dismiss();
  // dismiss() stops the timer and marks the toast as hiding at once; the window stays visible
  // until the fade ends.
  EXPECT_TRUE(t.hiding());
  EXPECT_FALSE(t.dismiss_timer()->isActive());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !t.isVisible(); }, 2000));
}

TEST_F(ToastTest, AButtonFadesTheToastFirstThenRunsItsCallback) {
  Toast t;
  bool was_hiding = false;
  int calls = 0;
  t.show_message("Update available", anchor(), 10000, std::nullopt, "Update now", [&] {
    ++calls;
    // Read inside the callback, this proves the order: the fade has begun before the callback
    // runs.
    was_hiding = t.hiding();
  });
  t.action_button()->click();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(was_hiding);

  // A callback that shows a new message keeps the toast up with the new content.
  t.show_message("First", anchor(), 10000, std::nullopt, "Next", [&] { t.show_message("Second", anchor(), 4000); });
  t.action_button()->click();
  // The fade begun by the click has to be cancelled by the nested show_message. "Second" brings no
  // action, so the button that was clicked disappears as well.
  EXPECT_FALSE(t.hiding());
  EXPECT_EQ(t.text(), "Second");
  EXPECT_TRUE(t.dismiss_timer()->isActive());
  EXPECT_FALSE(t.action_button()->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.opacity() >= 0.999; }, 2000));
  EXPECT_TRUE(t.isVisible());
}

TEST_F(ToastTest, APressOutsideTheButtonsDismisses) {
  Toast t;
  t.show_message("Click me away", anchor());
  // A point just inside the bubble's top-left corner; this message has no buttons.
  press_at(t, QPoint(Toast::MARGIN + 4, Toast::MARGIN + 4));
  EXPECT_TRUE(t.hiding());
}

TEST_F(ToastTest, TwoActionToastRendersForReview) {
  for (const char* mode : {"light", "dark"}) {
    theme::manager().set_mode(mode);
    Toast t;
    t.show_message("Copied to clipboard \u2014 press Ctrl+V to paste.\n**Target window is running as administrator, "
                   "so Windows blocks auto-paste into it.**",
                   anchor(), 10000, std::nullopt, "Relaunch as administrator", [] {}, "Not now", [] {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.opacity() >= 0.999; }, 2000));
    const QImage img = shot(t);
    EXPECT_GT(img.width(), 200);
    EXPECT_GT(img.height(), 100);
    EXPECT_LE(img.width(), Toast::MAX_W + 2 * Toast::MARGIN);
    // The bubble is painted: its centre is the popover colour, not the canvas.
    const QColor centre = QColor::fromRgb(img.pixel(img.width() / 2, Toast::MARGIN + 3));
    EXPECT_NE(centre, QColor("#8a8f99"));
    EXPECT_FALSE(test::save_screen(img, std::string("toast_two_actions_") + mode).empty());
  }
}

// The button's own toast operation.
class ButtonToastTest : public testing_support::ButtonTest {};

TEST_F(ButtonToastTest, EmptyTextIsIgnoredAndAHiddenButtonAnchorsAtTheScreenCorner) {
  auto& b = make();
  b._toast("");
  // No widget is created for an empty text, not even a hidden one.
  EXPECT_EQ(b._toast_widget, nullptr);
  b.hide();
  b._toast("Hello there");
  ASSERT_NE(b._toast_widget, nullptr);
  const QRect a = primary_area();
  const QRect t = b._toast_widget->frameGeometry();
  // Centred above the 1 x 1 anchor at the corner, then the window (shadow margin included)
  // is clamped into the area.
  EXPECT_EQ(t.right(), a.right());
  EXPECT_EQ(t.bottom(), a.bottom());
  b.move(a.left() + 300, a.top() + 300);
  b.show();
  b._toast("By the button");
  EXPECT_NEAR(b._toast_widget->frameGeometry().center().x(), b.frameGeometry().center().x(), 1.0);
}

TEST_F(ButtonToastTest, ShowRequestBringsAStrandedHiddenButtonBackAndSaysSo) {
  auto& b = make();
  b.move(50000, 50000);
  b.hide();
  b._show_from_request();
  EXPECT_TRUE(b.isVisible());
  // The spot at 50000 is off the screen, so the button returns 100 px in from the area's corner.
  EXPECT_EQ(b.pos(), primary_area().topLeft() + QPoint(100, 100));
  ASSERT_NE(b._toast_widget, nullptr);
  EXPECT_EQ(b._toast_widget->text(), QString::fromUtf8("VeltrinVoice was already running \u2014 here it is."));
  EXPECT_EQ(b._last_wake_t, now_);
  // Nothing about the remembered state changed.
  EXPECT_FALSE(std::filesystem::exists(profile_dir() / "config.json"));
}

TEST_F(ButtonToastTest, QuitRunsOnceSavesTheSpotAndStopsTheTick) {
  ButtonOptions o;
  auto& b = make(o);
  b._timer.start();
  b.move(primary_area().topLeft() + QPoint(321, 123));
  b._quit_app();
  EXPECT_TRUE(b._quitting);
  EXPECT_FALSE(b._timer.isActive());
  const util::Json saved = config_on_disk()["button_pos"];
  EXPECT_EQ(saved["x"], primary_area().left() + 321);
  // Removing the file makes a second save visible: it would write the file again.
  std::filesystem::remove(profile_dir() / "config.json");
  b._quit_app();  // a second quit does nothing
  EXPECT_FALSE(std::filesystem::exists(profile_dir() / "config.json"));
  EXPECT_EQ(b._poll_instance_requests(), "");  // a quitting app answers no request
}

TEST_F(ButtonToastTest, QuitLeavesADisplacedSpotAlone) {
  use_config({{"button_pos", {{"x", 50000}, {"y", 50000}}}});
  auto& b = make();
  b._quit_app();
  // The saved spot lies off the screen, so the button isn't where the user left it. Saving its
  // present place would overwrite the remembered one.
  EXPECT_FALSE(std::filesystem::exists(profile_dir() / "config.json"));
}

}  // namespace
}  // namespace vv::app
