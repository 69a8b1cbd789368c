// The settings window's frame offscreen: the sidebar and its pages, navigation, the rows every
// page is built from, the explainer and in-page links, the style sheet, the secret note, the
// placement beside the button, the entry rules of the inputs, worker reports that outlive the
// window, and the button opening and closing it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "support/gui_app.h"
#include "support/settings_harness.h"
#include "support/x_session.h"
#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_help.h"
#include "veltrinvoice/app/settings/settings_inputs.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/app/settings/settings_style.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/core/secret_store.h"
#include "veltrinvoice/text/text_enhance.h"
#include "veltrinvoice/ui/placement.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {
namespace {

using test::SettingsHarness;
using util::Json;

// Builds the text from pointer and length because a string_view need not end in a null byte. The
// page table's titles and the theme's colour strings both go through here before they are compared
// with widget text.
QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Records the addresses handed to the desktop for opening.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  // Registers this object with QDesktopServices for one scheme. From then on an openUrl call with
  // that scheme invokes the slot named "open" instead of starting a desktop program. The slot is
  // looked up by its name, so renaming it means changing this string too, and the class needs
  // Q_OBJECT.
  explicit UrlCatcher(const QString& scheme) : scheme_(scheme) {
    QDesktopServices::setUrlHandler(scheme_, this, "open");
  }
  // The handler table is shared by the whole process and does not own its handlers, so the entry
  // must go before this object does. Otherwise a later openUrl for the scheme would still be aimed
  // at a destroyed catcher.
  ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }

 private:
  QString scheme_;
};

// A standalone window over a plain parent, for what does not need the button.
struct Standalone {
  // The window is created in the constructor body, when the parent is already built. It is a child
  // of that parent, so the parent's destructor deletes it and no test deletes it by hand.
  explicit Standalone(SettingsOwner owner = {}) {
    window = new SettingsDialog(&parent, SettingsInputs{}, std::move(owner));
  }
  // Members are initialised in the order they are declared. This one comes before the parent
  // widget so that the application object exists first, since Qt aborts when a QWidget is built
  // without a QApplication. Moving it below the parent would break every test that uses this
  // struct.
  bool app_first = test::gui_app() != nullptr;
  QWidget parent;
  SettingsDialog* window;
};

// Looks at direct children only, so that a hairline inside a nested widget is not counted as the
// row's own. The returned pointer turns into true or false.
bool has_rule(QWidget* row) { return row->findChild<QFrame*>(QStringLiteral("fieldRule"), Qt::FindDirectChildrenOnly); }

// ---- The sidebar and its pages --------------------------------------------------------------

TEST(SettingsFrame, FifteenPagesUnderTwoHeadersWithTheirTitlesDescriptionsIconsAndHeaders) {
  Standalone s;
  SettingsDialog& d = *s.window;
  EXPECT_EQ(d.windowTitle(), "Settings");
  EXPECT_TRUE(d.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(d.minimumSize(), QSize(680, 560));
  EXPECT_EQ(d.size(), QSize(760, 700));
  EXPECT_EQ(d._nav->width(), 190);
  ASSERT_EQ(d._nav->count(), 15);
  ASSERT_EQ(d._stack->count(), 15);
  // Headers take no index.
  EXPECT_EQ(d._nav->item_text(0), "General");
  EXPECT_EQ(d._nav->item_text(13), "Privacy");
  EXPECT_EQ(d._nav->item_text(14), "About");
  // Valid indexes run from 0 to 14, so 15 and -1 are the nearest ones outside. Both give an empty
  // text rather than a header's title or a crash.
  EXPECT_EQ(d._nav->item_text(15), "");
  EXPECT_EQ(d._nav->item_text(-1), "");
  ASSERT_EQ(d._nav->headers().size(), 2u);
  EXPECT_EQ(d._nav->headers()[0]->text(), "PREFERENCES");
  EXPECT_EQ(d._nav->headers()[1]->text(), "INFO");
  // Each header stands right above the first row of its group.
  auto* lay = d._nav->layout();
  // Headers and rows share one layout, and the header's position plus one must be its row's
  // position. If the first header sits at position k, row 0 is at k + 1, with no spacer or other
  // row between them.
  EXPECT_EQ(lay->indexOf(d._nav->headers()[0]) + 1, lay->indexOf(d._nav->row(0)));
  EXPECT_EQ(lay->indexOf(d._nav->headers()[1]) + 1, lay->indexOf(d._nav->row(13)));
  EXPECT_EQ(d._nav->headers()[0]->contentsMargins(), QMargins(10, 4, 10, 6));
  EXPECT_EQ(d._nav->headers()[1]->contentsMargins(), QMargins(10, 10, 10, 6));

  // The pages that must carry an explainer. The loop below checks both directions: these six have
  // a trigger and a panel, the other nine have neither. A page that gains or loses its explainer
  // has to be changed here as well.
  const std::set<int> explained{settings_pages::ENHANCEMENT, settings_pages::CLEANUP, settings_pages::VOCABULARY,
                                settings_pages::PROFILES, settings_pages::OUTPUT_ACTIONS, settings_pages::CONNECT_AI};
  for (int i = 0; i < 15; ++i) {
    // The page table is the reference for the row's title and icon and for the page's own heading
    // and description, so an entry whose order differs between the sidebar and the stack fails
    // here under its title.
    const auto& e = settings_pages::PAGES[static_cast<size_t>(i)];
    SCOPED_TRACE(e.title);
    EXPECT_EQ(d._nav->item_text(i), q(e.title));
    EXPECT_EQ(d._nav->row(i)->icon_name(), std::string(e.icon));
    // Called before the page's contents are read, because the lines below dereference the scroll
    // area at this index and the labels inside it.
    d._ensure_page(i);
    auto* page = qobject_cast<QScrollArea*>(d._stack->widget(i))->widget();
    EXPECT_EQ(page->objectName(), "settingsPage");
    EXPECT_EQ(page->findChild<QLabel*>("pageTitle")->text(), q(e.title));
    EXPECT_EQ(page->findChild<QLabel*>("pageDesc")->text(), q(e.description));
    EXPECT_EQ(page->findChild<QWidget*>("helpTrigger") != nullptr, explained.count(i) == 1);
    EXPECT_EQ(page->findChild<QFrame*>("helpPanel") != nullptr, explained.count(i) == 1);
  }
  // Row 0 shown at the start; the footer's two buttons.
  EXPECT_EQ(d._nav->currentRow(), 0);
  EXPECT_EQ(d._stack->currentIndex(), 0);
  EXPECT_TRUE(d._nav->row(0)->is_active());
  for (auto which : {QDialogButtonBox::Save, QDialogButtonBox::Cancel})
    EXPECT_EQ(d._buttons->button(which)->cursor().shape(), Qt::PointingHandCursor);
  // No owner that runs the tour: no replay button on the About page.
  EXPECT_EQ(d.findChild<QPushButton*>("aboutTourBtn"), nullptr);
}

TEST(SettingsFrame, TheAboutPageOffersTheTourOnlyWhenTheOwnerCanRunIt) {
  std::vector<bool> replays;
  SettingsOwner owner;
  // The callback writes into a vector of this test by reference. The vector is declared before the
  // window, so it is still there for as long as the window can call it. Having this callback set
  // is what makes the About page offer the button.
  owner.start_onboarding_tour = [&](bool replay) { replays.push_back(replay); };
  Standalone s(owner);
  s.window->go_to_page("About");
  auto* replay = s.window->findChild<QPushButton*>("aboutTourBtn");
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(replay->text(), "Replay the welcome tour");
  EXPECT_EQ(replay->cursor().shape(), Qt::PointingHandCursor);
  replay->click();
  // Compares the whole list, so it checks two things at once: one click makes exactly one call,
  // and that call asks for a replay (true).
  EXPECT_EQ(replays, std::vector<bool>{true});
}

TEST(SettingsNav, GoToPageMatchesTitlesExactly) {
  // A title and the row that must be current afterwards. A title that matches no page leaves the
  // selection alone, which in a new window means row 0.
  struct Case {
    QString title;
    int row;
  };
  // The near misses differ from a real title by case, by a trailing space or by being a header's
  // text. "Updates" selects row 12, while "updates" and "Updates " both stay on row 0.
  for (const Case& c : std::vector<Case>{{"Updates", 12},
                                         {"updates", 0},
                                         {"Updates ", 0},
                                         {"", 0},
                                         {"No such page", 0},
                                         {"Zori & Vodaz", 1},
                                         {"Connect AI apps (MCP)", 9},
                                         {"PREFERENCES", 0}}) {
    SCOPED_TRACE(c.title.toStdString());
    // A new window for each title, so that the selection starts at row 0 and the result of one
    // case cannot hide a failed match in the next.
    Standalone s;
    QSignalSpy changed(s.window->_nav, &detail::SettingsNav::currentRowChanged);
    s.window->go_to_page(c.title);
    EXPECT_EQ(s.window->_nav->currentRow(), c.row);
    EXPECT_EQ(s.window->_stack->currentIndex(), c.row);
    // The signal tells of a change, not of a request. Moving from row 0 to 12 emits once, and a
    // title without a match emits nothing.
    EXPECT_EQ(changed.count(), c.row == 0 ? 0 : 1);
  }
}

// A selected row's title turns bold; where that makes it wrap, the rows below must not move.
TEST(SettingsNav, SelectingARowNeverChangesAnyRowsPlace) {
  Standalone s;
  // A row as wide as lets its title fit on one line in the regular weight but not in bold.
  auto* box = new QWidget(&s.parent);
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  auto* probe = new detail::NavRow(0, QStringLiteral("AI enhancement"), "sparkles", box);
  auto* below = new detail::NavRow(1, QStringLiteral("Vocabulary"), "book", box);
  lay->addWidget(probe);
  lay->addWidget(below);
  lay->addStretch(1);
  // Applies the style sheet to the label now. A widget that has not been shown may still report
  // its default font, and the widths measured below would then belong to the wrong face.
  probe->text_label()->ensurePolished();
  QFont regular = probe->text_label()->font();
  regular.setWeight(QFont::Normal);
  QFont bold = regular;
  bold.setWeight(QFont::DemiBold);
  const int wn = QFontMetrics(regular).horizontalAdvance(probe->text());
  const int wb = QFontMetrics(bold).horizontalAdvance(probe->text());
  // The test depends on a width between the two. If both faces were equally wide, the title would
  // wrap in both weights or in neither, and the checks below would pass without testing anything.
  ASSERT_GT(wb, wn) << "the bold face is no wider here";
  // Leaves the title a width halfway between the two faces, plus 47 pixels for the rest of the
  // row. If the regular text were 90 wide and the bold one 100, the box would be 95 + 47 = 142
  // wide: regular fits on one line and bold has to wrap.
  box->setFixedSize((wn + wb) / 2 + 10 + 16 + 11 + 10, 300);
  box->show();
  // Lets the layout run before the geometry is read. The same is needed after the row turns
  // active, otherwise the old rectangle would be compared with itself.
  QApplication::processEvents();
  const QRect before = below->geometry();
  // The row's height is kept as well as the place of the row below it. A row that reserves room
  // for the bold title from the start keeps both unchanged.
  const int height = probe->height();
  probe->set_active(true);
  QApplication::processEvents();
  EXPECT_EQ(probe->height(), height);
  EXPECT_EQ(below->geometry(), before);

  // The real sidebar: every selection leaves every row where it was.
  auto* nav = s.window->_nav;
  s.window->resize(900, 700);
  s.window->show();
  QApplication::processEvents();
  std::vector<QRect> places;
  // Taken once, with the first row selected, and used as the reference for every later selection.
  for (int i = 0; i < nav->count(); ++i) places.push_back(nav->row(i)->geometry());
  for (int i = 0; i < nav->count(); ++i) {
    nav->setCurrentRow(i);
    QApplication::processEvents();
    // Checks all rows after each selection, not just those below the selected one, so a row that
    // shrinks back when it loses the selection is noticed too.
    for (int j = 0; j < nav->count(); ++j)
      EXPECT_EQ(nav->row(j)->geometry(), places[static_cast<size_t>(j)]) << "row " << j << " with row " << i << " selected";
  }
}

TEST(SettingsNav, AClickOnTheCurrentRowEmitsNothingAndOnlyTheLeftButtonSelects) {
  Standalone s;
  auto* nav = s.window->_nav;
  // The window is not shown in this test, so the sidebar is given its size by hand before the
  // clicks.
  nav->resize(190, 700);
  QSignalSpy changed(nav, &detail::SettingsNav::currentRowChanged);
  // Row 0 is already current. If this click emitted the signal, listeners would handle a page
  // change that did not happen.
  QTest::mouseClick(nav->row(0), Qt::LeftButton);
  EXPECT_EQ(changed.count(), 0);
  QTest::mouseClick(nav->row(4), Qt::RightButton);
  EXPECT_EQ(changed.count(), 0);
  QTest::mouseClick(nav->row(4), Qt::LeftButton);
  ASSERT_EQ(changed.count(), 1);
  // The signal's single recorded emission carries the new row's index as its first argument, and
  // the stack must have followed to the same index.
  EXPECT_EQ(changed.at(0).at(0).toInt(), 4);
  EXPECT_EQ(s.window->_stack->currentIndex(), 4);
  EXPECT_TRUE(nav->row(4)->is_active());
  EXPECT_FALSE(nav->row(0)->is_active());
  // Out of range and the current row change nothing.
  nav->setCurrentRow(15);
  nav->setCurrentRow(-1);
  nav->setCurrentRow(4);
  // Still the one emission from the left click on row 4. The three calls above, with 15, -1 and
  // the row that is already current, add none.
  EXPECT_EQ(changed.count(), 1);
  // A badge on a row out of range is ignored; on the Updates row it shows.
  nav->set_badge(99, true);
  nav->set_badge(12, true);
  EXPECT_TRUE(nav->row(12)->badge_visible());
  nav->set_badge(12, false);
  EXPECT_FALSE(nav->row(12)->badge_visible());
}

TEST(SettingsNav, SlidingOverRowsLeavesOneHoveredRowAndLeavingTheSidebarNone) {
  Standalone s;
  auto* nav = s.window->_nav;
  // Sends the enter event straight to the widget and returns once it is handled. No real pointer
  // is involved, so the test decides the order in which rows are entered and left.
  auto enter = [](QWidget* w) {
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(w, &e);
  };
  auto leave = [](QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
  };
  // A quick slide from row 2 to row 5: the leave events of the rows in between come late or never.
  for (int i = 2; i <= 5; ++i) enter(nav->row(i));
  // Rows 2, 3, 4 and 5 were entered and none was left. Each new hovered row must therefore clear
  // the one before it, or four rows would be tinted at once.
  EXPECT_EQ(nav->hovered_rows(), std::vector<int>{5});
  // Row 3 is no longer the hovered one, so its leave event must not clear row 5. The sidebar has
  // to compare the row that was left with the row it holds as hovered.
  leave(nav->row(3));  // late
  EXPECT_EQ(nav->hovered_rows(), std::vector<int>{5});
  leave(nav->row(5));
  EXPECT_TRUE(nav->hovered_rows().empty());
  enter(nav->row(7));
  // Row 7 gets no leave event of its own. Leaving the sidebar as a whole has to clear it,
  // otherwise the tint would stay after a quick exit.
  leave(nav);
  EXPECT_TRUE(nav->hovered_rows().empty());
  // Active and hovered rows are tinted from the theme; the active label is the bolder one.
  nav->setCurrentRow(3);
  EXPECT_NE(nav->row(3)->text_label()->styleSheet().indexOf("font-weight: 600"), -1);
  EXPECT_NE(nav->row(3)->text_label()->styleSheet().indexOf(q(theme::manager().hex("nav_active_fg"))), -1);
  EXPECT_NE(nav->row(2)->text_label()->styleSheet().indexOf("font-weight: 400"), -1);
  EXPECT_NE(nav->row(2)->text_label()->styleSheet().indexOf(q(theme::manager().hex("nav_fg"))), -1);
  // A row whose icon file is missing draws a transparent icon.
  const int extra = nav->add_item("Extra", "no-such-icon");
  const QImage icon = nav->row(extra)->icon_label()->pixmap().toImage();
  // The loop below starts from "transparent" and looks for a visible pixel. A null image has no
  // pixels and would pass it without proof, so it is ruled out first.
  ASSERT_FALSE(icon.isNull());
  bool transparent = true;
  for (int y = 0; y < icon.height(); ++y)
    for (int x = 0; x < icon.width(); ++x) transparent = transparent && qAlpha(icon.pixel(x, y)) == 0;
  EXPECT_TRUE(transparent);
  // Children never take the pointer from the row.
  for (QLabel* child : {nav->row(2)->icon_label(), nav->row(2)->text_label(), nav->row(2)->dot()})
    EXPECT_TRUE(child->testAttribute(Qt::WA_TransparentForMouseEvents));
}

// ---- Rows -----------------------------------------------------------------------------------

TEST(SettingsRows, HairlinesBelongToTheirRows) {
  Standalone s;
  SettingsDialog& d = *s.window;
  QWidget page;
  auto* body = new QVBoxLayout(&page);
  // The order of these calls matters. A row decides on its hairline when it is added, by what the
  // body already holds, so only the row that goes into the empty body lacks one by position.
  auto* first = d._field(body, "First", "", new QLineEdit);
  auto* second = d._field(body, "Second", "Its description", new QLineEdit);
  // The last argument switches the hairline off for this row, although the body is not empty at
  // this point.
  auto* unruled = d._field(body, "Unruled", "", new QLineEdit, false);
  auto* stacked = d._stacked(body, "Stacked", "", new QPlainTextEdit);
  auto* note = d._note(body, new QLabel("a note"));
  EXPECT_FALSE(has_rule(first));  // the first item of an empty body
  EXPECT_TRUE(has_rule(second));
  EXPECT_FALSE(has_rule(unruled));
  EXPECT_TRUE(has_rule(stacked));
  EXPECT_FALSE(has_rule(note));
  // The note has no hairline, but it keeps a bottom margin of 13 to separate it from what follows.
  // The vertical policy checked next lets it grow beyond its size hint but not shrink below it.
  EXPECT_EQ(note->contentsMargins(), QMargins(0, 0, 0, 13));
  EXPECT_EQ(note->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
  // A field after an explainer panel has one.
  QWidget page2;
  auto* body2 = new QVBoxLayout(&page2);
  body2->addWidget(d._make_explainer("text").second);
  EXPECT_TRUE(has_rule(d._field(body2, "After the panel", "", new QLineEdit)));
  // The label block: label, and the description only when there is one.
  EXPECT_EQ(first->findChildren<QLabel*>("fieldDesc").size(), 0);
  ASSERT_EQ(second->findChildren<QLabel*>("fieldDesc").size(), 1);
  EXPECT_EQ(second->findChild<QLabel*>("fieldLabel")->text(), "Second");
}

TEST(SettingsRows, HidingARowHidesItsLabelDescriptionAndRuleBeforeTheFirstShow) {
  Standalone s;
  SettingsDialog& d = *s.window;
  // Adds a page to this window for the test and returns its body. The page can be reached by its
  // title like the built-in ones, which the test uses further down.
  QVBoxLayout* body = d._page("Scratch");
  auto* lead = new QLineEdit;
  d._field(body, "Lead", "", lead);
  auto* edit = new QLineEdit;
  QWidget* row = d._field(body, "Conditional", "Shown only sometimes", edit);
  auto* loose = new QLabel("not a row");
  body->addWidget(loose);

  // Qt reports every child of a hidden window as not visible. The row's state must therefore come
  // from whether it was hidden explicitly, as this test asks for it before the first show.
  ASSERT_FALSE(d.isVisible());  // never shown yet
  EXPECT_TRUE(d._row_is_visible(edit));
  d._row_visible(edit, false);
  EXPECT_FALSE(d._row_is_visible(edit));
  EXPECT_TRUE(row->isHidden());
  d.show();
  // isVisible is true only when all ancestors are shown too. Without selecting this page the parts
  // below would be invisible for the wrong reason, and the later check that the rule is visible
  // again would fail.
  d.go_to_page("Scratch");
  QApplication::processEvents();
  for (QWidget* part : {static_cast<QWidget*>(row->findChild<QLabel*>("fieldLabel")),
                        static_cast<QWidget*>(row->findChild<QLabel*>("fieldDesc")),
                        static_cast<QWidget*>(row->findChild<QFrame*>("fieldRule")), static_cast<QWidget*>(edit)})
    EXPECT_FALSE(part->isVisible());
  d._row_visible(edit, true);
  // Showing the control through its row must bring back the whole row, the hairline included, and
  // not just the control itself.
  EXPECT_TRUE(d._row_is_visible(edit));
  EXPECT_TRUE(row->findChild<QFrame*>("fieldRule")->isVisible());
  // A widget without a row of its own is shown and hidden itself.
  d._row_visible(loose, false);
  EXPECT_TRUE(loose->isHidden());
  EXPECT_FALSE(d._row_is_visible(loose));
  // A control that is gone leaves no registration behind.
  delete edit;
  // The registry is keyed by the control's address. An entry left behind would be found again by a
  // later widget that happens to get the same address, and that widget would then hide somebody
  // else's row.
  EXPECT_FALSE(d._row_of.contains(edit));
}

TEST(SettingsRows, BrowseStartsAtTheFieldOrHomeAndActsAsTyping) {
  Standalone s;
  SettingsDialog& d = *s.window;
  std::vector<std::pair<QString, QString>> asked;  // caption, start
  QString answer;
  // Takes the place of the folder picker, so no dialog opens. It records the caption and start
  // folder, and returns whatever the test has put into "answer" by the time of the click, since it
  // holds that variable by reference.
  d._choose_folder = [&](QWidget*, const QString& caption, const QString& start) {
    asked.emplace_back(caption, start);
    return answer;
  };
  auto* edit = new QLineEdit;
  QWidget* row = d._path_row(edit, "Choose the captures folder");
  auto* browse = row->findChild<QPushButton*>("browseBtn");
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(browse->text(), "Browse\u2026");
  EXPECT_EQ(browse->cursor().shape(), Qt::PointingHandCursor);
  // setText does not emit editingFinished by itself. A count of one after a choice therefore shows
  // that the browse button raises the signal, so that whatever listens for typed paths also hears
  // about chosen ones.
  QSignalSpy finished(edit, &QLineEdit::editingFinished);

  // An empty answer means the user cancelled. The field must keep its text and must not report an
  // edit. As the field is empty too, the picker is asked to start in the home folder.
  answer = "";  // cancelled
  browse->click();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "Choose the captures folder");
  EXPECT_EQ(asked[0].second, QDir::homePath());
  EXPECT_EQ(edit->text(), "");
  EXPECT_EQ(finished.count(), 0);

  // The spaces around the path are removed for the start folder only. With this text the picker
  // starts at "/tmp/somewhere", and the field then takes the chosen path as it was returned.
  edit->setText("  /tmp/somewhere  ");
  answer = "/tmp/chosen";
  browse->click();
  EXPECT_EQ(asked[1].second, "/tmp/somewhere");
  EXPECT_EQ(edit->text(), "/tmp/chosen");
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(edit->isReadOnly());
}

TEST(SettingsRows, CombosSizeToTheirContentAndTheModelPickersWider) {
  Standalone s;
  SettingsDialog& d = *s.window;
  QVBoxLayout* body = d._page("Scratch");
  auto* plain = new QComboBox;
  auto* wide = new QComboBox;
  // The property is set before the combos are sized, because sizing reads it to tell the model
  // pickers from the ordinary ones.
  wide->setProperty(SettingsDialog::WIDE_PICKER_PROPERTY, true);
  d._field(body, "Plain", "", plain);
  d._field(body, "Wide", "", wide);
  d._size_combos();
  EXPECT_EQ(plain->sizeAdjustPolicy(), QComboBox::AdjustToMinimumContentsLengthWithIcon);
  EXPECT_EQ(plain->minimumContentsLength(), 10);
  EXPECT_EQ(wide->minimumContentsLength(), 18);
  // The cap follows the font: with an average character width of 7 pixels it is 7 * 36 + 44 = 296.
  // The ordinary combo has no cap, which Qt expresses as QWIDGETSIZE_MAX.
  EXPECT_EQ(wide->maximumWidth(), d.fontMetrics().averageCharWidth() * 36 + 44);
  EXPECT_EQ(plain->maximumWidth(), QWIDGETSIZE_MAX);
}

// ---- Explainer, links, hints ----------------------------------------------------------------

TEST(SettingsExplainer, OpensAndClosesAndItsLinksSelectPagesOrReachTheBrowser) {
  Standalone s;
  SettingsDialog& d = *s.window;
  d.go_to_page("Cleanup");
  QWidget* page = qobject_cast<QScrollArea*>(d._stack->widget(settings_pages::CLEANUP))->widget();
  auto* trigger = page->findChild<ui_controls::detail::ClickableRow*>("helpTrigger");
  auto* panel = page->findChild<QFrame*>("helpPanel");
  ASSERT_TRUE(trigger && panel);
  auto* text = trigger->findChild<QLabel*>("helpTriggerText");
  EXPECT_EQ(trigger->toolTip(), "Show a short explanation of how this works");
  EXPECT_EQ(trigger->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(trigger->findChild<QLabel*>("helpQ")->text(), "?");
  // The chevron is the one label in the trigger without an object name, and that is how it is
  // found here. A second unnamed label in the trigger would make this search ambiguous.
  QLabel* chevron = nullptr;
  for (QLabel* l : trigger->findChildren<QLabel*>())
    if (l->objectName().isEmpty()) chevron = l;
  ASSERT_NE(chevron, nullptr);
  // Kept so that the open state can be compared with it pixel by pixel, and to show that closing
  // brings back the same picture.
  const QImage closed = chevron->pixmap().toImage();
  // The panel comes first in the page's body, hidden.
  EXPECT_TRUE(panel->isHidden());
  EXPECT_EQ(text->text(), "How it works");

  QTest::mouseClick(text, Qt::LeftButton);  // a press on the label reaches the trigger
  EXPECT_FALSE(panel->isHidden());
  EXPECT_EQ(text->text(), "Hide");
  const QImage open = chevron->pixmap().toImage();
  // The open chevron must be the closed one turned by half a circle. The next check rules out a
  // picture that looks the same either way, for which this comparison would hold without any turn.
  EXPECT_EQ(open, closed.transformed(QTransform().rotate(180)));
  EXPECT_NE(open, closed);
  QTest::mouseClick(trigger, Qt::LeftButton);
  EXPECT_TRUE(panel->isHidden());
  EXPECT_EQ(text->text(), "How it works");
  EXPECT_EQ(chevron->pixmap().toImage(), closed);

  // Links in the panel's text: a page title selects that page; a web address goes to the
  // browser and leaves the page; anything else opens nothing.
  auto* body = panel->findChild<QLabel*>("helpBody");
  ASSERT_NE(body, nullptr);
  // The label must not open links by itself. With this switched on, QLabel would hand every link
  // to the desktop, page titles included, and the window would have no say in it.
  EXPECT_FALSE(body->openExternalLinks());
  EXPECT_TRUE(body->textInteractionFlags().testFlag(Qt::LinksAccessibleByKeyboard));
  // Both catchers stay registered until the end of the test. The one for "file" is there to notice
  // a local file being opened: the request would land in its list instead of starting a program.
  UrlCatcher https("https"), file("file");
  // Emitting the signal stands for a click on the link. The text of the link decides what happens:
  // this one is a page title, so the sidebar moves and nothing is opened.
  emit body->linkActivated("Vocabulary");
  EXPECT_EQ(d._nav->currentRow(), settings_pages::VOCABULARY);
  emit body->linkActivated("https://example.org/help");
  EXPECT_EQ(d._nav->currentRow(), settings_pages::VOCABULARY);
  ASSERT_EQ(https.urls.size(), 1);
  EXPECT_EQ(https.urls[0].toString(), "https://example.org/help");
  emit body->linkActivated("file:///etc/passwd");
  EXPECT_TRUE(file.urls.empty());
  EXPECT_EQ(d._nav->currentRow(), settings_pages::VOCABULARY);
  // Each label with links is registered once, for the re-theme.
  const auto count = std::count_if(d._link_labels.begin(), d._link_labels.end(),
                                   [&](const QPointer<QLabel>& l) { return l.data() == body; });
  EXPECT_EQ(count, 1);
  // Styling the same label again is what a change of theme does. It must find the existing entry,
  // otherwise the list would grow with every change and each label would be styled several times.
  d._style_links(body);
  EXPECT_EQ(std::count_if(d._link_labels.begin(), d._link_labels.end(),
                          [&](const QPointer<QLabel>& l) { return l.data() == body; }),
            1);
}

TEST(SettingsExplainer, TheFourTextsSayWhatTheyMustAndLinkTheirPages) {
  struct Case {
    QString html;
    QString opening;
    std::vector<QString> links;
  };
  for (const Case& c : std::vector<Case>{
           {_help_html_enhancement(), "<b>AI enhancement is the model your voice modes use to rewrite text</b>",
            {"Voice modes", "Output actions"}},
           {_help_html_cleanup(), "<b>Cleanup tidies your raw transcript</b>", {"Vocabulary", "Voice modes"}},
           {_help_html_vocabulary(), "<b>Custom vocabulary fixes the names and jargon the model mishears</b>",
            {"Cleanup"}},
           {_help_html_profiles(),
            "<b>A per-app profile gives one app its own dictation behaviour, applied automatically.</b>",
            {"Voice modes", "Cleanup", "Vocabulary", "Output actions"}},
       }) {
    SCOPED_TRACE(c.opening.toStdString());
    EXPECT_TRUE(c.html.startsWith(c.opening));
    // The closing quote is part of the search text, so a longer link that merely begins with the
    // title does not count.
    for (const QString& link : c.links) EXPECT_NE(c.html.indexOf("href=\"" + link + "\""), -1) << link.toStdString();
    // Every link names a page that exists.
    static const QRegularExpression href(R"re(href="([^"]*)")re");
    // Walks through every link in the text, not just those listed above. Page titles are matched
    // exactly on a click, so a misspelt one would do nothing at all. This is where renaming a page
    // without updating the help texts shows up.
    for (auto it = href.globalMatch(c.html); it.hasNext();) {
      const QString target = it.next().captured(1);
      EXPECT_TRUE(std::any_of(settings_pages::PAGES.begin(), settings_pages::PAGES.end(),
                              [&](const auto& e) { return q(e.title) == target; }))
          << target.toStdString();
    }
  }
  EXPECT_NE(_help_html_cleanup().indexOf("<li><b>Custom rules</b>"), -1);
  EXPECT_NE(_help_html_vocabulary().indexOf("<b>what you hear = what you want to see</b>"), -1);
  EXPECT_NE(_help_html_vocabulary().indexOf("<i>and tropic = Anthropic</i>"), -1);
  EXPECT_NE(_help_html_enhancement().indexOf("<b>Where it runs:</b>"), -1);
  EXPECT_NE(_help_html_profiles().indexOf("<b>Detection:</b>"), -1);
}

TEST(SettingsHints, KeyHintsOpenOnlyWebLinksAndTheWarningStyleNamesItsFace) {
  Standalone s;
  UrlCatcher https("https"), file("file");
  QLabel* hint = s.window->_key_hint("Get a key at <a href=\"https://example.org/keys\">example.org</a>");
  EXPECT_EQ(hint->objectName(), "hint");
  EXPECT_TRUE(hint->wordWrap());
  EXPECT_EQ(hint->textFormat(), Qt::RichText);
  // Two links go through the same label, and the totals below separate them: the web address
  // arrives once, and the file address reaches neither catcher.
  emit hint->linkActivated("https://example.org/keys");
  emit hint->linkActivated("file:///etc/passwd");
  EXPECT_EQ(https.urls.size(), 1);
  EXPECT_TRUE(file.urls.empty());
  EXPECT_EQ(SettingsDialog::_warn_css(),
            "color: #E0A33E; font-size: 11px; font-weight: 600; font-family: 'Segoe UI','SF Pro Text',sans-serif;");
  EXPECT_STREQ(SettingsDialog::LOCAL_CUSTOM, "__custom__");
}

TEST(SettingsHints, TheSecretNoteReassuresOnlyWhenTheVaultEncrypts) {
  for (bool encrypts : {true, false}) {
    SCOPED_TRACE(encrypts);
    // A harness for each case, because the note's wording is chosen from what the vault can do
    // when the note is made.
    SettingsHarness h({.vault_encrypts = encrypts});
    SettingsDialog& d = h.open();
    QLabel* note = d._secret_note();
    EXPECT_EQ(note->objectName(), "hint");
    if (encrypts) {
      // The name is placed inside rich text, so characters such as "&" or "<" have to be escaped
      // first. The expected text is built in the same way as the note.
      const QString backend = QString::fromStdString(secret_store::backend_label()).toHtmlEscaped();
      EXPECT_EQ(note->text(), "\U0001F512 Encrypted at rest in <b>" + backend +
                                  "</b> \u2014 never stored in plain text in config.json, so another app or a copied "
                                  "/ cloud-synced settings file can\u2019t read it.");
      EXPECT_EQ(note->toolTip(),
                "The stored value is encrypted and the key is held by your OS keychain (or a machine-locked key), so "
                "it isn\u2019t human-readable or easily parsable.");
    } else {
      EXPECT_EQ(note->text(),
                "\u26A0 This key could not be encrypted on this system \u2014 treat your settings file as sensitive.");
      EXPECT_TRUE(note->toolTip().isEmpty());
    }
    // Holds for both wordings. The warning is registered for restyling just like the reassuring
    // text, so neither keeps the old colours after a change of theme.
    EXPECT_TRUE(std::any_of(d._link_labels.begin(), d._link_labels.end(),
                            [&](const QPointer<QLabel>& l) { return l.data() == note; }));
  }
}

// ---- Small widgets --------------------------------------------------------------------------

TEST(SettingsWidgets, ClickableRowTakesPressesThatNoInteractiveChildConsumed) {
  test::gui_app();
  ui_controls::detail::ClickableRow row;
  auto* lay = new QHBoxLayout(&row);
  auto* label = new QLabel("plain text");
  auto* button = new QPushButton("a button");
  lay->addWidget(label);
  lay->addWidget(button);
  row.resize(300, 40);
  row.show();
  QSignalSpy clicked(&row, &ui_controls::detail::ClickableRow::clicked);
  // A plain label does not accept mouse presses, so Qt passes the press on to its parent, the row.
  // The button accepts its press, which is why the next click leaves the count at one.
  QTest::mouseClick(label, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
  QTest::mouseClick(&row, Qt::RightButton);
  EXPECT_EQ(clicked.count(), 1);
  QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(295, 2));
  EXPECT_EQ(clicked.count(), 2);
}

TEST(SettingsWidgets, HintPinsItsHeightAndEditRefitFitsOnTheNextLoopTurn) {
  test::gui_app();
  detail::Hint hint("short");
  // A minimum hint of zero lets a layout make the column as narrow as it likes. The height is then
  // set from the width, as the checks below show.
  EXPECT_EQ(hint.minimumSizeHint(), QSize(0, 0));
  EXPECT_TRUE(hint.wordWrap());
  hint.show();
  // Asks for a height of 10, but the hint replaces it with the height its text needs at a width of
  // 120.
  hint.resize(120, 10);
  const int one_line = hint.height();
  EXPECT_EQ(one_line, hint.heightForWidth(120));
  // The width stays the same here, so no resize event comes to help. Setting the text has to
  // recompute the height by itself, or the extra lines would be cut off.
  hint.setText(QString("a much longer hint that wraps over several lines at this width ").repeated(3));
  EXPECT_EQ(hint.height(), hint.heightForWidth(120));
  EXPECT_GT(hint.height(), one_line);

  int fits = 0;
  auto* edit = new QPlainTextEdit;
  // The result is not kept, because the helper's life is tied to the edit. That is why the edit is
  // created with new: deleting it below must also cancel the helper's pending work.
  new detail::EditRefit(edit, [&] { ++fits; });
  edit->resize(200, 80);
  // The edit is not shown, and Qt holds back the resize event of a hidden widget. The test
  // therefore builds one and sends it directly.
  QResizeEvent resize(QSize(210, 80), QSize(200, 80));
  QApplication::sendEvent(edit, &resize);
  // A fit changes the edit's height, and doing that inside the resize handler could set off
  // another resize before the first has finished. Waiting for the next turn of the event loop
  // avoids this.
  EXPECT_EQ(fits, 0);  // never inside the event
  QApplication::processEvents();
  EXPECT_GE(fits, 1);
  // A fit still pending when the edit goes is dropped.
  const int before = fits;
  // Queues another fit, then removes the edit before the loop runs. If the fit were not dropped,
  // its callback would run for a widget that no longer exists.
  QApplication::sendEvent(edit, &resize);
  delete edit;
  QApplication::processEvents();
  EXPECT_EQ(fits, before);
}

// ---- Style sheet ----------------------------------------------------------------------------

TEST(SettingsStyle, LightAndDarkSheetsDifferOnlyInColourValues) {
  test::gui_app();
  // A manager of its own, with a fixed answer for the system's mode, so that switching modes here
  // does not restyle the rest of the process or depend on the desktop.
  theme::detail::ThemeManager tm([] { return std::string("light"); });
  tm.set_mode("light");
  const QString light = _build_settings_style(tm);
  tm.set_mode("dark");
  const QString dark = _build_settings_style(tm);
  EXPECT_NE(light, dark);
  // Matches the two forms in which colours are written: six lower-case hex digits, or rgba without
  // spaces. Both "#1a2b3c" and "rgba(0,0,0,0.120)" become "C".
  static const QRegularExpression colours(R"(#[0-9a-f]{6}\b|rgba\(\d+,\d+,\d+,[0-9.]+\))");
  // Copies, because replace changes the string it is called on and the light sheet is needed again
  // below. After the replacement any remaining difference, such as a size or a missing rule, makes
  // the comparison fail.
  QString l = light, d = dark;
  EXPECT_EQ(l.replace(colours, "C"), d.replace(colours, "C"));
  // Every placeholder was filled.
  EXPECT_FALSE(light.contains(QRegularExpression(R"(\{[a-z_:]+\})")));

  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    tm.set_mode(mode);
    const QString sheet = _build_settings_style(tm);
    // The expected colours are read from the theme manager rather than written out. The test
    // checks which token goes where, and a new palette does not break it.
    const QString accent = q(tm.hex("accent"));
    const QString tint = q(tm.rgba_css("accent_tint"));
    // A translucent token keeps its alpha; an opaque one is written without.
    EXPECT_TRUE(tint.startsWith("rgba(") && !tint.endsWith(",1.000)"));
    EXPECT_NE(sheet.indexOf("#helpTrigger { background: " + tint + ";"), -1);
    EXPECT_NE(sheet.indexOf("QLabel a { color: " + accent + "; }"), -1);
    // A checked keycap: accent border, tint background, deep accent text.
    EXPECT_NE(sheet.indexOf("QPushButton#keycap:checked { border: 1px solid " + accent + "; background: " + tint +
                            "; color: " + q(tm.hex("accent_deep")) + "; }"),
              -1);
    EXPECT_NE(sheet.indexOf("QWidget#settingsNav { background: " + q(tm.hex("sidebar_bg")) +
                            "; border-right: 1px solid " + q(tm.rgba_css("border_hairline")) + "; }"),
              -1);
    EXPECT_NE(sheet.indexOf("QLabel#navHeader { color: " + q(tm.hex("text_muted")) + "; font-family: " +
                            theme::mono_css_family() + ";"),
              -1);
  }
  EXPECT_TRUE(light.startsWith(
      "QLabel, QPushButton, QComboBox, QLineEdit, QCheckBox, QPlainTextEdit { font-family: 'Segoe UI','SF Pro "
      "Text',sans-serif; }"));
}

// ---- Entry rules of the inputs --------------------------------------------------------------

TEST(SettingsInputs, EntryRulesGiveValidWorkingCopies) {
  // Inputs with nothing filled in must still give a complete working copy, so that pages can read
  // every field without checking for missing values.
  const SettingsWorking def = normalize_settings_inputs(SettingsInputs{});
  EXPECT_EQ(def.hotkey, DEFAULT_HOTKEY);
  EXPECT_EQ(def.language, std::nullopt);
  EXPECT_EQ(def.enhance, text_enhance::DEFAULT_ENHANCE);
  EXPECT_EQ(def.device, "auto");
  EXPECT_EQ(def.speech_model, std::string(DEFAULT_SPEECH_MODEL));
  EXPECT_EQ(def.live, clamp_live(nullptr));
  EXPECT_EQ(def.voice_modes, Json::array());
  EXPECT_EQ(def.profiles, Json::array());
  EXPECT_EQ(def.output_actions, empty_output_actions());
  EXPECT_EQ(def.stt_online, DEFAULT_STT_ONLINE);
  EXPECT_EQ(def.mcp["token"], "");
  EXPECT_EQ(def.theme_mode, "system");
  EXPECT_EQ(def.veltrin_quality, "high");

  struct Case {
    // Each case changes one input through "give" and looks at one result through "check". The name
    // appears in the trace when it fails.
    const char* name;
    std::function<void(SettingsInputs&)> give;
    std::function<void(const SettingsWorking&)> check;
  };
  // Numbers outside their range move to the nearest limit, so a hold time of 5 becomes 150 and a
  // retention of -5 becomes 0. Values of the wrong type get the default, so "soon" becomes 400.
  // Lists and maps lose the entries that are not records and keep the rest.
  const std::vector<Case> cases{
      {"an empty binding map gives the default", [](auto& in) { in.hotkey = Json::object(); },
       [](auto& w) { EXPECT_EQ(w.hotkey, DEFAULT_HOTKEY); }},
      {"a cleared binding stays cleared", [](auto& in) { in.hotkey = {{"display", ""}, {"combo", ""}}; },
       [](auto& w) { EXPECT_EQ(w.hotkey, HotkeyBinding{}); }},
      {"a junk binding gives the default", [](auto& in) { in.veltrin_hotkey = 42; },
       [](auto& w) { EXPECT_EQ(w.veltrin_hotkey, DEFAULT_VELTRIN_HOTKEY); }},
      {"language trimmed", [](auto& in) { in.language = "  nl "; }, [](auto& w) { EXPECT_EQ(w.language, "nl"); }},
      {"blank language is automatic", [](auto& in) { in.language = "   "; },
       [](auto& w) { EXPECT_EQ(w.language, std::nullopt); }},
      {"empty enhance block", [](auto& in) { in.enhance = Json::object(); },
       [](auto& w) { EXPECT_EQ(w.enhance, text_enhance::DEFAULT_ENHANCE); }},
      {"junk enhance block", [](auto& in) { in.enhance = "off"; },
       [](auto& w) { EXPECT_EQ(w.enhance, text_enhance::DEFAULT_ENHANCE); }},
      {"a given enhance block is copied", [](auto& in) { in.enhance = {{"provider", "ollama"}}; },
       [](auto& w) { EXPECT_EQ(w.enhance, (Json{{"provider", "ollama"}})); }},
      {"empty device", [](auto& in) { in.device = ""; }, [](auto& w) { EXPECT_EQ(w.device, "auto"); }},
      {"mode clamped", [](auto& in) { in.hotkey_mode = " HOLD "; }, [](auto& w) { EXPECT_EQ(w.hotkey_mode, "hold"); }},
      {"hold time junk", [](auto& in) { in.hotkey_hold_ms = "soon"; },
       [](auto& w) { EXPECT_EQ(w.hotkey_hold_ms, 400); }},
      {"hold time clamped", [](auto& in) { in.hotkey_hold_ms = 5; }, [](auto& w) { EXPECT_EQ(w.hotkey_hold_ms, 150); }},
      {"empty speech model", [](auto& in) { in.speech_model = ""; },
       [](auto& w) { EXPECT_EQ(w.speech_model, std::string(DEFAULT_SPEECH_MODEL)); }},
      {"scale and opacity clamped",
       [](auto& in) {
         // Shows both rules side by side: 3 is a number above the range and becomes the upper
         // limit 1.5, while "x" is no number and gives the default 1.0.
         in.button_scale = 3;
         in.button_opacity = "x";
       },
       [](auto& w) {
         EXPECT_EQ(w.button_scale, 1.5);
         EXPECT_EQ(w.button_opacity, 1.0);
       }},
      {"insert mode trimmed and lower-cased", [](auto& in) { in.insert_mode = " Clipboard "; },
       [](auto& w) { EXPECT_EQ(w.insert_mode, "clipboard"); }},
      {"empty insert mode", [](auto& in) { in.insert_mode = " "; }, [](auto& w) { EXPECT_EQ(w.insert_mode, "smart"); }},
      {"unknown delivery", [](auto& in) { in.veltrin_delivery = "fax"; },
       [](auto& w) { EXPECT_EQ(w.veltrin_delivery, "auto"); }},
      {"blank capture folder", [](auto& in) { in.veltrin_save_dir = "  "; },
       [](auto& w) { EXPECT_EQ(w.veltrin_save_dir, std::nullopt); }},
      {"capture folder trimmed", [](auto& in) { in.veltrin_save_dir = " /tmp/caps "; },
       [](auto& w) { EXPECT_EQ(w.veltrin_save_dir, "/tmp/caps"); }},
      {"unknown theme", [](auto& in) { in.theme_mode = "DARK"; }, [](auto& w) { EXPECT_EQ(w.theme_mode, "system"); }},
      {"layout clamped", [](auto& in) { in.button_layout = 7; },
       [](auto& w) { EXPECT_EQ(w.button_layout, "horizontal"); }},
      {"records only, a list stays a list", [](auto& in) { in.voice_modes = Json::array({1, {{"id", "m"}}, "x"}); },
       [](auto& w) { EXPECT_EQ(w.voice_modes, Json::array({{{"id", "m"}}})); }},
      {"profiles not a list", [](auto& in) { in.profiles = {{"id", "p"}}; },
       [](auto& w) { EXPECT_EQ(w.profiles, Json::array()); }},
      {"output actions not a map", [](auto& in) { in.output_actions = Json::array(); },
       [](auto& w) { EXPECT_EQ(w.output_actions, empty_output_actions()); }},
      {"online providers copied, junk entries dropped",
       [](auto& in) { in.stt_online = {{"groq", {{"model", "m"}}}, {"broken", 5}}; },
       [](auto& w) { EXPECT_EQ(w.stt_online, (Json{{"groq", {{"model", "m"}}}})); }},
      {"online block of junk only", [](auto& in) { in.stt_online = {{"broken", 5}}; },
       [](auto& w) { EXPECT_EQ(w.stt_online, DEFAULT_STT_ONLINE); }},
      {"retention clamped", [](auto& in) { in.history_retention = -5; },
       [](auto& w) { EXPECT_EQ(w.history_retention, 0); }},
      {"bridge block normalised with its token", [](auto& in) { in.mcp = {{"enabled", true}, {"token", "t0k"}}; },
       [](auto& w) {
         // The block is normalised without the token, and the token is then put in. The inputs
         // have to do the same, since the comparison covers the complete block.
         Json expected = mcp_bridge::normalize(Json{{"enabled", true}});
         expected["token"] = "t0k";
         EXPECT_EQ(w.mcp, expected);
       }},
      {"a token that is not text", [](auto& in) { in.mcp = {{"token", 12345}}; },
       [](auto& w) { EXPECT_EQ(w.mcp["token"], ""); }},
      {"bridge block junk", [](auto& in) { in.mcp = "on"; },
       [](auto& w) { EXPECT_EQ(w.mcp["enabled"], mcp_bridge::normalize(Json::object())["enabled"]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from default inputs each time, so a result depends on the one field that was changed.
    SettingsInputs in;
    c.give(in);
    c.check(normalize_settings_inputs(in));
  }
}

// ---- Worker reports -------------------------------------------------------------------------

TEST(SettingsReports, ReportsAreQueuedToTheGuiThreadAndDroppedOnceTheWindowIsGone) {
  test::gui_app();
  QWidget parent;
  // A QPointer becomes null when the window is deleted, which is how the test can tell that the
  // deletion has really taken place.
  QPointer<SettingsDialog> window = new SettingsDialog(&parent, SettingsInputs{});
  // The worker shares ownership of this object, not of the window. It can keep reporting after the
  // window is gone, and the object itself decides whether anyone is left to hear it.
  std::shared_ptr<SettingsReports> reports = window->reports();
  std::atomic<int> delivered{0};
  std::atomic<bool> off_gui_thread{false};
  QObject receiver;
  QObject::connect(window, &SettingsDialog::_dl_tick, &receiver,
                   [&](const QString&, double, double) {
                     if (QThread::currentThread() != receiver.thread()) off_gui_thread = true;
                     ++delivered;
                   },
                   Qt::QueuedConnection);

  // The worker reports without pause; the window goes while it does, and never waits for it.
  std::atomic<bool> stop{false};
  std::atomic<long> posted{0};
  // Holds the test until the worker is really running, so that the window is deleted in the middle
  // of its reports and not before the first.
  std::latch started(1);
  std::jthread worker([&] {
    started.count_down();
    // The loop ends only when this flag is set. It must be set before the join, which would
    // otherwise wait for ever.
    while (!stop) {
      // Each round uses all seven kinds of report, so each of them is in use around the moment the
      // window goes. Only the ticks are counted as delivered.
      reports->dl_tick("speech", 1.0, 2.0);
      reports->dl_done("speech", true, {});
      reports->chk_done(std::nullopt, "offline");
      reports->compat_done("repo", true, "ok");
      reports->oa_test_done(true, "label", "detail", "preview");
      reports->mcp_test_done(true, "detail");
      reports->mcp_connect_done("client", true, "detail");
      ++posted;
      // A short pause between rounds keeps the GUI thread's event queue from growing faster than
      // it can be emptied.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  started.wait();
  // Shows that reports do arrive while the window lives. Without this, a count that stands still
  // later on would prove nothing.
  ASSERT_TRUE(test::spin_until([&] { return delivered > 10; }, 5));
  window->deleteLater();
  // processEvents does not carry out a deferred deletion requested at the same loop level, so the
  // deletion is sent explicitly. The window is gone when this returns.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(window.isNull());
  EXPECT_FALSE(reports->window_alive());
  // Whatever was in flight is gone with the window; later reports are dropped.
  QApplication::processEvents();
  // Read after the queue has been emptied once, so it includes any tick that was already on its
  // way to the receiver.
  const int after = delivered;
  const long at = posted;
  // Waits for more than 1000 further rounds, over 7000 reports, all made without a window. The
  // delivered count must not move in that time.
  ASSERT_TRUE(test::spin_until([&] { return posted > at + 1000; }, 5));
  QApplication::processEvents();
  EXPECT_EQ(delivered, after);
  stop = true;
  // Joined before the last check and before the variables the worker uses by reference go out of
  // scope.
  worker.join();
  EXPECT_FALSE(off_gui_thread);
}

// ---- The button opens, places and closes it -------------------------------------------------

TEST(SettingsOpening, OneWindowBesideTheButtonRaisedAgainWithAPage) {
  SettingsHarness h({.config = {{"theme", "light"}}});
  FloatingButton& b = h.button();
  // The button gets its position before the window opens, because the window is placed from the
  // button's frame at that moment.
  b.move(60, 80);
  b.show();
  b._state = "ready";
  SettingsDialog& d = h.open();
  EXPECT_TRUE(d.isVisible());
  EXPECT_FALSE(d.isModal());
  EXPECT_EQ(d.parentWidget(), &b);
  EXPECT_FALSE(d.windowIcon().isNull());
  EXPECT_EQ(d._nav->currentRow(), 0);
  // Placed before it showed, beside the button on the button's screen (whether it clears the
  // button on a real screen is the desktop tests' part).
  EXPECT_EQ(d.frameGeometry().topLeft(), placement::_placement_clear_of(b.frameGeometry(), d.frameGeometry().size(),
                                                             b.screen()->availableGeometry()));
  // The values in force at opening are stored in the window. Cancel later uses them to undo the
  // live previews, so they must be taken before any preview runs.
  EXPECT_EQ(d._orig_scale, b._scale);
  EXPECT_EQ(d._orig_theme, "light");
  EXPECT_EQ(d._orig_layout, "horizontal");
  EXPECT_TRUE(b._is_engaged());

  // Counts the settings windows among all top-level widgets, not just the one the button knows of,
  // so a forgotten second window is found as well. A dialog with a parent is still a top-level
  // widget in Qt.
  auto windows = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<SettingsDialog*>(w) ? 1 : 0;
    return n;
  };
  b._open_settings(std::string("Updates"));
  EXPECT_EQ(h.dialog(), &d);
  EXPECT_EQ(windows(), 1);
  EXPECT_EQ(d._nav->currentRow(), settings_pages::UPDATES);
  // None of these is an exact page title, so the open window must stay where the user left it.
  // Falling back to the first page would show here as a jump from "Updates" to "General".
  for (const std::string& junk : {std::string(), std::string("updates"), std::string("General "), std::string(" ")}) {
    b._open_settings(junk);
    EXPECT_EQ(d._nav->currentRow(), settings_pages::UPDATES) << junk;
  }
  b._open_settings();
  EXPECT_EQ(d._nav->currentRow(), settings_pages::UPDATES);
  EXPECT_EQ(windows(), 1);
  h.cancel();
  // Zero means the window has been deleted, not merely hidden. The next opening therefore builds
  // its pages from the settings as they are then.
  EXPECT_EQ(windows(), 0);
  // The next opening builds a new window, on the page asked for.
  SettingsDialog& again = h.open("Speech model");
  EXPECT_EQ(again._nav->currentRow(), settings_pages::SPEECH);
}

TEST(SettingsOpening, NothingIsBuiltOnceTheQuitRoutineRuns) {
  SettingsHarness h;
  // Set before the request, as when "Settings…" is chosen while the program is already closing
  // down.
  h.button()._quitting = true;
  h.button()._open_settings(std::string("Updates"));
  EXPECT_EQ(h.dialog(), nullptr);
  // Also looks through all top-level widgets, in case a window was built without being recorded by
  // the button.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<SettingsDialog*>(w), nullptr);
}

TEST(SettingsOpening, CancelOrCloseRevertsTheLivePreviewsAndTheWindowGoes) {
  enum class How { CancelButton, Close, Escape };
  // A separate harness for each way out, so that each starts from the original look and has to
  // undo the previews by itself.
  for (How how : {How::CancelButton, How::Close, How::Escape}) {
    SCOPED_TRACE(static_cast<int>(how));
    SettingsHarness h({.config = {{"theme", "light"}}});
    FloatingButton& b = h.button();
    SettingsDialog& d = h.open();
    // Watches the window's lifetime. After the close the reference "d" may no longer be used, so
    // the checks below go through this pointer and the button.
    QPointer<SettingsDialog> gone(&d);
    // What the Appearance page's previews do while the window is open.
    d._owner.set_button_scale(1.3);
    d._owner.set_button_opacity(0.5);
    d._owner.apply_theme_mode("dark");
    d._owner.set_button_layout("vertical");
    // Confirms that the previews reached the button and the theme. If they had not, the original
    // values found after the close would prove nothing.
    ASSERT_EQ(b._scale, 1.3);
    ASSERT_EQ(b._opacity, 0.5);
    ASSERT_EQ(theme::manager().mode(), "dark");
    ASSERT_EQ(b._layout_dir, "vertical");
    switch (how) {
      case How::CancelButton: h.cancel(); break;
      case How::Close: d.close(); break;
      case How::Escape: QTest::keyClick(&d, Qt::Key_Escape); break;
    }
    // Waits until the window is gone before the values are read, since they are put back as part
    // of closing.
    ASSERT_TRUE(h.wait_closed());
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(b._scale, 1.0);
    EXPECT_EQ(b._opacity, 1.0);
    EXPECT_EQ(theme::manager().mode(), "light");
    EXPECT_EQ(b._layout_dir, "horizontal");
  }
}

TEST(SettingsOpening, SaveKeepsThePreviewsAndAMissingOriginalKeepsTheCurrentValue) {
  SettingsHarness h;
  FloatingButton& b = h.button();
  SettingsDialog& d = h.open();
  // As the scale slider does: the live preview and the working copy Save returns.
  d._owner.set_button_scale(1.2);
  // The preview changes the button at once, but Save takes its values from the working copy.
  // Setting just one of them would let the save overwrite the scale that is being shown.
  d._w.button_scale = 1.2;
  h.save();
  EXPECT_EQ(b._scale, 1.2);

  SettingsDialog& d2 = h.open();
  // With no original scale on record, Cancel has nothing to go back to and must leave the scale
  // alone. The button stays at 0.8 and does not return to the saved 1.2.
  d2._orig_scale.reset();
  d2._owner.set_button_scale(0.8);
  h.cancel();
  EXPECT_EQ(b._scale, 0.8);
}

TEST(SettingsOpening, WhileRecordingAShortcutEscapeBelongsToTheRecorder) {
  SettingsHarness h;
  SettingsDialog& d = h.open();
  // Stands for a recording in progress. Escape may then be part of the shortcut or end the
  // recording, so the dialog must not take it as a request to close.
  d._capturing = true;
  QTest::keyClick(&d, Qt::Key_Escape);
  // Gives a close that was merely queued the chance to happen, so that finding the window
  // afterwards is real proof.
  QApplication::processEvents();
  EXPECT_EQ(h.dialog(), &d);
  d._capturing = false;
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_TRUE(h.wait_closed());
}

TEST(SettingsOpening, TheButtonHandsItsSettingsAndLookAsInputs) {
  SettingsHarness h({.config = {{"language", "de"},
                                {"insert_mode", "clipboard"},
                                {"veltrin", {{"save_dir", "/tmp/caps"}, {"delivery", "path"}}},
                                {"history_enabled", true},
                                {"mcp", {{"enabled", true}, {"token", "tok-123"}}}}});
  FloatingButton& b = h.button();
  // Changed on the running button after the configuration was loaded. Finding 1.25 in the window
  // shows that the look is taken from the button itself and not from the stored settings.
  b.set_button_scale(1.25);
  SettingsDialog& d = h.open();
  EXPECT_EQ(d._w.language, "de");
  EXPECT_EQ(d._w.insert_mode, "clipboard");
  EXPECT_EQ(d._w.veltrin_save_dir, "/tmp/caps");
  EXPECT_EQ(d._w.veltrin_delivery, "path");
  EXPECT_TRUE(d._w.history_enabled);
  EXPECT_EQ(d._w.button_scale, 1.25);
  EXPECT_EQ(d._w.device, "auto");  // no recorder: no override
  EXPECT_EQ(d._w.mcp["enabled"], true);
  EXPECT_EQ(d._w.mcp["token"], "tok-123");  // put in place from the vault
  // The token was given in the configuration, and now its value is in the vault while the file
  // holds an empty string. The window receives it from the vault, so code that reads the file
  // alone would see no token.
  EXPECT_EQ(h.vault_secret("mcp.token"), "tok-123");
  EXPECT_EQ(h.config_on_disk()["mcp"]["token"], "");  // never in the clear on disk
}

TEST(SettingsOpening, PagesPhotographedInBothThemes) {
  SettingsHarness h;
  h.open();
  const auto files = h.screenshot_page("Cleanup");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "settings_cleanup_light.png");
  EXPECT_EQ(files[1].filename(), "settings_cleanup_dark.png");
  // Letters become lower-case, and each run of other characters becomes a single underscore, with
  // none left at the end. The three characters " & " give one underscore, and the closing bracket
  // gives nothing.
  EXPECT_EQ(SettingsHarness::slug_of("Connect AI apps (MCP)"), "connect_ai_apps_mcp");
  EXPECT_EQ(SettingsHarness::slug_of("Zori & Vodaz"), "zori_vodaz");
  // The harness finds a control by its row's label.
  QVBoxLayout* body = h.dialog()->_page("Scratch");
  auto* edit = new QLineEdit;
  // The label given here is what the harness searches for. The field is on "Scratch", so the
  // search finds it without a page and with that page, and gives null when told to look on
  // "General".
  h.dialog()->_field(body, "Folder", "", edit);
  EXPECT_EQ(h.control("Folder"), edit);
  EXPECT_EQ(h.control("Folder", "Scratch"), edit);
  EXPECT_EQ(h.control("Folder", "General"), nullptr);
  EXPECT_EQ(h.control_as<QLineEdit>("Folder"), edit);
}

}  // namespace
}  // namespace vv::app

#include "settings_frame_test.moc"
