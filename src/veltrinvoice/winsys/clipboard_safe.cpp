#include "veltrinvoice/winsys/clipboard_safe.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImageReader>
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

// What an image on the clipboard may come as: Qt's own flavour, or a format an image plugin reads.
bool offers_image(const QStringList& formats) {
  static const QStringList readable = [] {
    QStringList out;
    for (const QByteArray& type : QImageReader::supportedMimeTypes()) out << QString::fromLatin1(type);
    return out;
  }();
  if (formats.contains(QLatin1StringView("application/x-qt-image"))) return true;
  return std::any_of(formats.begin(), formats.end(), [](const QString& f) { return readable.contains(f); });
}

QString to_qstring(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

std::optional<ClipboardSnapshot> snapshot() {
  try {
    QClipboard* clipboard = system_clipboard();
    ClipboardSnapshot snap;
    const QMimeData* content = clipboard->mimeData(QClipboard::Clipboard);
    if (!content) return snap;
    // The formats once: each has...() of another application's clipboard asks the X server
    // again, and the image test lists the image plugins every time.
    const QStringList formats = content->formats();
    const auto has = [&](QLatin1StringView f) { return formats.contains(f); };
    const bool urls = has(QLatin1StringView("text/uri-list"));
    if (has(QLatin1StringView("text/plain")) || urls) snap.text = content->text();  // a URL list is text too
    if (has(QLatin1StringView("text/html"))) snap.html = content->html();
    if (urls) snap.urls = content->urls();
    if (offers_image(formats)) snap.image = qvariant_cast<QImage>(content->imageData());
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
