// Recording a global shortcut into one of the window's keycaps. While a recording runs the
// window holds the keyboard and the owner's global shortcuts are paused, so the chord being
// pressed starts nothing and reaches no other control; they come back however the recording
// ends: a key, Esc, a second click, the window hidden or the window destroyed.
#include <QKeyEvent>
#include <QPushButton>
#include <exception>

#include "veltrinvoice/app/settings/pages/capture.h"
#include "veltrinvoice/app/settings/pages/general.h"
#include "veltrinvoice/app/settings/pages/voice_modes.h"
#include "veltrinvoice/app/settings/settings_dialog.h"
#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/coerce.h"
#include "veltrinvoice/winsys/hotkeys.h"

namespace vv::app {

namespace {

const QString MODE_PREFIX = QStringLiteral("mode:");

QString keycap_text(const std::string& display) {
  return display.empty() ? QStringLiteral("Not set") : QString::fromStdString(display);
}

}  // namespace

// The working voice mode with this id (the Voice modes page's list, or the window's copy before
// that page exists), or null once it is gone.
static util::Json* mode_with_id(SettingsDialog& d, const QString& id) {
  const std::string wanted = id.toStdString();
  if (d._voice_modes_page) {
    for (const settings_pages::ModeRef& mode : d._voice_modes_page->modes)
      if (mode && mode->is_object() && util::string_or_empty(util::field(*mode, "id")) == wanted) return mode.get();
    return nullptr;
  }
  if (!d._w.voice_modes.is_array()) return nullptr;
  for (util::Json& mode : d._w.voice_modes)
    if (mode.is_object() && util::string_or_empty(util::field(mode, "id")) == wanted) return &mode;
  return nullptr;
}

QPushButton* SettingsDialog::_make_keycap(const QString& field, const HotkeyBinding& binding) {
  auto* keycap = new QPushButton(keycap_text(binding.display));
  keycap->setObjectName(QStringLiteral("keycap"));
  keycap->setCheckable(true);
  keycap->setCursor(Qt::PointingHandCursor);
  // Enter keeps saving the window when a keycap has the focus; Space still presses it.
  keycap->setAutoDefault(false);
  connect(keycap, &QPushButton::clicked, this, [this, field] { _toggle_capture(field); });
  return keycap;
}

std::vector<std::pair<QString, SettingsDialog::CaptureKeycap>> SettingsDialog::_capture_buttons() {
  std::vector<std::pair<QString, CaptureKeycap>> out;
  if (_general) out.emplace_back(QStringLiteral("record"), CaptureKeycap{_general->keycap, &_w.hotkey});
  if (_capture) {
    out.emplace_back(QStringLiteral("veltrin"), CaptureKeycap{_capture->keycap_voice, &_w.veltrin_hotkey});
    out.emplace_back(QStringLiteral("veltrin_novoice"),
                     CaptureKeycap{_capture->keycap_novoice, &_w.veltrin_novoice_hotkey});
  }
  if (_voice_modes_page) {
    const auto& caps = _voice_modes_page->hotkey_btns;
    for (auto it = caps.cbegin(); it != caps.cend(); ++it)
      if (it.value()) out.emplace_back(MODE_PREFIX + it.key(), CaptureKeycap{it.value(), nullptr});
  }
  return out;
}

void SettingsDialog::_toggle_capture(const QString& field) {
  auto buttons = _capture_buttons();
  QPushButton* keycap = nullptr;
  for (const auto& [id, cap] : buttons)
    if (id == field) keycap = cap.keycap;
  if (!keycap)
    for (const auto& [id, cap] : buttons)
      if (id == QLatin1String("record")) keycap = cap.keycap;
  if (!keycap) return;

  if (!keycap->isChecked()) {
    // A second click on the keycap being recorded.
    _end_capture();
    return;
  }
  const bool already = _capturing;
  _capture_field = field;
  _capturing = true;
  // A click on another keycap moves the recording there; the first keeps its binding and
  // shows it again at once.
  for (const auto& [id, cap] : buttons) {
    if (!cap.keycap || cap.keycap == keycap) continue;
    if (cap.keycap->isChecked()) cap.keycap->setChecked(false);
  }
  _relabel_keycaps(keycap);
  keycap->setText(QStringLiteral("Press keys\u2026"));
  grabKeyboard();
  // Paused once per recording, however often it moves between keycaps.
  if (!already) _set_parent_hotkey_capture(true);
}

void SettingsDialog::_relabel_keycaps(QPushButton* except) {
  for (const auto& [id, cap] : _capture_buttons()) {
    if (!cap.keycap || cap.keycap == except) continue;
    std::string display;
    if (cap.binding) {
      display = cap.binding->display;
    } else if (util::Json* mode = mode_with_id(*this, id.mid(MODE_PREFIX.size()))) {
      display = util::string_or_empty(util::field(util::field(*mode, "hotkey"), "display"));
    }
    cap.keycap->setText(keycap_text(display));
  }
}

void SettingsDialog::_end_capture() {
  const bool was = _capturing;
  _capturing = false;
  _capture_field.reset();
  for (const auto& [id, cap] : _capture_buttons())
    if (cap.keycap && cap.keycap->isChecked()) cap.keycap->setChecked(false);
  _relabel_keycaps(nullptr);
  try {
    releaseKeyboard();
  } catch (...) {
  }
  if (was) _set_parent_hotkey_capture(false);
}

void SettingsDialog::_store_captured_hotkey(const HotkeyBinding& binding) {
  const QString field = _capture_field.value_or(QString());
  log("Settings shortcut recorded (" + (field.isEmpty() ? std::string("record") : field.toStdString()) +
          "): " + (binding.display.empty() ? std::string("not set") : binding.display),
      "debug");
  if (field.startsWith(MODE_PREFIX)) {
    // The mode may have been deleted while its keycap was recording.
    if (util::Json* mode = mode_with_id(*this, field.mid(MODE_PREFIX.size())))
      (*mode)["hotkey"] = binding.to_json();
    return;
  }
  if (field == QLatin1String("veltrin")) {
    _w.veltrin_hotkey = binding;
  } else if (field == QLatin1String("veltrin_novoice")) {
    _w.veltrin_novoice_hotkey = binding;
  } else {
    _w.hotkey = binding;
  }
}

void SettingsDialog::_set_parent_hotkey_capture(bool on) {
  if (!_owner._set_hotkey_capture) return;
  // Reached from the destructor too: nothing may escape.
  try {
    _owner._set_hotkey_capture(on);
  } catch (const std::exception& e) {
    log(std::string("Pausing the global shortcuts failed: ") + e.what(), "warning");
  } catch (...) {
    log("Pausing the global shortcuts failed", "warning");
  }
}

bool SettingsDialog::event(QEvent* event) {
  if (_capturing) {
    switch (event->type()) {
      case QEvent::ShortcutOverride:
        // No shortcut of the window fires on the chord being recorded.
        event->accept();
        return true;
      case QEvent::KeyPress:
        // Tab and Backtab too, which would otherwise move the focus before any key handler.
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
      case QEvent::KeyRelease:
        event->accept();
        return true;
      default:
        break;
    }
  }
  return QDialog::event(event);
}

void SettingsDialog::keyPressEvent(QKeyEvent* event) {
  // Without a recording: the standard handling (Esc cancels, Enter saves).
  if (!_capturing) {
    QDialog::keyPressEvent(event);
    return;
  }
  // Every key belongs to the recorder, Esc and Enter included.
  event->accept();
  const int key = event->key();
  if (key == Qt::Key_Escape) {
    _end_capture();
    return;
  }
  const Qt::KeyboardModifiers held =
      event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
  if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && held == Qt::NoModifier) {
    _store_captured_hotkey(NO_HOTKEY);
    _end_capture();
    return;
  }
  // A lone modifier, a dead key or a key that names nothing: keep listening.
  const std::optional<HotkeyBinding> binding = _hotkey_from_qt_event(*event);
  if (!binding) return;
  _store_captured_hotkey(*binding);
  _end_capture();
}

}  // namespace vv::app
