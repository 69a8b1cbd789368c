/*
 * Talks to a separate process through its standard streams: commands go out as text lines, and
 * JSON objects come back one per line. read_output() turns those lines into state, and start(),
 * request() and wait_text() wait through spin_until for that state to change. The reported objects
 * pile up in events_, which request() searches from a remembered position and keys() and
 * wheel_steps() filter afterwards.
 */
#include "support/paste_target.h"

#include <QJsonDocument>
#include <QProcessEnvironment>

#include <cstdio>

#include "support/x_session.h"

namespace vv::test {

QString paste_target_exe() { return QStringLiteral(VV_TEST_PASTE_TARGET_EXE); }

PasteTarget::PasteTarget(Options options) : options_(std::move(options)) {}

PasteTarget::~PasteTarget() {
  // There is no process to end when start() was never called.
  if (!proc_) return;
  if (proc_->state() != QProcess::NotRunning) {
    proc_->write("quit\n");
    if (!proc_->waitForFinished(3000)) {
      proc_->kill();
      proc_->waitForFinished(3000);
    }
  }
}

bool PasteTarget::start(double timeout_s) {
  proc_ = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The child needs an X11 window whatever platform the test's own environment names.
  env.insert("QT_QPA_PLATFORM", "xcb");
  proc_->setProcessEnvironment(env);
  proc_->setProcessChannelMode(QProcess::SeparateChannels);
  QObject::connect(proc_.get(), &QProcess::readyReadStandardOutput, [this] { read_output(); });
  QObject::connect(proc_.get(), &QProcess::readyReadStandardError,
                   [this] { errors_.append(proc_->readAllStandardError().right(8192)); });
  QStringList args = {"--vv-title", options_.title, "--vv-class", options_.app_class, "--vv-rect",
                      options_.geometry, "--vv-color", options_.color};
  if (options_.drop_area) args << "--vv-drop";
  if (options_.expose_delay_ms > 0) args << "--vv-expose-delay" << QString::number(options_.expose_delay_ms);
  proc_->start(paste_target_exe(), args);
  if (!proc_->waitForStarted(5000)) return false;
  // The wait also ends when the process dies, so a failed start does not use up the whole timeout.
  // A non-zero wid_ is the sign of success.
  spin_until([this] { return wid_ != 0 || proc_->state() == QProcess::NotRunning; }, timeout_s);
  if (wid_ == 0)
    std::fprintf(stderr, "paste target did not come up (%s, exit %d): %s\n",
                 proc_->state() == QProcess::NotRunning ? "ended" : "still running", proc_->exitCode(),
                 errors_.constData());
  return wid_ != 0;
}

void PasteTarget::read_output() {
  pending_.append(proc_->readAllStandardOutput());
  int nl;
  // One read may hold several lines or end inside one. The unfinished tail stays in pending_ until
  // its newline arrives.
  while ((nl = pending_.indexOf('\n')) >= 0) {
    const QByteArray line = pending_.left(nl);
    pending_.remove(0, nl + 1);
    const QJsonObject obj = QJsonDocument::fromJson(line).object();
    // A line that is not a JSON object parses to an empty one and is skipped.
    if (obj.isEmpty()) continue;
    const QString event = obj.value("event").toString();
    if (event == "ready") {
      pid_ = obj.value("pid").toInteger();
      wid_ = static_cast<std::uint64_t>(obj.value("wid").toInteger());
    } else if (event == "changed" || event == "text") {
      text_ = obj.value("text").toString();
    }
    events_.push_back(obj);
  }
}

std::optional<QJsonObject> PasteTarget::request(const QString& command, double timeout_s) {
  if (!proc_ || proc_->state() != QProcess::Running) return std::nullopt;
  const QString name = command.section(' ', 0, 0);
  // Taken before the command is written, so an older answer of the same name is not mistaken for
  // this one. With 5 events recorded, the search starts at index 5.
  const size_t seen = events_.size();
  proc_->write((command + "\n").toUtf8());
  std::optional<QJsonObject> answer;
  spin_until(
      [&] {
        for (size_t i = seen; i < events_.size(); ++i) {
          if (events_[i].value("event").toString() == name) {
            answer = events_[i];
            return true;
          }
        }
        return false;
      },
      timeout_s);
  return answer;
}

std::vector<QString> PasteTarget::keys() const {
  std::vector<QString> out;
  for (const auto& e : events_)
    if (e.value("event").toString() == "key") out.push_back(e.value("key").toString());
  return out;
}

int PasteTarget::wheel_steps() const {
  int steps = 0;
  for (const auto& e : events_)
    if (e.value("event").toString() == "wheel") ++steps;
  return steps;
}

bool PasteTarget::wait_text(const QString& expected, double timeout_s) {
  return spin_until([&] { return text_ == expected; }, timeout_s);
}

}  // namespace vv::test
