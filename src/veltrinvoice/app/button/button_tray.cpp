// The button's home outside itself and its menus: the tray icon with its menu, state pictures
// and tooltips; the right-click menu; the quit steps that end the enhancer's worker process and
// tell the connectors the app has gone; the one-time notice about retired models.
#include <QApplication>
#include <QContextMenuEvent>
#include <QIconEngine>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <exception>
#include <set>

#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/button/menu_style.h"
#include "veltrinvoice/app/button/pill.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/button/tray.h"
#include "veltrinvoice/app/button/button_dialogs.h"
#include "veltrinvoice/bridge/mcp_bridge.h"
#include "veltrinvoice/bridge/mcp_state.h"
#include "veltrinvoice/core/config.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/core/platform_integration.h"
#include "veltrinvoice/stt/accelerator.h"
#include "veltrinvoice/stt/audio_recorder.h"
#include "veltrinvoice/stt/engine.h"
#include "veltrinvoice/stt/model_retirement.h"
#include "veltrinvoice/text/enhance_proc.h"
#include "veltrinvoice/ui/assets.h"
#include "veltrinvoice/util/unicode.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Menu texts treat "&" as a mnemonic marker; text from outside shows as it is.
QString menu_text(const std::string& s) { return qs(s).replace(QLatin1Char('&'), QStringLiteral("&&")); }

QString display_name() { return qs(APP_DISPLAY_NAME); }

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

QPixmap transparent_square() {
  QPixmap pm(TRAY_SIDE, TRAY_SIDE);
  // A new pixmap starts with undefined contents, so it has to be cleared before anything is drawn
  // over it.
  pm.fill(Qt::transparent);
  return pm;
}

// Any picture as a 64 x 64 pixmap at ratio 1, centred and scaled down when it is not one.
QPixmap as_tray_square(const QPixmap& src) {
  // Null stays null here, so tray_base_pixmap can still tell that no picture was found.
  if (src.isNull()) return {};
  if (src.size() == QSize(TRAY_SIDE, TRAY_SIDE) && src.devicePixelRatio() == 1.0) return src;
  QPixmap out = transparent_square();
  QPainter p(&out);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // The size is in device pixels, whatever the source's ratio. A 128 x 64 picture becomes 64 x 32
  // and sits at (0, 16); a 32 x 32 one is enlarged to fill the square.
  QSizeF fit = QSizeF(src.size()).scaled(QSizeF(TRAY_SIDE, TRAY_SIDE), Qt::KeepAspectRatio);
  const QRectF target(QPointF((TRAY_SIDE - fit.width()) / 2.0, (TRAY_SIDE - fit.height()) / 2.0), fit);
  p.drawPixmap(target, src, QRectF(QPointF(0, 0), QSizeF(src.size())));
  return out;
}

// Serves one stored pixmap at whatever size the tray host asks for, scaling on request and keeping
// the proportions. A null pixmap makes the icon null and paints nothing.
class TrayIconEngine final : public QIconEngine {
 public:
  explicit TrayIconEngine(QPixmap pm) : pm_(std::move(pm)) {}
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    if (pm_.isNull()) return;
    // The largest fit is centred in whole pixels: a 64 x 64 picture in a 22 x 24 rect is drawn 22
    // x 22, one pixel down.
    const QSize fit = pm_.size().scaled(rect.size(), Qt::KeepAspectRatio);
    const QRect target(rect.topLeft() + QPoint((rect.width() - fit.width()) / 2, (rect.height() - fit.height()) / 2),
                       fit);
    // The painter belongs to the caller, so the changed render hint must not outlast this call.
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawPixmap(target, pm_);
    painter->restore();
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    if (pm_.isNull() || size.isEmpty()) return {};
    if (size == pm_.size()) return pm_;
    // The result can be smaller than the request: 64 x 64 asked for as 24 x 22 comes back 22 x 22,
    // the same size actualSize reports.
    return pm_.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    return pm_.isNull() ? QSize() : pm_.size().scaled(size, Qt::KeepAspectRatio);
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {pm_.size()}; }
  bool isNull() override { return pm_.isNull(); }
  QString key() const override { return QStringLiteral("vv_tray"); }
  // The caller owns the new engine; the pixmap data is shared between the two until one changes.
  QIconEngine* clone() const override { return new TrayIconEngine(pm_); }

 private:
  QPixmap pm_;
};

}  // namespace

// ---- Pictures and texts ---------------------------------------------------------------------

std::string tray_tip_suffix(const std::string& state) {
  if (state == "recording") return "Recording\u2026 \u2014 click to stop";
  if (state == "processing") return "Transcribing\u2026";
  if (state == "downloading") return "Downloading model\u2026";
  if (state == "loading") return "Loading\u2026";
  if (state == "error") return "Model failed to load";
  // Any state not listed above ends up here, so a newly added state reads as ready until it gets
  // its own line.
  return "ready";
}

// Joins model, device and language into the menu's first line: "base", two providers, GPU in use
// and " de " give "base  ·  GPU  ·  DE". An empty model name shows as "model".
std::string _status_header_text(const std::string& model_name, const std::string& engine_id, bool is_gpu,
                                const std::vector<std::string>& providers, const std::optional<std::string>& language) {
  std::vector<std::string> parts{model_name.empty() ? std::string("model") : model_name};
  // An online engine runs elsewhere, and with one provider there is no choice to show.
  if (engine_id != "online" && providers.size() > 1) parts.emplace_back(is_gpu ? "GPU" : "CPU");
  // No language and a blank one are treated alike: both end as AUTO.
  const std::string lang = language ? util::trim(*language) : std::string();
  parts.push_back(lang.empty() ? std::string("AUTO") : util::to_upper(lang));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "  \u00b7  " : "") + parts[i];
  return out;
}

// Tries the application icon, then the logo file, then the window icon, moving on while the result
// is null. The last resort is a transparent square, so callers get a 64 x 64 pixmap in every case.
// The explicit ratio of 1.0 keeps the screen's scaling out of it.
QPixmap tray_base_pixmap(const QIcon& app_icon, const std::optional<std::string>& logo_path, const QIcon& window_icon) {
  const QSize side(TRAY_SIDE, TRAY_SIDE);
  QPixmap pm;
  if (!app_icon.isNull()) pm = app_icon.pixmap(side, 1.0);
  if (pm.isNull() && logo_path && !logo_path->empty()) pm = QIcon(qs(*logo_path)).pixmap(side, 1.0);
  if (pm.isNull() && !window_icon.isNull()) pm = window_icon.pixmap(side, 1.0);
  pm = as_tray_square(pm);
  return pm.isNull() ? transparent_square() : pm;
}

// Gives the dash as fractions of the outline's length. A dash that runs past the end is split in
// two: start 0.9 with length 0.25 gives 0.9 to 1.0 and 0.0 to 0.15.
std::array<std::optional<std::pair<double, double>>, 2> tray_dash_pieces(int frame) {
  double start = std::fmod(frame * TRAY_DASH_ADVANCE, 1.0);
  // fmod keeps the sign of its first argument, so a negative frame needs lifting back into range:
  // -0.25 becomes 0.75.
  if (start < 0) start += 1.0;
  const double end = start + TRAY_DASH_LENGTH;
  if (end <= 1.0) return {std::make_pair(start, end), std::nullopt};
  return {std::make_pair(start, 1.0), std::make_pair(0.0, end - 1.0)};
}

QPixmap tray_busy_pixmap(const QPixmap& base, int frame) {
  // Each frame is drawn on its own copy; otherwise the dashes of earlier frames would pile up on
  // the base.
  QPixmap pm = base.isNull() ? transparent_square() : as_tray_square(base).copy();
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(TRAY_BUSY_COLOUR), 4.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // The pen reaches 2 pixels to either side of the line, so the ring covers 1 to 63 and is not cut
  // off at the edge.
  const QPainterPath outline = rounded_outline(QRectF(3, 3, 58, 58), 13);
  for (const auto& piece : tray_dash_pieces(frame))
    if (piece) _stroke_path_segment(p, outline, piece->first, piece->second);
  return pm;
}

QPixmap badged_tray_pixmap(const QPixmap& base, const QColor& colour) {
  QPixmap pm = base.isNull() ? transparent_square() : as_tray_square(base).copy();
  const double d = TRAY_SIDE * TRAY_BADGE_FACTOR;
  // Puts the disc in the bottom right corner, touching both edges.
  const double xy = TRAY_SIDE - d;
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 170));
  // The dark disc goes down first and is 3 pixels larger all round, which leaves a rim separating
  // the badge from the picture. Its right and bottom overhang falls outside the pixmap.
  p.drawEllipse(QRectF(xy - 3, xy - 3, d + 6, d + 6));
  p.setBrush(colour);
  p.drawEllipse(QRectF(xy, xy, d, d));
  return pm;
}

// QIcon takes ownership of the engine.
QIcon tray_icon_from(const QPixmap& pm) { return QIcon(new TrayIconEngine(pm)); }

// ---- Tray -----------------------------------------------------------------------------------

void FloatingButton::_setup_tray() {
  // A set option overrides the platform's answer.
  const bool available = _options.system_tray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (!available) {
    log("System tray unavailable \u2014 running with the floating button only", "warning");
    // _tray stays null from here on: _update_tray_icon then does nothing and the right-click menu
    // leaves out "Hide to tray".
    return;
  }
  _tray_base_pm = tray_base_pixmap(assets::app_icon_qicon("dark", {TRAY_SIDE}), platform_integration::get_logo_path(),
                                   QApplication::windowIcon());
  _tray_base_icon = tray_icon_from(_tray_base_pm);
  _tray = new QSystemTrayIcon(_tray_base_icon, this);
  _tray->setToolTip(display_name());
  _tray_menu = new QMenu(this);
  _tray_menu->setStyleSheet(_menu_style());
  keep_menu_outline(_tray_menu);
  _tray_show_action = _tray_menu->addAction(QStringLiteral("Hide button"));
  connect(_tray_show_action, &QAction::triggered, this, [this] { _toggle_button_visible(); });
  connect(_tray_menu->addAction(QStringLiteral("Settings\u2026")), &QAction::triggered, this, [this] { _open_settings(); });
  _tray_menu->addSeparator();
  connect(_tray_menu->addAction(QStringLiteral("Quit")), &QAction::triggered, this, [this] { _quit_app(); });
  // The tray icon does not take ownership of the menu; its parent, the button, deletes it.
  _tray->setContextMenu(_tray_menu);
  connect(_tray, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { _on_tray_activated(reason); });
  _tray->show();
  // With the button hidden to the tray, closing some other window must not end the app.
  QApplication::setQuitOnLastWindowClosed(false);
  // The tick redraws on a state change or while busy, so the state already reached is applied
  // here.
  _update_tray_icon();
  log("System tray icon created");
}

void FloatingButton::_update_tray_icon() {
  // Chooses the picture by rank: busy, then error, then a waiting update, then the plain icon. An
  // update therefore stays unmentioned while the model is in error.
  if (!_tray) return;
  try {
    const std::string& state = _state.str();
    const bool busy = std::find(_BUSY_TRAY.begin(), _BUSY_TRAY.end(), state) != _BUSY_TRAY.end();
    std::string suffix = tray_tip_suffix(state);
    QIcon icon;
    if (busy) {
      // The frame number is _tray_anim, which the tick resets on a state change and redraws at
      // every second step.
      icon = tray_icon_from(_tray_busy_pixmap());
    } else if (state == "error") {
      icon = _badged_tray_icon(QColor(C_ERROR));
    } else if (_available_update) {
      icon = _badged_tray_icon(QColor(C_ACCENT));
      suffix = "update available";
    } else {
      icon = _tray_base_icon;
      suffix = "ready";
    }
    _tray->setIcon(icon);
    _tray->setToolTip(display_name() + QStringLiteral(" \u2014 ") + qs(suffix));
  } catch (const std::exception& e) {
    // The tick calls this method, so a failure is logged here and the tick's later steps still
    // run.
    log(std::string("tray icon update failed: ") + e.what(), "warning");
  }
}

QPixmap FloatingButton::_tray_busy_pixmap() {
  if (_tray_base_pm.isNull()) _tray_base_pm = as_tray_square(assets::app_icon_pixmap("dark", TRAY_SIDE, 1.0));
  return tray_busy_pixmap(_tray_base_pm, _tray_anim);
}

QIcon FloatingButton::_badged_tray_icon(const QColor& colour) {
  return tray_icon_from(badged_tray_pixmap(_tray_base_pm, colour));
}

// A plain click toggles the button; double and middle clicks carry other reasons and are ignored.
void FloatingButton::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
  // The context click opens the tray's menu by itself.
  if (reason == QSystemTrayIcon::Trigger) _toggle_button_visible();
}

// ---- Right-click menu -----------------------------------------------------------------------

QMenu* FloatingButton::_build_context_menu() {
  auto* menu = new QMenu(this);
  menu->setStyleSheet(_menu_style());
  keep_menu_outline(menu);
  std::string model, engine_id;
  bool gpu = false;
  // Without a recorder the name and engine id stay empty, so the header says "model", plus "CPU"
  // if there are several providers.
  if (recorder) {
    model = recorder->model_name();
    if (auto engine = recorder->engine()) engine_id = engine->engine_id();
    gpu = recorder->is_gpu();
  }
  const std::string header =
      _status_header_text(model, engine_id, gpu, available_providers(), settings()->LANGUAGE);
  // A disabled action serves as a label. A name such as "R&D" is passed as "R&&D" and shows with
  // one "&".
  menu->addAction(menu_text(header))->setEnabled(false);
  menu->addSeparator();
  _add_bridge_wait_menu_items(menu);
  _add_bridge_ask_menu_items(menu);
  connect(menu->addAction(QStringLiteral("Settings\u2026")), &QAction::triggered, this, [this] { _open_settings(); });
  // Without a tray icon there would be nothing to click to bring the hidden button back.
  if (_tray)
    connect(menu->addAction(QStringLiteral("Hide to tray")), &QAction::triggered, this,
            [this] { _toggle_button_visible(); });
  _add_elevation_menu_item(menu);
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("Quit")), &QAction::triggered, this, [this] { _quit_app(); });
  // _is_engaged and _watch_engaging_windows find the open menu through this field.
  _active_context_menu = menu;
  return menu;
}

void FloatingButton::contextMenuEvent(QContextMenuEvent* e) {
  raise();
  // The button never takes the focus from the application the user dictates into; asking
  // would only earn a warning in the log.
  if (!windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus)) activateWindow();
  // exec runs its own event loop, in which the menu may be deleted; the QPointer then turns null.
  QPointer<QMenu> menu = _build_context_menu();
  _kick_tick();  // an open menu keeps the button from fading
  menu->exec(e->globalPos());
  _active_context_menu = nullptr;
  // The menu is built anew for each right click; without this the old ones would pile up as
  // children of the button.
  if (menu) menu->deleteLater();
  e->accept();
}

void FloatingButton::_add_elevation_menu_item(QMenu* menu) {
  try {
    auto ws = winsys::current();
    // This test comes first, so even an elevated process gets no entry where relaunching is not
    // possible.
    if (!ws || !ws->can_relaunch_elevated()) return;
    if (ws->is_elevated()) {
      menu->addAction(QStringLiteral("Running as administrator"))->setEnabled(false);
      return;
    }
    connect(menu->addAction(QStringLiteral("Restart as administrator\u2026")), &QAction::triggered, this,
            [this] { _relaunch_as_admin(); });
  } catch (const std::exception& e) {
    log(std::string("elevation menu item skipped: ") + e.what(), "warning");
  } catch (...) {
    log("elevation menu item skipped: unknown error", "warning");
  }
}

// ---- Quit steps -----------------------------------------------------------------------------

void FloatingButton::_terminate_enhancer_worker() {
  try {
    // An unset slot and a slot holding a null provider both mean there is nothing to end.
    if (!_local_slot || !_local_slot->second) return;
    // Only the worker-process kind has a process to end; the slot itself stays as it is.
    if (auto* worker = dynamic_cast<enhance_proc::SubprocessGenaiProvider*>(_local_slot->second.get()))
      worker->terminate();
  } catch (const std::exception& e) {
    log(std::string("enhancer worker terminate failed: ") + e.what(), "warning");
  }
}

// ---- Model-retirement notice ----------------------------------------------------------------

std::optional<std::string> FloatingButton::_retirement_settings_page(const std::vector<std::string>& notes) {
  // A set, so several notes about one page count once: "Speech model:" and "Online transcription:"
  // together still lead to a single page. Notes with other prefixes are passed over.
  std::set<std::string> pages;
  for (const std::string& note : notes) {
    if (starts_with(note, "Speech model:") || starts_with(note, "Online transcription:")) pages.insert("Speech model");
    else if (starts_with(note, "AI enhancement:")) pages.insert("AI enhancement");
  }
  // With no page or two there is no single place to open, so the caller gets nullopt.
  if (pages.size() != 1) return std::nullopt;
  return *pages.begin();
}

void FloatingButton::_maybe_show_model_retirement_note() {
  try {
    const std::vector<std::string> notes = stt::model_retirement::pending_note(settings()->CONFIG);
    if (notes.empty()) return;
    // Returns before clear_note, so the note is still pending when it is asked for again.
    if (_onboarding) return;  // the tour's end asks again
    std::string joined;
    for (const std::string& n : notes) joined += (joined.empty() ? "" : "\n\n") + n;
    // Not a child of the translucent button: its style sheet would paint the box black.
    QMessageBox box(detail::dialog_owner(this));
    detail::theme_dialog(&box);
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Models updated"));
    // The sentences name models from the configuration: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("This update discontinued some AI models."));
    box.setInformativeText(qs(joined));
    // setTextFormat covers the main text alone. The informative label is Qt's own child, found by
    // its object name, and exists only after setInformativeText.
    if (auto* info = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
      info->setTextFormat(Qt::PlainText);
    QPushButton* open = box.addButton(QStringLiteral("Open settings"), QMessageBox::ActionRole);
    // Enter dismisses the notice; opening the settings takes a deliberate choice.
    box.setDefaultButton(box.addButton(QMessageBox::Ok));
    detail::place_over(&box, this);
    box.exec();
    const bool open_settings = box.clickedButton() == open;
    // Cleared only once it was seen: a crash before this shows it again at the next start.
    util::Json doc = settings()->CONFIG;
    // The copy is taken after the box closes, because settings may change while exec runs and an
    // older copy would undo that. The configuration is written only if clear_note returns true.
    if (stt::model_retirement::clear_note(doc) && !replace_config(std::move(doc)))
      log("model-retirement notice: the configuration was not written", "warning");
    // The app may have begun to quit while the box was open. The page comes from the local notes,
    // which clearing the configuration does not touch.
    if (open_settings && !_quitting) _open_settings(_retirement_settings_page(notes));
  } catch (const std::exception& e) {
    log(std::string("model-retirement notice failed: ") + e.what(), "warning");
  }
}

}  // namespace vv::app
