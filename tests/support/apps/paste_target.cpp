// A tiny foreign application for desktop tests: one window with a line edit, run as its own
// process. It reports on standard output, one JSON object per line, what it received (text
// changes, Enter, wheel turns, every key press with its key name such as "Esc" or "R", and an
// image pasted with Ctrl+V: its size, its centre pixel and how many pixels differ from that
// one) and answers commands read from standard input:
//   clipboard | text | activate | minimize | clear | quit | droparea
//   copy_text <text> | copy_image <width> <height> <#rrggbb>
// With --vv-drop, a drop area below the line edit takes what is dragged onto it (copy) and
// reports each drop: its formats, URLs, text and whether it carries an image; "droparea"
// answers its place on the screen.
// Options (named so the toolkit does not take them as its own -title/-geometry):
//   --vv-title T, --vv-class C (the WM_CLASS class), --vv-rect x,y,w,h, --vv-color #rrggbb,
//   --vv-expose-delay MS (each exposed part is repainted only MS ms later, like a busy
//   application on a loaded machine).
#include <QApplication>
#include <QExposeEvent>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <cstdio>

namespace {

void emit_line(const QJsonObject& obj) {
  const QByteArray line = QJsonDocument(obj).toJson(QJsonDocument::Compact);
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Repaints what an expose uncovered only a while later, without holding the event loop back
// (keys, pastes and clipboard requests are answered as usual meanwhile).
class SlowExpose : public QObject {
 public:
  explicit SlowExpose(int ms) : ms_(ms) {}
  // Only once the window has been painted whole: its first exposes pass at once.
  void arm() { armed_ = true; }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Expose || passing_ || !armed_) return false;
    auto* window = qobject_cast<QWindow*>(watched);
    if (!window) return false;
    const QRegion region = static_cast<QExposeEvent*>(event)->region();
    QTimer::singleShot(ms_, window, [this, window, region] {
      passing_ = true;
      QExposeEvent later(region);
      QCoreApplication::sendEvent(window, &later);
      passing_ = false;
    });
    return true;
  }

 private:
  int ms_;
  bool passing_ = false;
  bool armed_ = false;
};

class InputReporter : public QObject {
 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    // The window sees each wheel step and key press once, before it is routed to a widget.
    if (!qobject_cast<QWindow*>(obj)) return false;
    if (ev->type() == QEvent::Wheel) {
      auto* w = static_cast<QWheelEvent*>(ev);
      emit_line({{"event", "wheel"}, {"dx", w->angleDelta().x()}, {"dy", w->angleDelta().y()}});
    } else if (ev->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(ev);
      emit_line({{"event", "key"}, {"key", QKeySequence(k->key()).toString(QKeySequence::PortableText)}});
      if (k->matches(QKeySequence::Paste)) report_image();
    }
    return false;
  }

 private:
  // A line edit takes only text: an image on the clipboard is received (and reported) here.
  static void report_image() {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data || !data->hasImage() || data->hasText()) return;
    const QImage img = qvariant_cast<QImage>(data->imageData()).convertToFormat(QImage::Format_RGB32);
    if (img.isNull()) return;
    const QRgb centre = img.pixel(img.width() / 2, img.height() / 2);
    qint64 odd = 0;
    for (int y = 0; y < img.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
      for (int x = 0; x < img.width(); ++x) odd += row[x] != centre;
    }
    emit_line({{"event", "image"},
               {"w", img.width()},
               {"h", img.height()},
               {"pixel", QColor(centre).name()},
               {"odd_pixels", odd}});
  }
};

// Takes every drag that offers anything, as a copy, and reports what a drop brought.
class DropArea : public QLabel {
 public:
  DropArea() : QLabel(QStringLiteral("drop here")) {
    setAcceptDrops(true);
    setAlignment(Qt::AlignCenter);
    setMinimumHeight(90);
    setStyleSheet(QStringLiteral("QLabel { background: #c8d8ff; border: 1px dashed #335; }"));
  }

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override {
    e->setDropAction(Qt::CopyAction);
    e->accept();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    e->setDropAction(Qt::CopyAction);
    e->accept();
  }
  void dropEvent(QDropEvent* e) override {
    const QMimeData* d = e->mimeData();
    QJsonArray formats, urls;
    for (const QString& f : d->formats()) formats.append(f);
    for (const QUrl& u : d->urls()) urls.append(u.toString());
    QJsonObject out{{"event", "drop"}, {"formats", formats}, {"urls", urls}, {"has_text", d->hasText()},
                    {"text", d->hasText() ? d->text() : QString()}, {"has_image", d->hasImage()}};
    if (d->hasImage()) {
      const QImage img = qvariant_cast<QImage>(d->imageData());
      out["image_w"] = img.width();
      out["image_h"] = img.height();
    }
    e->setDropAction(Qt::CopyAction);
    e->accept();
    emit_line(out);
  }
};

QString arg_value(const QStringList& args, const QString& name, const QString& fallback) {
  const int i = args.indexOf(name);
  return (i >= 0 && i + 1 < args.size()) ? args.at(i + 1) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  QApplication::setApplicationName(arg_value(args, "--vv-class", "VvPasteTarget"));

  QWidget window;
  window.setWindowTitle(arg_value(args, "--vv-title", "VV Paste Target"));
  const QString color = arg_value(args, "--vv-color", "#dddddd");
  window.setStyleSheet("QWidget#target { background: " + color + "; }");
  window.setObjectName("target");
  window.setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(&window);
  auto* entry = new QLineEdit(&window);
  layout->addWidget(entry);
  DropArea* drop = nullptr;
  if (args.contains(QStringLiteral("--vv-drop"))) {
    drop = new DropArea();
    layout->addWidget(drop);
  }
  layout->addStretch(1);
  const QStringList geo = arg_value(args, "--vv-rect", "100,100,360,240").split(',');
  if (geo.size() == 4) window.setGeometry(geo[0].toInt(), geo[1].toInt(), geo[2].toInt(), geo[3].toInt());

  QObject::connect(entry, &QLineEdit::textChanged, [](const QString& text) {
    emit_line({{"event", "changed"}, {"text", text}});
  });
  QObject::connect(entry, &QLineEdit::returnPressed, [] { emit_line({{"event", "enter"}}); });
  InputReporter input_reporter;
  app.installEventFilter(&input_reporter);

  QClipboard* clipboard = QApplication::clipboard();
  auto handle = [&](const QString& line) {
    const QString cmd = line.section(' ', 0, 0);
    const QString rest = line.section(' ', 1);
    if (cmd == "clipboard") {
      const QMimeData* data = clipboard->mimeData();
      QJsonObject out{{"event", "clipboard"}};
      out["has_text"] = data && data->hasText();
      out["text"] = data && data->hasText() ? data->text() : QString();
      out["has_image"] = data && data->hasImage();
      if (data && data->hasImage()) {
        const QImage img = clipboard->image();
        out["image_w"] = img.width();
        out["image_h"] = img.height();
        out["pixel"] = img.isNull() ? QString() : QColor(img.pixel(0, 0)).name();
      }
      QJsonArray formats;
      if (data)
        for (const QString& f : data->formats()) formats.append(f);
      out["formats"] = formats;
      emit_line(out);
    } else if (cmd == "text") {
      emit_line({{"event", "text"}, {"text", entry->text()}});
    } else if (cmd == "copy_text") {
      clipboard->setText(rest);
      emit_line({{"event", "copy_text"}});
    } else if (cmd == "copy_image") {
      const QStringList p = rest.split(' ');
      QImage img(p.value(0).toInt(), p.value(1).toInt(), QImage::Format_RGB32);
      img.fill(QColor(p.value(2)));
      clipboard->setImage(img);
      emit_line({{"event", "copy_image"}});
    } else if (cmd == "activate") {
      window.showNormal();
      window.raise();
      window.activateWindow();
      entry->setFocus();
      emit_line({{"event", "activate"}});
    } else if (cmd == "minimize") {
      window.showMinimized();
      emit_line({{"event", "minimize"}});
    } else if (cmd == "clear") {
      entry->clear();
      emit_line({{"event", "clear"}});
    } else if (cmd == "droparea") {
      const QRect r = drop ? QRect(drop->mapToGlobal(QPoint(0, 0)), drop->size()) : QRect();
      emit_line({{"event", "droparea"}, {"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}});
    } else if (cmd == "quit") {
      app.quit();
    }
  };

  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n <= 0) {
      input.setEnabled(false);
      app.quit();
      return;
    }
    pending.append(buf, n);
    int nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const QString line = QString::fromUtf8(pending.left(nl));
      pending.remove(0, nl + 1);
      handle(line);
    }
  });

  window.show();
  SlowExpose slow_expose(arg_value(args, "--vv-expose-delay", "0").toInt());
  if (args.contains(QStringLiteral("--vv-expose-delay")) && window.windowHandle()) {
    window.windowHandle()->installEventFilter(&slow_expose);
    QTimer::singleShot(1000, &slow_expose, [&slow_expose] { slow_expose.arm(); });
  }
  entry->setFocus();
  // Ready once the window is on screen and the window manager has given it the focus.
  QTimer ready;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    if (!window.windowHandle() || !window.windowHandle()->isExposed()) return;
    ready.stop();
    emit_line({{"event", "ready"},
               {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
               {"wid", static_cast<qint64>(window.winId())}});
  });
  ready.start(20);
  return app.exec();
}
