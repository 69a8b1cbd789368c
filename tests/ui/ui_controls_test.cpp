/*
 * Drives the toggle switch, the segmented control and the settings combo as live Qt widgets and
 * checks their sizes, signals, hit areas and painted pixels. Pixel checks paint a widget into a
 * transparent image, while checks on animation, clicks and hover show a window first and let the
 * event loop run. The fixture pins the shared theme manager to light before a test and hands it
 * back to "system" afterwards, because expected colours depend on it. Text measurements are
 * derived from the font metrics at run time, so they hold whatever font the machine supplies. The
 * last test combines the controls in one panel and saves pictures of it in both themes.
 */
#include "veltrinvoice/ui/ui_controls.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QFormLayout>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "support/gui_app.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::ui_controls {
namespace {

class UiControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Widgets need a running QApplication. A fatal failure in SetUp makes gtest skip the test
    // body, so no widget is constructed without one.
    ASSERT_NE(test::gui_app(), nullptr);
    theme::manager().set_mode("light");
  }
  // The manager outlives the test, so a test that ends in dark mode would otherwise leak that
  // palette into later ones.
  void TearDown() override { theme::manager().set_mode("system"); }
};

// The widget painted on its own over a transparent image (no window background).
QImage render(QWidget& w) {
  QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory. Starting from transparent means a pixel's alpha is
  // exactly what the widget painted there.
  img.fill(Qt::transparent);
  w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

// ---- ToggleSwitch -----------------------------------------------------------------------

TEST_F(UiControlsTest, ToggleSwitchIsAFixedSizeTextlessCheckBox) {
  ToggleSwitch t;
  EXPECT_EQ(t.sizeHint(), QSize(40, 23));
  EXPECT_EQ(t.minimumSizeHint(), QSize(40, 23));
  // The size is already right with no layout, parent or show, which lets the tests below render a
  // bare switch.
  EXPECT_EQ(t.size(), QSize(40, 23));
  EXPECT_EQ(t.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  EXPECT_TRUE(t.text().isEmpty());
  EXPECT_EQ(t.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(t.animation()->duration(), 130);
  EXPECT_EQ(t.animation()->easingCurve().type(), QEasingCurve::OutCubic);
  EXPECT_EQ(t.knobPos(), 0.0);
}

// While hidden, a change of state moves the knob straight to its end position, yet `toggled` is
// still emitted. The last check makes sure that showing the window does not replay the movement.
TEST_F(UiControlsTest, ASwitchCheckedBeforeItShowsComesUpAtRestOnTheRight) {
  QWidget window;
  auto* t = new ToggleSwitch(&window);
  QSignalSpy toggled(t, &QCheckBox::toggled);
  t->setChecked(true);
  EXPECT_EQ(toggled.count(), 1);
  EXPECT_EQ(t->knobPos(), 1.0);
  EXPECT_EQ(t->animation()->state(), QAbstractAnimation::Stopped);
  window.show();
  EXPECT_EQ(t->knobPos(), 1.0);
}

TEST_F(UiControlsTest, ToggleAVisibleSwitchAnimatesToItsEndState) {
  QWidget window;
  auto* t = new ToggleSwitch(&window);
  window.show();
  // The switch animates only when it is visible, so the window has to be on screen before the
  // state changes.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  t->setChecked(true);
  EXPECT_EQ(t->animation()->state(), QAbstractAnimation::Running);
  EXPECT_EQ(t->animation()->endValue().toDouble(), 1.0);
  // The 2000 ms is only an upper limit for slow machines; the wait ends as soon as the 130 ms
  // animation stops.
  ASSERT_TRUE(QTest::qWaitFor([&] { return t->animation()->state() == QAbstractAnimation::Stopped; }, 2000));
  EXPECT_EQ(t->knobPos(), 1.0);
  // Reversing mid-way starts from where the knob is.
  t->setChecked(false);
  // Returns once the knob has left the right end but is still travelling towards 0, so the next
  // call interrupts a running animation.
  ASSERT_TRUE(QTest::qWaitFor([&] { return t->knobPos() < 0.9; }, 2000));
  t->setChecked(true);
  // A restart from either end would give exactly 0.0 or 1.0. A value strictly between them shows
  // that the knob carries on without a jump.
  EXPECT_LT(t->animation()->startValue().toDouble(), 1.0);
  EXPECT_GT(t->animation()->startValue().toDouble(), 0.0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return t->animation()->state() == QAbstractAnimation::Stopped; }, 2000));
  EXPECT_EQ(t->knobPos(), 1.0);
}

TEST_F(UiControlsTest, TheWholeSwitchIsClickable) {
  QWidget window;
  auto* t = new ToggleSwitch(&window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy toggled(t, &QCheckBox::toggled);
  // Two points near opposite corners of the 40 by 23 area, and one in the middle. A plain
  // QCheckBox reacts only over its indicator and label, so the corners are what matter here. Three
  // toggles from off run on, off, on, which is why the switch ends up checked.
  for (QPoint p : {QPoint(1, 1), QPoint(38, 21), QPoint(20, 11)}) QTest::mouseClick(t, Qt::LeftButton, {}, p);
  EXPECT_EQ(toggled.count(), 3);
  EXPECT_TRUE(t->isChecked());
}

TEST_F(UiControlsTest, SwitchTrackColoursFollowTheKnobAndTheEnabledState) {
  // This switch is never shown, so setChecked moves the knob at once and the next render already
  // has the final look.
  ToggleSwitch t;
  const QPoint track(34, 11);  // right of the knob while off, away from the edges
  EXPECT_EQ(qAlpha(render(t).pixel(track)), 46);  // toggle_off: 0.18 of 255
  t.setEnabled(false);
  EXPECT_EQ(qAlpha(render(t).pixel(track)), 40);  // half of 46 is 23, raised to 40
  t.setEnabled(true);
  t.setChecked(true);
  const QImage on = render(t);
  EXPECT_EQ(on.pixelColor(5, 11), QColor("#4F8FF0"));  // accent, left of the knob
  EXPECT_EQ(on.pixelColor(29, 11), QColor("#FFFFFF"));  // knob centre
  t.setEnabled(false);
  // The disabled minimum of 40 plays no part here, as half of the opaque accent is well above it.
  EXPECT_EQ(qAlpha(render(t).pixel(5, 11)), 127);  // 255 / 2 rounded down
  theme::manager().set_mode("dark");
  t.setEnabled(true);
  EXPECT_EQ(render(t).pixelColor(5, 11), QColor("#6EA2F5"));  // the new palette on the next paint
  // Sets the position directly to catch a blend that normally exists only during the animation. At
  // x = 5 the track is still uncovered, and its alpha should be (41 + 255) / 2 = 148, give or take
  // one for rounding.
  t.setKnobPos(0.5);
  const QColor mid = render(t).pixelColor(5, 11);
  EXPECT_NEAR(mid.alpha(), (41 + 255) / 2, 1);  // toggle_off 0.16 -> 41, blended half way to opaque
}

// ---- SegmentedControl -------------------------------------------------------------------

TEST_F(UiControlsTest, AnEmptySegmentedControlReportsNothing) {
  SegmentedControl s;
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(s.currentIndex(), -1);
  EXPECT_FALSE(s.currentData().isValid());
  EXPECT_EQ(s.currentText(), "");
  EXPECT_EQ(s.itemText(0), "");
  EXPECT_FALSE(s.itemData(-1).isValid());
  // With no text to measure, the width falls back to a fixed 48. The height still follows the font
  // and never drops below 30.
  EXPECT_EQ(s.sizeHint(), QSize(48, std::max(30, 6 + QFontMetrics(theme::ui_font(12, QFont::DemiBold)).height() + 12)));
  QSignalSpy spy(&s, &SegmentedControl::currentIndexChanged);
  // Index 0 is out of range while there are no items, so the call is ignored and nothing is
  // emitted.
  s.setCurrentIndex(0);
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(UiControlsTest, SegmentedControlBehavesLikeTheComboBoxPartTheSettingsUse) {
  SegmentedControl s;
  // The spy is attached before the first item is added, so a signal from the automatic selection
  // of that item would be counted.
  QSignalSpy spy(&s, &SegmentedControl::currentIndexChanged);
  s.addItem("System", "system");
  EXPECT_EQ(s.currentIndex(), 0);  // the first item is current, silently
  s.addItem("Light", "light");
  s.addItem("Dark", QVariant());
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(s.count(), 3);
  EXPECT_EQ(s.currentData().toString(), "system");
  EXPECT_EQ(s.currentText(), "System");
  EXPECT_EQ(s.findData("light"), 1);
  EXPECT_EQ(s.findData("sepia"), -1);
  EXPECT_EQ(s.findText("Dark"), 2);
  // Text lookup is case-sensitive: "Dark" is found at 2, "dark" is not found.
  EXPECT_EQ(s.findText("dark"), -1);
  EXPECT_EQ(s.itemText(3), "");

  // The steps share one control, so each starts from the index the previous one left. Out-of-range
  // values keep the current item, and so does -1, which would clear the selection of a QComboBox.
  // Index 2 emits the first time and is silent the second, since nothing changes.
  struct Step {
    int index;
    int current_after;
    bool emits;
  } steps[] = {{0, 0, false}, {-1, 0, false}, {3, 0, false}, {99, 0, false}, {2, 2, true}, {2, 2, false}, {1, 1, true}};
  for (const auto& st : steps) {
    spy.clear();
    s.setCurrentIndex(st.index);
    EXPECT_EQ(s.currentIndex(), st.current_after) << st.index;
    // Fatal on purpose: the next line reads the first recorded signal, which does not exist if the
    // count is wrong.
    ASSERT_EQ(spy.count(), st.emits ? 1 : 0) << st.index;
    if (st.emits) EXPECT_EQ(spy.at(0).at(0).toInt(), st.index);
  }
}

TEST_F(UiControlsTest, SegmentedControlSizeHintAndSegmentGeometry) {
  SegmentedControl s;
  for (const char* t : {"Off", "Light", "Full"}) s.addItem(t);
  const QFontMetrics fm(theme::ui_font(12, QFont::DemiBold));
  // All segments share one width, taken from the widest label plus 26 for padding.
  const int seg_w = std::max({fm.horizontalAdvance("Off"), fm.horizontalAdvance("Light"), fm.horizontalAdvance("Full")}) + 26;
  // The 6 is an inset of 3 on both sides and the 4 is two gaps of 2 between three segments.
  const QSize hint(6 + 3 * seg_w + 4, std::max(30, 6 + fm.height() + 12));
  EXPECT_EQ(s.sizeHint(), hint);
  EXPECT_EQ(s.minimumSizeHint(), hint);

  // Of 206 pixels, 200 remain inside the inset and 196 after the two gaps, so each segment is
  // about 65.33 wide. The rectangles stay fractional; rounding them would break the exact right
  // edge at 203.
  s.resize(206, 36);
  const auto rects = s.segmentRects();
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_DOUBLE_EQ(rects[0].left(), 3.0);
  EXPECT_DOUBLE_EQ(rects[0].width(), (200.0 - 4.0) / 3.0);
  EXPECT_DOUBLE_EQ(rects[1].left() - rects[0].right(), 2.0);
  EXPECT_DOUBLE_EQ(rects[2].right(), 203.0);
  EXPECT_DOUBLE_EQ(rects[0].height(), 30.0);
}

TEST_F(UiControlsTest, ClicksInTheGapsOrTheInsetSelectNothing) {
  QWidget window;
  auto* s = new SegmentedControl(&window);
  for (const char* t : {"One", "Two", "Three"}) s->addItem(t);
  s->resize(206, 36);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy spy(s, &SegmentedControl::currentIndexChanged);
  const auto rects = s->segmentRects();
  // The middle segment ends at about 135.67 and the next begins at about 137.67. Rounding up and
  // adding one gives 137, a whole pixel between them. The two assertions below guard this if the
  // geometry changes.
  const int gap_x = static_cast<int>(std::ceil(rects[1].right())) + 1;  // inside the 2-pixel gap
  ASSERT_GT(gap_x, rects[1].right());
  ASSERT_LT(gap_x, rects[2].left());
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(gap_x, 18));
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(1, 18));  // the inset
  // Horizontally this is inside the middle segment, so only the top inset can be what rejects it.
  QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(100, 1));
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(s->currentIndex(), 0);
  // A click on a real segment must work in the same window; otherwise the zero count above could
  // just mean that no click arrived.
  QTest::mouseClick(s, Qt::LeftButton, {}, rects[2].center().toPoint());
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(s->currentIndex(), 2);
}

TEST_F(UiControlsTest, HoverFollowsThePointerAndLeavingClearsIt) {
  QWidget window;
  auto* s = new SegmentedControl(&window);
  for (const char* t : {"One", "Two"}) s->addItem(t);
  s->resize(120, 36);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const auto rects = s->segmentRects();
  QTest::mouseMove(s, rects[1].center().toPoint());
  // The move may be delivered through the event loop, so the hover state is waited for and not
  // read at once.
  EXPECT_TRUE(QTest::qWaitFor([&] { return s->hoveredIndex() == 1; }, 1000));
  // Sending the event directly avoids depending on where the real pointer is. sendEvent returns
  // after the widget has handled it, so no wait is needed.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(s, &leave);
  EXPECT_EQ(s->hoveredIndex(), -1);
}

// ---- SettingsCombo ----------------------------------------------------------------------

// Words each wider than half the text width and narrower than all of it: one word per line.
QString words_one_per_line(const QFont& font, int text_width, int count) {
  // Two words can never share a line: for a text width of 256 each is wider than 132, so a pair
  // needs more than 264 even before the space.
  const QFontMetrics fm(font);
  QString word = "w";
  while (fm.horizontalAdvance(word) <= text_width / 2 + 4) word += "w";
  // Guards the other side: a word wider than the line would have to be broken or cut, and the line
  // count would no longer equal the word count.
  EXPECT_LT(fm.horizontalAdvance(word), text_width);
  QStringList words;
  for (int i = 0; i < count; ++i) words << word;
  return words.join(' ');
}

TEST_F(UiControlsTest, ComboWidthIsTheToolkitHintScaledAndAnEmptyTextMeasuresOneLine) {
  SettingsCombo c;
  c.resize(300, 30);
  // The qualified call skips the override and gives Qt's own hint, the base that the scaled width
  // is checked against.
  const QSize base = c.QComboBox::sizeHint();
  const QFontMetrics fm(c.font());
  EXPECT_EQ(c.sizeHint().width(), util::round_half_even(base.width() * 1.44));
  EXPECT_EQ(c.minimumSizeHint().width(), c.sizeHint().width());
  EXPECT_EQ(c.wrapped_height(), fm.height() + 14);
  EXPECT_EQ(c.sizeHint().height(), std::max(base.height(), fm.height() + 14));
  EXPECT_EQ(c.text_width(), 300 - 44);
  // 60 - 44 leaves 16, which is raised to the minimum of 40.
  EXPECT_EQ(c.text_width(60), 40);  // never narrower than 40
  // A width of 1 is not raised to 40 like the one above; the combo's own 300 is used in its place.
  EXPECT_EQ(c.text_width(1), 300 - 44);
  EXPECT_EQ(c.maxVisibleItems(), 6);
}

TEST_F(UiControlsTest, ALongTextWrapsToFiveLinesClosedAndShowsEveryLineInTheList) {
  SettingsCombo c;
  c.resize(300, 30);
  const QString text = words_one_per_line(c.font(), c.text_width(), 8);
  c.addItem("Short");
  c.addItem(text);
  // The first item added became current, so the long one has to be selected before the closed box
  // is measured with it.
  c.setCurrentIndex(1);
  const QFontMetrics fm(c.font());
  // Eight lines are needed, but the closed box stops growing at five. The 14 is the same vertical
  // padding as for a single line.
  const int capped = 5 * fm.lineSpacing() + 14;
  EXPECT_EQ(c.wrapped_height(), capped);
  EXPECT_EQ(c.sizeHint().height(), std::max(c.QComboBox::sizeHint().height(), capped));
  EXPECT_EQ(c.minimumSizeHint().height(), std::max(c.QComboBox::minimumSizeHint().height(), capped));

  auto* delegate = qobject_cast<detail::WrapItemDelegate*>(c.itemDelegate());
  ASSERT_NE(delegate, nullptr);
  // That is 254, two pixels less than the closed box's text width of 256. The test words still
  // take one line each at this width.
  EXPECT_EQ(delegate->available_width(), 300 - 22 - 24);
  QStyleOptionViewItem opt;
  opt.font = c.font();
  opt.rect = QRect(0, 0, 40, 20);  // the row's own width never matters
  const QSize row = delegate->sizeHint(opt, c.model()->index(1, 0));
  EXPECT_EQ(row.width(), 300);
  // A range is used because the exact height depends on how much leading the font puts between
  // lines. Eight full lines must fit, and a ninth must not have been added.
  EXPECT_GE(row.height(), 8 * fm.height() + 14);
  EXPECT_LT(row.height(), 9 * fm.lineSpacing() + 14);
  const QSize short_row = delegate->sizeHint(opt, c.model()->index(0, 0));
  EXPECT_EQ(short_row.height(), fm.height() + 14);
  // An empty row measures a single line too.
  c.addItem("");
  EXPECT_EQ(delegate->sizeHint(opt, c.model()->index(2, 0)).height(), fm.height() + 14);
}

TEST_F(UiControlsTest, TheComboPaintsItsOwnChevronInTheMutedTextColour) {
  SettingsCombo c;
  c.addItem("Base (accurate, 142 MB)");
  c.resize(260, 34);
  const QImage img = render(c);
  const QColor muted = theme::color("text_muted");
  int chevron = 0;
  // Scans the 15 by 15 square centred vertically with its right edge 12 pixels from the border: x
  // 233 to 247, y 9 to 23.
  for (int y = (34 - 15) / 2; y < (34 - 15) / 2 + 15; ++y)
    for (int x = 260 - 27; x < 260 - 12; ++x) {
      const QColor px = img.pixelColor(x, y);
      // Demands nearly opaque pixels close to the muted colour, so faint smoothed edges and a
      // light background are not counted.
      if (px.alpha() > 200 && std::abs(px.red() - muted.red()) < 40 && std::abs(px.blue() - muted.blue()) < 40 &&
          px.red() < 200)
        ++chevron;
    }
  EXPECT_GT(chevron, 8);
}

// ---- screenshots for review ---------------------------------------------------------------

void style_panel(QWidget& panel) {
  using theme::manager;
  // Colours are copied into the style sheet as text, so this has to run after set_mode; a later
  // change of theme does not reach a panel that is already styled.
  auto& m = manager();
  // A stand-in for the settings window's style sheet: it frames the combo and hides Qt's arrow.
  panel.setStyleSheet(QString::fromStdString(
      "QWidget#panel { background: " + m.hex("content_bg") + "; }"
      "QLabel { color: " + m.rgba_css("text_primary") + "; }"
      "QComboBox { background: " + m.rgba_css("field_bg") + "; border: 1px solid " + m.rgba_css("field_border") +
      "; border-radius: 8px; padding: 0; }"
      "QComboBox::drop-down { width: 0; border: none; } QComboBox::down-arrow { image: none; }"
      "QComboBox QAbstractItemView { background: " + m.hex("popover_bg") + "; color: " + m.hex("text_primary") +
      "; selection-background-color: " + m.rgba_css("accent_tint") + "; selection-color: " + m.hex("text_strong") +
      "; border: 1px solid " + m.rgba_css("popover_border") + "; outline: 0; }"));
}

TEST_F(UiControlsTest, ScreenshotsOfEachControlInLightAndDark) {
  for (const char* mode : {"light", "dark"}) {
    theme::manager().set_mode(mode);
    QWidget panel;
    // The name is what `QWidget#panel` in the style sheet selects, which keeps the panel
    // background off its children.
    panel.setObjectName("panel");
    panel.setAttribute(Qt::WA_StyledBackground);
    auto* form = new QFormLayout(&panel);
    form->setContentsMargins(24, 20, 24, 20);
    form->setHorizontalSpacing(28);
    form->setVerticalSpacing(14);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    auto label = [](const char* t) {
      auto* l = new QLabel(t);
      l->setFont(theme::ui_font(13));
      return l;
    };
    // Created without a parent: addRow hands the widgets to the panel, which deletes them at the
    // end of each pass.
    auto* on = new ToggleSwitch;
    on->setChecked(true);
    form->addRow(label("Start at login"), on);
    form->addRow(label("Play sounds"), new ToggleSwitch);
    auto* disabled_on = new ToggleSwitch;
    disabled_on->setChecked(true);
    disabled_on->setEnabled(false);
    form->addRow(label("Use GPU (unavailable)"), disabled_on);
    auto* disabled_off = new ToggleSwitch;
    disabled_off->setEnabled(false);
    form->addRow(label("Keep history on disk"), disabled_off);
    auto* seg = new SegmentedControl;
    seg->addItem("System", "system");
    seg->addItem("Light", "light");
    seg->addItem("Dark", "dark");
    // Selects the entry that matches the theme being pictured: 2 for dark, 1 for light.
    seg->setCurrentIndex(std::string(mode) == "dark" ? 2 : 1);
    form->addRow(label("Appearance"), seg);
    auto* cleanup = new SegmentedControl;
    for (const char* t : {"Off", "Light", "Full"}) cleanup->addItem(t);
    form->addRow(label("Clean-up"), cleanup);
    auto* combo = new SettingsCombo;
    combo->addItem("Base English — accurate, 142 MB");
    combo->addItem("Small multilingual — slower on older machines, but it understands ninety-nine languages "
                   "and switches between them mid-sentence");
    combo->addItem("Tiny English — fastest, 39 MB");
    combo->setFixedWidth(320);
    form->addRow(label("Speech model"), combo);
    // Its only item is the long text, which is therefore current, so the closed box itself is
    // pictured with wrapped lines.
    auto* wrapped = new SettingsCombo;
    wrapped->addItem("Small multilingual — slower on older machines, but it understands ninety-nine languages "
                     "and switches between them mid-sentence");
    wrapped->setFixedWidth(320);
    form->addRow(label("Long label"), wrapped);
    auto* off_combo = new SettingsCombo;
    off_combo->addItem("Microphone (disabled)");
    off_combo->setEnabled(false);
    off_combo->setFixedWidth(320);
    form->addRow(label("Input device"), off_combo);
    style_panel(panel);
    // Sized after styling, since the style sheet changes the size hints. The width is at least
    // 520, and the 0 leaves the height to the layout.
    panel.resize(panel.sizeHint().expandedTo(QSize(520, 0)));
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    // Hover the second segment of the clean-up control so the hover look shows too.
    QTest::mouseMove(cleanup, cleanup->segmentRects()[0].center().toPoint());
    // Coming from the first segment makes this a real change of position, even if the pointer
    // still rests here from the light pass.
    QTest::mouseMove(cleanup, cleanup->segmentRects()[1].center().toPoint());
    // Gives the hover change and its repaint time to be processed before the picture is taken.
    QTest::qWait(20);
    EXPECT_FALSE(test::save_screen(panel.grab().toImage(), std::string("controls_") + mode).empty());

    // The open list, with a wrapped row and a disabled one.
    if (auto* model = qobject_cast<QStandardItemModel*>(combo->model())) model->item(2)->setEnabled(false);
    combo->showPopup();
    // The list view sits inside a separate popup window, and that window is what has to be awaited
    // and pictured.
    QWidget* popup = combo->view()->window();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->isVisible(); }, 2000));
    QTest::qWait(20);
    // Rows wrap to the combo's width, so a long text must make the list taller and never scroll
    // sideways.
    EXPECT_FALSE(combo->view()->horizontalScrollBar()->isVisible());
    EXPECT_EQ(popup->width(), combo->width());
    EXPECT_FALSE(test::save_screen(popup->grab().toImage(), std::string("combo_list_") + mode).empty());
    combo->hidePopup();
  }
}

}  // namespace
}  // namespace vv::ui_controls
