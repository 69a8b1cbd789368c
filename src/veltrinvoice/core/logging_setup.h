#pragma once
// Session log, debug mode, the redact rule and crash reports.
//
// The desktop app calls init_logging() once, first thing at start-up. From then on every
// `log` call (from any thread) appends one line to the session log
//   [YYYY-MM-DD HH:MM:SS] [LEVEL   ] [thread name] message
// and, in debug mode (WHISPER_DEBUG=true), also writes "[HH:MM:SS] [LEVEL] message" to
// standard error. A process that never started logging (worker, connectors) prints warnings
// and errors to standard error as bare messages and drops the rest.
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv {

// Debug mode: WHISPER_DEBUG lower-cased equals "true" exactly. Read once, when the program
// loads. MODE is "DEV" in debug mode, "PROD" otherwise.
extern const bool& DEBUG;
extern const std::string& MODE;

// Starts logging for this process; only the first call acts.
void init_logging();

// Writes the message at "debug", "info" (default), "warning", "error" or "critical"; an
// unknown level counts as "info". Safe from any thread.
void log(std::string_view message, std::string_view level = "info");

// Dictated or clipboard text for the log: "<N chars>" (N in code points), or the quoted text
// with escapes in debug mode.
std::string redact(std::string_view value);
inline std::string redact(std::nullopt_t) { return redact(std::string_view{}); }

// A caught failure as the log and crash reports show it.
struct Failure {
  std::string kind;                // the exception's type
  std::string message;             // what() when it has one
  std::vector<std::string> stack;  // where it was thrown, one frame per line
};
Failure describe_failure(std::exception_ptr error);

// The module logger, for callers that log at level critical or attach a failure: the record
// is followed by the failure's description and stack on the next lines.
class Logger {
 public:
  void log(std::string_view level, std::string_view message, std::exception_ptr failure = nullptr) const;
  void debug(std::string_view m) const { log("debug", m); }
  void info(std::string_view m) const { log("info", m); }
  void warning(std::string_view m) const { log("warning", m); }
  void error(std::string_view m) const { log("error", m); }
  void critical(std::string_view m) const { log("critical", m); }
  // At level error, with the failure being handled attached.
  void exception(std::string_view m, std::exception_ptr failure) const { log("error", m, failure); }
};
extern const Logger logger;

// Writes a crash report (the failure, the live threads, the whole session log) into the log
// folder; returns its path, or none when it could not be written. Never throws.
std::optional<std::filesystem::path> _write_crash_report(std::string_view kind, std::string_view failure,
                                                         const std::vector<std::string>& stack);

// Crash hooks. A failure that reached the top of the GUI thread: critical line, crash report,
// "Crash report saved → {path}", the app asked to leave its event loop with exit code 1, the
// failure printed to standard error.
void handle_main_thread_failure(std::exception_ptr error);
// A failure that ended another thread: critical line naming the thread and a crash report;
// the app keeps running. An orderly exit request (util::ThreadExit) is ignored.
void handle_thread_failure(std::string_view thread_name, std::exception_ptr error);

// The session log of this run, once logging started.
std::optional<std::filesystem::path> session_log_path();
// Flushes and closes the session log at the end of the app's run; later lines fall back to
// standard error as in a process that never started logging.
void shutdown_logging();

// Rules, exposed for tests.
bool debug_flag_from(const std::optional<std::string>& whisper_debug);
std::string redact_as(std::string_view value, bool debug);
// veltrinvoice_YYYYMMDD_HHMMSS.log and veltrinvoice_crash_YYYYMMDD_HHMMSS.log
std::string session_log_name(const std::tm& local);
std::string crash_report_name(const std::tm& local);
// The log folder, created when missing: <per-user folder>/logs (packaged; else the folder of
// the executable) or <source tree>/logs (source run; else the source tree itself).
std::filesystem::path log_dir_for(bool packaged, const std::filesystem::path& user_app_dir,
                                  const std::filesystem::path& exe_dir, const std::filesystem::path& source_root);
std::filesystem::path _log_dir();
// Deletes all but the newest `keep` session logs (crash reports never), except a log some live
// process still holds open; failures are ignored.
void rotate_session_logs(const std::filesystem::path& folder, size_t keep = 10);

namespace detail {
// init_logging with a chosen folder and debug mode (tests run it in a child process).
void init_logging_at(const std::filesystem::path& folder, bool debug);
}  // namespace detail

}  // namespace vv
