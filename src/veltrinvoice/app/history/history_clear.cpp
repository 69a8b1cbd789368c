// Removing history entries: the footer's two-step Clear, which removes exactly what the active
// filter or search shows (everything on All without a search), and the delete button of one
// card, whose card fades and collapses away. Both keep the store on disk in step, drop the
// thumbnails of what went and refresh the counts; neither closes the flyout.
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLayout>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/history/history_widgets.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

namespace {

using ui::q;

// Fade and collapse run side by side, so the removal lasts as long as the longer one, 190 ms, and
// the card is fully transparent 10 ms before its height reaches zero.
constexpr int FADE_MS = 180;
constexpr int COLLAPSE_MS = 190;

}  // namespace

// ---- Footer ------------------------------------------------------------------------------------

QWidget* FloatingButton::_build_history_footer() {
  auto* footer = new QWidget(_history_panel.data());
  footer->setObjectName(QStringLiteral("historyFooter"));
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Both members must be set before the call below, which finds the footer and its row through
  // them.
  _history_footer = footer;
  _history_footer_layout = row;
  _show_history_clear_button();
  return footer;
}

// Empties the row but keeps the footer and its layout, so either step of Clear can fill it again.
void FloatingButton::_clear_history_footer() {
  QHBoxLayout* row = _history_footer_layout.data();
  if (!row) return;
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Hidden at once but deleted later: this usually runs inside the click of one of these
      // buttons, and deleting the sender during its own signal would crash.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    // takeAt hands the item over to the caller, and deleting it does not delete the widget it
    // held.
    delete item;
  }
}

void FloatingButton::_show_history_clear_button() {
  // Must come before _sync_clear_button at the end: with the flag still set, that method would
  // call this one again without end.
  _history_confirming_clear = false;
  _clear_history_footer();
  QHBoxLayout* row = _history_footer_layout.data();
  if (!row) return;
  // Created without a caption; _sync_clear_button sets the text and the enabled state through
  // _history_clear_btn, which is why that is assigned first.
  auto* clear = new QPushButton(assets::icon("trash", theme::color("text_muted"), 13), QString(), _history_footer.data());
  clear->setObjectName(QStringLiteral("historyClear"));
  clear->setIconSize(QSize(13, 13));
  clear->setFlat(true);
  clear->setCursor(Qt::PointingHandCursor);
  connect(clear, &QPushButton::clicked, this, [this] { _arm_clear_confirm(); });
  row->addWidget(clear, 1);
  clear->show();  // at once, not a turn of the event loop later: the footer may be on screen
  _history_clear_btn = clear;
  _sync_clear_button();
}

void FloatingButton::_arm_clear_confirm() {
  // Checked again at the click, as the history may have changed since the button was last synced.
  if (!_history_clearable()) return;
  // From here on, the next _sync_clear_button brings back the single button instead of updating a
  // caption.
  _history_confirming_clear = true;
  _clear_history_footer();
  QHBoxLayout* row = _history_footer_layout.data();
  if (!row) return;
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), _history_footer.data());
  cancel->setObjectName(QStringLiteral("historyClearCancel"));
  cancel->setFlat(true);
  cancel->setCursor(Qt::PointingHandCursor);
  connect(cancel, &QPushButton::clicked, this, [this] { _show_history_clear_button(); });
  row->addWidget(cancel);
  row->addStretch(1);
  const QColor red(_history_red(theme::manager()));
  // With the voice filter and no search, the caption source is "Clear Voice" plus "?", so the
  // question names what will go.
  auto* confirm = new QPushButton(assets::icon("trash", red, 13), menu_entry_text(q(_clear_button_label() + "?")),
                                  _history_footer.data());
  confirm->setObjectName(QStringLiteral("historyClearConfirm"));
  confirm->setIconSize(QSize(13, 13));
  confirm->setFlat(true);
  confirm->setCursor(Qt::PointingHandCursor);
  connect(confirm, &QPushButton::clicked, this, [this] { _clear_history(); });
  row->addWidget(confirm);
  cancel->show();
  confirm->show();
}

void FloatingButton::_sync_clear_button() {
  // The call below clears the flag and comes back here once, to label the fresh button.
  if (_history_confirming_clear) {
    // The confirmation was for the set shown before.
    _show_history_clear_button();
    return;
  }
  if (QPushButton* clear = _history_clear_btn.data()) {
    clear->setText(menu_entry_text(q(_clear_button_label())));
    clear->setEnabled(_history_clearable());
  } else {
    _history_clear_btn = nullptr;
  }
}

// ---- What Clear stands for -------------------------------------------------------------------

bool FloatingButton::_history_clearable() const {
  // Has to agree with _clear_history, which takes the same shortcut for All without a search.
  // Going through history_matches there could disable the button while only hidden entries remain.
  if (_history_filter == "all" && util::trim(_history_query).empty()) return !_history.empty();
  const bool mcp_on = _mcp_history_tab_on();
  const std::string query = util::fold_case(util::trim(_history_query));
  return std::any_of(_history.begin(), _history.end(),
                     [&](const HistoryEntry& e) { return history_matches(e, _history_filter, query, mcp_on); });
}

std::string FloatingButton::_clear_button_label() const {
  // A search outranks the filter: "voice" with a query still reads "Clear matches".
  if (!util::trim(_history_query).empty()) return "Clear matches";
  if (_history_filter == "all") return "Clear history";
  return "Clear " + _history_filter_label(_history_filter);
}

std::string FloatingButton::_history_filter_label(const std::string& flt) const {
  if (flt == "voice") return "Voice";
  if (flt == "crop") return "Crop";
  if (flt == HISTORY_MCP_FILTER) return "MCP";
  // A mode filter has no fixed name, so the first entry with the same key supplies it. With no
  // such entry, or a blank label on it, the result is "type".
  if (flt.rfind("mode:", 0) == 0) {
    for (const auto& e : _history) {
      if (history_filter_key(e) != flt) continue;
      const std::string label = history_title_case(util::trim(e.kind_label.value_or("")));
      return label.empty() ? "type" : label;
    }
    return "type";
  }
  return {};
}

// ---- Clearing ----------------------------------------------------------------------------------

void FloatingButton::_clear_history() {
  const std::string flt = _history_filter;
  const std::string query = util::trim(_history_query);
  std::vector<HistoryEntry> kept;
  std::vector<HistoryEntry> gone;
  if (flt == "all" && query.empty()) {
    // Everything, the agent requests hidden while the bridge is off included.
    gone = std::move(_history);
  } else {
    const bool mcp_on = _mcp_history_tab_on();
    const std::string folded = util::fold_case(query);
    // Each entry is matched before push_back moves it out. That leaves _history full of hollow
    // entries, so both ways out of this method have to move kept back into it.
    for (auto& e : _history) (history_matches(e, flt, folded, mcp_on) ? gone : kept).push_back(std::move(e));
  }
  // The filter, the search and the file on disk stay untouched in this case as well.
  if (gone.empty()) {
    _history = std::move(kept);  // nothing matched: everything stays, in its order
    return;
  }
  for (const auto& e : gone)
    if (e.image_path) _history_thumbs_forget(*e.image_path);
  _history = std::move(kept);
  // What the old filter and search showed is gone, so the panel returns to All; this has to
  // precede the count and reload at the end.
  _history_filter = "all";
  _history_query.clear();
  log("History cleared (" + std::to_string(gone.size()) + (gone.size() == 1 ? " entry)" : " entries)"));

  // Three cases for the disk: nothing left clears the store, persistence on schedules a save, and
  // persistence off rewrites a file left from earlier. With 10 entries, 3 of them cleared, that
  // file ends up with the other 7.
  if (_history.empty()) {
    // Whether or not the history is kept on disk: nothing of it may stay there.
    history_store::clear();
  } else if (_history_persist()) {
    _save_history_soon();
  } else {
    std::error_code ec;
    // With an error code, a failed lookup does not throw; it counts as no file and skips the
    // rewrite.
    if (std::filesystem::exists(history_store::store_path(), ec)) {
      // Written while persistence was on: the cleared entries must not linger in it.
      try {
        std::vector<util::Json> rows;
        rows.reserve(_history.size());
        for (const auto& e : _history) rows.push_back(history_entry_to_dict(e));
        // A failed write may show as false or as an exception. Either is only logged, and the
        // entries stay removed in memory.
        if (!history_store::save(rows))
          log("history clear (stale-file rewrite) failed: the history file could not be written", "warning");
      } catch (const std::exception& e) {
        log(std::string("history clear (stale-file rewrite) failed: ") + e.what(), "warning");
      }
    }
  }
  _sync_history_count();
  _reload_history_panel();
}

// ---- Deleting one entry ------------------------------------------------------------------------

void FloatingButton::_remove_history_entry(QWidget* row, const std::string& entry_id) {
  // Looked up by id, so a second click on a card already fading finds nothing and starts no second
  // animation.
  const auto it = std::find_if(_history.begin(), _history.end(), [&](const HistoryEntry& e) { return e.id == entry_id; });
  if (it == _history.end()) return;  // removed meanwhile
  // Copied before the erase, which invalidates the iterator.
  const std::optional<std::string> image = it->image_path;
  _history.erase(it);
  log("Removed history entry id=" + entry_id);
  // Only the history's own copy, and only when no other entry still shows it.
  if (_history_persist() && image && !image->empty()) _delete_history_image(*image);
  // The thumbnail is dropped even when the image file itself stays.
  if (image) _history_thumbs_forget(*image);
  _save_history_soon();
  _sync_history_count();

  QPointer<QWidget> card = row;
  // The entry is already gone at this point; without a card there is nothing to animate, and the
  // panel is rebuilt only if it has become empty.
  if (!card) {
    if (_history.empty()) _reload_history_panel();
    return;
  }
  // The default maximum height is in the millions, so animating down from there would show no
  // change until the very end. The minimum of 0 lets the card shrink all the way.
  const int start_h = std::max(1, card->sizeHint().height());
  card->setMaximumHeight(start_h);
  card->setMinimumHeight(0);
  auto* effect = new QGraphicsOpacityEffect(card);
  card->setGraphicsEffect(effect);
  auto* group = new QParallelAnimationGroup(this);
  auto* fade = new QPropertyAnimation(effect, "opacity");
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  fade->setDuration(FADE_MS);
  fade->setEasingCurve(QEasingCurve::OutCubic);
  auto* collapse = new QPropertyAnimation(card, "maximumHeight");
  collapse->setStartValue(start_h);
  collapse->setEndValue(0);
  collapse->setDuration(COLLAPSE_MS);
  collapse->setEasingCurve(QEasingCurve::InOutCubic);
  group->addAnimation(fade);
  group->addAnimation(collapse);
  // Listed while it runs; the finish handler takes it out again, along with any pointer that has
  // gone null.
  _row_remove_animations.emplace_back(group);
  connect(group, &QAbstractAnimation::finished, this, [this, card, group] {
    // The card may have been destroyed during the animation, in which case only the bookkeeping
    // below is left to do.
    if (QWidget* c = card.data()) {
      if (QWidget* parent = c->parentWidget())
        if (QLayout* layout = parent->layout()) layout->removeWidget(c);
      _dispose_history_widget(c);
    }
    // The reload for an emptied history waits until here so that it does not cut the last card's
    // fade short.
    if (_history.empty()) _reload_history_panel();
    _row_remove_animations.erase(std::remove_if(_row_remove_animations.begin(), _row_remove_animations.end(),
                                                [group](const QPointer<QAbstractAnimation>& a) { return a == group || !a; }),
                                 _row_remove_animations.end());
    // Deferred because this code runs inside the group's own finished signal. The group owns both
    // animations and takes them with it.
    group->deleteLater();
  });
  group->start();
}

}  // namespace vv::app
