// A tiny scrolling application for whole-page capture tests, run as its own process: a fixed
// header, a scroll area over a tall generated page of coloured bands with text-like marks, and
// a fixed footer, all in one window. One wheel notch scrolls a known number of rows. At start
// it writes its own rendering of header, whole page and footer, one under the other, to the
// file named by --vv-expect, then reports on standard output, one JSON object per line:
//   {"event": "ready", "wid", "header", "view", "footer", "page", "viewport_width", "notch"}
// Commands on standard input: position (answers {"event": "position", "value"}) | quit.
// Options: --vv-title T, --vv-rect x,y,w (the height follows from the parts), --vv-page rows,
// --vv-view rows, --vv-notch rows, --vv-expect path.
#include <QApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

void emit_line(const QJsonObject& obj) {
  const QByteArray line = QJsonDocument(obj).toJson(QJsonDocument::Compact);
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QString arg_value(const QStringList& args, const QString& name, const QString& fallback) {
  const int i = args.indexOf(name);
  return (i >= 0 && i + 1 < args.size()) ? args.at(i + 1) : fallback;
}

std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Bands of 24 rows in colours far apart; inside each band, rows of dark "words" whose layout
// changes every 3 rows, so that rows differ from their neighbours the way lines of text do and
// no stretch of the page repeats.
QImage page_image(int width, int rows, std::uint32_t seed) {
  static const QColor bands[] = {QColor("#F4D35E"), QColor("#7FD1B9"), QColor("#F28482"), QColor("#84A59D"),
                                 QColor("#A0C4FF"), QColor("#FFADAD"), QColor("#CDB4DB"), QColor("#90BE6D"),
                                 QColor("#F9C74F"), QColor("#43AA8B"), QColor("#FF8FAB"), QColor("#BDE0FE")};
  QImage img(width, rows, QImage::Format_RGB32);
  QPainter p(&img);
  for (int top = 0; top < rows; top += 24) {
    const int band = top / 24;
    p.fillRect(0, top, width, 24, bands[mix(seed + static_cast<std::uint32_t>(band) * 7919U) % 12]);
    for (int line = 4; line < 20; line += 3) {
      std::uint32_t r = mix(seed * 31U + static_cast<std::uint32_t>(top + line));
      for (int x = 4 + static_cast<int>(r % 9); x < width;) {
        r = mix(r);
        const int word = 8 + static_cast<int>(r % 36);
        p.fillRect(x, top + line, std::min(word, width - x), 3, QColor(20 + static_cast<int>(r % 40), 24, 32));
        x += word + 6 + static_cast<int>((r >> 8) % 9);
      }
    }
  }
  p.end();
  return img;
}

QImage bar_image(int width, int rows, const QColor& base, std::uint32_t seed) {
  QImage img(width, rows, QImage::Format_RGB32);
  img.fill(base);
  QPainter p(&img);
  std::uint32_t r = mix(seed);
  for (int x = 10; x < width - 10; x += 30) {
    r = mix(r);
    p.fillRect(x, rows / 3, 18, rows / 3, QColor::fromHsv(static_cast<int>(r % 360), 160, 230));
  }
  p.end();
  return img;
}

QLabel* picture_label(const QImage& img, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(QPixmap::fromImage(img));
  label->setFixedSize(img.size());
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setContentsMargins(0, 0, 0, 0);
  return label;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  QApplication::setApplicationName("VvScrollPage");
  const QStringList geo = arg_value(args, "--vv-rect", "100,80,400").split(',');
  const int width = geo.value(2).toInt() > 0 ? geo.value(2).toInt() : 400;
  const int page_rows = arg_value(args, "--vv-page", "1560").toInt();
  const int view_rows = arg_value(args, "--vv-view", "360").toInt();
  const int notch = arg_value(args, "--vv-notch", "40").toInt();
  constexpr int header_rows = 60, footer_rows = 30;

  const QImage header = bar_image(width, header_rows, QColor("#1E2A38"), 1);
  const QImage footer = bar_image(width, footer_rows, QColor("#3A2A1E"), 2);
  const QImage page = page_image(width, page_rows, 3);

  const QString expect = arg_value(args, "--vv-expect", "");
  if (!expect.isEmpty()) {
    QImage whole(width, header_rows + page_rows + footer_rows, QImage::Format_RGB32);
    QPainter p(&whole);
    p.drawImage(0, 0, header);
    p.drawImage(0, header_rows, page);
    p.drawImage(0, header_rows + page_rows, footer);
    p.end();
    if (!whole.save(expect, "PNG")) return 2;
  }

  QWidget window;
  window.setWindowTitle(arg_value(args, "--vv-title", "VV Scroll Page"));
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(picture_label(header, &window));
  auto* area = new QScrollArea(&window);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  area->setWidget(picture_label(page, area));
  area->setFixedSize(width, view_rows);
  layout->addWidget(area);
  layout->addWidget(picture_label(footer, &window));
  // One notch moves `notch` rows: one wheel line of `notch` rows.
  QApplication::setWheelScrollLines(1);
  area->verticalScrollBar()->setSingleStep(notch);
  window.setFixedSize(width, header_rows + view_rows + footer_rows);
  window.move(geo.value(0).toInt(), geo.value(1).toInt());

  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[1024];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n <= 0) {
      input.setEnabled(false);
      app.quit();
      return;
    }
    pending.append(buf, n);
    int nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const QString line = QString::fromUtf8(pending.left(nl)).trimmed();
      pending.remove(0, nl + 1);
      if (line == "position")
        emit_line({{"event", "position"}, {"value", area->verticalScrollBar()->value()}});
      else if (line == "quit")
        app.quit();
    }
  });

  window.show();
  QTimer ready;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    if (!window.windowHandle() || !window.windowHandle()->isExposed()) return;
    ready.stop();
    emit_line({{"event", "ready"},
               {"wid", static_cast<qint64>(window.winId())},
               {"header", header_rows},
               {"view", view_rows},
               {"footer", footer_rows},
               {"page", page_rows},
               {"viewport_width", area->viewport()->width()},
               {"notch", notch}});
  });
  ready.start(20);
  return app.exec();
}
