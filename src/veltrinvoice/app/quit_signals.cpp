#include "veltrinvoice/app/quit_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <iterator>
#include <cstring>
#include <utility>

#include "veltrinvoice/core/logging_setup.h"

#ifdef _WIN32
// A Windows GUI process is not ended by these signals.
namespace vv::app {
std::string quit_signal_name(int sig) { return "signal " + std::to_string(sig); }
QuitSignalWatch::QuitSignalWatch(std::function<void(int)> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {}
QuitSignalWatch::~QuitSignalWatch() = default;
void QuitSignalWatch::_drain() {}
}  // namespace vv::app
#else

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace vv::app {

namespace {

constexpr int QUIT_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM};

// Read end, write end. Plain ints: the handler reads the write end.
int g_pipe[2] = {-1, -1};
// What each signal did before the watch, given back afterwards.
struct sigaction g_before[std::size(QUIT_SIGNALS)];
bool g_installed[std::size(QUIT_SIGNALS)] = {};

// Async-signal-safe: one write, errno kept for whatever the signal interrupted. A full pipe
// (signals arriving faster than the loop drains them) loses nothing that matters: one pending
// byte already asks for the quit.
void on_quit_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (g_pipe[1] >= 0) (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

bool open_pipe() {
  if (::pipe(g_pipe) != 0) return false;
  for (int fd : g_pipe) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      const int saved = errno;
      for (int& f : g_pipe) ::close(std::exchange(f, -1));
      errno = saved;
      return false;
    }
  }
  return true;
}

void close_pipe() {
  for (int& fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::string quit_signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(sig);
  }
}

QuitSignalWatch::QuitSignalWatch(std::function<void(int)> on_signal, QObject* parent)
    : QObject(parent), on_signal_(std::move(on_signal)) {
  if (g_pipe[0] >= 0) {
    log("Quit signals are already watched", "warning");
    return;
  }
  if (!open_pipe()) {
    log(std::string("Quit signals: no pipe (") + std::strerror(errno) + ") — they end the app without its quit steps",
        "warning");
    return;
  }
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { _drain(); });
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // other threads' blocking calls go on as if nothing happened
  active_ = true;
  for (std::size_t i = 0; i < std::size(QUIT_SIGNALS); ++i) {
    const int sig = QUIT_SIGNALS[i];
    // A signal the app was started to ignore (nohup's SIGHUP, SIGINT of a background job) stays
    // ignored.
    if (::sigaction(sig, nullptr, &g_before[i]) == 0 && g_before[i].sa_handler == SIG_IGN) continue;
    g_installed[i] = ::sigaction(sig, &sa, &g_before[i]) == 0;
    if (!g_installed[i]) {
      log("Quit signals: " + quit_signal_name(sig) + " keeps its default action (" + std::strerror(errno) + ")",
          "warning");
      active_ = false;
    }
  }
}

QuitSignalWatch::~QuitSignalWatch() {
  if (!notifier_) return;
  for (std::size_t i = 0; i < std::size(QUIT_SIGNALS); ++i) {
    if (g_installed[i]) (void)::sigaction(QUIT_SIGNALS[i], &g_before[i], nullptr);
    g_installed[i] = false;
  }
  notifier_->setEnabled(false);
  close_pipe();
}

void QuitSignalWatch::_drain() {
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (on_signal_) on_signal_(buf[i]);
  }
}

}  // namespace vv::app

#endif
