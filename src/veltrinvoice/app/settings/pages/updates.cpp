/*
 * Builds the Updates settings page and runs its life cycle: a manual check, the offer of a newer
 * build, the block switch and the values saved on exit. All handlers share one UpdatesPage held by
 * the window, which build_updates must create first; most of them return early while it is absent.
 * A check goes from _start_update_check to a detached thread, and _on_chk_done takes the answer
 * and either sets the status line or passes a find to show_update_available. _sync_update_controls
 * derives buttons, badge and status from the block switch, the feed address, the running flag and
 * the remembered find.
 */
#include "veltrinvoice/app/settings/pages/updates.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <thread>

#include "veltrinvoice/app/settings/pages/pages.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/app/settings/settings_nav.h"
#include "veltrinvoice/app/update/update_offer.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/qt_text.h"
#include "veltrinvoice/ui/ui_controls.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/thread.h"

namespace vv::app {

namespace {

using ui::q;

// Also serves as a marker: _sync_update_controls compares the status line with this exact text to
// decide whether it may clear it, so both uses must share the one constant.
const QString TURNED_OFF = QStringLiteral("Updates are turned off.");

QString up_to_date_text() { return QStringLiteral("You're up to date (VeltrinVoice %1).").arg(q(APP_VERSION)); }

}  // namespace

namespace settings_pages {

std::string update_host_of(const std::string& manifest_url) {
  if (manifest_url.find("://") == std::string::npos) return "the update server";
  // "https://host:port/path" splits into "https:", "", "host:port", ...
  std::size_t start = 0;
  // Both searches succeed because the "://" found above guarantees two slashes; without that
  // check, npos + 1 would wrap to 0 and restart the scan.
  for (int part = 0; part < 2; ++part) start = manifest_url.find('/', start) + 1;
  const std::size_t end = manifest_url.find('/', start);
  return manifest_url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Stored values are put into the switches before any signal is connected, so filling the page
// triggers no handler; the closing _sync_update_controls call then applies the loaded state once.
void build_updates(SettingsDialog& d) {
  d._updates = std::make_unique<UpdatesPage>();
  UpdatesPage& p = *d._updates;
  QVBoxLayout* body = open_page(d, UPDATES);
  p._updates_nav_index = static_cast<int>(UPDATES);
  // In a test build the feed may be aimed elsewhere (or nowhere) by the environment.
  p.manifest_url = updater::build_feed().manifest_url;
  // Escaped because the host is inserted into a hint that carries markup; a "<" or "&" in the
  // address must show as text.
  const QString host = q(update_host_of(p.manifest_url)).toHtmlEscaped();

  auto* version = new QLabel(QStringLiteral("You're running <b>VeltrinVoice %1</b>.").arg(q(APP_VERSION)));
  version->setObjectName(QStringLiteral("infoBody"));
  version->setTextFormat(Qt::RichText);
  d._note(body, version, 13);

  auto* auto_chk = new ui_controls::ToggleSwitch();
  auto_chk->setChecked(d._w.auto_update_check);
  p._auto_update_chk = auto_chk;
  d._field(body, QStringLiteral("Check for updates automatically"), QString(), auto_chk);

  QLabel* about_check = d._key_hint(
      QStringLiteral("Fetches a small version file from %1 over HTTPS, about once a day. It sends no account, no "
                     "analytics, and none of your dictated text, audio, or screenshots \u2014 only a check for a newer "
                     "build. If a newer build exists you'll see a dot on this <b>Updates</b> tab; choosing to update "
                     "downloads it, verifies its signature, and installs it in place \u2014 no browser, no separate "
                     "installer.")
          .arg(host));
  d._note(body, about_check);

  auto* blocked = new ui_controls::ToggleSwitch();
  blocked->setChecked(d._w.updates_blocked);
  p._updates_blocked_chk = blocked;
  d._field(body, QStringLiteral("Block all updates"), QString(), blocked);
  auto* block_note = new QLabel(
      QStringLiteral("A hard off switch: never check, notify, or install \u2014 stronger than just turning the "
                     "automatic check off (which still lets you check manually)."));
  block_note->setObjectName(QStringLiteral("hint"));
  block_note->setTextFormat(Qt::PlainText);
  block_note->setWordWrap(true);
  d._note(body, block_note);

  body->addSpacing(12);
  auto* buttons = new QWidget();
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* check = new QPushButton(QStringLiteral("Check now"));
  check->setCursor(Qt::PointingHandCursor);
  auto* now = new QPushButton(QStringLiteral("Update now"));
  now->setObjectName(QStringLiteral("vmAddBtn"));
  now->setCursor(Qt::PointingHandCursor);
  // Stays hidden until show_update_available has a find to offer.
  now->hide();
  row->addWidget(check);
  row->addWidget(now);
  row->addStretch(1);
  p._check_now_btn = check;
  p._update_now_btn = now;
  d._note(body, buttons, 0);
  body->addSpacing(12);

  auto* status = new QLabel();
  status->setObjectName(QStringLiteral("hint"));
  status->setTextFormat(Qt::RichText);
  status->setWordWrap(true);
  p._update_status = status;
  d._note(body, status);

  QObject::connect(blocked, &QCheckBox::toggled, &d, [&d](bool) { d._sync_update_controls(); });
  QObject::connect(check, &QPushButton::clicked, &d, &SettingsDialog::_start_update_check);
  QObject::connect(now, &QPushButton::clicked, &d, &SettingsDialog::_on_update_now_clicked);

  // Without a feed the block switch is disabled here and nowhere else, since _sync_update_controls
  // never touches its enabled state. An update already known to the window is not shown in this
  // case.
  if (p.manifest_url.empty()) {
    auto_chk->setEnabled(false);
    blocked->setEnabled(false);
    check->setEnabled(false);
    status->setText(QStringLiteral("Updates are disabled in this build."));
  } else if (d._w.available_update) {
    d.show_update_available(d._w.available_update);
  }
  // Must come after the status text is set: if updates are stored as blocked, this replaces a find
  // shown just above with the turned-off text and hides the offer again.
  d._sync_update_controls();
}

}  // namespace settings_pages

// Does nothing until build_updates has recorded the page's navigation index.
void SettingsDialog::_set_updates_badge(bool on) {
  auto* p = _updates.get();
  if (!p || !p->_updates_nav_index) return;
  _nav->set_badge(*p->_updates_nav_index, on);
}

void SettingsDialog::show_update_available(const AvailableUpdate& info) {
  if (!info) return;
  // The sidebar's mark and the offer belong to the Updates page: built (hidden) if need be.
  settings_pages::UpdatesPage* p = &*_updates;
  // Stored before the block test, so a find made while updates are blocked is still there when the
  // switch is turned off and _sync_update_controls shows it.
  p->_available_update_info = info;
  if (p->_updates_blocked_chk && p->_updates_blocked_chk->isChecked()) return;
  _set_updates_badge(true);
  if (p->_update_now_btn) p->_update_now_btn->show();
  // The manifest's text is the maker's, not ours to render: never markup.
  if (p->_update_status)
    p->_update_status->setText(
        QStringLiteral("<b>VeltrinVoice %1</b> is available.").arg(QString::fromStdString(info->version).toHtmlEscaped()));
}

// Can be called repeatedly, since it recomputes everything from current state. Blocking disables
// the automatic switch but leaves its checked value alone, so _result_updates still saves the
// user's earlier choice.
void SettingsDialog::_sync_update_controls() {
  auto* p = _updates.get();
  if (!p) return;
  const bool blocked = p->_updates_blocked_chk && p->_updates_blocked_chk->isChecked();
  const bool feed = !p->manifest_url.empty();
  if (p->_auto_update_chk) p->_auto_update_chk->setEnabled(!blocked && feed);
  // The running flag matters when the block switch is flipped on and off during a check: without
  // it the button would become clickable again before the answer arrives.
  if (p->_check_now_btn) p->_check_now_btn->setEnabled(!blocked && feed && !p->_update_checking);
  if (!feed) return;  // the page keeps saying the build has no feed
  if (blocked) {
    _set_updates_badge(false);
    if (p->_update_now_btn) p->_update_now_btn->hide();
    if (p->_update_status) p->_update_status->setText(TURNED_OFF);
  } else if (p->_available_update_info) {
    show_update_available(p->_available_update_info);
  } else if (p->_update_status && p->_update_status->text() == TURNED_OFF) {
    // Only the turned-off sentence is removed; another message, such as a check result or
    // "Checking for updates…", stays when the block is lifted.
    p->_update_status->clear();
  }
}

void SettingsDialog::_start_update_check() {
  auto* p = _updates.get();
  // One check at a time: the flag set below stays up until _on_chk_done clears it.
  if (!p || p->_update_checking || p->manifest_url.empty()) return;
  p->_update_checking = true;
  if (p->_check_now_btn) {
    p->_check_now_btn->setEnabled(false);
    p->_check_now_btn->setText(QStringLiteral("Checking\u2026"));
  }
  if (p->_update_status) p->_update_status->setText(QStringLiteral("Checking for updates\u2026"));
  // The worker holds the report handle and its own copy of the check, never the window: a
  // window closed meanwhile just never hears back.
  std::thread([reports = reports(), check = update_calls().check] {
    util::detail::run_named("UpdateCheck", [&] {
      AvailableUpdate info;
      QString error;
      // Each failure has to end in a report, because the running flag is cleared only by the
      // answer; a lost one would leave the button disabled for the life of the page.
      try {
        info = check();
      } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        // An empty error means success to _on_chk_done, so an exception with no message would
        // otherwise be shown as being up to date.
        if (error.isEmpty()) error = QStringLiteral("unknown error");
      } catch (...) {
        error = QStringLiteral("unknown error");
      }
      if (!error.isEmpty()) info.reset();
      reports->chk_done(info, error);
    });
  }).detach();
}

// Touches widgets, so it has to run on the GUI thread. The running flag and button are restored
// before any early return, and a failure is logged even when updates are blocked.
void SettingsDialog::_on_chk_done(const AvailableUpdate& info, const QString& error) {
  auto* p = _updates.get();
  if (!p) return;
  p->_update_checking = false;
  const bool blocked = p->_updates_blocked_chk && p->_updates_blocked_chk->isChecked();
  if (p->_check_now_btn) {
    p->_check_now_btn->setText(QStringLiteral("Check now"));
    p->_check_now_btn->setEnabled(!blocked && !p->manifest_url.empty());
  }
  if (!error.isEmpty()) log("Update check failed: " + error.toStdString(), "warning");
  if (blocked) {
    // Switched off while the check ran: a find is remembered for when updates are allowed
    // again, and nothing else changes.
    if (info) p->_available_update_info = info;
    return;
  }
  if (!error.isEmpty()) {
    if (p->_update_status)
      p->_update_status->setText(QStringLiteral("Couldn't check for updates \u2014 check your connection and try again."));
    return;
  }
  // No error and no find together mean that the running build is current.
  if (!info) {
    if (p->_update_status) p->_update_status->setText(up_to_date_text());
    return;
  }
  show_update_available(info);
  // Reached only for a find with updates allowed; the callback may be unset.
  if (_owner.note_update_available) _owner.note_update_available(info);
}

void SettingsDialog::_on_update_now_clicked() {
  auto* p = _updates.get();
  if (!p || !p->_available_update_info) return;
  present_update_offer(this, *p->_available_update_info);
}

// Writes a key only if its switch exists, so r keeps whatever it held when the page was never
// built.
void SettingsDialog::_result_updates(util::Json& r) {
  auto* p = _updates.get();
  if (!p) return;
  if (p->_auto_update_chk) r["auto_update_check"] = p->_auto_update_chk->isChecked();
  if (p->_updates_blocked_chk) r["updates_blocked"] = p->_updates_blocked_chk->isChecked();
}

}  // namespace vv::app
