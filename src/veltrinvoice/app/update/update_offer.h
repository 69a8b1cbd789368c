#pragma once
// The updater's face: the offer of a found update, the progress dialog that runs the in-place
// update on a worker thread, the fallback that hands the user a download link, and the quit
// that lets the waiting swap helper do its work. The floating button's side (the automatic
// check, the badge and toast, the failed-update notice) is in update_glue.cpp; the Updates page
// of the settings window uses the same offer. GUI thread only, except where a comment says.
#include <QDialog>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "veltrinvoice/app/button/button_dialogs.h"
#include "veltrinvoice/update/update_types.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace vv::app {

// What the update glue asks of the updater and of the desktop. The app uses the real ones;
// tests hand in their own (an empty field keeps the real one).
struct UpdateCalls {
  std::function<bool()> packaged;                                   // a packaged build
  std::function<std::optional<updater::UpdateInfo>()> check;       // the check for APP_VERSION (worker thread)
  std::function<std::pair<bool, std::string>()> can_self_update;
  std::function<std::filesystem::path(const updater::UpdateInfo&, const updater::Progress&)> apply;  // worker thread
  std::function<std::string()> failed_update_note;                  // consume_failed_update_note(APP_VERSION)
  std::function<bool(const std::string& url)> asset_url_ok;
  std::function<void(const std::string& url)> open_url;             // the desktop's default handler
  std::function<void()> quit;                                       // the toolkit's quit request
};
// A copy of the calls in force (GUI thread; workers take the copy their starter hands them).
UpdateCalls update_calls();
void set_update_calls(UpdateCalls calls);

// An offer is running: set while the offer box or the progress dialog is up, cleared when the
// offer ends without a hand-off; after a hand-off it stays set until the process ends.
extern bool _update_active;

// The modal offer over `parent`; returns when it is over, at once while another one runs.
void present_update_offer(QWidget* parent, const updater::UpdateInfo& info);
// The fallback box for an install that cannot update itself; `why` is the reason.
void _offer_manual_update(QWidget* parent, const updater::UpdateInfo& info, const std::string& why);
// Ends the app 50 ms later through the toolkit's quit request (the swap helper waits for it).
void _quit_for_update();

// Texts of the offer, for the Updates page and tests.
QString update_offer_text(const updater::UpdateInfo& info);
QString update_offer_notes(const updater::UpdateInfo& info);  // trimmed, first 1,000 characters
QString manual_update_text(const updater::UpdateInfo& info, const std::string& why);

namespace detail {

// What the dialog and its worker thread share; the worker never holds the dialog otherwise.
struct ApplyShared;

// Runs the in-place update on the thread "UpdateApply" behind a modal dialog. After it closed,
// `succeeded` tells whether the swap helper was started and waits for the app to end. When the
// dialog goes away before the worker reports and the update still lands, the app quits as
// after a success: a started helper must never wait beside a running app.
class UpdateProgressDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int ACCEPT_AFTER_SUCCESS_MS = 900;

  UpdateProgressDialog(QWidget* parent, updater::UpdateInfo info);
  ~UpdateProgressDialog() override;

  bool succeeded = false;

  QLabel* label() const { return _label; }
  QProgressBar* bar() const { return _bar; }
  QPushButton* button() const { return _button; }
  // A cancel was requested (the worker fails at its next progress report).
  bool cancel_requested() const;

  void reject() override;  // Esc and the window's close button too

 signals:
  void _tick(quint64 received, quint64 total);
  void _done(bool ok, const QString& error);

 private:
  void _start();
  void _on_tick(quint64 received, quint64 total);
  void _on_done(bool ok, const QString& error);
  void _on_button();
  void _request_cancel();

  updater::UpdateInfo _info;
  std::shared_ptr<ApplyShared> _shared;
  QLabel* _label = nullptr;
  QProgressBar* _bar = nullptr;
  QPushButton* _button = nullptr;
  bool _failed = false;
};

}  // namespace detail

}  // namespace vv::app
