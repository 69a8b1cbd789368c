#pragma once
// Scripted stand-ins for the window-system backend and the keyboard facility, for tests of the
// policies above them (text insertion, delivery, shortcuts: the listeners they hand out and
// the key state push-to-talk reads). Install them with
// `winsys::detail::install` and `winsys::set_keyboard_facility`; `FakeDesktop` does both for a
// scope and puts the real ones back afterwards.
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrinvoice/winsys/keyboard.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::test {

// How the shortcut listeners a fake hands out behave.
struct ListenerScript {
  std::vector<std::string> refuse;  // combos reported in `failed` (taken by another app)
  bool start_throws = false;
  bool stop_throws = false;
  bool dies = false;  // the listener's thread ends right after it started
};

// What one handed-out listener was given and did. A listener runs while it holds at least one
// combo, as a real one whose thread ends when nothing could be bound.
struct FakeListenerRecord {
  winsys::HotkeyMapping mapping;
  int starts = 0;
  int stops = 0;
  bool alive = false;
  std::vector<std::string> registered;
  std::vector<std::string> failed;
  std::vector<std::string> combos() const;
  // Calls the handler bound to `combo`, as the listener's thread would; false when the
  // listener does not hold it (not running, or refused).
  bool fire(const std::string& combo) const;
};

class FakeWindowSystem : public winsys::WindowSystem {
 public:
  std::string name() const override { return "fake"; }
  bool can_synth_paste() override { return ++calls, synth_paste_possible; }
  bool has_input_permission() override { return ++calls, input_permitted; }
  void request_input_permission() override { ++calls, ++permission_requests; }
  bool target_blocks_injection(const winsys::TargetRef& = {}) override;
  winsys::TargetRef foreground_ref() override { return foreground; }
  std::optional<winsys::AppIdentity> foreground_app() override { return foreground_owner; }
  std::string target_capability(const winsys::TargetRef& ref = {}) override;
  bool can_refocus() override { return refocus_possible; }
  bool refocus(const winsys::TargetRef& ref) override;
  // Records what the clipboard offers at that moment, then answers from `paste_answers`
  // (in order; `paste_answer` once they are used up).
  bool synth_paste() override;
  std::vector<QRect> list_window_rects() override;
  std::optional<QPixmap> grab_screens() override { return composite_grab; }
  std::optional<std::vector<winsys::ScreenGrab>> screen_grabs() override { return grabs; }
  // A platform listener only when `platform_listeners` is set (as on Windows).
  std::unique_ptr<winsys::HotkeyListener> create_hotkey_listener(const winsys::HotkeyMapping& mapping) override;
  bool can_hold_to_talk() override { return hold_to_talk; }
  // The scripted key state; throws while `key_state_throws`.
  std::optional<bool> hotkey_main_key_down(const std::string& combo) override;
  // Elevation as scripted; both throw while `elevation_throws`.
  bool is_elevated() override;
  bool can_relaunch_elevated() override;
  // Window listing and the window tools' capabilities, as scripted.
  std::vector<winsys::WindowRow> list_windows() override {
    if (list_windows_throws) throw std::runtime_error("listing broke");
    return window_rows;
  }
  bool can_grab_window() override { return grab_window; }
  bool can_focus_window() override { return focus_window; }
  bool can_scroll_window() override { return !scroll_style_text.empty(); }
  std::string scroll_style() override { return scroll_style_text; }

  // Capture and delivery scripting.
  std::string capability = winsys::CAPABILITY_UNKNOWN;  // for every target...
  std::map<std::int64_t, std::string> capability_by_window;  // ...unless listed here
  bool blocks_injection_throws = false;
  bool refocus_possible = false;
  bool refocus_ok = true;
  std::vector<winsys::TargetRef> refocused;
  std::vector<bool> paste_answers;
  bool paste_answer = true;
  struct Paste {
    QString text;
    QStringList formats;
    QImage image;
    QList<QUrl> urls;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Paste> pastes;
  // Window snap: offered when set; the listing throws while `window_rects_throw`.
  bool snap_supported = false;
  std::vector<QRect> window_rects;
  bool window_rects_throw = false;
  std::optional<std::vector<winsys::ScreenGrab>> grabs;
  std::optional<QPixmap> composite_grab;

  bool synth_paste_possible = true;
  bool input_permitted = true;
  bool blocks_injection = false;
  int calls = 0;
  // The window `foreground_ref` names; `refocus` throws while `refocus_throws`.
  winsys::TargetRef foreground;
  // What `foreground_app` tells of the window `foreground` names (nothing: unknown).
  std::optional<winsys::AppIdentity> foreground_owner;
  bool refocus_throws = false;
  int permission_requests = 0;

  bool platform_listeners = false;
  bool create_listener_throws = false;
  ListenerScript listener_script;
  std::vector<std::shared_ptr<FakeListenerRecord>> listeners;

  bool hold_to_talk = false;
  std::optional<bool> key_down;  // null: the key state cannot be read
  bool key_state_throws = false;
  std::vector<std::string> key_queries;  // the combos asked about

  bool list_windows_supported = false;
  bool list_windows_throws = false;
  std::vector<winsys::WindowRow> window_rows;
  bool grab_window = false;
  bool focus_window = false;
  std::string scroll_style_text;

  bool elevated = false;
  bool relaunch_elevated = false;  // as on Windows
  bool elevation_throws = false;

 protected:
  Implemented implemented() const override {
    Implemented i;
    i.list_window_rects = snap_supported;
    i.list_windows = list_windows_supported;
    return i;
  }
};

// Records every key event as "down:<token>" / "up:<token>".
class FakeKeyboard : public winsys::KeyboardFacility {
 public:
  std::vector<winsys::SynthKey> parse_combo(std::string_view combo) override;
  void press(const winsys::SynthKey& key) override;
  void release(const winsys::SynthKey& key) override;
  std::vector<std::string> held_modifiers() override;
  void release_held_modifiers() override;
  std::unique_ptr<winsys::HotkeyListener> global_hotkeys(const winsys::HotkeyMapping& mapping) override;

  std::vector<std::string> events;
  std::vector<std::string> held;  // modifier keys down; a release of them is recorded as "release-held"
  bool held_stick = false;        // they stay down after a release (the user still holds them)
  std::string fail_press_on;    // a press of this token throws (after it was recorded)
  // Runs at every press, after it was recorded (a test looks at the clipboard a paste sees).
  std::function<void(const std::string& token)> on_press;
  std::string fail_release_on;  // a release of this token throws

  // The keyboard-hook listeners it hands out.
  ListenerScript listener_script;
  bool global_hotkeys_throws = false;
  bool no_global_hotkeys = false;  // hands out none (a facility without shortcut support)
  std::vector<std::shared_ptr<FakeListenerRecord>> listeners;
};

class FakeDesktop {
 public:
  FakeDesktop();
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;
  // Leaves the session without a keyboard facility.
  void remove_keyboard();

  std::shared_ptr<FakeWindowSystem> backend = std::make_shared<FakeWindowSystem>();
  std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
};

}  // namespace vv::test
