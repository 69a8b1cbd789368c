#pragma once
// The target reference and the application identity the window-system backends hand out. No
// Qt here: the Windows backend's core builds without it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vv::winsys {

// Opaque target reference handed out by `foreground_ref` / `window_at_cursor` and given back
// unchanged: a window id (Windows, X11), a bundle id (macOS), or nothing.
using TargetRef = std::variant<std::monostate, std::int64_t, std::string>;
inline bool is_null_ref(const TargetRef& ref) { return std::holds_alternative<std::monostate>(ref); }

// The application that holds the focus. Any string may be empty when the platform cannot say.
struct AppIdentity {
  std::string platform;   // "win", "mac" or "x11"
  std::string app_id;     // lower case; the primary match key of per-app profiles
  std::string name;
  std::string exe;
  std::string win_class;
  std::string title;
  std::optional<std::int64_t> pid;
  bool operator==(const AppIdentity&) const = default;
};

}  // namespace vv::winsys
