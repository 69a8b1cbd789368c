/*
 * Writes the application's log and turns crashes into reports. start takes effect once: it rotates
 * old logs, opens the session log, publishes the state and then installs the crash hooks. Log
 * calls and Qt messages meet in write_record, which falls back to standard error while there is no
 * file. Exceptions nobody caught are described, logged and written to a crash report that copies
 * the session log. The fatal-signal path takes no locks and reads plain globals, so what it needs
 * must be prepared beforehand. Logging is allowed while init_mu is held, but not while file_mu is.
 */
#include "veltrinvoice/core/logging_setup.h"

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "veltrinvoice/core/build_profile.h"
#include "veltrinvoice/core/paths.h"
#include "veltrinvoice/util/env.h"
#include "veltrinvoice/util/executable.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/util/throw_trace.h"
#include "veltrinvoice/util/unicode.h"

namespace vv {

namespace fs = std::filesystem;

// Any letter case of true switches debug on; 1 or yes do not, nor does an unset variable.
bool debug_flag_from(const std::optional<std::string>& whisper_debug) {
  if (!whisper_debug) return false;
  return util::to_lower(*whisper_debug) == "true";
}

namespace {

bool g_debug = debug_flag_from(util::getenv_opt("WHISPER_DEBUG"));
std::string g_mode = g_debug ? "DEV" : "PROD";

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Matching is exact and in lower case; an unknown word is logged as info instead of being lost.
Level parse_level(std::string_view level) {
  if (level == "debug") return Level::Debug;
  if (level == "warning") return Level::Warning;
  if (level == "error") return Level::Error;
  if (level == "critical") return Level::Critical;
  return Level::Info;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "INFO";
}

// Logging state. The descriptors are plain ints that the fatal-signal handler reads too.
struct LogState {
  // Held by start while it logs, so write_record must not take it; it also guards folder and
  // session_path.
  std::mutex init_mu;
  std::atomic<bool> started{false};
  std::mutex file_mu;   // one record at a time into the session log
  std::mutex err_mu;    // one record at a time onto standard error
  fs::path folder;
  std::optional<fs::path> session_path;
  std::thread::id main_thread;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: threads may log during static teardown
  return *s;
}

volatile sig_atomic_t g_file_fd = -1;      // the session log, opened once
volatile sig_atomic_t g_stderr_on = 0;     // debug mode mirrors records to standard error
std::atomic<long> g_utc_offset{0};         // seconds east of UTC, refreshed by every record

// write may take just part of the data, so the loop goes on from where it stopped. Errors other
// than an interrupted call end it quietly, since there is nowhere left to report them. The one
// system call it makes is write, which lets the signal handler use it.
void write_all(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::tm local_now(std::time_t* out_t = nullptr) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Kept for the signal handler, which may not call localtime_r and adds this offset to UTC
  // itself.
  g_utc_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  if (out_t) *out_t = t;
  return tm;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
  char buf[64] = {};
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string platform_text() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string runtime_text() {
  std::string compiler;
#if defined(__clang__)
  compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
  compiler = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
             std::to_string(__GNUC_PATCHLEVEL__);
#else
  compiler = "unknown compiler";
#endif
  // The language version is cut out of __cplusplus: 202002 / 100 is 2020, and 2020 % 100 gives 20.
  return std::string("Qt ") + qVersion() + ", " + compiler + ", C++" + std::to_string(__cplusplus / 100 % 100);
}

std::vector<std::string> failure_lines(const Failure& f) {
  std::vector<std::string> out;
  out.push_back(f.message.empty() ? f.kind : f.kind + ": " + f.message);
  for (const auto& frame : f.stack) out.push_back("  at " + frame);
  return out;
}

// Builds the whole record, extra lines included, in one string before locking, so that records of
// different threads do not mix and the lock is held just for the write.
void write_record(Level level, std::string_view message, const std::vector<std::string>& extra) {
  LogState& s = state();
  // The acquire pairs with the release in start: a thread that sees started also sees the
  // descriptor stored before it.
  if (!s.started.load(std::memory_order_acquire) || g_file_fd < 0) {
    // No session log: warnings and errors go to standard error as bare messages.
    if (level < Level::Warning) return;
    std::string text(message);
    for (const auto& l : extra) text += "\n" + l;
    text += "\n";
    std::lock_guard lock(s.err_mu);
    write_all(2, text.data(), text.size());
    return;
  }
  const std::tm tm = local_now();
  std::string name = util::current_thread_name();
  char lvl[16];
  std::snprintf(lvl, sizeof lvl, "%-8s", level_name(level));
  std::string line = "[" + format_tm(tm, "%Y-%m-%d %H:%M:%S") + "] [" + lvl + "] [" + name + "] ";
  line.append(message);
  for (const auto& l : extra) line += "\n" + l;
  line += "\n";
  {
    std::lock_guard lock(s.file_mu);
    // Read again under the lock, because shutdown_logging may have closed the file since the check
    // above; by then the same number could belong to another file.
    const int fd = g_file_fd;
    if (fd >= 0) write_all(fd, line.data(), line.size());
  }
  if (g_stderr_on) {
    std::string err = "[" + format_tm(tm, "%H:%M:%S") + "] [" + level_name(level) + "] ";
    err.append(message);
    for (const auto& l : extra) err += "\n" + l;
    err += "\n";
    std::lock_guard lock(s.err_mu);
    write_all(2, err.data(), err.size());
  }
}

// Records of Qt and other libraries: info and above, or debug and above in debug mode.
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  Level level = Level::Info;
  switch (type) {
    case QtDebugMsg: level = Level::Debug; break;
    case QtInfoMsg: level = Level::Info; break;
    case QtWarningMsg: level = Level::Warning; break;
    case QtCriticalMsg: level = Level::Error; break;
    case QtFatalMsg: level = Level::Critical; break;
  }
  if (level == Level::Debug && !g_debug) return;
  std::string msg = text.toStdString();
  // A named category goes in front of the text, as in "qt.network: text"; Qt's unnamed one is
  // called default and adds nothing.
  if (context.category && std::strcmp(context.category, "default") != 0) msg = std::string(context.category) + ": " + msg;
  write_record(level, msg, {});
  // The toolkit ends the process after a fatal message: whoever started it learns why even
  // when records go only to the log file.
  if (type == QtFatalMsg && !g_stderr_on) {
    const std::string line = "VeltrinVoice: " + msg + "\n";
    write_all(2, line.data(), line.size());
  }
}

// --- fatal signals (async-signal-safe: no allocation, no locks, no stdio) ----------------

char g_alt_stack[64 * 1024];

// Appends and returns the new end. One byte stays free for a terminator, which is not written
// here, and text that does not fit is cut.
size_t put_str(char* buf, size_t pos, size_t cap, const char* s) noexcept {
  while (*s && pos + 1 < cap) buf[pos++] = *s++;
  return pos;
}

// Digits come out last first, so they are collected in tmp and copied backwards. Zeros fill up to
// width, not counting the sign: at width 2, 7 gives 07 and -5 gives -05.
size_t put_num(char* buf, size_t pos, size_t cap, long v, int width) noexcept {
  char tmp[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && n < 20);
  while (n < width && n < 20) tmp[n++] = '0';
  if (neg && pos + 1 < cap) buf[pos++] = '-';
  while (n > 0 && pos + 1 < cap) buf[pos++] = tmp[--n];
  return pos;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long z, long& y, unsigned& m, unsigned& d) noexcept {
  // Counting from 1 March of year 0 puts the leap day at the end of a year. Day 0 becomes 719468,
  // which is era 4 and day 135080 of it, then year 369 and day 306 of that year; mp is 10, so the
  // result is 1 January, and m <= 2 adds the year that makes it 1970.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long>(yoe) + era * 400 + (m <= 2);
}

// Reports a SIGSEGV or SIGABRT from inside the handler and then lets the signal end the process.
// The text is put together in stack buffers with put_str and put_num, and neither log mutex is
// taken, since the interrupted thread may be holding one.
void fatal_signal_handler(int sig) {
  const int saved_errno = errno;
  const char* sig_name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGABRT ? "SIGABRT" : "signal";
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long local = static_cast<long>(ts.tv_sec) + g_utc_offset.load(std::memory_order_relaxed);
  long days = local / 86400;
  long secs = local % 86400;
  // Division rounds toward zero, so a time before 1970 has to move down a day: -3600 gives day 0
  // and -3600 seconds, corrected to day -1 and 82800, which is 23:00.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  long year;
  unsigned month, day;
  civil_from_days(days, year, month, day);

  char name[64] = {};
  const char* own = util::detail::thread_name_for_signal();
  if (own && own[0]) {
    size_t i = 0;
    for (; own[i] && i + 1 < sizeof name; ++i) name[i] = own[i];
  } else if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || !name[0]) {
    name[0] = '?';
    name[1] = '\0';
  }

  char clock[16];
  size_t c = 0;
  c = put_num(clock, c, sizeof clock, secs / 3600, 2);
  c = put_str(clock, c, sizeof clock, ":");
  c = put_num(clock, c, sizeof clock, secs / 60 % 60, 2);
  c = put_str(clock, c, sizeof clock, ":");
  c = put_num(clock, c, sizeof clock, secs % 60, 2);
  clock[c] = '\0';

  char what[64];
  size_t w = 0;
  w = put_str(what, w, sizeof what, "Fatal signal received: ");
  w = put_str(what, w, sizeof what, sig_name);
  w = put_str(what, w, sizeof what, " (");
  w = put_num(what, w, sizeof what, sig, 1);
  w = put_str(what, w, sizeof what, ")\n");
  what[w] = '\0';

  void* frames[64];
  const int count = ::backtrace(frames, 64);

  const int fd = g_file_fd;
  if (fd >= 0) {
    char line[256];
    size_t p = 0;
    p = put_str(line, p, sizeof line, "[");
    p = put_num(line, p, sizeof line, year, 4);
    p = put_str(line, p, sizeof line, "-");
    p = put_num(line, p, sizeof line, month, 2);
    p = put_str(line, p, sizeof line, "-");
    p = put_num(line, p, sizeof line, day, 2);
    p = put_str(line, p, sizeof line, " ");
    p = put_str(line, p, sizeof line, clock);
    p = put_str(line, p, sizeof line, "] [CRITICAL] [");
    p = put_str(line, p, sizeof line, name);
    p = put_str(line, p, sizeof line, "] ");
    p = put_str(line, p, sizeof line, what);
    write_all(fd, line, p);
    ::backtrace_symbols_fd(frames, count, fd);
    ::fsync(fd);
  }
  if (g_stderr_on || fd < 0) {
    char line[160];
    size_t p = 0;
    if (fd >= 0) {
      p = put_str(line, p, sizeof line, "[");
      p = put_str(line, p, sizeof line, clock);
      p = put_str(line, p, sizeof line, "] [CRITICAL] ");
    }
    p = put_str(line, p, sizeof line, what);
    write_all(2, line, p);
    ::backtrace_symbols_fd(frames, count, 2);
  }

  // End the process the way the signal would have.
  struct sigaction dfl {};
  // The signal is blocked while its handler runs. With the default action back and the signal
  // unblocked, raise takes effect at once, and the parent sees death by this signal instead of an
  // ordinary exit.
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  errno = saved_errno;
  ::raise(sig);
}

// Reports the exception in flight, if there is one, and aborts. The flag lets just the first
// caller report, so a failure during reporting or on another thread goes straight to abort. abort
// raises SIGABRT, so the signal handler adds its own record after the crash report.
void on_terminate() {
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    if (std::exception_ptr e = std::current_exception()) {
      if (std::this_thread::get_id() == state().main_thread) {
        handle_main_thread_failure(e);
      } else {
        handle_thread_failure(util::current_thread_name(), e);
      }
    }
  }
  std::abort();
}

void install_crash_hooks() {
  // Load the unwinder now: its first use may allocate, which a signal handler must not do.
  void* warm[4];
  (void)::backtrace(warm, 4);
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  (void)::sigaltstack(&ss, nullptr);  // a stack overflow on the main thread can still report
  for (int sig : {SIGSEGV, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    // Without this flag the handler would run on the overflowed stack and fault again before it
    // wrote anything.
    sa.sa_flags = SA_ONSTACK;
    (void)::sigaction(sig, &sa, nullptr);  // a refused handler leaves that signal alone
  }
  std::set_terminate(on_terminate);
  util::set_thread_failure_handler(&handle_thread_failure);
}

std::string thread_line(const util::ThreadInfo& t) {
  return "  " + t.name + "  (daemon=" + (t.daemon ? "True" : "False") + "  alive=" + (t.alive ? "True" : "False") + ")";
}

std::string rule(const char* title, int width) {
  std::string s = std::string("── ") + title + " ";
  for (int i = 0; i < width; ++i) s += "─";
  return s;
}

bool is_session_log_name(const std::string& name) {
  static const std::string prefix = "veltrinvoice_";
  // The character after the prefix must be a digit, which keeps veltrinvoice_crash_ reports out of
  // rotation.
  return name.size() > prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
         std::isdigit(static_cast<unsigned char>(name[prefix.size()])) &&
         name.compare(name.size() - 4, 4, ".log") == 0;
}

fs::path exe_dir() {
  const auto exe = util::own_executable();
  std::error_code ec;
  return exe ? fs::path(std::u8string(exe->begin(), exe->end())).parent_path() : fs::current_path(ec);
}

void start(const fs::path& folder, bool debug) {
  LogState& s = state();
  std::lock_guard lock(s.init_mu);
  if (s.started.load()) return;
  g_debug = debug;
  g_mode = debug ? "DEV" : "PROD";
  s.main_thread = std::this_thread::get_id();
  util::detail::register_current_thread("MainThread");

  s.folder = folder;
  // Runs before the new log is opened, so the new file comes on top of the ones kept.
  rotate_session_logs(folder);
  const std::tm tm = local_now();
  const fs::path path = folder / session_log_name(tm);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::flock(fd, LOCK_SH | LOCK_NB);  // tells rotation in other runs the log is in use
  g_file_fd = fd;
  g_stderr_on = debug ? 1 : 0;
  if (fd >= 0) s.session_path = path;
  // Set after the descriptor and the paths, and before the first log call, which would otherwise
  // take the route without a file.
  s.started.store(true, std::memory_order_release);
  qInstallMessageHandler(qt_message_handler);

  if (fd < 0) log("Could not open the session log " + path.string() + ": " + std::strerror(errno), "warning");
  log("Session started — mode=" + g_mode + "  pid=" + std::to_string(::getpid()));
  log("Log file: " + path.string());
  log("Platform: " + platform_text());
  log("Runtime: " + runtime_text());
  log("Starting in " + g_mode + " mode");
  // Comes last so that a crash finds the log opened and the UTC offset stored.
  install_crash_hooks();
}

}  // namespace

// These are references, so readers see the values start sets later but cannot change them.
const bool& DEBUG = g_debug;
const std::string& MODE = g_mode;
const Logger logger;

std::string redact_as(std::string_view value, bool debug) {
  if (!debug) {
    // Counts characters, not bytes: UTF-8 continuation bytes have the bit form 10xxxxxx and are
    // passed over, so the six bytes of héllo count as 5.
    size_t count = 0;
    for (unsigned char c : value)
      if ((c & 0xC0) != 0x80) ++count;
    return "<" + std::to_string(count) + " chars>";
  }
  const bool has_single = value.find('\'') != std::string_view::npos;
  const bool has_double = value.find('"') != std::string_view::npos;
  // Double quotes are used just for text with a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes enclose the text and the inner single ones are
  // escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string redact(std::string_view value) { return redact_as(value, g_debug); }

void log(std::string_view message, std::string_view level) { write_record(parse_level(level), message, {}); }

void Logger::log(std::string_view level, std::string_view message, std::exception_ptr failure) const {
  write_record(parse_level(level), message, failure ? failure_lines(describe_failure(failure)) : std::vector<std::string>{});
}

Failure describe_failure(std::exception_ptr error) {
  Failure f;
  if (!error) {
    f.kind = "UnknownFailure";
    return f;
  }
  auto demangle = [](const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
  };
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    f.kind = demangle(typeid(e).name());
    f.message = e.what();
  } catch (...) {
    // Something thrown that is no std::exception has no message, but the C++ runtime still knows
    // its type: throw 42 gives the kind int.
    const std::type_info* t = abi::__cxa_current_exception_type();
    f.kind = t ? demangle(t->name()) : "UnknownFailure";
  }
  f.stack = util::last_throw_stack();
  return f;
}

// Year first and fixed widths make the order of names the order of time, which rotate_session_logs
// relies on.
std::string session_log_name(const std::tm& local) { return "veltrinvoice_" + format_tm(local, "%Y%m%d_%H%M%S") + ".log"; }
std::string crash_report_name(const std::tm& local) {
  return "veltrinvoice_crash_" + format_tm(local, "%Y%m%d_%H%M%S") + ".log";
}

// Tries to create the logs folder and falls back to a folder that needs no creating when that
// fails: the program's own when packaged, the source root otherwise.
fs::path log_dir_for(bool packaged, const fs::path& user_app_dir, const fs::path& exe_dir, const fs::path& source_root) {
  std::error_code ec;
  if (packaged) {
    if (util::ensure_dir(user_app_dir, true, ec) && util::ensure_dir(user_app_dir / "logs", true, ec))
      return user_app_dir / "logs";
    return exe_dir;
  }
  if (util::ensure_dir(source_root / "logs", false, ec)) return source_root / "logs";
  return source_root;
}

fs::path _log_dir() { return log_dir_for(is_packaged_build(), _user_app_dir(), exe_dir(), VV_SOURCE_DIR); }

namespace {

// A running session holds a shared lock on its own log for as long as it runs (start()); the
// lock goes with the process however it ends.
bool held_by_a_running_session(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // flock locks belong to the open file and not to the process, so this second open conflicts even
  // with a lock our own process holds. Just a would-block error means held; the close drops a lock
  // gained by the probe.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

void rotate_session_logs(const fs::path& folder, size_t keep) {
  try {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_session_log_name(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // Names before the last keep are up for removal: with 12 names and keep at 10, the loop visits
    // 0 and 1. Adding keep to i needs no unsigned subtraction.
    if (names.size() <= keep) return;
    // Runs from one source tree share this folder: a session that is still running keeps
    // writing its log, however many sessions started after it.
    for (size_t i = 0; i + keep < names.size(); ++i) {
      const fs::path path = folder / names[i];
      if (held_by_a_running_session(path)) continue;
      fs::remove(path, ec);
    }
  } catch (...) {
  }
}

void init_logging() {
  if (state().started.load()) return;
  start(_log_dir(), g_debug);
}

void detail::init_logging_at(const fs::path& folder, bool debug) { start(folder, debug); }

std::optional<fs::path> session_log_path() {
  LogState& s = state();
  std::lock_guard lock(s.init_mu);
  return s.session_path;
}

void shutdown_logging() {
  LogState& s = state();
  std::lock_guard lock(s.file_mu);
  const int fd = g_file_fd;
  // Cleared under file_mu before the close, so no writer of records uses a closed descriptor.
  // started stays set: later warnings and errors go to standard error, and init_logging does not
  // open a new log.
  g_file_fd = -1;
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::optional<fs::path> _write_crash_report(std::string_view kind, std::string_view failure,
                                           const std::vector<std::string>& stack) {
  try {
    LogState& s = state();
    fs::path folder;
    std::optional<fs::path> session;
    {
      std::lock_guard lock(s.init_mu);
      folder = s.started.load() ? s.folder : fs::path();
      session = s.session_path;
    }
    if (folder.empty()) folder = _log_dir();
    const std::tm tm = local_now();
    const fs::path path = folder / crash_report_name(tm);

    const std::string bar(70, '=');
    std::vector<std::string> lines = {
        bar,
        "CRASH REPORT — VeltrinVoice",
        "Time     : " + format_tm(tm, "%Y-%m-%d %H:%M:%S"),
        "Platform : " + platform_text(),
        "Runtime  : " + runtime_text(),
        "PID      : " + std::to_string(::getpid()),
        bar,
        "",
        rule("Traceback", 58),
        "",
    };
    lines.push_back(failure.empty() ? std::string(kind) : std::string(kind) + ": " + std::string(failure));
    for (const auto& frame : stack) lines.push_back("  at " + frame);
    lines.push_back("");
    lines.push_back(rule("Active threads", 53));
    lines.push_back("");
    for (const auto& t : util::live_threads()) lines.push_back(thread_line(t));
    std::error_code ec;
    if (session && fs::exists(*session, ec)) {
      std::string text;
      // Nothing may log while this is held: write_record takes the same mutex, which is not
      // recursive.
      std::lock_guard lock(s.file_mu);  // the whole log, not half a record
      if (util::read_file(*session, text, ec)) {
        lines.push_back("");
        lines.push_back(rule("Session log", 56));
        lines.push_back("");
        // Bytes that are not valid UTF-8 are replaced.
        lines.push_back(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString());
      }
    }
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) body += '\n';
      body += lines[i];
    }
    // Appended, so a second report within the same second keeps the first one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    if (::lseek(fd, 0, SEEK_END) > 0) body = "\n\n" + body;
    write_all(fd, body.data(), body.size());
    // EINVAL says that this kind of file cannot be synced, which does not count as a failure.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    if (!ok) return std::nullopt;
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

void handle_main_thread_failure(std::exception_ptr error) {
  Failure f;
  try {
    f = describe_failure(error);
    // Logged before the report is written, so that the session log copied into it already holds
    // this failure.
    logger.log("critical", "Unhandled exception on main thread", error);
    if (auto path = _write_crash_report(f.kind, f.message, f.stack))
      logger.critical("Crash report saved → " + path->string());
  } catch (...) {
  }
  // Asks a running event loop to return 1; it does not end the process by itself.
  if (QCoreApplication::instance()) QCoreApplication::exit(1);
  // The default handling: the failure on standard error.
  std::string text = "Unhandled exception: " + (f.message.empty() ? f.kind : f.kind + ": " + f.message) + "\n";
  for (const auto& frame : f.stack) text += "  at " + frame + "\n";
  std::lock_guard lock(state().err_mu);
  write_all(2, text.data(), text.size());
}

void handle_thread_failure(std::string_view thread_name, std::exception_ptr error) {
  try {
    // Thrown again to tell a ThreadExit, which ends a thread without any report, from other
    // failures. With a null error nothing is thrown, and the report says UnknownFailure.
    if (error) std::rethrow_exception(error);
  } catch (const util::ThreadExit&) {
    return;
  } catch (...) {
  }
  try {
    const std::string name = thread_name.empty() ? std::string("?") : std::string(thread_name);
    logger.log("critical", "Unhandled exception on thread '" + name + "'", error);
    const Failure f = describe_failure(error);
    (void)_write_crash_report(f.kind, f.message, f.stack);
  } catch (...) {
  }
}

}  // namespace vv
