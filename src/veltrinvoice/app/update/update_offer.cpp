/*
 * Shows the modal offer for a found update, runs the chosen in-place update on a detached worker
 * thread and ends the app once the update is staged. present_update_offer acts on the clicked
 * button; its update branch runs UpdateProgressDialog, whose worker reports through queued signals
 * while holding the mutex in ApplyShared. A success that finds its dialog gone travels through a
 * process-long relay object, so the quit still follows. Updater and desktop calls go through one
 * replaceable UpdateCalls set, and _update_active keeps a second offer from opening over the
 * first.
 */
#include "veltrinvoice/app/update/update_offer.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/ui/theme.h"
#include "veltrinvoice/update/updater.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::app {

bool _update_active = false;

namespace {

UpdateCalls real_calls() {
  UpdateCalls c;
  c.packaged = [] { return is_packaged_build(); };
  c.check = [] { return updater::check_for_update(std::string(APP_VERSION)); };
  c.can_self_update = [] { return updater::can_self_update(); };
  c.apply = [](const updater::UpdateInfo& info, const updater::Progress& progress) {
    return updater::apply_update(info, progress);
  };
  c.failed_update_note = [] { return updater::consume_failed_update_note(std::string(APP_VERSION)); };
  c.asset_url_ok = [](const std::string& url) { return updater::asset_url_ok(url); };
  c.open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  c.quit = [] {
    if (QCoreApplication::instance()) QCoreApplication::quit();
  };
  return c;
}

// Built on first use and returned by reference, so set_update_calls replaces the set in place.
// There is no lock, which is why workers get copies.
UpdateCalls& calls_in_force() {
  static UpdateCalls calls = real_calls();
  return calls;
}

QString offer_qs(const std::string& s) { return QString::fromStdString(s); }

// A label wraps only between words; a long address or token in a reason gets zero-width break
// chances so it wraps inside the dialog instead of widening it past the screen.
QString breakable(const QString& text) {
  constexpr int RUN = 40;
  QString out;
  int run = 0;
  for (QChar c : text) {
    run = c.isSpace() ? 0 : run + 1;
    // The character about to be added counts as the first of the new piece. A run of 100
    // characters gets breaks before the 41st and the 81st, giving pieces of 40, 40 and 20.
    if (run > RUN) {
      out += QChar(0x200B);
      run = 1;
    }
    out += c;
  }
  return out;
}

// A cancel is told from a failure by the error text alone, so the "update cancelled" thrown by the
// progress callback must keep the word "cancel".
bool mentions_cancel(const QString& error) { return error.contains(QStringLiteral("cancel"), Qt::CaseInsensitive); }

}  // namespace

namespace {

using detail::dialog_owner;
using detail::place_over;
using detail::theme_dialog;

// QMessageBox takes its text format for the main text only; the informative label guesses
// rich text (and opens links) unless told otherwise.
void plain_informative(QMessageBox* box) {
  // Qt creates this label only once informative text is set, so call this after
  // setInformativeText; before that, nothing is found and nothing changes.
  if (auto* l = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    l->setTextFormat(Qt::PlainText);
    l->setOpenExternalLinks(false);
  }
}

// The object that carries a late hand-off to the GUI thread. Made on the GUI thread and kept
// for the whole process, so a worker can always post to it.
QObject* hand_off_relay() {
  // The progress dialog's constructor calls this before its worker starts, so the object already
  // belongs to the GUI thread when the worker posts to it.
  static QObject* relay = new QObject();
  return relay;
}

// The update landed after its dialog had gone: the helper is waiting for this process, so the
// app ends as after a success.
void hand_off_after_close(const std::string& version) {
  log("Update " + version + ": staged after its dialog closed; restarting to swap", "warning");
  // The end of the offer cleared the flag when the dialog closed; setting it again keeps a new
  // offer from opening in the 50 ms before the quit.
  _update_active = true;
  _quit_for_update();
}

}  // namespace

UpdateCalls update_calls() { return calls_in_force(); }

// Empty fields are filled here so callers can invoke the fields without testing them; passing
// UpdateCalls{} restores the real set. A worker already running keeps the copy it was started
// with.
void set_update_calls(UpdateCalls calls) {
  const UpdateCalls real = real_calls();
  if (!calls.packaged) calls.packaged = real.packaged;
  if (!calls.check) calls.check = real.check;
  if (!calls.can_self_update) calls.can_self_update = real.can_self_update;
  if (!calls.apply) calls.apply = real.apply;
  if (!calls.failed_update_note) calls.failed_update_note = real.failed_update_note;
  if (!calls.asset_url_ok) calls.asset_url_ok = real.asset_url_ok;
  if (!calls.open_url) calls.open_url = real.open_url;
  if (!calls.quit) calls.quit = real.quit;
  calls_in_force() = std::move(calls);
}

QString update_offer_text(const updater::UpdateInfo& info) {
  return QStringLiteral("VeltrinVoice %1 is available \u2014 you have %2.").arg(offer_qs(info.version), offer_qs(std::string(APP_VERSION)));
}

QString update_offer_notes(const updater::UpdateInfo& info) { return offer_qs(util::cp_cut(util::trim(info.notes), 1000)); }

QString manual_update_text(const updater::UpdateInfo& info, const std::string& why) {
  return QStringLiteral("VeltrinVoice %1 is available.\n\nThis install can't update itself automatically (%2).")
      .arg(offer_qs(info.version), offer_qs(why));
}

void _quit_for_update() {
  // The relay is the timer's context because no window owns it: closing or deleting a dialog can't
  // drop the pending quit. The calls are looked up when the timer fires, not when it is set.
  QTimer::singleShot(50, hand_off_relay(), [] {
    const UpdateCalls calls = update_calls();
    if (calls.quit) calls.quit();
  });
}

void _offer_manual_update(QWidget* parent, const updater::UpdateInfo& info, const std::string& why) {
  auto* box = new QMessageBox(dialog_owner(parent));
  QPointer<QMessageBox> guard(box);
  box->setWindowTitle(QStringLiteral("Update available"));
  box->setIcon(QMessageBox::Information);
  box->setTextFormat(Qt::PlainText);
  box->setText(manual_update_text(info, why));
  theme_dialog(box);
  QPushButton* open = box->addButton(QStringLiteral("Open download"), QMessageBox::AcceptRole);
  QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
  box->setDefaultButton(open);
  box->setEscapeButton(later);
  place_over(box, parent);
  box->exec();
  // The parent may have gone (and taken the box with it) while the box was up.
  const bool chosen = guard && box->clickedButton() == open;
  // Deletes nothing when the guard is already null, so the box is freed exactly once whether or
  // not its parent took it.
  delete guard.data();
  if (!chosen) return;
  const UpdateCalls calls = update_calls();
  // The address comes from the update's data, so it is checked right before it goes to the
  // desktop; a refused one leaves only a log line.
  if (!calls.asset_url_ok(info.asset_url)) {
    log("Update " + info.version + ": download link refused (not an allowed HTTPS address)", "warning");
    return;
  }
  calls.open_url(info.asset_url);
  log("Update " + info.version + ": opened verified download (manual fallback)");
}

void present_update_offer(QWidget* parent, const updater::UpdateInfo& info) {
  // exec() below spins a nested event loop, so a toast or settings click can arrive here while an
  // offer is still up.
  if (_update_active) return;
  if (info.version.empty()) {
    log("Update offer skipped: the update names no version", "warning");
    return;
  }
  _update_active = true;
  bool handed_off = false;
  // Every way out but a hand-off ends the offer, a failure included.
  struct EndOffer {
    // A reference, so the destructor sees the value set further down, not the one at construction.
    const bool& handed_off;
    ~EndOffer() {
      if (!handed_off) _update_active = false;
    }
  } end_offer{handed_off};

  try {
    // The raw parent pointer may dangle after exec(); later steps use this guard, which turns null
    // when the widget is destroyed.
    QPointer<QWidget> owner(parent);
    auto* box = new QMessageBox(dialog_owner(parent));
    QPointer<QMessageBox> guard(box);
    box->setWindowTitle(QStringLiteral("Update available"));
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setText(update_offer_text(info));
    const QString notes = update_offer_notes(info);
    if (!notes.isEmpty()) {
      box->setInformativeText(notes);
      plain_informative(box);
    }
    theme_dialog(box);

    const UpdateCalls calls = update_calls();
    bool can = false;
    std::string why;
    try {
      // A check that throws counts as "cannot": can stays false and the exception's text becomes
      // the reason shown in the manual box.
      std::tie(can, why) = calls.can_self_update();
    } catch (const std::exception& e) {
      why = e.what();
    }

    QPushButton* primary =
        box->addButton(can ? QStringLiteral("Update now") : QStringLiteral("How to update"), QMessageBox::AcceptRole);
    QPushButton* skip = box->addButton(QStringLiteral("Skip this version"), QMessageBox::DestructiveRole);
    QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box->setDefaultButton(primary);
    box->setEscapeButton(later);
    place_over(box, parent);
    box->exec();
    // Null when the parent's destruction took the box along; no branch below matches then, and the
    // offer ends as with Later.
    QAbstractButton* clicked = guard ? box->clickedButton() : nullptr;
    delete guard.data();

    if (clicked == primary && can) {
      auto* dialog = new detail::UpdateProgressDialog(dialog_owner(owner), info);
      QPointer<detail::UpdateProgressDialog> dguard(dialog);
      place_over(dialog, owner);
      dialog->exec();
      const bool succeeded = dguard && dialog->succeeded;
      delete dguard.data();
      if (succeeded) {
        // Set before the quit is scheduled, so EndOffer leaves _update_active on until the process
        // ends.
        handed_off = true;
        _quit_for_update();
      }
    } else if (clicked == primary) {
      // An offer opened without a parent goes on to the manual box; one whose parent died in the
      // meantime stops here.
      if (owner || !parent) _offer_manual_update(owner, info, why);
    } else if (clicked == skip) {
      util::Json doc = settings()->CONFIG;
      updater::skip_version(doc, info.version);
      replace_config(std::move(doc));  // a failed save leaves the skip in memory
      log("Update " + info.version + ": skipped by user");
    }
  } catch (const std::exception& e) {
    log(std::string("update offer failed: ") + e.what(), "warning");
  }
}

// ---- Progress dialog --------------------------------------------------------------------------

namespace detail {

// Held by shared_ptr from both the dialog and the worker, so it outlives whichever ends first.
// `mu` guards the dialog pointer and the outcome flags; `cancel` is atomic because it is set and
// read without the lock.
struct ApplyShared {
  std::mutex mu;
  UpdateProgressDialog* dialog = nullptr;  // null once the dialog is gone
  QObject* relay = nullptr;
  std::atomic<bool> cancel{false};
  // Under `mu`: the worker finished (and how); the dialog took its report.
  bool finished = false;
  // Has meaning only once `finished` is true.
  bool ok = false;
  bool reported = false;
};

UpdateProgressDialog::UpdateProgressDialog(QWidget* parent, updater::UpdateInfo info)
    : QDialog(parent), _info(std::move(info)), _shared(std::make_shared<ApplyShared>()) {
  _shared->dialog = this;
  _shared->relay = hand_off_relay();
  setWindowTitle(QStringLiteral("Updating VeltrinVoice"));
  setModal(true);
  setMinimumWidth(380);
  theme_dialog(this);

  auto* layout = new QVBoxLayout(this);
  _label = new QLabel(QStringLiteral("Downloading VeltrinVoice %1\u2026").arg(offer_qs(_info.version)), this);
  _label->setTextFormat(Qt::PlainText);
  _label->setWordWrap(true);
  _bar = new QProgressBar(this);
  _bar->setRange(0, 100);
  _bar->setValue(0);
  _button = new QPushButton(QStringLiteral("Cancel"), this);
  _button->setCursor(Qt::PointingHandCursor);
  // Enter must not cancel a download the user just started with Enter.
  _button->setAutoDefault(false);
  _button->setDefault(false);
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  row->addWidget(_button);
  layout->addWidget(_label);
  layout->addWidget(_bar);
  layout->addLayout(row);

  connect(_button, &QPushButton::clicked, this, &UpdateProgressDialog::_on_button);
  connect(this, &UpdateProgressDialog::_tick, this, &UpdateProgressDialog::_on_tick, Qt::QueuedConnection);
  // Must stay queued: the worker emits while holding `mu`, and _on_done locks `mu` itself, so a
  // direct call would deadlock.
  connect(this, &UpdateProgressDialog::_done, this, &UpdateProgressDialog::_on_done, Qt::QueuedConnection);
  // Starts from the event loop, after construction is complete; the timer is dropped if the dialog
  // is destroyed first.
  QTimer::singleShot(0, this, &UpdateProgressDialog::_start);
}

UpdateProgressDialog::~UpdateProgressDialog() {
  bool landed_unseen = false;
  {
    // Waits for an emit in progress, so the worker never signals a destroyed dialog. Once the
    // pointer is null, a worker that finishes later takes the relay path itself.
    std::lock_guard lock(_shared->mu);
    _shared->dialog = nullptr;
    landed_unseen = _shared->finished && _shared->ok && !_shared->reported;
  }
  // Its report was still queued when the dialog went: the helper waits all the same.
  if (landed_unseen) {
    const std::string version = _info.version;
    // Deferred, so that when present_update_offer deletes the dialog, its EndOffer clears
    // _update_active before hand_off_after_close sets it again.
    QTimer::singleShot(0, hand_off_relay(), [version] { hand_off_after_close(version); });
  }
}

bool UpdateProgressDialog::cancel_requested() const { return _shared->cancel.load(); }

void UpdateProgressDialog::_start() {
  // Copied here on the GUI thread; the lambda captures copies and not `this`, since the dialog may
  // be gone long before the worker ends.
  const auto apply = update_calls().apply;
  auto shared = _shared;
  updater::UpdateInfo info = _info;
  try {
    std::thread([shared, info, apply] {
      util::detail::run_named("UpdateApply", [&] {
        const updater::Progress progress = [shared](std::uint64_t received, std::uint64_t total) {
          // Cancelling works only from inside this callback. After apply's last progress call a
          // request changes nothing, and the update can still land.
          if (shared->cancel.load()) throw updater::UpdateError("update cancelled");
          std::lock_guard lock(shared->mu);
          if (shared->dialog) emit shared->dialog->_tick(received, total);
        };
        bool ok = false;
        std::string error;
        try {
          apply(info, progress);
          ok = true;
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
          error = "unknown error";
        }
        // Storing the outcome and testing the dialog pointer happen under one lock, so a success
        // can't fall between worker and destructor: either the dialog is sent _done, or the worker
        // posts the hand-off.
        std::lock_guard lock(shared->mu);
        shared->finished = true;
        shared->ok = ok;
        if (shared->dialog) {
          emit shared->dialog->_done(ok, offer_qs(error));
        } else if (ok) {
          QMetaObject::invokeMethod(
              shared->relay, [version = info.version] { hand_off_after_close(version); }, Qt::QueuedConnection);
        } else if (!mentions_cancel(offer_qs(error))) {
          log("Update " + info.version + " failed: " + error, "warning");
        }
      });
    }).detach();  // never joined: the dialog must not wait on a download; it shares `shared` only
  } catch (const std::exception& e) {
    // Reached when the thread can't be created. `mu` is not held here, so calling _on_done
    // directly is fine.
    _on_done(false, offer_qs(std::string("could not start the update: ") + e.what()));
  }
}

void UpdateProgressDialog::_on_tick(quint64 received, quint64 total) {
  // A late tick must not overwrite the final text.
  if (succeeded || _failed) return;
  if (total > 0) {
    if (_bar->maximum() == 0) _bar->setRange(0, 100);
    // With 3670016 of 10485760 bytes the bar shows 35 and the label "3 / 10 MB", as both divisions
    // round down. The cap covers a received count above the total.
    const quint64 pct = std::min<quint64>(100, received * 100 / total);
    _bar->setValue(static_cast<int>(pct));
    constexpr quint64 MB = 1048576;
    _label->setText(QStringLiteral("Downloading VeltrinVoice %1\u2026  %2 / %3 MB")
                        .arg(offer_qs(_info.version))
                        .arg(received / MB)
                        .arg(total / MB));
  } else {
    _bar->setRange(0, 0);  // busy
  }
}

void UpdateProgressDialog::_on_done(bool ok, const QString& error) {
  {
    std::lock_guard lock(_shared->mu);
    // Tells the destructor that the result arrived, so it schedules no second hand-off.
    _shared->reported = true;
  }
  if (ok) {
    succeeded = true;
    _bar->setRange(0, 100);
    _bar->setValue(100);
    _label->setText(QStringLiteral("Update ready \u2014 restarting to finish\u2026"));
    _button->setEnabled(false);
    log("Update " + _info.version + ": verified + staged; restarting to swap");
    // Leaves the final text readable; with the 50 ms in _quit_for_update, the quit comes about 950
    // ms after the report.
    QTimer::singleShot(ACCEPT_AFTER_SUCCESS_MS, this, [this] { accept(); });
    return;
  }
  if (mentions_cancel(error)) {
    QDialog::reject();
    return;
  }
  _failed = true;
  _bar->setRange(0, 100);
  _bar->setValue(0);
  QString text = QStringLiteral("Update failed \u2014 please try again later.");
  const std::string reason = util::trim(error.toStdString());
  // Cut before the break marks go in, so they don't count towards the 300; an unbroken reason of
  // 300 characters gets 7 of them.
  if (!reason.empty()) text += QStringLiteral("\n\n") + breakable(offer_qs(util::cp_cut(reason, 300)));
  _label->setText(text);
  _button->setText(QStringLiteral("Close"));
  adjustSize();  // the reason adds lines
  log("Update " + _info.version + " failed: " + error.toStdString(), "warning");
}

void UpdateProgressDialog::_request_cancel() { _shared->cancel.store(true); }

void UpdateProgressDialog::_on_button() {
  if (succeeded) return;
  if (_failed) {
    QDialog::reject();
    return;
  }
  // Unlike Esc, the button leaves the dialog open until the worker's _done closes it or shows
  // another outcome.
  _request_cancel();
  _label->setText(QStringLiteral("Cancelling\u2026"));
}

void UpdateProgressDialog::reject() {
  // After a success the dialog closes by itself and the app quits.
  if (succeeded) return;
  // Closes at once without waiting for the worker, which stops at its next progress call; after a
  // failure there is nothing left to cancel.
  if (!_failed) _request_cancel();
  QDialog::reject();
}

}  // namespace detail

}  // namespace vv::app
