/*
 * Drives the annotation toolbar with mouse clicks and setter calls, and checks its state, its
 * signals, its pickers and the pixels it paints. ToolbarTest puts the toolbar inside a shown
 * FakeOverlay, and SignalLog turns emissions into text that can be compared step by step. A user's
 * click or pick may emit, while the set_ calls must stay silent. Pickers come into being on a
 * click and are then fetched from the toolbar. The theme mode is shared by the process, so it is
 * chosen before widgets are built and set back to "system" afterwards.
 */
#include "veltrinvoice/veltrin/toolbar.h"

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "support/gui_app.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/veltrin/quality.h"
#include "veltrinvoice/veltrin/shapes.h"

namespace vv::veltrin {
namespace {

using detail::InkPopover;
using detail::QualityPopover;
using detail::RedactStylePopover;
using detail::StrokePopover;
using detail::TalkButton;

// Stands in for the region overlay: a window showing a dimmed picture, the toolbar a child.
class FakeOverlay : public QWidget {
 public:
  FakeOverlay() { resize(760, 260); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, QColor(92, 120, 160));
    g.setColorAt(1, QColor(190, 150, 120));
    p.fillRect(rect(), g);
    // Black at alpha 90 of 255 takes away about 35 percent of the brightness.
    p.fillRect(rect(), QColor(0, 0, 0, 90));
  }
};

// A toolbar that cannot tell which screen it is on.
class ScreenlessToolbar : public AnnotationToolbar {
 public:
  using AnnotationToolbar::AnnotationToolbar;

 protected:
  // With no screen there are no bounds to compare a picker with, which leads to the placement
  // checked in WithNoScreenKnownEveryPickerOpensBelow.
  QScreen* _toolbar_screen() const override { return nullptr; }
};

// Every signal of the toolbar, recorded in one list as (name, arguments).
class SignalLog {
 public:
  explicit SignalLog(AnnotationToolbar* t) {
    // The signal parameter is auto because the member pointers have different types. Each spy
    // lives on the heap: a QObject cannot be moved, but the vector moves its elements when it
    // grows.
    auto add = [&](const char* name, auto signal) {
      spies_.push_back({name, std::make_unique<QSignalSpy>(t, signal)});
    };
    add("toolSelected", &AnnotationToolbar::toolSelected);
    add("colorSelected", &AnnotationToolbar::colorSelected);
    add("strokeSelected", &AnnotationToolbar::strokeSelected);
    add("redactStyleSelected", &AnnotationToolbar::redactStyleSelected);
    add("windowSnapToggled", &AnnotationToolbar::windowSnapToggled);
    add("qualitySelected", &AnnotationToolbar::qualitySelected);
    add("undoRequested", &AnnotationToolbar::undoRequested);
    add("doneRequested", &AnnotationToolbar::doneRequested);
    add("cancelRequested", &AnnotationToolbar::cancelRequested);
    add("talkRequested", &AnnotationToolbar::talkRequested);
    add("minimizeRequested", &AnnotationToolbar::minimizeRequested);
  }
  // "name(arg, ...)" for each emission since the last call, in signal-table order.
  std::vector<std::string> take() {
    // The output follows the table above and not the time of emission, so it cannot show which of
    // two different signals came first. Repeated emissions of one signal do keep their order.
    std::vector<std::string> out;
    for (auto& [name, spy] : spies_) {
      for (const QList<QVariant>& args : *spy) {
        std::string s = name + "(";
        for (qsizetype i = 0; i < args.size(); ++i) {
          if (i) s += ", ";
          const QVariant& v = args[i];
          // Strings are quoted and numbers are not, so toolSelected("pen") and strokeSelected(8)
          // also show the type of the argument.
          if (v.typeId() == QMetaType::QString) s += "\"" + v.toString().toStdString() + "\"";
          else if (v.typeId() == QMetaType::Bool) s += v.toBool() ? "true" : "false";
          else s += v.toString().toStdString();
        }
        out.push_back(s + ")");
      }
      // Without clearing, the next call would report these emissions again.
      spy->clear();
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies_;
};

// The overlay owns the toolbar as its Qt child, so the plain pointer is valid only while the
// overlay lives and the toolbar has not been deleted by a test.
class ToolbarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    // The toolbar takes its style when it is built, so the mode has to be set before the
    // constructor runs.
    theme::manager().set_mode("light");
    overlay = std::make_unique<FakeOverlay>();
    toolbar = new AnnotationToolbar(overlay.get());
    toolbar->move(24, 24);
    overlay->move(20, 20);
    overlay->show();
    // Clicks and global positions mean something only once the window is on screen. A fatal
    // failure in SetUp makes the framework skip the test body.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay.get()));
  }
  void TearDown() override {
    // Destroys the toolbar and any picker it owns before the theme mode changes.
    overlay.reset();
    theme::manager().set_mode("system");
  }

  std::unique_ptr<FakeOverlay> overlay;
  AnnotationToolbar* toolbar = nullptr;
};

void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); }

// Asks the icon for a side given in logical pixels at a ratio of 2, so 19 yields 38 device pixels.
// Both overloads convert to one format so that images from an icon and from a pixmap can be
// compared with ==.
QImage as_image(const QIcon& icon, int side) {
  return icon.pixmap(QSize(side, side), 2.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
QImage as_image(const QPixmap& pm) { return pm.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied); }

// Coordinates are device pixels, and their fraction is cut off: 28.4 reads row 28. The conversion
// undoes premultiplication, so a half transparent pixel gives its full colour next to its alpha.
QColor pixel(const QImage& img, double x, double y) {
  return img.convertToFormat(QImage::Format_ARGB32).pixelColor(static_cast<int>(x), static_cast<int>(y));
}

// Finds a choice by the property the picker stored on its button, so tests do not depend on the
// order of the buttons. The result is null if no button carries the value.
QPushButton* picker_button(detail::Picker* p, const char* property, const QVariant& value) {
  for (QPushButton* b : p->buttons())
    if (b->property(property) == value) return b;
  return nullptr;
}

// ---- Layout and look ----------------------------------------------------------------------

TEST_F(ToolbarTest, BuildsTheRowOfSixteenControlsInOrder) {
  EXPECT_EQ(toolbar->objectName(), "veltrinToolbar");
  EXPECT_TRUE(toolbar->testAttribute(Qt::WA_StyledBackground));
  EXPECT_EQ(toolbar->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(toolbar->size(), toolbar->sizeHint());

  // The expected order from left to right, separators included: seven tools first, then fifteen
  // more widgets. The geometry checks below walk this list.
  std::vector<QWidget*> row;
  for (const auto& spec : detail::TOOL_SPECS) {
    // The length is passed along because a string view need not end in a zero byte.
    QPushButton* b = toolbar->tool_button(QString::fromUtf8(spec.id.data(), spec.id.size()));
    ASSERT_NE(b, nullptr) << spec.id;
    EXPECT_EQ(b->toolTip().toStdString(), std::string(spec.tooltip));
    EXPECT_TRUE(b->isCheckable());
    EXPECT_EQ(b->isChecked(), spec.id == "pen") << spec.id;
    row.push_back(b);
  }
  const auto& seps = toolbar->separators();
  ASSERT_EQ(seps.size(), 6u);
  row.insert(row.end(), {seps[0], toolbar->color_button(), toolbar->stroke_button(), seps[1], toolbar->undo_button(),
                         seps[2], toolbar->talk_button(), toolbar->minimize_button(), seps[3],
                         toolbar->window_button(), seps[4], toolbar->quality_chip(), seps[5],
                         toolbar->cancel_button(), toolbar->confirm_button()});
  ASSERT_EQ(row.size(), 22u);  // 16 controls and 6 separators

  toolbar->set_recording(true);  // minimise takes its place in the row only while recording
  for (std::size_t i = 1; i < row.size(); ++i)
    EXPECT_LT(row[i - 1]->geometry().right(), row[i]->geometry().left()) << "control " << i;
  // Margins of 6 and 2 between controls; 3 more on each side of a separator.
  EXPECT_EQ(row[0]->geometry().topLeft(), QPoint(6, 6));
  // QRect::right() is the last column inside the rectangle, so one more has to be subtracted to
  // get the number of free columns.
  EXPECT_EQ(row[1]->x() - row[0]->geometry().right() - 1, 2);
  // Index 6 is the last tool. The gap is the usual 2 plus the separator's own 3.
  EXPECT_EQ(seps[0]->x() - row[6]->geometry().right() - 1, 5);
  EXPECT_EQ(toolbar->width() - toolbar->confirm_button()->geometry().right() - 1, 6);
  toolbar->set_recording(false);

  for (QFrame* s : seps) {
    EXPECT_EQ(s->objectName(), "sep");
    EXPECT_EQ(s->size(), QSize(1, 22));
    EXPECT_EQ(s->geometry().center().y(), toolbar->undo_button()->geometry().center().y());
  }
  for (QWidget* w : row) {
    // Separators are frames, so the cast gives null and the loop passes over them.
    auto* b = qobject_cast<QPushButton*>(w);
    if (!b) continue;
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(b->height(), 36);
    EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    if (b != toolbar->quality_chip()) EXPECT_EQ(b->width(), 36);
    // The first seven entries are the tools. Together with the window toggle they are the buttons
    // that can stay pressed; the rest act once per click.
    const bool on_off = b == toolbar->window_button() || std::find(row.begin(), row.begin() + 7, w) != row.begin() + 7;
    EXPECT_EQ(b->isCheckable(), on_off) << b->toolTip().toStdString();
  }
  EXPECT_EQ(toolbar->talk_button()->objectName(), "talk");
  EXPECT_EQ(toolbar->confirm_button()->objectName(), "confirm");
  EXPECT_EQ(toolbar->quality_chip()->objectName(), "quality");
  EXPECT_EQ(toolbar->color_button()->toolTip(), "Colour");
  EXPECT_EQ(toolbar->stroke_button()->toolTip(), "Line thickness");
  EXPECT_EQ(toolbar->stroke_button()->iconSize(), QSize(20, 20));
  EXPECT_EQ(toolbar->undo_button()->toolTip(), "Undo");
  EXPECT_EQ(toolbar->undo_button()->iconSize(), QSize(19, 19));
  EXPECT_EQ(toolbar->cancel_button()->toolTip(), "Cancel (Esc)");
  EXPECT_EQ(toolbar->cancel_button()->iconSize(), QSize(18, 18));
  EXPECT_EQ(toolbar->confirm_button()->toolTip(), "Confirm (Enter)");
  EXPECT_EQ(toolbar->minimize_button()->toolTip(), QString::fromUtf8("Hide overlay — keep recording"));
  EXPECT_TRUE(toolbar->minimize_button()->isHidden());
  EXPECT_TRUE(toolbar->window_button()->isChecked());
  EXPECT_EQ(toolbar->window_button()->toolTip(),
            QString::fromUtf8("Window capture: on — click a window to snap to it (click to turn off)"));
  EXPECT_EQ(toolbar->talk_button()->toolTip(), QString::fromUtf8("Add voice — start recording"));

  // The starting values of the choices.
  EXPECT_EQ(toolbar->color(), "#EF4444");
  EXPECT_EQ(toolbar->stroke(), 4);
  EXPECT_EQ(toolbar->redact_style(), "blur");
  EXPECT_EQ(toolbar->active_tool(), "pen");
  EXPECT_TRUE(toolbar->window_snap());
  EXPECT_EQ(toolbar->quality(), "high");
  // The button shows the colour without a ring; the ring belongs to the picker, where it marks the
  // current choice.
  EXPECT_EQ(as_image(toolbar->color_button()->icon(), 19), as_image(detail::_swatch_pixmap("#EF4444", false)));
}

TEST_F(ToolbarTest, TheChipKeepsOneWidthForEveryTierAndExplainsTheTier) {
  QFontMetrics fm(theme::ui_font(12, QFont::DemiBold));
  int widest = 0;
  for (const char* t : {"High  \u25BE", "Med  \u25BE", "Low  \u25BE"})
    widest = std::max(widest, fm.horizontalAdvance(QString::fromUtf8(t)));
  // The width is made for the longest of the three labels, not for the one being shown. A change
  // of tier therefore leaves the chip and its neighbours where they are.
  EXPECT_EQ(toolbar->quality_chip()->width(), 19 + 4 + widest + 18);
  EXPECT_EQ(toolbar->quality_chip()->font().pixelSize(), 12);
  EXPECT_EQ(toolbar->quality_chip()->font().weight(), QFont::DemiBold);

  const QSize size = toolbar->size();
  struct Case {
    util::Json given;
    const char* stored;
    const char* chip;
    const char* tip;
  };
  // The tier is matched without regard to case but is not trimmed: "MID" gives mid, while " low"
  // falls back to high. Unknown words, numbers and null end at high too. A null tip means the
  // tooltip is not checked for that row.
  const Case cases[] = {
      {"mid", "mid", "Med  \u25BE", "Capture quality: Medium \u2014 Downscaled to 2560 px \u2014 smaller, still crisp"},
      {"low", "low", "Low  \u25BE", "Capture quality: Low \u2014 Downscaled to 1600 px \u2014 the smallest files"},
      {"high", "high", "High  \u25BE", "Capture quality: High \u2014 Lossless PNG, full resolution"},
      {"MID", "mid", "Med  \u25BE", nullptr},
      {"ultra", "high", "High  \u25BE", nullptr},
      {" low", "high", "High  \u25BE", nullptr},
      {2, "high", "High  \u25BE", nullptr},
      {nullptr, "high", "High  \u25BE", nullptr},
  };
  SignalLog log(toolbar);
  for (const Case& c : cases) {
    toolbar->set_quality(util::Json(c.given));
    EXPECT_EQ(toolbar->quality().toStdString(), c.stored) << c.given.dump();
    EXPECT_EQ(toolbar->quality_chip()->text(), QString::fromUtf8(c.chip)) << c.given.dump();
    if (c.tip) EXPECT_EQ(toolbar->quality_chip()->toolTip(), QString::fromUtf8(c.tip));
    // The whole toolbar is measured, so a change in any part of the row would show.
    EXPECT_EQ(toolbar->sizeHint(), size) << c.given.dump();
  }
  EXPECT_TRUE(log.take().empty());  // seeding never emits
}

TEST_F(ToolbarTest, StyleAndShadowComeFromTheThemeInEffectWhenBuilt) {
  // Kept for the last check, which compares it with the sheet after the theme has changed.
  const QString sheet = toolbar->styleSheet();
  auto& m = theme::manager();
  // The expected rules are built from the theme's own values, so a new palette does not break the
  // test but a rule using the wrong colour name does.
  for (const std::string& part :
       {"QWidget#veltrinToolbar { background: " + m.rgba_css("toolbar_bg") + "; border: 1px solid " +
            m.rgba_css("toolbar_border") + "; border-radius: 14px; }",
        "QPushButton#quality { color: " + m.hex("toolbar_icon") + ";",
        "QPushButton#confirm, QPushButton#confirm:checked { background: " + m.hex("confirm_bg") + "; }",
        "QPushButton#confirm:hover { background: " + m.hex("accent_hover") + "; }",
        "QFrame#sep { background: " + m.rgba_css("toolbar_divider") + "; border: none; }"})
    EXPECT_TRUE(sheet.contains(QString::fromStdString(part))) << part;
  auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(toolbar->graphicsEffect());
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->blurRadius(), 30);
  EXPECT_EQ(shadow->offset(), QPointF(0, 10));
  EXPECT_EQ(shadow->color(), QColor(20, 24, 40, 105));

  // The second toolbar is built after the switch and has to take the dark shadow. TearDown sets
  // the mode back, so later tests do not inherit "dark".
  theme::manager().set_mode("dark");
  AnnotationToolbar dark_one;
  EXPECT_EQ(qobject_cast<QGraphicsDropShadowEffect*>(dark_one.graphicsEffect())->color(), QColor(0, 0, 0, 150));
  // Built once: the light toolbar keeps its look when the theme flips.
  EXPECT_EQ(toolbar->styleSheet(), sheet);
}

// ---- Signals -------------------------------------------------------------------------------

TEST_F(ToolbarTest, EveryControlEmitsWhatItShould) {
  SignalLog log(toolbar);
  // One step of a session: what to do, the exact emissions expected, and an optional check
  // afterwards. The rows share one toolbar and each starts from the state the previous one left,
  // so their order matters.
  struct Row {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> emitted;
    std::function<void()> then;
  };
  auto tool = [&](const char* id) { return toolbar->tool_button(id); };
  // Checks that the tools exclude each other: just the named one is pressed, and active_tool()
  // agrees with the buttons.
  auto only_on = [&](const char* id) {
    for (const auto& spec : detail::TOOL_SPECS)
      EXPECT_EQ(tool(std::string(spec.id).c_str())->isChecked(), spec.id == id) << spec.id;
    EXPECT_EQ(toolbar->active_tool(), id);
  };
  // Closes the picker after looking at it, so that the next row starts with none open.
  auto picker_open = [](QWidget* p) {
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->isVisible());
    p->close();
  };
  // The order carries meaning in several places. The first click on redact selects it and the
  // second opens its styles, and window capture is turned off before it is turned on again.
  const Row rows[] = {
      {"the active pen again", [&] { click(tool("pen")); }, {"toolSelected(\"pen\")"}, [&] { only_on("pen"); }},
      {"Select area", [&] { click(tool("select")); }, {"toolSelected(\"select\")"}, [&] { only_on("select"); }},
      {"arrow", [&] { click(tool("arrow")); }, {"toolSelected(\"arrow\")"}, [&] { only_on("arrow"); }},
      {"line", [&] { click(tool("line")); }, {"toolSelected(\"line\")"}, [&] { only_on("line"); }},
      {"rectangle", [&] { click(tool("rect")); }, {"toolSelected(\"rect\")"}, [&] { only_on("rect"); }},
      {"highlighter", [&] { click(tool("highlight")); }, {"toolSelected(\"highlight\")"},
       [&] { only_on("highlight"); }},
      {"redact, not yet active", [&] { click(tool("redact")); }, {"toolSelected(\"redact\")"},
       [&] { only_on("redact"); EXPECT_EQ(toolbar->redact_popover(), nullptr); }},
      {"redact, already active", [&] { click(tool("redact")); }, {},
       [&] { only_on("redact"); picker_open(toolbar->redact_popover()); }},
      {"colour", [&] { click(toolbar->color_button()); }, {}, [&] { picker_open(toolbar->ink_popover()); }},
      {"thickness", [&] { click(toolbar->stroke_button()); }, {}, [&] { picker_open(toolbar->stroke_popover()); }},
      {"quality chip", [&] { click(toolbar->quality_chip()); }, {}, [&] { picker_open(toolbar->quality_popover()); }},
      {"undo", [&] { click(toolbar->undo_button()); }, {"undoRequested()"}, {}},
      {"window capture off", [&] { click(toolbar->window_button()); }, {"windowSnapToggled(false)"},
       [&] {
         EXPECT_FALSE(toolbar->window_snap());
         EXPECT_FALSE(toolbar->window_button()->isChecked());
         EXPECT_EQ(toolbar->window_button()->toolTip(),
                   QString::fromUtf8("Window capture: off — drag to select only (click to turn on)"));
       }},
      {"window capture on", [&] { click(toolbar->window_button()); }, {"windowSnapToggled(true)"},
       [&] { EXPECT_TRUE(toolbar->window_snap()); }},
      {"talk", [&] { click(toolbar->talk_button()); }, {"talkRequested()"}, {}},
      {"talk while recording",
       [&] {
         // Recording stays on after this row, which brings up the minimise button that the next
         // row clicks.
         toolbar->set_recording(true);
         click(toolbar->talk_button());
       },
       {"talkRequested()"}, {}},
      {"minimise", [&] { click(toolbar->minimize_button()); }, {"minimizeRequested()"}, {}},
      {"cancel", [&] { click(toolbar->cancel_button()); }, {"cancelRequested()"}, {}},
      {"confirm", [&] { click(toolbar->confirm_button()); }, {"doneRequested()"}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.act();
    // The whole list is compared, so an extra signal fails the row just as a missing one does. An
    // empty list means that the click must emit nothing.
    EXPECT_EQ(log.take(), r.emitted);
    // Rows without a follow-up hold an empty function, and calling that would throw.
    if (r.then) r.then();
  }
}

// The setters exist to restore a state, so a listener must not take them for a user's choice.
// Besides the silence, the test checks that buttons and icons follow the new state.
TEST_F(ToolbarTest, SeedingOperationsChangeStateWithoutSignals) {
  SignalLog log(toolbar);
  toolbar->set_active_tool("arrow");
  EXPECT_EQ(toolbar->active_tool(), "arrow");
  EXPECT_TRUE(toolbar->tool_button("arrow")->isChecked());
  EXPECT_FALSE(toolbar->tool_button("pen")->isChecked());
  // A picture of the icon while its tool is on, compared further down after switching away and
  // back.
  const QImage arrow_on = as_image(toolbar->tool_button("arrow")->icon(), 19);
  // Tool ids are matched exactly, unlike quality tiers: other letter case, a trailing space or an
  // empty name leaves the current tool alone.
  for (const char* junk : {"eraser", "", "Arrow", "PEN", "redact "}) {
    toolbar->set_active_tool(junk);
    EXPECT_EQ(toolbar->active_tool(), "arrow") << junk;
    EXPECT_TRUE(toolbar->tool_button("arrow")->isChecked()) << junk;
  }
  toolbar->set_window_snap(false);
  EXPECT_FALSE(toolbar->window_button()->isChecked());
  EXPECT_FALSE(toolbar->window_snap());
  toolbar->set_recording(true);
  toolbar->push_level(0.5);
  toolbar->set_quality("low");
  EXPECT_TRUE(log.take().empty());

  // The icon of an "on" tool is drawn in the active colour, the others in the plain one.
  toolbar->set_active_tool("pen");
  // Switching to the pen must redraw the arrow icon as well, not just release its button.
  EXPECT_NE(as_image(toolbar->tool_button("arrow")->icon(), 19), arrow_on);
  toolbar->set_active_tool("arrow");
  EXPECT_EQ(as_image(toolbar->tool_button("arrow")->icon(), 19), arrow_on);

  // Seeding "redact" makes the next click on it a second click: the style picker, no signal.
  toolbar->set_active_tool("redact");
  click(toolbar->tool_button("redact"));
  EXPECT_TRUE(log.take().empty());
  ASSERT_NE(toolbar->redact_popover(), nullptr);
  EXPECT_TRUE(toolbar->redact_popover()->isVisible());
  toolbar->redact_popover()->close();
}

// ---- Pickers -------------------------------------------------------------------------------

TEST_F(ToolbarTest, APickInEachPickerIsStoredShownAndEmittedAndReopensOnIt) {
  // The four pickers go through the same round: open, check the offered choices, pick one, expect
  // one signal and the stored value, then open again and find the pick marked.
  SignalLog log(toolbar);

  // Colour.
  click(toolbar->color_button());
  InkPopover* ink = toolbar->ink_popover();
  ASSERT_NE(ink, nullptr);
  EXPECT_EQ(ink->objectName(), "inkPopover");
  ASSERT_EQ(ink->buttons().size(), COLORS.size());
  for (std::size_t i = 0; i < COLORS.size(); ++i) {
    const QString c = QString::fromUtf8(COLORS[i].data(), COLORS[i].size());
    EXPECT_EQ(ink->buttons()[i]->property("colour").toString(), c);
    EXPECT_EQ(ink->buttons()[i]->size(), QSize(25, 25));
    // The toolbar starts with the first colour of the list, so the ring is expected at index 0.
    EXPECT_EQ(as_image(ink->buttons()[i]->icon(), 19), as_image(detail::_swatch_pixmap(c, i == 0))) << i;
  }
  click(picker_button(ink, "colour", "#22C55E"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"colorSelected(\"#22C55E\")"});
  // A pick closes the picker by itself; no close() is needed here.
  EXPECT_FALSE(ink->isVisible());
  EXPECT_EQ(toolbar->color(), "#22C55E");
  EXPECT_EQ(as_image(toolbar->color_button()->icon(), 19), as_image(detail::_swatch_pixmap("#22C55E", false)));
  click(toolbar->color_button());
  // Fetched again because the second opening built another picker, and the earlier pointer does
  // not refer to it.
  ink = toolbar->ink_popover();
  EXPECT_EQ(as_image(picker_button(ink, "colour", "#22C55E")->icon(), 19),
            as_image(detail::_swatch_pixmap("#22C55E", true)));
  EXPECT_EQ(as_image(picker_button(ink, "colour", "#EF4444")->icon(), 19),
            as_image(detail::_swatch_pixmap("#EF4444", false)));
  ink->close();

  // Thickness.
  click(toolbar->stroke_button());
  StrokePopover* stroke = toolbar->stroke_popover();
  ASSERT_NE(stroke, nullptr);
  EXPECT_EQ(stroke->objectName(), "strokePopover");
  ASSERT_EQ(stroke->buttons().size(), 3u);
  for (QPushButton* b : stroke->buttons()) {
    EXPECT_EQ(b->size(), QSize(36, 36));
    const int w = b->property("stroke").toInt();
    // 4 is the starting width, so that swatch alone is drawn as marked.
    EXPECT_EQ(as_image(b->icon(), 36), as_image(detail::_stroke_pixmap(w, w == 4))) << w;
  }
  click(picker_button(stroke, "stroke", 8));
  EXPECT_EQ(log.take(), std::vector<std::string>{"strokeSelected(8)"});
  EXPECT_EQ(toolbar->stroke(), 8);
  click(toolbar->stroke_button());
  EXPECT_EQ(as_image(picker_button(toolbar->stroke_popover(), "stroke", 8)->icon(), 36),
            as_image(detail::_stroke_pixmap(8, true)));
  EXPECT_EQ(as_image(picker_button(toolbar->stroke_popover(), "stroke", 4)->icon(), 36),
            as_image(detail::_stroke_pixmap(4, false)));
  toolbar->stroke_popover()->close();

  // Quality: High, Medium, Low from the top, the current one on.
  click(toolbar->quality_chip());
  QualityPopover* q = toolbar->quality_popover();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->objectName(), "qualityPopover");
  ASSERT_EQ(q->buttons().size(), 3u);
  const char* order[] = {"High", "Medium", "Low"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(q->buttons()[i]->text(), order[i]);
    EXPECT_EQ(q->buttons()[i]->isChecked(), i == 0);
    // For the first button the comparison is with -1, which any position inside the picker
    // exceeds; the others have to lie below the one before.
    EXPECT_LT(i ? q->buttons()[i - 1]->y() : -1, q->buttons()[i]->y());
  }
  EXPECT_EQ(q->buttons()[1]->toolTip(), QString::fromUtf8("Downscaled to 2560 px — smaller, still crisp"));
  click(picker_button(q, "tier", "low"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"qualitySelected(\"low\")"});
  EXPECT_EQ(toolbar->quality(), "low");
  EXPECT_EQ(toolbar->quality_chip()->text(), QString::fromUtf8("Low  ▾"));
  click(toolbar->quality_chip());
  q = toolbar->quality_popover();
  EXPECT_TRUE(picker_button(q, "tier", "low")->isChecked());
  EXPECT_FALSE(picker_button(q, "tier", "high")->isChecked());
  // The glyph's first argument is the number of lit bars: 1 for low and 3 for high.
  EXPECT_EQ(as_image(picker_button(q, "tier", "low")->icon(), 19), as_image(detail::_quality_pixmap(1, true)));
  EXPECT_EQ(as_image(picker_button(q, "tier", "high")->icon(), 19), as_image(detail::_quality_pixmap(3, false)));
  q->close();

  // Redaction style, reached by a second click on the active redact tool.
  click(toolbar->tool_button("redact"));
  // The first click makes redact the active tool and emits. Only then does the next click count as
  // a second one and open the styles.
  EXPECT_EQ(log.take(), std::vector<std::string>{"toolSelected(\"redact\")"});
  click(toolbar->tool_button("redact"));
  RedactStylePopover* r = toolbar->redact_popover();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->objectName(), "redactPopover");
  ASSERT_EQ(r->buttons().size(), 2u);
  EXPECT_EQ(r->buttons()[0]->text(), "Blur");
  EXPECT_EQ(r->buttons()[1]->text(), "Block");
  EXPECT_EQ(r->buttons()[1]->toolTip(), QString::fromUtf8("Solid bar — fully hides the content"));
  EXPECT_TRUE(r->buttons()[0]->isChecked());
  click(picker_button(r, "style", "block"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"redactStyleSelected(\"block\")"});
  EXPECT_EQ(toolbar->redact_style(), "block");
  click(toolbar->tool_button("redact"));
  r = toolbar->redact_popover();
  EXPECT_TRUE(picker_button(r, "style", "block")->isChecked());
  EXPECT_FALSE(picker_button(r, "style", "blur")->isChecked());
  EXPECT_EQ(as_image(picker_button(r, "style", "block")->icon(), 19),
            as_image(detail::_redact_style_pixmap("block", true)));
  r->close();
  // Reopening and closing a picker without choosing anything must not emit.
  EXPECT_TRUE(log.take().empty());
}

// The pickers are built here without a toolbar, so their own handling of unusual starting values
// is tested, not the clean-up done by the toolbar's setters.
TEST(ToolbarPickers, OddCurrentValuesStillShowTheirChoice) {
  ASSERT_NE(test::gui_app(), nullptr);
  // A colour in other letter case is the same colour.
  InkPopover ink("#f59e0b");
  // Goes through the whole list, so the test also fails if a second colour is ringed.
  for (QPushButton* b : ink.buttons())
    EXPECT_EQ(as_image(b->icon(), 19),
              as_image(detail::_swatch_pixmap(b->property("colour").toString(), b->property("colour") == "#F59E0B")));
  // An unknown style is blur, an unknown tier high.
  RedactStylePopover style("mosaic");
  EXPECT_TRUE(picker_button(&style, "style", "blur")->isChecked());
  QualityPopover tier(util::Json("Ultra"));
  EXPECT_TRUE(picker_button(&tier, "tier", "high")->isChecked());
  QualityPopover upper(util::Json("LOW"));
  EXPECT_TRUE(picker_button(&upper, "tier", "low")->isChecked());
  // A width that is not offered marks none.
  StrokePopover stroke(5);
  // A width of 5 lies between offered ones; it must not be rounded to a neighbour.
  for (QPushButton* b : stroke.buttons())
    EXPECT_EQ(as_image(b->icon(), 36), as_image(detail::_stroke_pixmap(b->property("stroke").toInt(), false)));
}

// Where each picker opens, relative to the bottom-left corner of its button (its last row).
struct Opened {
  // bottomLeft() is the last row of the button, so an offset of 6 leaves 5 free rows. For a button
  // 36 high at y = 100 the last row is 135 and the picker starts at 141.
  QPoint offset;       // picker top-left minus the button's bottom-left, global
  // Here the height is added in full, so 6 means six free rows between picker and button.
  int gap_above = 0;   // button top minus picker bottom, global (for pickers opened above)
};

// Takes a function instead of a pointer because the picker does not exist until the button has
// been clicked.
Opened open_and_measure(QWidget* button, const std::function<QWidget*()>& picker) {
  click(button);
  QWidget* p = picker();
  EXPECT_NE(p, nullptr);
  // ASSERT cannot be used in a function that returns a value, so a missing picker is reported by
  // EXPECT and answered with zeros.
  if (!p) return {};
  EXPECT_TRUE(p->isVisible());
  const QPoint bl = button->mapToGlobal(button->rect().bottomLeft());
  const QPoint tl = button->mapToGlobal(QPoint(0, 0));
  Opened o{p->pos() - bl, tl.y() - (p->y() + p->height())};
  // Closed before returning, so that the next measurement starts without an open picker.
  p->close();
  return o;
}

// Colour and thickness are expected below their buttons in every call; the flag changes the
// expectation for quality and style alone.
void expect_placements(AnnotationToolbar* t, bool quality_and_style_above) {
  const Opened ink = open_and_measure(t->color_button(), [&] { return t->ink_popover(); });
  EXPECT_EQ(ink.offset, QPoint(-10, 6));
  const Opened stroke = open_and_measure(t->stroke_button(), [&] { return t->stroke_popover(); });
  EXPECT_EQ(stroke.offset, QPoint(-10, 6));
  const Opened quality = open_and_measure(t->quality_chip(), [&] { return t->quality_popover(); });
  // Makes redact the active tool without a signal, so that the single click in the next line opens
  // the style picker.
  t->set_active_tool("redact");
  const Opened style = open_and_measure(t->tool_button("redact"), [&] { return t->redact_popover(); });
  if (quality_and_style_above) {
    EXPECT_EQ(quality.offset.x(), -10);
    EXPECT_EQ(quality.gap_above, 6);
    EXPECT_EQ(style.offset.x(), -6);
    EXPECT_EQ(style.gap_above, 6);
  } else {
    EXPECT_EQ(quality.offset, QPoint(-10, 6));
    EXPECT_EQ(style.offset, QPoint(-6, 6));
  }
}

TEST_F(ToolbarTest, PickersOpenBelowTheirButtonsWithRoomBelow) {
  expect_placements(toolbar, false);
}

TEST_F(ToolbarTest, NearTheScreenBottomQualityAndStyleOpenAbove) {
  QScreen* screen = toolbar->screen();
  ASSERT_NE(screen, nullptr);
  // The toolbar sits 24 below the overlay's top. An overlay at bottom - 24 - height - 10 therefore
  // puts the toolbar's lower edge 10 pixels above the end of the available area.
  const QRect avail = screen->availableGeometry();
  // The toolbar's bottom 10 pixels above the bottom of the available area.
  overlay->move(avail.left() + 10, avail.bottom() - 24 - toolbar->height() - 10);
  QTest::qWait(1);
  // A window manager may place the window elsewhere. Without this check the test would then fail
  // later with placements that are hard to explain.
  ASSERT_GT(toolbar->mapToGlobal(QPoint(0, toolbar->height())).y(), avail.bottom() - 40);
  expect_placements(toolbar, true);
}

TEST(ToolbarPlacement, WithNoScreenKnownEveryPickerOpensBelow) {
  ASSERT_NE(test::gui_app(), nullptr);
  FakeOverlay overlay;
  // Owned by the overlay on the stack, which deletes it at the end of the test.
  auto* t = new ScreenlessToolbar(&overlay);
  overlay.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  // The toolbar was not moved and lies at the overlay's top, so its lower edge comes to the end of
  // the screen area. Near the bottom quality and style would otherwise open above; with no screen
  // known they must still open below.
  overlay.move(avail.left(), avail.bottom() - t->height());
  expect_placements(t, false);
}

// ---- Recording, levels and the disabled window toggle --------------------------------------

TEST_F(ToolbarTest, RecordingWidensTheTalkButtonShowsMinimiseAndResizesTheToolbar) {
  TalkButton* talk = toolbar->talk_button();
  const int idle_w = toolbar->width();
  EXPECT_EQ(talk->size(), QSize(36, 36));
  EXPECT_TRUE(toolbar->minimize_button()->isHidden());

  toolbar->set_recording(true);
  EXPECT_TRUE(talk->recording());
  EXPECT_EQ(talk->size(), QSize(90, 36));
  EXPECT_EQ(talk->toolTip(), QString::fromUtf8("Recording — speak your prompt"));
  EXPECT_FALSE(toolbar->minimize_button()->isHidden());
  EXPECT_EQ(toolbar->size(), toolbar->sizeHint());
  // The talk button grows by 54; minimise adds its own 36 and the 2 between controls: 92 in all.
  EXPECT_EQ(toolbar->width(), idle_w + (90 - 36) + 36 + 2);

  toolbar->set_recording(true);  // unchanged: nothing happens, not even a reset of the levels
  toolbar->push_level(0.4);
  toolbar->set_recording(true);
  // A second set_recording(true) that started afresh would have wiped the 0.4.
  EXPECT_DOUBLE_EQ(talk->levels().back(), 0.4);

  toolbar->set_recording(false);
  EXPECT_EQ(talk->size(), QSize(36, 36));
  EXPECT_EQ(talk->toolTip(), QString::fromUtf8("Add voice — start recording"));
  EXPECT_TRUE(toolbar->minimize_button()->isHidden());
  EXPECT_EQ(toolbar->width(), idle_w);
  // Stopping clears the levels, so the next recording does not begin with bars from the last one.
  EXPECT_EQ(talk->levels(), std::vector<double>(9, 0.0));
}

TEST_F(ToolbarTest, LevelsAreClampedJunkIsIgnoredAndNineAreKept) {
  TalkButton* talk = toolbar->talk_button();
  toolbar->push_level(0.9);  // not recording: ignored
  EXPECT_EQ(talk->levels(), std::vector<double>(9, 0.0));

  toolbar->set_recording(true);
  // NaN has no place in the range 0 to 1 and is dropped, whereas the infinities are clamped to its
  // ends like any other value outside it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    bool stored;
    double as;
  };
  const Case cases[] = {{1.7, true, 1.0}, {-0.2, true, 0.0}, {0.35, true, 0.35}, {nan, false, 0},
                        {inf, true, 1.0}, {-inf, true, 0.0}};
  for (const Case& c : cases) {
    // A copy, because the next push changes the list it is compared with.
    const std::vector<double> before = talk->levels();
    toolbar->push_level(c.in);
    ASSERT_EQ(talk->levels().size(), 9u);
    if (!c.stored) {
      EXPECT_EQ(talk->levels(), before) << c.in;
      continue;
    }
    EXPECT_DOUBLE_EQ(talk->levels().back(), c.as) << c.in;
    // The list works as a sliding window: the first eight values now must be the last eight from
    // before, and the new one stands at the end.
    EXPECT_EQ(std::vector<double>(talk->levels().begin(), talk->levels().end() - 1),
              std::vector<double>(before.begin() + 1, before.end()))
        << "the oldest level drops out";
  }
}

TEST_F(ToolbarTest, ADisabledWindowToggleKeepsItsExplanationThroughEveryRefresh) {
  // Without support the toggle is disabled and its tooltip gives the reason instead of the on/off
  // text.
  toolbar->set_window_detection_supported(false);
  QPushButton* win = toolbar->window_button();
  EXPECT_FALSE(win->isEnabled());
  const QString tip = QString::fromUtf8("Window detection isn't available on this system");
  EXPECT_EQ(win->toolTip(), tip);

  // The steps from here on go through the calls and picks that refresh icons and tooltips, the
  // window setter included. Any of them could overwrite the explanation.
  click(toolbar->tool_button("arrow"));
  toolbar->set_active_tool("rect");
  click(toolbar->color_button());
  click(picker_button(toolbar->ink_popover(), "colour", "#4F8FF0"));
  click(toolbar->quality_chip());
  click(picker_button(toolbar->quality_popover(), "tier", "mid"));
  toolbar->set_quality("low");
  toolbar->set_window_snap(false);
  toolbar->set_window_snap(true);
  // Created after the picks above, which do emit, so that it records just the click on the
  // disabled button.
  SignalLog log(toolbar);
  click(win);  // a disabled toggle does nothing
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(win->isEnabled());
  EXPECT_EQ(win->toolTip(), tip);

  toolbar->set_window_detection_supported(true);
  // The snap setting was last set to true while the toggle was disabled. Once support returns, the
  // tooltip has to describe that stored value.
  EXPECT_EQ(win->toolTip(), QString::fromUtf8("Window capture: on — click a window to snap to it (click to turn off)"));
}

// ---- Pickers and a parent that goes away ---------------------------------------------------

TEST_F(ToolbarTest, AnOpenPickerClosesWhenTheOverlayHidesAndGoesWithTheToolbar) {
  click(toolbar->color_button());
  // A QPointer becomes null when its object is destroyed, so it can be asked about a picker that
  // is already gone.
  QPointer<QWidget> ink = toolbar->ink_popover();
  click(toolbar->quality_chip());
  QPointer<QWidget> quality = toolbar->quality_popover();
  ASSERT_TRUE(ink && quality);
  EXPECT_TRUE(quality->isVisible());
  // A picker is a window of its own, so hiding the overlay does not by itself prove that the
  // pickers went away; both are checked.
  overlay->hide();
  EXPECT_FALSE(ink->isVisible());
  EXPECT_FALSE(quality->isVisible());

  overlay->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(overlay.get()));
  click(toolbar->stroke_button());
  QPointer<QWidget> stroke = toolbar->stroke_popover();
  ASSERT_TRUE(stroke && stroke->isVisible());
  overlay.reset();  // destroys the toolbar with the picker still open
  // No event loop runs in between: the pickers must be destroyed together with the toolbar and not
  // at some later turn.
  EXPECT_TRUE(stroke.isNull());
  EXPECT_TRUE(ink.isNull());
}

TEST_F(ToolbarTest, AListenerMayDestroyTheToolbarFromAPick) {
  QPointer<AnnotationToolbar> guard(toolbar);
  // The overlay is the context object, so the connection does not rely on the toolbar as its
  // receiver. The slot deletes the sender during its own emission, so code running after the
  // emission must not touch the toolbar or the picker.
  QObject::connect(toolbar, &AnnotationToolbar::colorSelected, overlay.get(), [&] { delete toolbar; });
  click(toolbar->color_button());
  QPointer<InkPopover> ink = toolbar->ink_popover();
  click(picker_button(ink, "colour", "#FFFFFF"));
  EXPECT_TRUE(guard.isNull());
  EXPECT_TRUE(ink.isNull());
  // Clears the fixture's pointer. The deleted toolbar has already left the overlay's list of
  // children, so TearDown does not delete it twice.
  toolbar = nullptr;
}

TEST_F(ToolbarTest, EachOpeningBuildsAFreshPickerAndDropsTheOldOne) {
  click(toolbar->color_button());
  QPointer<InkPopover> first = toolbar->ink_popover();
  first->close();
  click(toolbar->color_button());
  // The new picker must be another object, even though the old one was merely closed.
  EXPECT_NE(toolbar->ink_popover(), first.data());
  // The replaced picker goes at the next turn of the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Deletion is deferred because a picker may be replaced while one of its own event handlers is
  // still running. Sending the deferred deletes by hand stands for the next turn of the loop.
  EXPECT_TRUE(first.isNull());
  toolbar->ink_popover()->close();
}

// ---- Glyphs ---------------------------------------------------------------------------------

class GlyphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::gui_app(), nullptr);
    // The glyph functions read the theme at each call, so no widget has to be built, but the mode
    // must be fixed before the first drawing.
    theme::manager().set_mode("light");
  }
  void TearDown() override { theme::manager().set_mode("system"); }
};

// Most glyphs are 19 logical pixels a side, hence 38 device pixels; the thickness swatch is 36,
// hence 72.
TEST_F(GlyphTest, GlyphsAreDrawnAtTwiceTheirLogicalSize) {
  for (const QPixmap& pm : {detail::_swatch_pixmap("#EF4444", true), detail::_quality_pixmap(2, false),
                            detail::_redact_style_pixmap("blur", false)}) {
    EXPECT_EQ(pm.devicePixelRatio(), 2.0);
    EXPECT_EQ(pm.size(), QSize(38, 38));
  }
  EXPECT_EQ(detail::_stroke_pixmap(4, true).size(), QSize(72, 72));
}

// Pixels of the outer band of a colour dot (where only the rim and the ring lie) that read
// as the accent blue.
int ring_pixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      // The image is 38 pixels wide with its centre at 19, and adding 0.5 measures from the middle
      // of a pixel. The band beyond 16.5 lies outside the ink. A blue ink such as #4F8FF0, whose
      // blue exceeds its red by 161, is therefore not taken for the ring.
      const double r = std::hypot(x + 0.5 - 19, y + 0.5 - 19);
      if (r < 16.5) continue;
      const QColor c = pixel(img, x, y);
      if (c.alpha() > 60 && c.blue() - c.red() > 60) ++n;
    }
  return n;
}

TEST_F(GlyphTest, TheRingShowsOnlyOnTheCurrentColour) {
  for (std::string_view c : COLORS) {
    const QString colour = QString::fromUtf8(c.data(), c.size());
    EXPECT_EQ(ring_pixels(as_image(detail::_swatch_pixmap(colour, false))), 0) << c;
    // A low bound instead of an exact number, since smoothing at the edges decides how many pixels
    // pass the colour test.
    EXPECT_GT(ring_pixels(as_image(detail::_swatch_pixmap(colour, true))), 40) << c;
    // The centre is the ink itself.
    EXPECT_EQ(pixel(as_image(detail::_swatch_pixmap(colour, false)), 19, 19).name().toUpper(), colour) << c;
  }
  // An unreadable colour paints as the default ink.
  EXPECT_EQ(pixel(as_image(detail::_swatch_pixmap("no colour", false)), 19, 19).name().toUpper(), "#EF4444");
  // The rim is white on faint dark in the light theme and faint white in the dark one.
  EXPECT_EQ(pixel(as_image(detail::_swatch_pixmap("#15171C", false)), 19, 3).name(), "#ffffff");
  // Row 0 is the outer edge of the dot, where smoothing mixes the rim with the clear background;
  // the tolerance allows for that.
  EXPECT_NEAR(pixel(as_image(detail::_swatch_pixmap("#15171C", false)), 19, 0).alpha(), 46, 12);
  theme::manager().set_mode("dark");
  EXPECT_NEAR(pixel(as_image(detail::_swatch_pixmap("#15171C", false)), 19, 0).alpha(), 60, 12);
}

TEST_F(GlyphTest, SignalBarsLightUpToTheTiersLevel) {
  const QColor active = theme::color("toolbar_active_icon");
  const QColor plain = theme::color("toolbar_icon");
  // The three bars and two gaps are centred in the glyph: bw = 3.04 and gap = 2.09 make 13.3
  // together, which leaves x0 = 2.85 on the left.
  const double d = 19, bw = 0.16 * d, gap = 0.11 * d, x0 = (d - (3 * bw + 2 * gap)) / 2;
  for (const std::string tier : {"low", "mid", "high"}) {
    const int lit = quality::lit_bars(tier);
    for (bool current : {false, true}) {
      const QImage img = as_image(detail::_quality_pixmap(lit, current));
      int lit_seen = 0;
      for (int i = 0; i < quality::BARS; ++i) {
        // Samples the middle of each bar one logical pixel above the common base, a row that even
        // the shortest bar covers. For bar 0 this is device pixel (8, 28). An opaque pixel means
        // lit; unlit bars are painted faintly.
        const QColor c = pixel(img, 2 * (x0 + i * (bw + gap) + bw / 2), 2 * (0.8 * d - 1));
        if (c.alpha() == 255) {
          ++lit_seen;
          EXPECT_EQ(c.rgb(), (current ? active : plain).rgb()) << tier << " bar " << i;
        } else {
          EXPECT_NEAR(c.alpha(), 70, 3) << tier << " bar " << i;
        }
        // Bars rise from left to right: the top of bar i is at 0.8 d - d (0.3 + 0.2 i).
        const double top = 0.8 * d - d * (0.3 + 0.2 * i);
        // One logical pixel below the top must be painted and one above it clear. Bar 0 has its
        // top at 15.2 - 5.7 = 9.5, device row 19, so rows 21 and 17 are read.
        EXPECT_GT(pixel(img, 2 * (x0 + i * (bw + gap) + bw / 2), 2 * top + 2).alpha(), 0);
        EXPECT_EQ(pixel(img, 2 * (x0 + i * (bw + gap) + bw / 2), 2 * top - 2).alpha(), 0);
      }
      // Bars are counted as well as compared in colour, so a tier lighting too many or too few is
      // caught.
      EXPECT_EQ(lit_seen, lit) << tier;
    }
  }
}

TEST_F(GlyphTest, BlockIsOneSolidBoxAndBlurAThreeByThreeChecker) {
  const QColor ink = theme::color("toolbar_icon");
  // The inset is 2.66 and a cell is 4.56 wide, so three cells and both margins fill the 19.
  const double d = 19, inset = 0.14 * d, cell = (d - 2 * inset) / 3;
  // Turns a cell index into device pixels at the middle of the cell, away from smoothed edges:
  // cell (0, 0) is read at (9, 9).
  auto cell_centre = [&](const QImage& img, int i, int j) {
    return pixel(img, 2 * (inset + (i + 0.5) * cell), 2 * (inset + (j + 0.5) * cell));
  };
  const QImage block = as_image(detail::_redact_style_pixmap("block", false));
  const QImage blur = as_image(detail::_redact_style_pixmap("blur", false));
  const QImage other = as_image(detail::_redact_style_pixmap("pixelate", false));
  EXPECT_EQ(blur, other);  // any other style is drawn as blur
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(cell_centre(block, i, j).rgba(), ink.rgba()) << i << "," << j;
      const QColor c = cell_centre(blur, i, j);  // faint cells lose a little to premultiplication
      EXPECT_NEAR(c.red(), ink.red(), 2);
      EXPECT_NEAR(c.green(), ink.green(), 2);
      EXPECT_NEAR(c.blue(), ink.blue(), 2);
      // Cells with an even i + j are solid, which makes five of the nine; the other four are
      // painted at alpha 105.
      EXPECT_NEAR(c.alpha(), (i + j) % 2 == 0 ? 255 : 105, 1) << i << "," << j;
    }
  // The box is inset; its margin stays clear.
  EXPECT_EQ(pixel(block, 2, 19).alpha(), 0);
  // The box ends at 2 * (19 - 2.66) = 32.68, so column 36 lies in the right margin.
  EXPECT_EQ(pixel(blur, 36, 19).alpha(), 0);
  // No seams: the line between two cells is covered.
  EXPECT_GT(pixel(blur, 2 * (inset + cell), 2 * (inset + 0.5 * cell)).alpha(), 100);
  // The current style reads in the active colour.
  EXPECT_EQ(cell_centre(as_image(detail::_redact_style_pixmap("block", true)), 1, 1).rgb(),
            theme::color("toolbar_active_icon").rgb());
}

TEST_F(GlyphTest, TheThicknessSwatchIsAsWideAsTheStrokeAndTintedWhenMarked) {
  for (int w : STROKE_WIDTHS) {
    const QImage plain = as_image(detail::_stroke_pixmap(w, false));
    const QImage marked = as_image(detail::_stroke_pixmap(w, true));
    int opaque = 0;
    // Walks down the middle column and counts the rows that are mostly covered. At two device
    // pixels per logical one a stroke of 4 gives 8, with one row of tolerance for smoothing.
    for (int y = 0; y < 72; ++y)
      if (pixel(plain, 36, y).alpha() > 128) ++opaque;
    EXPECT_NEAR(opaque, 2 * w, 1) << w;
    EXPECT_EQ(pixel(plain, 36, 36).rgb(), theme::color("toolbar_icon").rgb());
    EXPECT_EQ(pixel(marked, 36, 36).rgb(), theme::color("toolbar_active_icon").rgb());
    // A point near the corner, far from the stroke: clear in the plain swatch and tinted in the
    // marked one.
    EXPECT_EQ(pixel(plain, 6, 6).alpha(), 0);
    EXPECT_GT(pixel(marked, 6, 6).alpha(), 0);
    // Rounded ends reach from x = 8 - w/2 to d - 8 + w/2.
    EXPECT_GT(pixel(plain, 2 * (8 - w / 2.0) + 1, 36).alpha(), 0);
    // For a width of 4 the round end begins at 8 - 2 = 6, device column 12; column 13 must have
    // paint and column 10 none.
    EXPECT_EQ(pixel(plain, 2 * (8 - w / 2.0) - 2, 36).alpha(), 0);
  }
}

// ---- The talk button's paint ------------------------------------------------------------

QImage render(QWidget* w) {
  // Twice the widget's size at a ratio of 2, so tests address device pixels. DrawChildren alone
  // leaves out the window background, and what the widget does not paint stays transparent.
  QImage img(w->size() * 2, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(2);
  img.fill(Qt::transparent);
  w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

// Columns of the image (device pixels) in which some pixel is close to `colour`.
int columns_with(const QImage& img, const QColor& colour, int x_from, int x_to) {
  // Stops at the first match in a column, so the result measures how wide something is and not how
  // many pixels it has. x_to itself is not included.
  int n = 0;
  for (int x = x_from; x < x_to; ++x)
    for (int y = 0; y < img.height(); ++y) {
      const QColor c = pixel(img, x, y);
      if (c.alpha() > 100 && std::abs(c.red() - colour.red()) < 40 && std::abs(c.blue() - colour.blue()) < 40 &&
          std::abs(c.green() - colour.green()) < 40) {
        ++n;
        break;
      }
    }
  return n;
}

TEST_F(GlyphTest, TheTalkButtonPaintsAMicIdleAndAWaveformWhileRecording) {
  TalkButton talk;
  EXPECT_EQ(talk.objectName(), "talk");
  EXPECT_EQ(talk.cursor().shape(), Qt::PointingHandCursor);

  QImage idle = render(&talk);
  EXPECT_EQ(pixel(idle, 3, 36).alpha(), 0);  // no background unless hovered
  EXPECT_GT(columns_with(idle, theme::color("toolbar_icon"), 0, 72), 10);  // the mic
  // The pointer's position is not under the test's control, so enter and leave are sent by hand.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(&talk, &enter);
  EXPECT_TRUE(talk.hovered());
  const QImage hovered = render(&talk);
  EXPECT_GT(pixel(hovered, 3, 36).alpha(), 0);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&talk, &leave);
  // Compares the whole picture, so no trace of the hover background may remain.
  EXPECT_EQ(render(&talk), idle);

  talk.set_recording(true);
  // There is no toolbar around it to lay it out again, so the wider size that recording asks for
  // is applied by hand.
  talk.resize(talk.minimumSize());
  const QImage quiet = render(&talk);
  EXPECT_GT(pixel(quiet, 3, 36).alpha(), 0);  // the talk background
  // The mic sits at the left (centre x = 0.5 + 4 + 9.5 = 14), the waveform to its right.
  const QColor fg = theme::color("talk_fg");
  EXPECT_GT(columns_with(quiet, fg, 2 * 5, 2 * 23), 10);
  // Logical columns 30 to 81: right of the mic and inside the right inset, which begins at 90 - 8
  // = 82.
  const int wave_from = 2 * 30, wave_to = 2 * 81;
  for (double level : {0.2, 1.0, 0.6, 1.0, 0.9, 1.0}) talk.push_level(level);
  const QImage loud = render(&talk);
  EXPECT_NE(loud, quiet);
  // Six bars: the loud ones stand up to 18 tall, centred.
  int tall_columns = 0;
  for (int x = wave_from; x < wave_to; ++x) {
    // Counts the bright rows of one column. 30 device rows are 15 logical ones, enough to tell a
    // loud bar from a quiet one. The upper limit is 36 for a full bar plus 2 for smoothing.
    int tall = 0;
    for (int y = 0; y < 72; ++y)
      if (pixel(loud, x, y).alpha() > 150 && pixel(loud, x, y).blue() > 150) ++tall;
    if (tall >= 30) ++tall_columns;
    EXPECT_LE(tall, 2 * 18 + 2);
  }
  EXPECT_GT(tall_columns, 3);
  // Nothing of the waveform past the right inset of 8.
  for (int y = 0; y < 72; ++y) EXPECT_LT(pixel(loud, 2 * 82 + 1, y).blue() - pixel(quiet, 2 * 82 + 1, y).blue(), 8);
}

// ---- Screenshots for review ---------------------------------------------------------------

// The overlay with its toolbar, and the open picker (a window of its own) drawn where it sits.
QImage scene(QWidget* overlay, QWidget* picker = nullptr) {
  // Grabbing the overlay takes in its children but not a picker, which is a separate window and
  // has to be painted in afterwards.
  QImage img = overlay->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (picker) {
    QPainter p(&img);
    // Both positions are global, so their difference is the picker's place inside the overlay.
    p.drawImage(picker->pos() - overlay->mapToGlobal(QPoint(0, 0)), picker->grab().toImage());
  }
  return img;
}

// Goes through both themes and saves a picture of each state. The pictures are not compared with
// anything; the test fails if one cannot be saved or a widget does not appear.
TEST(ToolbarScreens, LightAndDarkIdleRecordingAndEveryPicker) {
  ASSERT_NE(test::gui_app(), nullptr);
  for (const char* mode : {"light", "dark"}) {
    theme::manager().set_mode(mode);
    FakeOverlay overlay;
    auto* t = new AnnotationToolbar(&overlay);
    t->move(24, 24);
    overlay.move(40, 40);
    // The toolbar's margin of 24 on both sides gives the 48; the other 100 leave room for the
    // toolbar to grow by 92 while recording.
    overlay.resize(t->width() + 48 + 100, 230);
    overlay.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
    // The mode becomes part of each name, so the dark pictures do not replace the light ones.
    const std::string m(mode);
    EXPECT_FALSE(test::save_screen(scene(&overlay), "toolbar_idle_" + m).empty());

    t->set_recording(true);
    // Nine values fill all the levels the button keeps, so no zero from the start is left in the
    // picture.
    for (double level : {0.1, 0.5, 0.9, 0.3, 0.7, 1.0, 0.45, 0.2, 0.8}) t->push_level(level);
    EXPECT_FALSE(test::save_screen(scene(&overlay), "toolbar_recording_" + m).empty());
    t->set_recording(false);

    t->set_quality("mid");
    click(t->color_button());
    EXPECT_FALSE(test::save_screen(scene(&overlay, t->ink_popover()), "toolbar_ink_" + m).empty());
    // Closed before the next button is clicked, so that each picture shows a single picker.
    t->ink_popover()->close();
    click(t->stroke_button());
    EXPECT_FALSE(test::save_screen(scene(&overlay, t->stroke_popover()), "toolbar_stroke_" + m).empty());
    t->stroke_popover()->close();
    click(t->quality_chip());
    EXPECT_FALSE(test::save_screen(scene(&overlay, t->quality_popover()), "toolbar_quality_" + m).empty());
    t->quality_popover()->close();
    t->set_active_tool("redact");
    click(t->tool_button("redact"));
    EXPECT_FALSE(test::save_screen(scene(&overlay, t->redact_popover()), "toolbar_redact_" + m).empty());
    t->redact_popover()->close();
  }
  // This test has no fixture to restore the mode, so it does so itself.
  theme::manager().set_mode("system");
}

}  // namespace
}  // namespace vv::veltrin
