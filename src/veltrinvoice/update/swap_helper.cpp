// Writing out and starting the swap helper, and waiting until it proves that it runs.
#include <chrono>
#include <sstream>
#include <thread>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/update/selfupdate.h"
#include "veltrinvoice/update/swap_process.h"
#include "veltrinvoice/util/fs.h"
#include "veltrinvoice_swap_scripts.h"

namespace vv::selfupdate {

namespace {

using updater::UpdateError;

// The UTF-8 bytes are copied one by one because u8string() yields char8_t text. On Windows
// path::string() would go through the narrow code page and could lose characters.
std::string swap_path_text(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Default stream formatting keeps up to six significant digits and no trailing zeros: 0.5 gives
// "0.5", 2.0 gives "2". The script must spell its values the same way, or replace_line finds no
// match.
std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Replaces the one line that equals `from` with `to`; the script and its renderer must agree.
void replace_line(std::string& script, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = script.find(from, pos)) != std::string::npos) {
    // A hit counts only when it fills its line: searching for "SETTLE=1" passes over "SETTLE=10".
    // A carriage return may follow, so a script with CRLF endings matches too and keeps them.
    const bool starts = pos == 0 || script[pos - 1] == '\n';
    const size_t end = pos + from.size();
    const bool ends = end == script.size() || script[end] == '\n' || script[end] == '\r';
    if (starts && ends) {
      script.replace(pos, from.size(), to);
      return;
    }
    pos = end;
  }
  throw std::logic_error("swap script lacks the line: " + from);
}

}  // namespace

std::string render_swap_script(ScriptKind kind, const SwapTimings& timings) {
  std::string script(kind == ScriptKind::Posix ? detail::SWAP_SH : detail::SWAP_PS1);
  const SwapTimings prod;
  // Equal timings return the embedded script untouched. Otherwise each line of the chosen kind is
  // replaced, even where its value stays the same, so a line missing from the script throws.
  if (timings == prod) return script;
  if (kind == ScriptKind::Posix) {
    replace_line(script, "WAIT_STEP=" + number(prod.wait_step_s), "WAIT_STEP=" + number(timings.wait_step_s));
    replace_line(script, "WAIT_TRIES=" + std::to_string(prod.wait_tries), "WAIT_TRIES=" + std::to_string(timings.wait_tries));
    replace_line(script, "SETTLE=" + number(prod.settle_s), "SETTLE=" + number(timings.settle_s));
    replace_line(script, "MOVE_TRIES=" + std::to_string(prod.move_tries), "MOVE_TRIES=" + std::to_string(timings.move_tries));
    replace_line(script, "MOVE_STEP=" + number(prod.move_step_s), "MOVE_STEP=" + number(timings.move_step_s));
  } else {
    // Adding 0.5 before the cast rounds to the nearest millisecond. PowerShell gets the wait as
    // one total, so a step of 0.5 s with 120 tries becomes 60000.
    auto ms = [](double s) { return std::to_string(static_cast<long long>(s * 1000 + 0.5)); };
    replace_line(script, "$WaitMs = " + ms(prod.wait_step_s * prod.wait_tries),
                 "$WaitMs = " + ms(timings.wait_step_s * timings.wait_tries));
    replace_line(script, "$SettleMs = " + ms(prod.settle_s), "$SettleMs = " + ms(timings.settle_s));
    replace_line(script, "$MoveTries = " + std::to_string(prod.move_tries), "$MoveTries = " + std::to_string(timings.move_tries));
    replace_line(script, "$MoveStepMs = " + ms(prod.move_step_s), "$MoveStepMs = " + ms(timings.move_step_s));
  }
  return script;
}

void detail::_wait_helper_started(HelperProcess& helper, const fs::path& dir, double timeout_s) {
  using clock = std::chrono::steady_clock;
  const fs::path marker = dir / HELPER_MARKER;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout_s);
  auto started = [&] {
    std::error_code ec;
    // symlink_status looks at the entry itself, without following a link, and the error code keeps
    // a failed look from throwing; it then counts as not started yet.
    return fs::exists(fs::symlink_status(marker, ec));
  };
  for (;;) {
    if (started()) return;
    if (auto code = helper.exit_code()) {
      // Its last act may have raced our look.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (started()) return;
      throw UpdateError("the update helper exited immediately (code " + std::to_string(*code) +
                        ") without starting — the update was not applied");
    }
    // The deadline comes after the marker and exit checks, so even a timeout of zero gets one
    // look, and a marker written during the last sleep still counts.
    if (clock::now() >= deadline) {
      helper.kill();
      throw UpdateError("the update helper did not start in time — the update was not applied");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

HelperStart _spawn_swap(const SelfUpdateContext& ctx, const fs::path& target, const fs::path& new_app,
                        const fs::path& exe, const fs::path& staging) {
  const fs::path root = ctx.temp_root.empty() ? fs::temp_directory_path() : ctx.temp_root;
  const fs::path dir = detail::make_private_dir(root, std::string(HELPER_PREFIX));
  const fs::path log_file = dir / HELPER_LOG;
  // The script kind follows ctx.os and not the platform this was built for.
  const bool windows = ctx.os == OsKind::Windows;
  const fs::path script = dir / (windows ? "swap.ps1" : "swap.sh");
  std::error_code ec;
  if (!util::write_file_atomic(script, render_swap_script(windows ? ScriptKind::PowerShell : ScriptKind::Posix, ctx.timings),
                               windows ? 0644 : 0755, ec))
    throw UpdateError("could not write the update helper: " + ec.message());
  // These are passed by position after the script path, so their order is a contract with both
  // scripts.
  const std::vector<std::string> args = {std::to_string(ctx.app_pid), swap_path_text(target), swap_path_text(new_app),
                                         swap_path_text(exe), swap_path_text(staging), swap_path_text(log_file)};
  std::vector<std::string> argv;
  if (windows) {
    // -File must be the last option: PowerShell hands everything after it to the script as
    // arguments.
    argv = {detail::powershell_path(), "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
            "-ExecutionPolicy", "Bypass", "-File", swap_path_text(script)};
  } else {
    argv = {ctx.posix_shell, swap_path_text(script)};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  detail::HelperProcess helper(argv, dir);
  // This throws unless the marker appears, so a returned HelperStart means that the helper was
  // seen running.
  detail::_wait_helper_started(helper, dir, ctx.helper_start_timeout_s);
  log("self-update: swap helper launched (pid " + std::to_string(helper.pid()) + " -> " + swap_path_text(target) + ")");
  return {helper.pid(), dir};
}

}  // namespace vv::selfupdate
