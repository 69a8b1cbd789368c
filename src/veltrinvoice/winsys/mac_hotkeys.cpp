#include "veltrinvoice/winsys/mac_hotkeys.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/winsys/hotkeys.h"
#include "veltrinvoice/winsys/mac.h"

namespace vv::winsys {

namespace {

constexpr std::uint64_t kShortcutFlags = mac::kFlagControl | mac::kFlagOption | mac::kFlagShift | mac::kFlagCommand;
constexpr std::uint16_t kKeypadEnter = 0x4C;

std::uint64_t modifier_flag(std::string_view token) {
  if (token == "<ctrl>") return mac::kFlagControl;
  if (token == "<alt>") return mac::kFlagOption;
  if (token == "<shift>") return mac::kFlagShift;
  if (token == "<cmd>") return mac::kFlagCommand;
  return 0;
}

}  // namespace

namespace detail {

MacChord mac_chord(std::string_view combo) {
  MacChord chord;
  for (const std::string& token : combo_tokens(combo)) {
    if (const std::uint64_t flag = modifier_flag(token)) {
      chord.modifiers |= flag;
      continue;
    }
    const auto code = mac_key_code(token);
    if (!code) throw std::invalid_argument("no macOS key for \"" + token + "\"");
    chord.codes.push_back(*code);
    if (token == "<enter>") chord.codes.push_back(kKeypadEnter);
  }
  if (chord.codes.empty()) throw std::invalid_argument("no key in combo");
  return chord;
}

std::uint64_t mac_shortcut_flags(std::uint64_t event_flags) { return event_flags & kShortcutFlags; }

}  // namespace detail

struct MacHotkeyListener::State {
  State(std::shared_ptr<mac::MacApi> a, HotkeyMapping m) : api(std::move(a)), mapping(std::move(m)) {}

  struct Binding {
    std::string combo;
    HotkeyHandler handler;
    MacChord chord;
  };

  const std::shared_ptr<mac::MacApi> api;
  const HotkeyMapping mapping;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> registered;
  std::vector<std::string> failed;
  bool started = false;
  bool ready = false;   // the bindings are done, or the thread has ended
  bool exited = false;  // the thread has ended
  bool stop_requested = false;
  mac::TapRef tap;  // while the tap exists, for `stop`
  std::atomic<bool> alive{false};

  // The tap thread's own: what it binds, and the keys whose press went to a shortcut, so that
  // their repeats and their release go nowhere either.
  std::vector<Binding> bindings;
  std::set<std::uint16_t> swallowed;
  mac::TapRef own_tap;

  mac::TapVerdict on_event(const mac::TapEvent& e);
  void reenable(const char* why);
};

void MacHotkeyListener::State::reenable(const char* why) {
  const mac::Status s = own_tap ? api->enable_key_tap(own_tap, true) : mac::failed_status("no tap");
  if (s.ok())
    vv::log(std::string("hotkey: the system disabled the keyboard event tap (") + why + "); enabled it again");
  else
    vv::log(std::string("hotkey: the system disabled the keyboard event tap (") + why +
                ") and it could not be enabled again: " + s.error,
            "warning");
}

mac::TapVerdict MacHotkeyListener::State::on_event(const mac::TapEvent& e) {
  using mac::TapEventKind;
  using mac::TapVerdict;
  switch (e.kind) {
    case TapEventKind::DisabledByTimeout:
      reenable("timeout");
      return TapVerdict::Pass;
    case TapEventKind::DisabledByUserInput:
      reenable("user input");
      return TapVerdict::Pass;
    case TapEventKind::FlagsChanged:
      return TapVerdict::Pass;
    case TapEventKind::KeyUp:
      return swallowed.erase(e.key_code) ? TapVerdict::Swallow : TapVerdict::Pass;
    case TapEventKind::KeyDown:
      break;
  }
  // A held key repeats its press; only the first one counts, and the repeats follow it.
  if (e.autorepeat) return swallowed.count(e.key_code) ? TapVerdict::Swallow : TapVerdict::Pass;
  const std::uint64_t mods = detail::mac_shortcut_flags(e.flags);
  for (const Binding& b : bindings) {
    if (b.chord.modifiers != mods) continue;
    if (std::find(b.chord.codes.begin(), b.chord.codes.end(), e.key_code) == b.chord.codes.end()) continue;
    swallowed.insert(e.key_code);
    try {
      if (b.handler) b.handler();
    } catch (const std::exception& ex) {
      vv::log(std::string("hotkey handler error: ") + ex.what(), "warning");
    } catch (...) {
      vv::log("hotkey handler error: unknown exception", "warning");
    }
    return TapVerdict::Swallow;
  }
  // The key went to the application this time; a release lost while the tap was off must not
  // keep its next release from it.
  swallowed.erase(e.key_code);
  return TapVerdict::Pass;
}

namespace {

using State = MacHotkeyListener::State;

// Binds the mapping and runs the tap until `stop`; returns early when the tap is refused or
// nothing could be bound.
void listen(State& st, const std::function<void()>& mark_ready) {
  // Ends the thread before any combo was bound: the listener is dead as soon as `start` returns.
  auto give_up = [&](const std::string& why) {
    vv::log("hotkey: keyboard event tap unavailable: " + why, "warning");
    st.alive.store(false);
    mark_ready();
  };
  for (const auto framework : {mac::Framework::Quartz, mac::Framework::ApplicationServices}) {
    const mac::Status loaded = st.api->load(framework);
    if (!loaded.ok()) return give_up(loaded.error);
  }
  const auto trusted = st.api->is_trusted();
  if (!trusted.ok()) return give_up("the Accessibility check failed: " + trusted.error);
  if (!trusted.value) return give_up("Accessibility permission is not granted");

  // The callback runs on this thread only, inside `run_key_tap` below, once the bindings are made.
  State* self = &st;
  auto created = st.api->create_key_tap([self](const mac::TapEvent& e) { return self->on_event(e); });
  if (!created.ok() || !created.value) return give_up(created.ok() ? "no tap" : created.error);
  st.own_tap = created.value;

  for (const auto& [combo, handler] : st.mapping) {
    try {
      st.bindings.push_back({combo, handler, detail::mac_chord(combo)});
    } catch (const std::exception& e) {
      vv::log("hotkey: cannot map combo '" + combo + "' to a macOS key (" + e.what() + ")", "warning");
      std::lock_guard lock(st.mutex);
      st.failed.push_back(combo);
      continue;
    }
    std::lock_guard lock(st.mutex);
    st.registered.push_back(combo);
  }
  bool run = !st.bindings.empty();
  {
    std::lock_guard lock(st.mutex);
    if (st.stop_requested) run = false;
    if (run) st.tap = st.own_tap;
  }
  // With nothing bound the thread ends right away; say so before `start` returns.
  if (!run) st.alive.store(false);
  mark_ready();
  if (!run) return;

  const mac::Status ran = st.api->run_key_tap(st.own_tap);
  bool asked = false;
  {
    std::lock_guard lock(st.mutex);
    asked = st.stop_requested;
    st.tap.reset();
  }
  if (!ran.ok()) vv::log("hotkey listener thread error: " + ran.error, "warning");
  else if (!asked) vv::log("hotkey: the keyboard event tap stopped by itself", "warning");
}

void run_listener(const std::shared_ptr<State>& st) {
  auto mark_ready = [&] {
    std::lock_guard lock(st->mutex);
    st->ready = true;
    st->cv.notify_all();
  };
  try {
    listen(*st, mark_ready);
  } catch (const std::exception& e) {
    vv::log(std::string("hotkey listener thread error: ") + e.what(), "warning");
  } catch (...) {
    vv::log("hotkey listener thread error: unknown exception", "warning");
  }
  if (st->own_tap) (void)st->api->enable_key_tap(st->own_tap, false);
  st->own_tap.reset();
  st->alive.store(false);
  std::lock_guard lock(st->mutex);
  st->tap.reset();
  st->ready = true;
  st->exited = true;
  st->cv.notify_all();
}

}  // namespace

MacHotkeyListener::MacHotkeyListener(std::shared_ptr<mac::MacApi> api, HotkeyMapping mapping)
    : state_(std::make_shared<State>(api ? std::move(api) : std::make_shared<mac::UnavailableMacApi>(),
                                     std::move(mapping))) {}

MacHotkeyListener::~MacHotkeyListener() { stop(); }

void MacHotkeyListener::start() {
  auto st = state_;
  {
    std::lock_guard lock(st->mutex);
    if (st->started) return;  // a listener is never restarted
    st->started = true;
  }
  st->alive.store(true);
  thread_ = util::NamedThread("mac-hotkeys", [st] { run_listener(st); });
  std::unique_lock lock(st->mutex);
  st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->ready; });
}

void MacHotkeyListener::stop() {
  auto st = state_;
  if (!thread_.joinable()) return;
  mac::TapRef tap;
  {
    std::lock_guard lock(st->mutex);
    st->stop_requested = true;
    tap = st->tap;
  }
  if (tap) (void)st->api->stop_key_tap(tap);
  bool exited = false;
  {
    std::unique_lock lock(st->mutex);
    exited = st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->exited; });
  }
  // A thread that does not end in time (a handler that hangs) is left to finish; its handle
  // joins it when the listener goes away.
  if (exited) thread_.join();
}

bool MacHotkeyListener::is_alive() const { return state_->alive.load(); }

std::vector<std::string> MacHotkeyListener::registered() const {
  std::lock_guard lock(state_->mutex);
  return state_->registered;
}

std::vector<std::string> MacHotkeyListener::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

}  // namespace vv::winsys
