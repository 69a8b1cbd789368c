// When to guard, and the notice a refused copy shows when the running one does not answer.
#include "veltrinvoice/core/native_notice.h"
#include "veltrinvoice/core/single_instance.h"
#include "veltrinvoice/util/subprocess.h"
#include "veltrinvoice/util/unicode.h"

namespace vv::single_instance {

// An unset variable keeps the guard on, and so does any word outside the list: " Yes " turns it
// off, while "0" or an empty value does not.
bool should_guard(const util::Environ& env) {
  auto v = util::env_get(env, ENV_ALLOW_MULTI);
  if (!v) return true;
  const std::string word = util::to_lower(util::trim(*v));
  return !(word == "1" || word == "on" || word == "yes" || word == "true");
}

bool should_guard() { return should_guard(util::current_environ()); }

// The text sits inside an AppleScript string literal, so backslashes and double quotes are
// escaped: a "b" becomes a \"b\". No shell quoting is added, as the script is a single argument of
// its own.
std::vector<std::string> osascript_alert_argv(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\\') quoted += "\\\\";
    else if (c == '"') quoted += "\\\"";
    else quoted += c;
  }
  return {"osascript", "-e",
          std::string("display alert \"") + APP_TITLE + "\" message \"" + quoted + "\" as warning"};
}

bool notify_unanswered_macos(std::optional<long> pid, const util::Environ& env) {
  return util::spawn_detached(osascript_alert_argv(notice_text(pid, OsKind::MacOS)), env) > 0;
}

bool notify_unanswered_linux(std::optional<long> pid, const util::Environ& env) {
  const std::string text = notice_text(pid, OsKind::Other);
  // Once notify-send is found, its outcome is final; zenity is tried only when notify-send is not
  // on the PATH. The wait is capped at ten seconds so a stuck notification service cannot hold up
  // the refused launch.
  if (auto tool = util::which("notify-send", env)) {
    util::RunOptions opts;
    opts.timeout_s = 10.0;
    opts.capture_output = false;
    opts.env = env;
    auto r = util::run({*tool, std::string("--app-name=") + APP_TITLE, APP_TITLE, text}, opts);
    return r.started && !r.timed_out;
  }
  if (auto tool = util::which("zenity", env)) {
    // The dialog stays open until the user closes it, so it is started without waiting.
    return util::spawn_detached({*tool, "--warning", std::string("--title=") + APP_TITLE, "--text=" + text}, env) > 0;
  }
  return false;
}

#ifndef _WIN32
// The Windows version is in single_instance_win.cpp.
bool notify_unanswered(std::optional<long> pid) {
  // An exception while building or starting the notice becomes false, the same answer as no tool
  // found.
  try {
    switch (current_os()) {
      case OsKind::Windows:
        return winsys::show_warning_box(APP_TITLE, notice_text(pid, OsKind::Windows));
      case OsKind::MacOS:
        return notify_unanswered_macos(pid, util::current_environ());
      case OsKind::Other:
        return notify_unanswered_linux(pid, util::current_environ());
    }
  } catch (...) {
  }
  return false;
}
#endif

}  // namespace vv::single_instance
