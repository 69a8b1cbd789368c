// What binding the global Esc costs the GUI thread per take, on a real X server (a private
// Xvfb with openbox): the tick that sees a take start grabs Esc through the keyboard facility
// (a listener thread with its own X connection, waited for until the grab is done), and the
// tick after the take releases it (the thread is woken, ungrabs and is joined). The record
// chord's listener runs beside it, as in the app.
//
// Reported: median and 95th percentile of each over 50 takes, and the cost of the tick's check
// while nothing changes. Target: both medians under 5 ms; exit code 1 when missed.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/test_env.h"
#include "support/x_session.h"
#include "veltrinvoice/app/button/floating_button.h"
#include "veltrinvoice/app/config/settings_globals.h"
#include "veltrinvoice/app/button/shortcuts.h"
#include "veltrinvoice/util/json_text.h"
#include "veltrinvoice/winsys/keyboard.h"

using Clock = std::chrono::steady_clock;
using namespace vv;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int, char**) {
  if (auto why = test::x11_desktop_unavailable()) {
    std::fprintf(stderr, "no desktop: %s\n", why->c_str());
    return 2;
  }
  if (!winsys::keyboard_facility()) {
    std::fprintf(stderr, "no keyboard facility on the desktop\n");
    return 2;
  }
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  app::publish_settings(app::derive_settings(
      util::Json{{"hotkey", {{"display", "Ctrl+Alt+B"}, {"combo", "<ctrl>+<alt>+b"}}}}, std::nullopt));

  app::ButtonOptions o;
  o.start_tick = false;
  o.arm_request_watch = false;
  o.start_recorder = false;
  o.profile_dir = home.path() / "profile";
  app::FloatingButton button(o);
  if (!button._hotkey_listener || !button._hotkey_listener->is_alive()) {
    std::fprintf(stderr, "the record chord's listener did not start\n");
    return 2;
  }

  std::vector<double> bind, unbind;
  const int takes = 50;
  for (int i = 0; i < takes + 1; ++i) {
    button._state = "recording";
    const auto t0 = Clock::now();
    button._sync_cancel_key();
    const auto t1 = Clock::now();
    if (!button._cancel_listener || dynamic_cast<app::detail::NullCancelListener*>(button._cancel_listener.get())) {
      std::fprintf(stderr, "take %d: Esc could not be bound\n", i);
      return 2;
    }
    QApplication::processEvents();
    button._state = "ready";
    const auto t2 = Clock::now();
    button._sync_cancel_key();
    const auto t3 = Clock::now();
    QApplication::processEvents();
    if (i == 0) continue;  // the first take loads what every later one reuses
    bind.push_back(ms(t1 - t0));
    unbind.push_back(ms(t3 - t2));
  }

  // The tick's check on a take in progress: Esc already bound, nothing to do.
  button._state = "recording";
  button._sync_cancel_key();
  const int checks = 100000;
  const auto c0 = Clock::now();
  for (int i = 0; i < checks; ++i) button._sync_cancel_key();
  const double check_ns = ms(Clock::now() - c0) * 1e6 / checks;
  button._state = "ready";
  button._sync_cancel_key();

  const double bind_med = percentile(bind, 0.5), unbind_med = percentile(unbind, 0.5);
  std::printf("%-40s %10s %10s\n", "GUI-thread time per take (50 takes)", "median ms", "p95 ms");
  std::printf("%-40s %10.3f %10.3f   (target < 5)\n", "bind Esc (take starts)", bind_med, percentile(bind, 0.95));
  std::printf("%-40s %10.3f %10.3f   (target < 5)\n", "unbind Esc (take over)", unbind_med, percentile(unbind, 0.95));
  std::printf("%-40s %10.1f ns\n", "tick check while nothing changes", check_ns);
  const bool ok = bind_med < 5.0 && unbind_med < 5.0;
  std::printf("Esc binding: bind median %.3f ms, unbind median %.3f ms, target < 5 ms: %s\n", bind_med, unbind_med,
              ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
