// The history flyout: opening it beside the history tab without taking the focus from the
// application the user works in, its header with the count and the search toggle, the filter
// chips and the search field, and the card list that streams in by batches as the user
// scrolls. Rebuilt from the history on every opening; GUI thread only.
//
// The list is rebuilt from nested event loops (an output action reporting back during a paste
// or a drag), so everything that runs later finds its widgets again through guarded
// references and its entries by id, never by position or raw pointer.
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <functional>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/history/history_widgets.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/popup_keyboard.h"

namespace vv::app {

namespace {

using ui::q;

// The width the list's cards are measured at: the panel less the list's side margins.
constexpr int LIST_MEASURE_W = HISTORY_PANEL_W - 12;
// Room the chips' sideways scroll bar takes under the track.
constexpr int CHIP_BAR_ROOM = 8;
constexpr int CHIP_ROW_MAX_TRACK_W = HISTORY_PANEL_W - 2 * 14;

// Builds the panel straight inside the flyout when the flyout takes the action, so every card is
// styled and measured once, under the flyout's style sheet. A ready-made panel handed over as
// the action's default widget is moved into the flyout afterwards, and that move re-styles and
// re-measures the whole list again: the most expensive step of an opening.
class HistoryPanelAction : public QWidgetAction {
 public:
  HistoryPanelAction(QMenu* menu, std::function<QWidget*()> build) : QWidgetAction(menu), build_(std::move(build)) {}

 protected:
  QWidget* createWidget(QWidget* parent) override {
    // One panel per flyout: the action is never shown in a second place.
    if (!build_ || !qobject_cast<QMenu*>(parent)) return nullptr;
    auto build = std::move(build_);
    build_ = nullptr;
    return build();
  }

 private:
  std::function<QWidget*()> build_;
};

}  // namespace

// ---- Opening and closing ------------------------------------------------------------------

void FloatingButton::_open_history_popup() {
  if (_hint) _hint->hide_hint();
  try {
    _history_target_ref = winsys::current()->foreground_ref();
  } catch (const std::exception& e) {
    log(std::string("history: could not read the focused window: ") + e.what(), "warning");
    _history_target_ref = winsys::TargetRef{};
  } catch (...) {
    _history_target_ref = winsys::TargetRef{};
  }
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("historyMenu"));
  menu->setStyleSheet(_menu_style());
  keep_menu_outline(menu);
  _history_menu = menu;
  _history_filter = "all";
  _history_query.clear();
  _populate_history_menu(menu);
  connect(menu, &QMenu::aboutToHide, this, [this, menu] { _on_history_menu_hidden(menu); });
  if (_hover_tab) {
    _hover_tab->set_active(true);
    _hover_tab->raise();
  }
  _popup_next_to_button(menu);
  // A pop-up takes the keyboard for itself; the flyout must not, so that what the user types
  // still reaches the window they work in until they turn the search on.
  winsys::release_popup_keyboard(menu->windowHandle());
}

void FloatingButton::_populate_history_menu(QMenu* history_menu) {
  history_menu->clear();
  history_menu->addAction(new HistoryPanelAction(history_menu, [this, history_menu] {
    return _build_history_panel(history_menu);
  }));
}

void FloatingButton::_on_history_menu_hidden(QMenu* menu) {
  if (_history_menu == menu) _history_menu = nullptr;
  if (_hover_tab) _hover_tab->set_active(false);
  if (_history_drag_active) {
    // The drag's source label lives in this flyout and its nested loop still uses it.
    _history_menu_pending_delete = menu;
    return;
  }
  menu->deleteLater();
}

void FloatingButton::_dispose_history_widget(QWidget* w) {
  if (!w) return;
  w->hide();
  if (_history_drag_active) {
    _history_pending_dispose.emplace_back(w);
    return;
  }
  w->deleteLater();
}

// ---- Panel and body -----------------------------------------------------------------------

QWidget* FloatingButton::_build_history_panel(QMenu* menu) {
  // Inside the flyout from the start (see HistoryPanelAction).
  auto* panel = new detail::HistoryPanelWidget(menu);
  panel->setObjectName(QStringLiteral("historyPanel"));
  panel->setFixedWidth(HISTORY_PANEL_W);
  panel->setAttribute(Qt::WA_TranslucentBackground);
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  _history_panel = panel;
  _history_panel_menu = menu;
  _fill_history_panel(v, menu);
  return panel;
}

void FloatingButton::_fill_history_panel(QVBoxLayout* v, QMenu* menu) {
  const bool mcp_on = _mcp_history_tab_on();
  const std::vector<HistoryChip> chips = _history_chips(mcp_on);
  if (_history_filter != "all" &&
      std::none_of(chips.begin(), chips.end(), [&](const HistoryChip& c) { return c.first == _history_filter; }))
    _history_filter = "all";

  // One style sheet for every widget of the body: styling each widget on its own costs a
  // re-polish of its subtree every time, several times over for each card.
  if (QWidget* panel = v->parentWidget()) panel->setStyleSheet(_history_panel_css());
  QScrollArea* scroll = _build_history_scroll();
  QStackedWidget* stack = _build_history_filter_stack(scroll, chips);
  v->addWidget(_build_history_header(menu, stack));
  v->addWidget(stack);
  v->addWidget(_history_hairline());
  v->addWidget(scroll, 1);
  v->addWidget(_history_hairline());
  if (QWidget* footer = _build_history_footer()) v->addWidget(footer);
}

QWidget* FloatingButton::_build_history_header(QMenu* menu, QStackedWidget* filter_stack) {
  auto* head = new QWidget();
  head->setObjectName(QStringLiteral("historyHead"));
  head->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(head);
  row->setContentsMargins(14, 14, 13, 11);
  row->setSpacing(8);

  auto* title = new QLabel(QStringLiteral("Recent activity"));
  title->setObjectName(QStringLiteral("historyTitle"));
  row->addWidget(title);

  auto* count = new QLabel(QString::number(_history_count()));
  count->setObjectName(QStringLiteral("historyCount"));
  count->setFont(_mono_font(9, QFont::DemiBold));
  _history_count_label = count;
  row->addWidget(count);
  row->addStretch(1);

  auto* search = new QPushButton();
  search->setObjectName(QStringLiteral("historySearchBtn"));
  search->setCheckable(true);
  search->setCursor(Qt::PointingHandCursor);
  search->setFixedSize(25, 25);
  search->setIcon(assets::icon("search", theme::color("text_tertiary"), 14));
  search->setIconSize(QSize(14, 14));
  search->setToolTip(QStringLiteral("Search history"));
  QPointer<QStackedWidget> stack_ref = filter_stack;
  QPointer<QMenu> menu_ref = menu;
  connect(search, &QPushButton::toggled, this, [this, stack_ref, menu_ref](bool on) {
    if (stack_ref && menu_ref) _toggle_history_search(stack_ref, menu_ref, on);
  });
  row->addWidget(search);
  return head;
}

QStackedWidget* FloatingButton::_build_history_filter_stack(QScrollArea* scroll,
                                                           const std::vector<std::pair<std::string, std::string>>& chips) {
  // Inside the panel from the start, so the sizes measured below are those of its style sheet.
  auto* stack = new QStackedWidget(_history_panel.data());
  stack->setObjectName(QStringLiteral("historyFilterStack"));
  stack->setAttribute(Qt::WA_TranslucentBackground);
  QPointer<QScrollArea> scroll_ref = scroll;

  // Page 0: the chips on their track.
  auto* chip_page = new QWidget(stack);
  auto* chip_row = new QHBoxLayout(chip_page);
  chip_row->setContentsMargins(14, 0, 14, 12);
  chip_row->setSpacing(7);
  auto* track = new QWidget(chip_page);
  track->setObjectName(QStringLiteral("historyFilterTrack"));
  track->setAttribute(Qt::WA_StyledBackground);
  auto* track_row = new QHBoxLayout(track);
  track_row->setContentsMargins(3, 3, 3, 3);
  track_row->setSpacing(2);
  auto* group = new QButtonGroup(track);
  group->setExclusive(true);
  std::vector<HistoryChip> all = {{"all", "All"}};
  all.insert(all.end(), chips.begin(), chips.end());
  for (const auto& [key, label] : all) {
    auto* chip = new QPushButton(menu_entry_text(q(label)), track);
    chip->setObjectName(QStringLiteral("historyChip"));
    chip->setProperty("filter_key", q(key));
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setChecked(key == _history_filter);
    group->addButton(chip);
    track_row->addWidget(chip);
    const std::string k = key;
    connect(chip, &QPushButton::toggled, this, [this, k, scroll_ref](bool on) {
      if (on && scroll_ref) _set_history_filter(k, scroll_ref);
    });
  }
  const bool show_chips = chips.size() >= 2 || std::any_of(chips.begin(), chips.end(), [](const HistoryChip& c) {
                            return c.first == HISTORY_MCP_FILTER;
                          });
  if (show_chips) {
    auto* slider = new QScrollArea(chip_page);
    slider->setObjectName(QStringLiteral("historyChipScroller"));
    slider->setFrameShape(QFrame::NoFrame);
    slider->setWidgetResizable(false);
    slider->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    slider->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    track->adjustSize();
    slider->setWidget(track);
    const QSize pref = track->sizeHint();
    slider->setFixedHeight(pref.height() + (pref.width() > CHIP_ROW_MAX_TRACK_W ? CHIP_BAR_ROOM : 0));
    chip_row->addWidget(slider, 1);
  } else {
    track->hide();
    track->setParent(chip_page);
    chip_page->hide();
  }
  stack->addWidget(chip_page);

  // Page 1: the search field, as tall as the chip track.
  auto* search_page = new QWidget(stack);
  auto* search_row = new QHBoxLayout(search_page);
  search_row->setContentsMargins(14, 0, 14, 12);
  search_row->setSpacing(7);
  auto* field = new QLineEdit(search_page);
  field->setObjectName(QStringLiteral("historySearch"));
  field->setPlaceholderText(QStringLiteral("Search history"));
  field->setClearButtonEnabled(true);
  field->setFixedHeight(track->sizeHint().height());
  connect(field, &QLineEdit::textChanged, this, [this, scroll_ref](const QString& text) {
    if (scroll_ref) _set_history_query(text, scroll_ref);
  });
  search_row->addWidget(field, 1);
  stack->addWidget(search_page);

  const int search_h = search_page->sizeHint().height();
  const int resting_h = show_chips ? search_h : 0;
  stack->setProperty("search_h", search_h);
  stack->setProperty("resting_h", resting_h);
  stack->setCurrentIndex(0);
  stack->setFixedHeight(resting_h);
  return stack;
}

void FloatingButton::_toggle_history_search(QStackedWidget* stack, QMenu* menu, bool on) {
  if (!stack) return;
  stack->setCurrentIndex(on ? 1 : 0);
  const int target = on ? stack->property("search_h").toInt() : stack->property("resting_h").toInt();
  if (stack->height() != target || stack->minimumHeight() != target) {
    stack->setFixedHeight(target);
    _refit_history_menu();
  }
  auto* field = stack->findChild<QLineEdit*>(QStringLiteral("historySearch"));
  if (on) {
    // The flyout let go of the keyboard when it opened; searching wants it back.
    if (menu) winsys::take_popup_keyboard(menu->windowHandle());
    if (field) field->setFocus(Qt::OtherFocusReason);
  } else if (field) {
    field->clear();
  }
}

QFrame* FloatingButton::_history_hairline() {
  auto* line = new QFrame();
  line->setObjectName(QStringLiteral("historyHairline"));
  line->setFixedHeight(1);
  return line;
}

// ---- The list -----------------------------------------------------------------------------

QScrollArea* FloatingButton::_build_history_scroll() {
  // Inside the panel from the start, so the height pinned below is measured in its style.
  auto* scroll = new QScrollArea(_history_panel.data());
  scroll->setObjectName(QStringLiteral("historyScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->viewport()->setAutoFillBackground(false);
  _history_scroll = scroll;
  QWidget* container = _build_history_list_container();
  scroll->setWidget(container);
  connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _maybe_load_more_history(); });
  // A batch's height reaches the scroll bar a few events after the cards: look again then.
  connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { _maybe_load_more_history(); },
          Qt::QueuedConnection);
  QTimer::singleShot(0, this, [this] { _maybe_load_more_history(); });

  // Pinned once, on the first batch, so the flyout never resizes while the user filters.
  container->ensurePolished();
  const int h = container->hasHeightForWidth() ? container->heightForWidth(LIST_MEASURE_W)
                                               : container->sizeHint().height();
  scroll->setFixedHeight(std::clamp(h + 2, HISTORY_LIST_MIN_H, HISTORY_LIST_MAX_H));
  return scroll;
}

QWidget* FloatingButton::_build_history_list_container() {
  const std::string query = util::fold_case(util::trim(_history_query));
  _history_visible.clear();
  _history_scan = HistoryScan{0, {}, _history_filter, query, _mcp_history_tab_on(), false};
  _find_history_rows(HISTORY_RENDER_BATCH);
  _history_rendered = 0;
  _history_last_day.reset();

  // Born where the scroll area will show it: cards styled outside it would be styled and
  // measured a second time when it takes them in.
  QScrollArea* scroll = _history_scroll.data();
  auto* container = new QWidget(scroll ? scroll->viewport() : nullptr);
  container->setObjectName(QStringLiteral("historyList"));
  container->setAttribute(Qt::WA_TranslucentBackground);
  container->setMouseTracking(true);
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(9, 9, 9, 7);
  layout->setSpacing(7);
  layout->setAlignment(Qt::AlignTop);
  if (_history_visible.empty()) {
    const char* note = "No history yet\xE2\x80\xA6";
    if (!query.empty()) note = "No matches";
    else if (_history_filter == "voice") note = "No voice items yet";
    else if (_history_filter == "crop") note = "No captures yet";
    else if (_history_filter == HISTORY_MCP_FILTER) note = "No requests from AI apps yet";
    auto* empty = new QLabel(QString::fromUtf8(note));
    empty->setObjectName(QStringLiteral("historyEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    layout->addWidget(empty);
    layout->addStretch(1);
    return container;
  }
  layout->addStretch(1);
  _append_history_batch(layout);
  return container;
}

QLabel* FloatingButton::_history_group_label(const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("historyGroup"));
  label->setTextFormat(Qt::PlainText);
  label->setFont(_mono_font(9, QFont::Bold, 1.3 * HISTORY_SCALE));
  return label;
}

bool FloatingButton::_find_history_rows(std::size_t want) {
  HistoryScan& scan = _history_scan;
  if (scan.done || _history_visible.size() >= want) return _history_visible.size() >= want;
  // An entry added or removed since the last look moves the place: find it again by its id.
  if (scan.next > 0 && (scan.next > _history.size() || _history[scan.next - 1].id != scan.last_id)) {
    const auto it = std::find_if(_history.begin(), _history.end(),
                                 [&](const HistoryEntry& e) { return e.id == scan.last_id; });
    if (it != _history.end()) scan.next = static_cast<std::size_t>(it - _history.begin()) + 1;
    else scan.next = std::min(scan.next, _history.size());
  }
  while (scan.next < _history.size() && _history_visible.size() < want) {
    const std::size_t i = scan.next++;
    if (history_matches(_history[i], scan.filter, scan.query, scan.mcp_on)) _history_visible.push_back({i, _history[i].id});
  }
  if (scan.next > 0 && scan.next <= _history.size()) scan.last_id = _history[scan.next - 1].id;
  if (scan.next >= _history.size()) scan.done = true;
  return _history_visible.size() >= want;
}

const std::vector<HistoryChip>& FloatingButton::_history_chips(bool mcp_on) {
  HistoryChipCache& c = _history_chip_cache;
  const std::string first = _history.empty() ? std::string() : _history.front().id;
  const std::string last = _history.empty() ? std::string() : _history.back().id;
  if (c.size != _history.size() || c.generation != _history_generation || c.first_id != first ||
      c.last_id != last || c.mcp_on != mcp_on) {
    std::vector<const HistoryEntry*> own;
    own.reserve(_history.size());
    for (const auto& e : _history)
      if (!history_is_agent_request(e)) own.push_back(&e);
    c = HistoryChipCache{_history.size(), first, last, _history_generation, mcp_on, history_filter_chips(own, mcp_on)};
  }
  return c.chips;
}

void FloatingButton::_append_history_batch(QVBoxLayout* layout) {
  if (!layout) return;
  _find_history_rows(_history_rendered + HISTORY_RENDER_BATCH);
  const std::size_t end = std::min(_history_visible.size(), _history_rendered + HISTORY_RENDER_BATCH);
  const auto today = today_local();
  for (std::size_t i = _history_rendered; i < end; ++i) {
    const HistoryRow& row = _history_visible[i];
    // The history may have moved since the list was built (an entry added or removed).
    const HistoryEntry* entry = nullptr;
    if (row.index < _history.size() && _history[row.index].id == row.id) entry = &_history[row.index];
    else entry = _history_entry_by_id(row.id);
    if (!entry) continue;
    const std::string caption = history_day_label(entry->day, today);
    // The trailing stretch stays last.
    const int at = std::max(0, layout->count() - 1);
    if (caption != _history_last_day) {
      layout->insertWidget(at, _history_group_label(q(caption)));
      _history_last_day = caption;
    }
    _add_history_entry_widget(layout, *entry, std::max(0, layout->count() - 1));
  }
  _history_rendered = end;
  // A layout shows the widgets it takes into a visible list only on a later turn of the event
  // loop; until then they measure nothing, and the next look at the remaining height would
  // take the list for short. Showing them now keeps that measure true.
  if (QWidget* list = layout->parentWidget(); list && list->isVisible())
    for (int i = 0; i < layout->count(); ++i)
      if (QWidget* w = layout->itemAt(i)->widget(); w && w->isHidden() && !w->testAttribute(Qt::WA_WState_ExplicitShowHide))
        w->show();
}

void FloatingButton::_maybe_load_more_history() {
  QScrollArea* scroll = _history_scroll.data();
  if (!scroll) return;
  QWidget* container = scroll->widget();
  if (!container) return;
  auto* layout = qobject_cast<QVBoxLayout*>(container->layout());
  if (!layout) return;
  if (!_find_history_rows(_history_rendered + 1)) return;
  // The scroll bar's range reaches it a few posted events after a batch's cards: measure the
  // content now instead, as the range will be.
  const int view_w = scroll->viewport()->width();
  const int view_h = scroll->viewport()->height();
  const int content_h = container->hasHeightForWidth() ? container->heightForWidth(view_w) : container->sizeHint().height();
  const int maximum = std::max(0, content_h - view_h);
  if (maximum - scroll->verticalScrollBar()->value() > HISTORY_LOAD_MARGIN_PX) return;
  _append_history_batch(layout);
  QTimer::singleShot(0, this, [this] { _maybe_load_more_history(); });
}

void FloatingButton::_rebuild_history_list(QScrollArea* scroll) {
  if (!scroll) return;
  _history_scroll = scroll;
  if (QWidget* old = scroll->takeWidget()) _dispose_history_widget(old);
  scroll->setWidget(_build_history_list_container());
  QTimer::singleShot(0, this, [this] { _maybe_load_more_history(); });
}

void FloatingButton::_set_history_filter(const std::string& flt, QScrollArea* scroll) {
  if (flt == _history_filter) return;
  _history_filter = flt;
  _rebuild_history_list(scroll);
  _sync_clear_button();
}

void FloatingButton::_set_history_query(const QString& text, QScrollArea* scroll) {
  _history_query = util::trim(text.toStdString());
  _rebuild_history_list(scroll);
  _sync_clear_button();
}

void FloatingButton::_refresh_history_if_open() {
  try {
    if (!_history_menu || !_history_menu->isVisible() || !_history_scroll) return;
    _rebuild_history_list(_history_scroll);
  } catch (const std::exception& e) {
    log(std::string("history refresh failed: ") + e.what(), "warning");
  } catch (...) {
  }
}

// ---- Fitting the flyout to the panel --------------------------------------------------------

void FloatingButton::_refit_history_menu() {
  QWidget* panel = _history_panel.data();
  QMenu* menu = _history_panel_menu.data();
  if (!panel || !menu) return;
  const int frame = std::max(0, menu->height() - panel->height());
  panel->setMinimumHeight(0);
  panel->setMaximumHeight(QWIDGETSIZE_MAX);
  QTimer::singleShot(0, this, [this, frame] { _fit_history_menu(frame); });
}

void FloatingButton::_fit_history_menu(int frame) {
  QWidget* panel = _history_panel.data();
  QMenu* menu = _history_panel_menu.data();
  if (!panel || !menu) return;
  const int h = panel->sizeHint().height();
  if (h <= 0) return;
  panel->setFixedHeight(h);
  menu->setFixedSize(menu->width(), h + frame);
}

void FloatingButton::_reload_history_panel() {
  QWidget* panel = _history_panel.data();
  QMenu* menu = _history_panel_menu.data();
  if (!panel) {
    _history_panel = nullptr;
    return;
  }
  if (!menu) return;
  const int frame = std::max(0, menu->height() - panel->height());
  panel->setMinimumHeight(0);
  panel->setMaximumHeight(QWIDGETSIZE_MAX);
  auto* v = qobject_cast<QVBoxLayout*>(panel->layout());
  if (!v) return;
  while (QLayoutItem* item = v->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->setParent(nullptr);
      _dispose_history_widget(w);
    }
    delete item;
  }
  _fill_history_panel(v, menu);
  QTimer::singleShot(0, this, [this, frame] { _fit_history_menu(frame); });
}

// ---- Filter, search, scope and count --------------------------------------------------------

bool FloatingButton::_mcp_history_tab_on() const {
  try {
    const util::Json& cfg = settings()->MCP_CFG;
    return cfg.is_object() && util::truthy(util::field(cfg, "enabled"));
  } catch (...) {
    return false;
  }
}

std::string FloatingButton::_history_haystack(const HistoryEntry& entry) const { return history_haystack(entry); }

bool FloatingButton::_history_matches(const HistoryEntry& entry, std::optional<bool> mcp_on) const {
  const bool mcp = mcp_on ? *mcp_on : _mcp_history_tab_on();
  return history_matches(entry, _history_filter, util::fold_case(util::trim(_history_query)), mcp);
}

bool FloatingButton::_history_in_scope(const HistoryEntry& entry, std::optional<bool> mcp_on) const {
  if (!history_is_agent_request(entry)) return true;
  return mcp_on ? *mcp_on : _mcp_history_tab_on();
}

int FloatingButton::_history_count() const {
  if (_mcp_history_tab_on()) return static_cast<int>(_history.size());
  // The tick asks on every round while the tab shows: count the agent requests again only when
  // the list changed (an entry added, trimmed, removed or cleared, or a meta rewritten).
  HistoryScopeCache& c = _history_scope_cache;
  const std::string first = _history.empty() ? std::string() : _history.front().id;
  const std::string last = _history.empty() ? std::string() : _history.back().id;
  if (c.size != _history.size() || c.generation != _history_generation || c.first_id != first || c.last_id != last) {
    std::size_t n = 0;
    for (const auto& e : _history)
      if (history_is_agent_request(e)) ++n;
    c = HistoryScopeCache{_history.size(), first, last, _history_generation, n};
  }
  return static_cast<int>(_history.size() - std::min(c.agent_requests, _history.size()));
}

void FloatingButton::_sync_history_count() {
  const int n = _history_count();
  if (QLabel* pill = _history_count_label.data()) pill->setText(QString::number(n));
  else _history_count_label = nullptr;
  if (_hover_tab) _hover_tab->set_count(n);
}

}  // namespace vv::app
