#pragma once
// The backend of Windows: the toolkit's face of the Win32 decisions in win_desktop.h. It knows
// the foreground window and its application, re-activates a stored window and pastes through
// SendInput, tells whether a target runs at a higher integrity level, lists foreign top-level
// windows in logical coordinates, grabs one window's own content with PrintWindow, posts wheel
// messages, keeps our windows out of screen captures, registers global hotkeys and drags files
// out the way Explorer does.
//
// The process runs per-monitor DPI aware (the Qt 6 default): the layer speaks physical
// pixels, and this class maps them into the logical virtual desktop through the toolkit's
// screens, found by their origin.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "veltrinvoice/winsys/win32_api.h"
#include "veltrinvoice/winsys/win_desktop.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::winsys {

class WindowsWindowSystem : public WindowSystem {
 public:
  // `settle` keeps the interface alive during the verified switch (text insertion's settle by
  // default); `pause` spaces the key events (a blocking sleep by default).
  explicit WindowsWindowSystem(std::shared_ptr<win32::Win32Api> api = win32::system_win32_api(),
                               win::WinDesktop::Settle settle = {}, win::WinDesktop::Pause pause = {});

  std::string name() const override { return "windows"; }

  bool can_synth_paste() override { return true; }
  bool can_refocus() override { return true; }
  bool can_identify_app() override { return true; }
  bool can_relaunch_elevated() override { return true; }
  bool can_hold_to_talk() override { return true; }

  TargetRef foreground_ref() override;
  bool refocus(const TargetRef& ref) override;
  std::optional<AppIdentity> foreground_app() override;
  std::string target_capability(const TargetRef& ref = {}) override;
  bool target_web_surface(const TargetRef& ref = {}) override;
  TargetRef window_at_cursor() override;
  std::vector<QRect> list_window_rects() override;
  std::vector<WindowRow> list_windows() override;
  std::optional<WindowGrab> grab_window(const WindowRow& row) override;
  ScrollResult scroll_window(const WindowRow& row, int notches, std::optional<QPoint> at = std::nullopt,
                             bool horizontal = false, bool deep = false) override;
  std::string scroll_style() override { return "posted"; }
  bool focus_window(const WindowRow& row) override;
  bool synth_paste() override;
  bool target_blocks_injection(const TargetRef& ref = {}) override;
  std::string drag_file(const std::string& path) override;
  bool is_elevated() override;
  std::unique_ptr<HotkeyListener> create_hotkey_listener(const HotkeyMapping& mapping) override;
  std::optional<bool> hotkey_main_key_down(const std::string& combo) override;
  bool exclude_from_capture(std::uintptr_t native_id, bool excluded = true) override;

  // One entry per toolkit screen, keyed by its logical top-left. Screens belong to the GUI
  // thread: there the table is read afresh and kept; elsewhere the last one kept stands in.
  win::ScreenTable _qt_screens_by_origin();
  win::WinDesktop& desktop() { return desk_; }

 protected:
  Implemented implemented() const override;

 private:
  std::shared_ptr<win32::Win32Api> api_;
  win::WinDesktop desk_;
  std::mutex screens_mu_;
  win::ScreenTable screens_;
};

}  // namespace vv::winsys
