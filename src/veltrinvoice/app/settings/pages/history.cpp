/*
 * Builds the rows that decide whether dictation history is kept on disk and how many entries stay,
 * and copies them back into the result object. The page state is created first, since syncing and
 * collecting both start from it and return early while it is absent. The switch drives the
 * visibility of the count row, once at build time and again on each toggle.
 */
#include "veltrinvoice/app/settings/pages/history.h"

#include <QLocale>
#include <QVBoxLayout>
#include <memory>

#include "veltrinvoice/app/config/config_rules.h"
#include "veltrinvoice/app/settings/pages/editor_text.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/ui/ui_controls.h"

namespace vv::app {

namespace settings_pages {

void build_history(SettingsDialog& d) {
  d._history = std::make_unique<HistoryPage>();
  HistoryPage& p = *d._history;
  QVBoxLayout* body = open_page(d, HISTORY);

  auto* enabled = new ui_controls::ToggleSwitch();
  enabled->setChecked(d._w.history_enabled);
  p._history_enabled_chk = enabled;
  d._field(body, QStringLiteral("Keep history on disk"),
           QStringLiteral("Save your dictations and captures so they're here after a restart."), enabled);

  auto* retention = new ui_controls::SettingsCombo();
  const QLocale english(QLocale::English);
  // A choice of 0 is labelled as no limit; other counts get English digit grouping whatever the
  // system language, so 1000 reads as 1,000 entries.
  for (std::int64_t n : HISTORY_RETENTION_CHOICES)
    retention->addItem(n == 0 ? QStringLiteral("Keep everything")
                              : QStringLiteral("%1 entries").arg(english.toString(static_cast<qlonglong>(n))),
                       QVariant::fromValue<qlonglong>(n));
  // The stored count is clamped, then matched by value. findData gives -1 when no row carries it,
  // and index 1 is then the fallback.
  const int at = retention->findData(QVariant::fromValue<qlonglong>(clamp_history_retention(d._w.history_retention)));
  // A stored count the list does not offer opens on the default row rather than on a guess.
  retention->setCurrentIndex(at < 0 ? 1 : at);
  p._history_retention_combo = retention;
  d._field(body, QStringLiteral("Keep the last \u2026"), QStringLiteral("How many recent entries to remember."),
           retention, false);

  detail::Hint* note = plain_note();
  note->setText(QStringLiteral(
      "History is stored only on this device, next to your settings \u2014 it holds your dictated text and captured "
      "images, and never leaves your machine. Turn this off to keep history for the current session only; use Clear "
      "history in the history panel to erase what's saved."));
  d._note(body, note);

  // Connected after setChecked, so loading the stored state fires nothing; the direct call that
  // follows sets the first visibility.
  QObject::connect(enabled, &QCheckBox::toggled, &d, [&d](bool) { d._sync_history_rows(); });
  d._sync_history_rows();
}

}  // namespace settings_pages

void SettingsDialog::_sync_history_rows() {
  auto* p = _history.get();
  if (!p || !p->_history_enabled_chk) return;
  _row_visible(p->_history_retention_combo, p->_history_enabled_chk->isChecked());
}

void SettingsDialog::_result_history(util::Json& r) {
  // A key is written only while its widget exists; otherwise r keeps what it held.
  auto* p = _history.get();
  if (!p) return;
  if (p->_history_enabled_chk) r["history_enabled"] = p->_history_enabled_chk->isChecked();
  // Saved whether or not the row shows: turning history back on later finds the same count.
  if (p->_history_retention_combo && p->_history_retention_combo->currentIndex() >= 0)
    r["history_retention"] = static_cast<std::int64_t>(p->_history_retention_combo->currentData().toLongLong());
}

}  // namespace vv::app
