#pragma once
// Drives the tiny target application (tests/support/apps/paste_target.cpp) as a real second
// process on the test desktop: start it, send it commands, and read what it reports.
#include <QJsonObject>
#include <QProcess>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vv::test {

class PasteTarget {
 public:
  struct Options {
    QString title = "VV Paste Target";
    QString app_class = "VvPasteTarget";
    QString geometry = "100,100,360,240";  // x,y,w,h
    QString color = "#dddddd";
    // A drop area below the line edit that reports every drop (off: the window is all colour).
    bool drop_area = false;
    // Each exposed part of the window is repainted only this much later (0: at once).
    int expose_delay_ms = 0;
  };

  explicit PasteTarget(Options options);
  PasteTarget() : PasteTarget(Options{}) {}
  ~PasteTarget();

  // Starts the process and waits until its window is exposed; when it does not come up, says why
  // on standard error.
  bool start(double timeout_s = 15);
  qint64 pid() const { return pid_; }
  std::uint64_t window() const { return wid_; }
  const Options& options() const { return options_; }

  // Sends one command line and waits for the answer event named like the command.
  std::optional<QJsonObject> request(const QString& command, double timeout_s = 10);
  // Events reported so far, in order.
  std::vector<QJsonObject> events() const { return events_; }
  // The last text the line edit reported.
  QString text() const { return text_; }
  int wheel_steps() const;
  // Names of the keys pressed in the window so far ("Esc", "R", "Ctrl", ...), in order.
  std::vector<QString> keys() const;
  bool wait_text(const QString& expected, double timeout_s = 10);

 private:
  void read_output();
  Options options_;
  std::unique_ptr<QProcess> proc_;
  QByteArray pending_;
  QByteArray errors_;
  std::vector<QJsonObject> events_;
  QString text_;
  qint64 pid_ = 0;
  std::uint64_t wid_ = 0;
};

// Path of the built target application.
QString paste_target_exe();

}  // namespace vv::test
