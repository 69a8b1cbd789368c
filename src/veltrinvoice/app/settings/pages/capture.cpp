/*
 * Fills the capture page from the working copy, keeps its auto-paste switch in step with the
 * insert mode chosen on the General page, and packs the choices into the "veltrin" block of the
 * result. `build_capture` sets the pointers in `CapturePage` and ends with
 * `_sync_veltrin_autopaste`, which gives the auto-paste hint its first text. The sync uses the
 * General page's live choice when that page exists and the working copy otherwise, so the two
 * pages can be built in either order. Shortcuts are saved from `_w`, the other rows from their
 * controls.
 */
#include "veltrinvoice/app/settings/pages/capture.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_widgets.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/veltrin/quality.h"

namespace vv::app {

namespace {

using ui::q;

detail::Hint* capture_hint(const QString& text) {
  auto* label = new detail::Hint(text);
  label->setObjectName(QStringLiteral("hint"));
  // Plain text shows quotes, arrows and ampersands as written, where automatic detection could
  // take part of a hint for markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

const QString SHORTCUTS_HINT = QStringLiteral(
    "Capture + voice snips a screen region while you talk (\u2192 text + image); Capture only snips a region "
    "(\u2192 image, no recording). A function key (F1\u2013F12, optionally with Ctrl/Shift) is recommended: a "
    "printable final key such as a letter or the grave accent can leak that character into the focused app. While "
    "capturing, Backspace clears the shortcut.");
const QString QUALITY_HINT = QStringLiteral(
    "High keeps a lossless PNG at full resolution. Medium and Low shrink the capture (longest edge \u2264 2560 / "
    "\u2264 1600 px) and save it in whichever format is smaller \u2014 a crisp PNG for a screenshot, a compact JPEG "
    "for a photo \u2014 never larger than High. You can also change the quality per capture from the toolbar while "
    "snipping.");
// This text and the next one hold markup, so an ampersand has to be written as `&amp;`. The `href`
// is a page title, not an address, and works only on a label passed to `_wire_page_links`.
const QString AUTO_PASTE_ALLOWED = QStringLiteral(
    "Off leaves the image on the clipboard for a manual Ctrl/Cmd+V. (Auto-paste needs the OS input permission "
    "\u2014 e.g. Accessibility on macOS.) Governed by <a href=\"General\">General \u2192 \u201CWhen text is "
    "ready\u201D</a>.");
const QString AUTO_PASTE_BLOCKED = QStringLiteral(
    "Auto-paste is off \u2014 Zori &amp; Vodaz captures stay on the clipboard for a manual Ctrl/Cmd+V. Turn it on "
    "under <a href=\"General\">General \u2192 \u201CWhen text is ready\u201D</a> (Smart or Insert); it applies to "
    "both dictation and Zori &amp; Vodaz.");
const QString SAVE_DIR_HINT = QStringLiteral(
    "Click Browse\u2026 to pick a folder, or leave empty for the OS temp folder (those are auto-deleted after 7 "
    "days). A folder you choose is left untouched \u2014 captures are kept until you remove them.");

}  // namespace

namespace settings_pages {

void build_capture(SettingsDialog& d) {
  d._capture = std::make_unique<CapturePage>();
  CapturePage& c = *d._capture;
  const SettingsWorking& w = d._w;
  QVBoxLayout* body = open_page(d, CAPTURE);

  // 1-2. The two capture shortcuts.
  c.keycap_voice = d._make_keycap(QStringLiteral("veltrin"), w.veltrin_hotkey);
  d._field(body, QStringLiteral("Capture + voice"), QStringLiteral("Snip a region and speak a prompt."),
           c.keycap_voice);
  c.keycap_novoice = d._make_keycap(QStringLiteral("veltrin_novoice"), w.veltrin_novoice_hotkey);
  d._field(body, QStringLiteral("Capture only (no voice)"),
           QStringLiteral("Snip a region \u2014 image only, no recording."), c.keycap_novoice, false);
  d._note(body, capture_hint(SHORTCUTS_HINT));

  // 3. Delivery.
  c.delivery_combo = new ui_controls::SettingsCombo();
  for (const auto& row : VELTRIN_DELIVERY_OPTIONS) c.delivery_combo->addItem(q(row.label), q(row.value));
  // An unknown stored value makes `findData` return -1, which `max` turns into 0, the "auto" row.
  // `_result_capture` falls back to the same value.
  c.delivery_combo->setCurrentIndex(std::max(0, c.delivery_combo->findData(QString::fromStdString(w.veltrin_delivery))));
  d._field(body, QStringLiteral("Delivery"), QStringLiteral("How text + image reach the focused app."),
           c.delivery_combo);

  // 4. Image quality: one segment per tier, in tier order.
  c.quality = new ui_controls::SegmentedControl();
  for (std::string_view name : veltrin::quality::ORDER) {
    const std::string tier(name);
    // Each segment shows the tier's label but carries its name as data, and the name is what gets
    // saved.
    c.quality->addItem(QString::fromStdString(veltrin::quality::label(tier)), QString::fromStdString(tier));
  }
  // The stored name is normalized before the lookup. Should it still match no segment, the control
  // keeps whatever selection it already has.
  const int stored = c.quality->findData(QString::fromStdString(veltrin::quality::normalize(w.veltrin_quality)));
  if (stored >= 0) c.quality->setCurrentIndex(stored);
  d._field(body, QStringLiteral("Image quality"), QStringLiteral("Default size / quality of each capture."),
           c.quality);
  d._note(body, capture_hint(QUALITY_HINT));

  // 5. Auto-paste image, its hint set by the sync below.
  c.auto_paste_switch = new ui_controls::ToggleSwitch();
  c.auto_paste_switch->setChecked(w.veltrin_auto_paste);
  d._field(body, QStringLiteral("Auto-paste image"), QStringLiteral("Paste the capture into the focused app."),
           c.auto_paste_switch);
  // Created without text because the wording depends on the insert mode; the sync at the end picks
  // one of the two rich-text hints.
  c.auto_paste_hint = new detail::Hint();
  c.auto_paste_hint->setObjectName(QStringLiteral("hint"));
  d._wire_page_links(c.auto_paste_hint);
  d._note(body, c.auto_paste_hint);

  // 6. Save captures to.
  c.save_dir_edit = new QLineEdit();
  c.save_dir_edit->setPlaceholderText(QStringLiteral("OS temp folder (default)"));
  // No stored folder gives an empty field, and an empty field is saved as null again, so an
  // untouched default survives a round trip.
  c.save_dir_edit->setText(QString::fromStdString(w.veltrin_save_dir.value_or("")));
  d._stacked(body, QStringLiteral("Save captures to"), QStringLiteral("Folder where captures are written."),
             d._path_row(c.save_dir_edit, QStringLiteral("Choose a folder for saved captures")));
  d._note(body, capture_hint(SAVE_DIR_HINT));

  // Has to follow the creation of both the switch and its hint, since it writes to both. Without
  // this call the hint would stay blank and the switch enabled whatever the insert mode.
  d._sync_veltrin_autopaste();
}

}  // namespace settings_pages

void SettingsDialog::_sync_veltrin_autopaste() {
  // Does nothing until the page is built. The hint is made in the same build as the switch, so
  // testing the switch covers both.
  if (!_capture || !_capture->auto_paste_switch) return;
  // The General page's choice, or the window's working copy before that page exists.
  QString mode = QString::fromStdString(_w.insert_mode);
  // A combo with no current item returns invalid data, and the working copy's mode then stands.
  if (_general && _general->insert_combo && _general->insert_combo->currentData().isValid())
    mode = _general->insert_combo->currentData().toString();
  // "smart" and "insert" enable the switch; any other mode, an unknown one included, greys it and
  // shows the blocked hint.
  const bool allowed = mode == QLatin1String("smart") || mode == QLatin1String("insert");
  // Greyed, never changed: its state is still saved.
  _capture->auto_paste_switch->setEnabled(allowed);
  _capture->auto_paste_hint->setText(allowed ? AUTO_PASTE_ALLOWED : AUTO_PASTE_BLOCKED);
}

void SettingsDialog::_result_capture(util::Json& r) {
  if (!_capture) return;
  settings_pages::CapturePage& c = *_capture;
  // Starts from the block already in `r`, if there is one, so keys that this page doesn't set are
  // carried along.
  util::Json v = r["veltrin"].is_object() ? r["veltrin"] : util::Json::object();
  // Both shortcuts come from the working copy; the keycap buttons are not read here.
  v["hotkey"] = _w.veltrin_hotkey.to_json();
  v["hotkey_novoice"] = _w.veltrin_novoice_hotkey.to_json();
  const QVariant delivery = c.delivery_combo->currentData();
  v["delivery"] = delivery.isValid() ? delivery.toString().toStdString() : std::string("auto");
  v["auto_paste_image"] = c.auto_paste_switch->isChecked();
  const QString dir = c.save_dir_edit->text().trimmed();
  // Spaces at the ends are dropped and a blank field is saved as null: "  /tmp/shots " becomes
  // "/tmp/shots", while "   " becomes null. Spaces inside a path are kept.
  v["save_dir"] = dir.isEmpty() ? util::Json() : util::Json(dir.toStdString());
  v["quality"] = veltrin::quality::normalize(c.quality->currentData().toString().toStdString());
  // No control here: the overlay's own switch sets it, so the running value passes through.
  const auto now = settings();
  // `running` refers into the object behind `now`, so `now` has to stay in scope until the last
  // read below.
  const util::Json& running = now->VELTRIN;
  // A missing "window_snap" counts as on; a stored one is reduced to a plain boolean before it is
  // written back.
  v["window_snap"] = running.is_object() && running.contains("window_snap")
                         ? util::truthy(running["window_snap"])
                         : true;
  r["veltrin"] = std::move(v);
}

}  // namespace vv::app
