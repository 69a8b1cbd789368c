/*
 * Fills a button's history from short descriptions, opens its flyout and reads back what the
 * widgets show. The entries go straight into the button's list, opening builds the panel from
 * them, and the lookups then find its widgets by object name. History and bridge setting therefore
 * belong before the open, or need a refresh after it. The lookups for chips and their stack need a
 * living panel, while those for cards, captions, note and pill give an empty result without one.
 */
#pragma once
// A button with a history of entries described in a line each, its flyout opened and looked
// into: the cards, chips, captions and counts the history tests read.
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/button/enhance_fixture.h"

namespace vv::app::testing_support {

// `{}` is a voice entry of today. Tests fill this with designated initializers, which must follow
// the order of the fields, so moving a field breaks their code.
struct Spec {
  std::string kind = "voice";
  std::string text = "hello";
  std::optional<std::string> label;
  std::optional<std::string> image;
  util::Json meta = util::Json::object();
  int days_ago = 0;
  std::optional<std::string> color;
};

inline HistoryEntry make_entry(const Spec& s, int id) {
  HistoryEntry e;
  e.id = std::to_string(id);
  e.ts = "09:41";
  e.kind = s.kind;
  e.text = s.text;
  e.kind_label = s.label;
  e.kind_color = s.color;
  e.image_path = s.image;
  e.meta = s.meta;
  // Counting back in whole days from the local date crosses month and year ends correctly.
  e.day = std::chrono::year_month_day{std::chrono::sys_days{today_local()} - std::chrono::days{s.days_ago}};
  return e;
}

// No `agent_mode` is set, so this counts as an agent's own request and is hidden while the bridge
// is off.
inline const util::Json AGENT_REQUEST = {{"agent", "Claude Code"}};

// What a tooltip shows: the toolkit takes it for markup when its first line looks like some.
inline QString shown_tip(const QString& tip) {
  if (!Qt::mightBeRichText(tip)) return tip;
  QTextDocument doc;
  doc.setHtml(tip);
  return doc.toPlainText();
}

class HistoryTest : public EnhanceTest {
 protected:
  // Newest first, ids counting down so the newest has the largest.
  void set_history(FloatingButton& b, const std::vector<Spec>& specs) {
    b._history.clear();
    // Three specs get the ids 3, 2 and 1, so a test can tell an entry's id from its place in the
    // list.
    int id = static_cast<int>(specs.size());
    for (const auto& s : specs) b._history.push_back(make_entry(s, id--));
  }
  QMenu* open(FloatingButton& b) {
    b._open_history_popup();
    auto* menu = qobject_cast<QMenu*>(b._history_menu.data());
    // EXPECT is used because ASSERT can't be used in a function that returns a value. The caller
    // may therefore get a null menu.
    EXPECT_TRUE(menu && menu->isVisible());
    settle();
    return menu;
  }
  static void settle() {
    // Handling one event can post another, such as a relayout, so a single pass may not be enough.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  // The content is looked up afresh on each call, because a refresh replaces the list widget.
  static QWidget* list(FloatingButton& b) { return b._history_scroll ? b._history_scroll->widget() : nullptr; }
  static std::vector<QWidget*> cards(FloatingButton& b) {
    std::vector<QWidget*> out;
    if (QWidget* l = list(b))
      for (QWidget* w : l->findChildren<QWidget*>(QStringLiteral("historyCard"), Qt::FindDirectChildrenOnly)) out.push_back(w);
    return out;
  }
  static std::vector<QString> captions(FloatingButton& b) {
    std::vector<QString> out;
    if (QWidget* l = list(b))
      for (QLabel* w : l->findChildren<QLabel*>(QStringLiteral("historyGroup"))) out.push_back(w->text());
    return out;
  }
  static QStackedWidget* stack(FloatingButton& b) {
    return b._history_panel->findChild<QStackedWidget*>(QStringLiteral("historyFilterStack"));
  }
  // The chip buttons in order, when the chip row shows at all.
  static std::vector<QPushButton*> chips(FloatingButton& b) {
    std::vector<QPushButton*> out;
    // The stack is there even when no filter row is wanted, and a height of zero is what hides it.
    if (stack(b)->height() == 0) return out;
    for (QPushButton* p : b._history_panel->findChildren<QPushButton*>(QStringLiteral("historyChip"))) out.push_back(p);
    return out;
  }
  static std::vector<QString> chip_texts(FloatingButton& b) {
    std::vector<QString> out;
    for (QPushButton* p : chips(b)) out.push_back(p->text());
    return out;
  }
  // Compares the text on the button, where "&" is doubled. Returns null when there is no such
  // chip, so a click chained onto a wrong name crashes the test.
  static QPushButton* chip(FloatingButton& b, const QString& text) {
    for (QPushButton* p : chips(b))
      if (p->text() == text) return p;
    return nullptr;
  }
  static QString note(FloatingButton& b) {
    QLabel* l = list(b) ? list(b)->findChild<QLabel*>(QStringLiteral("historyEmpty")) : nullptr;
    return l ? l->text() : QString();
  }
  static QString pill(FloatingButton& b) { return b._history_count_label ? b._history_count_label->text() : QString(); }
  static std::vector<QString> card_ids(FloatingButton& b) {
    std::vector<QString> out;
    // The id is kept on the card as a property, which lets tests check the order without reading
    // its text.
    for (QWidget* c : cards(b)) out.push_back(c->property("entry_id").toString());
    return out;
  }
  static std::vector<QString> chip_pills(QWidget* card) {
    std::vector<QString> out;
    // A pill with a picture is reported as "icon:" and the icon's name, so both sorts of pill fit
    // into one list.
    for (QLabel* l : card->findChildren<QLabel*>(QStringLiteral("historyChipPill")))
      out.push_back(l->pixmap().isNull() ? l->text() : "icon:" + l->property("icon_name").toString());
    return out;
  }
  // A test that changes this on an existing button also has to run the button's own recount.
  void bridge(bool on) { use_config(util::Json{{"mcp", {{"enabled", on}}}}); }
};

}  // namespace vv::app::testing_support
