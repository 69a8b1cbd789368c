#include "veltrinvoice/winsys/clipboard_safe.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

#include "veltrinvoice/core/logging_setup.h"

namespace vv::clipboard_safe {

namespace {

QClipboard* system_clipboard() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    throw std::runtime_error("no QApplication for clipboard access");
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) throw std::runtime_error("no clipboard");
  return clipboard;
}

QString to_qstring(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

std::optional<ClipboardSnapshot> snapshot() {
  try {
    QClipboard* clipboard = system_clipboard();
    ClipboardSnapshot snap;
    const QMimeData* content = clipboard->mimeData(QClipboard::Clipboard);
    if (!content) return snap;
    if (content->hasText()) snap.text = content->text();
    if (content->hasHtml()) snap.html = content->html();
    if (content->hasUrls()) snap.urls = content->urls();
    if (content->hasImage()) snap.image = clipboard->image(QClipboard::Clipboard);
    snap.empty = !snap.text && !snap.html && !snap.urls && !snap.image;
    return snap;
  } catch (const std::exception& e) {
    vv::log(std::string("clipboard snapshot failed: ") + e.what(), "warning");
    return std::nullopt;
  }
}

void apply_snapshot(QClipboard* clipboard, const std::optional<ClipboardSnapshot>& snap) {
  if (!clipboard) throw std::runtime_error("no clipboard");
  if (!snap || snap->empty) {
    clipboard->clear(QClipboard::Clipboard);
    return;
  }
  auto* data = new QMimeData;
  if (snap->html) data->setHtml(*snap->html);
  if (snap->text) data->setText(*snap->text);
  if (snap->urls && !snap->urls->isEmpty()) data->setUrls(*snap->urls);
  if (snap->image && !snap->image->isNull()) data->setImageData(*snap->image);
  clipboard->setMimeData(data, QClipboard::Clipboard);  // the clipboard owns it now
}

bool restore_if_ours(QClipboard* clipboard, const std::optional<ClipboardSnapshot>& snap, std::string_view payload) {
  try {
    if (!clipboard) throw std::runtime_error("no clipboard");
    if (clipboard->text(QClipboard::Clipboard) != to_qstring(payload)) return false;
    apply_snapshot(clipboard, snap);
    return true;
  } catch (const std::exception& e) {
    vv::log(std::string("clipboard restore failed: ") + e.what(), "warning");
    return false;
  }
}

void schedule_restore(const std::optional<ClipboardSnapshot>& snap, std::string_view payload, int delay_ms) {
  if (!snap) return;
  QClipboard* clipboard = nullptr;
  try {
    clipboard = system_clipboard();
  } catch (const std::exception& e) {
    vv::log(std::string("clipboard restore not scheduled: ") + e.what(), "warning");
    return;
  }
  // The clipboard object is the timer's context: the restore runs on its (the GUI) thread and
  // is dropped with it.
  QTimer::singleShot(std::max(1, delay_ms), clipboard,
                     [clipboard, snap, text = std::string(payload)] { restore_if_ours(clipboard, snap, text); });
}

}  // namespace vv::clipboard_safe
