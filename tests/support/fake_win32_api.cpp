/*
 * Simulates Win32 over two models. The hotkey half keeps a message queue under mu_, so one thread
 * can block in get_message while another posts to it. The desktop half keeps windows by handle,
 * with order_ holding creation order and z_ the top-level windows from front to back; it takes no
 * lock, so use it from one thread at a time. Its API calls go through touch first, which records
 * the call, runs the test's hook and may throw, and only then read the model. Tests fill the model
 * with add and change it with close and raise.
 */
#include "support/fake_win32_api.h"

#include <algorithm>
#include <stdexcept>

namespace vv::test {

using winsys::win32::GuiThreadInfo;
using winsys::win32::Message;
using winsys::win32::WindowOwner;

namespace {
// Right and bottom edges are excluded, as in Win32: a rectangle from 0 to 10 holds 9 but not 10.
// Windows that share an edge therefore never both match, and an empty rectangle holds no point.
bool inside(const Rect& r, Point p) { return r.left <= p.x && p.x < r.right && r.top <= p.y && p.y < r.bottom; }
}  // namespace

// ---- hotkeys and the message queue ----

std::int16_t FakeWin32Api::vk_key_scan(char32_t ch) {
  std::lock_guard lock(mu_);
  auto it = key_scan.find(ch);
  // The value -1 means that no key produces the character, as with VkKeyScan.
  return it == key_scan.end() ? std::int16_t{-1} : it->second;
}

bool FakeWin32Api::register_hotkey(int id, std::uint32_t, std::uint32_t vk) {
  std::lock_guard lock(mu_);
  // Only keys listed in taken_keys are refused, and the id of a refused hotkey is not recorded.
  if (taken_keys.count(vk)) {
    last_error_ = winsys::win32::kErrorHotkeyAlreadyRegistered;
    return false;
  }
  registered_.push_back(id);
  return true;
}

bool FakeWin32Api::unregister_hotkey(int id) {
  std::lock_guard lock(mu_);
  // Just records the id; registered_ids goes on listing it, so a test compares the two lists to
  // see what was released.
  unregistered_.push_back(id);
  return true;
}

Message FakeWin32Api::get_message() {
  std::unique_lock lock(mu_);
  // Waits without a time limit, so a test must post a message or a quit to free the thread.
  cv_.wait(lock, [&] { return !queue_.empty(); });
  Message m = queue_.front();
  queue_.pop_front();
  return m;
}

bool FakeWin32Api::post_thread_message(std::uint32_t, std::uint32_t message) {
  std::lock_guard lock(mu_);
  // The first field is what GetMessage would return: 0 for a quit, which ends a message loop, and
  // 1 for other messages. While hold_quit is set, a quit goes to held_ and the waiting thread does
  // not see it.
  Message m{message == winsys::win32::kWmQuit ? 0 : 1, message, 0, 0};
  (hold_quit && message == winsys::win32::kWmQuit ? held_ : queue_).push_back(m);
  cv_.notify_all();
  return true;
}

void FakeWin32Api::post_hotkey(int id) {
  std::lock_guard lock(mu_);
  queue_.push_back(Message{1, winsys::win32::kWmHotkey, static_cast<std::uint64_t>(id), 0});
  cv_.notify_all();
}

void FakeWin32Api::release_quit() {
  std::lock_guard lock(mu_);
  hold_quit = false;
  // Held quits join the end of the queue, behind messages posted in the meantime, so those are
  // handled first.
  for (auto& m : held_) queue_.push_back(m);
  held_.clear();
  cv_.notify_all();
}

std::vector<int> FakeWin32Api::unregistered() const {
  std::lock_guard lock(mu_);
  return unregistered_;
}

std::vector<int> FakeWin32Api::registered_ids() const {
  std::lock_guard lock(mu_);
  return registered_;
}

// ---- the desktop model ----

Hwnd FakeWin32Api::add(FakeWindow w) {
  const Hwnd h = next_handle_;
  next_handle_ += 0x10;
  // Must be read before the move below, which hands the window's contents over to the map.
  const bool top = w.parent == 0;
  windows_[h] = std::move(w);
  order_.push_back(h);
  // New top-level windows go to the back, so the first one added is in front until raise changes
  // that. Children are kept out of z_ and are found through order_.
  if (top) z_.push_back(h);
  return h;
}

void FakeWin32Api::close(Hwnd hwnd) {
  std::vector<Hwnd> gone{hwnd};
  // Descendants are collected before anything is erased, because the search needs the parent links
  // still in windows_. Closing a window so takes its whole subtree with it.
  children_of(hwnd, gone);
  for (Hwnd h : gone) {
    windows_.erase(h);
    order_.erase(std::remove(order_.begin(), order_.end(), h), order_.end());
    z_.erase(std::remove(z_.begin(), z_.end(), h), z_.end());
    if (foreground == h) foreground = 0;
  }
}

void FakeWin32Api::raise(Hwnd hwnd) {
  auto it = std::find(z_.begin(), z_.end(), hwnd);
  // Child and unknown handles are not in z_, so raising them does nothing.
  if (it == z_.end()) return;
  z_.erase(it);
  z_.insert(z_.begin(), hwnd);
}

std::size_t FakeWin32Api::count(const std::string& call) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// The order matters: the call is counted even if it throws, and the hook runs before the caller
// looks up the window. A hook can thus close a window in the middle of an operation, and the call
// then sees it gone. Callers must not fetch a window pointer before this returns.
void FakeWin32Api::touch(const std::string& call, Hwnd hwnd) {
  calls.push_back(call);
  if (before_call) before_call(call, hwnd);
  if (throw_on.count(call)) throw std::runtime_error(call + " broke");
}

const FakeWindow* FakeWin32Api::find(Hwnd hwnd) const {
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : &it->second;
}

// Returns false so that callers can set the error and give their failure result in one statement.
bool FakeWin32Api::fail(std::uint32_t error) {
  last_error_ = error;
  return false;
}

// Appends depth first, each window before its own children and siblings in creation order. The
// parent itself is not added.
void FakeWin32Api::children_of(Hwnd parent, std::vector<Hwnd>& out) const {
  for (Hwnd h : order_) {
    const FakeWindow* w = find(h);
    if (w && w->parent == parent) {
      out.push_back(h);
      children_of(h, out);
    }
  }
}

std::uint32_t FakeWin32Api::current_process_id() {
  touch("current_process_id");
  return kFakeOwnPid;
}

std::string FakeWin32Api::process_image_path(std::uint32_t pid, std::uint32_t capacity) {
  touch("process_image_path");
  auto it = image_paths.find(pid);
  // A path needs room for a terminator: 10 characters fit a capacity of 11 but not 10. Too small a
  // capacity gives the same empty result as an unknown pid.
  if (it == image_paths.end() || it->second.size() >= capacity) return {};
  return it->second;
}

std::optional<std::uint32_t> FakeWin32Api::process_integrity_level(std::uint32_t pid) {
  touch("process_integrity_level");
  auto it = integrity.find(pid);
  if (it == integrity.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<winsys::win32::TcpListener>> FakeWin32Api::tcp_listeners(bool ipv6) {
  touch("tcp_listeners");
  auto it = tcp_tables.find(ipv6);
  if (it == tcp_tables.end()) {
    // Only a missing table is a failure; a table that is present but empty succeeds with no
    // listeners.
    last_error_ = tcp_table_error;
    return std::nullopt;
  }
  return it->second;
}

std::int16_t FakeWin32Api::get_async_key_state(int vk) {
  touch("get_async_key_state");
  // The high bit means the key is down, which makes the returned value negative. The set is also
  // updated by send_key_input, so injected keys show up here.
  return keys_down.count(vk) ? static_cast<std::int16_t>(0x8000) : std::int16_t{0};
}

std::uint32_t FakeWin32Api::map_virtual_key(std::uint32_t vk) {
  touch("map_virtual_key");
  static const std::map<std::uint32_t, std::uint32_t> scan = {
      {0x11, 0x1D}, {0x56, 0x2F}, {0xA2, 0x1D}, {0xA3, 0x1D}, {0xA0, 0x2A}, {0xA1, 0x36}};
  auto it = scan.find(vk);
  return it == scan.end() ? 0 : it->second;
}

std::uint32_t FakeWin32Api::send_key_input(std::uint16_t vk, std::uint16_t scan, bool up) {
  touch("send_key_input");
  // Taken before the event is stored, so refuse_key_events counts from 0 over all attempts,
  // refused ones included. With 1 in that set, the second event is refused.
  const std::size_t index = key_events.size();
  key_events.push_back({vk, scan, up});
  // A refused event stays in key_events but leaves keys_down alone, so a refused release keeps the
  // key down.
  if (refuse_key_events.count(index)) {
    fail(winsys::win32::kErrorAccessDenied);
    return 0;
  }
  if (up) {
    keys_down.erase(vk);
  } else {
    keys_down.insert(vk);
  }
  return 1;
}

Hwnd FakeWin32Api::foreground_window() {
  touch("foreground_window");
  return foreground;
}

WindowOwner FakeWin32Api::window_owner(Hwnd hwnd) {
  touch("window_owner", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w) return {};
  return {w->tid, w->pid};
}

bool FakeWin32Api::is_window(Hwnd hwnd) {
  touch("is_window", hwnd);
  return find(hwnd) != nullptr;
}

bool FakeWin32Api::is_iconic(Hwnd hwnd) {
  touch("is_iconic", hwnd);
  const FakeWindow* w = find(hwnd);
  return w && w->iconic;
}

bool FakeWin32Api::is_window_visible(Hwnd hwnd) {
  touch("is_window_visible", hwnd);
  const FakeWindow* w = find(hwnd);
  return w && w->visible;
}

bool FakeWin32Api::is_hung_app_window(Hwnd hwnd) {
  touch("is_hung_app_window", hwnd);
  const FakeWindow* w = find(hwnd);
  return w && w->hung;
}

bool FakeWin32Api::show_window(Hwnd hwnd, int command) {
  touch("show_window", hwnd);
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return fail(winsys::win32::kErrorInvalidWindowHandle);
  // ShowWindow reports whether the window was visible before, not whether the call worked. False
  // can therefore mean a hidden window that has just been restored.
  const bool was_visible = it->second.visible;
  if (command == winsys::win32::kSwRestore) {
    it->second.iconic = false;
    it->second.visible = true;
  }
  return was_visible;
}

bool FakeWin32Api::attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) {
  touch("attach_thread_input");
  // Logged before the check, so refused attempts appear as well.
  attachments.emplace_back(to, attach);
  if (to == 0 || to == from) return fail(87);  // ERROR_INVALID_PARAMETER
  return true;
}

bool FakeWin32Api::bring_window_to_top(Hwnd hwnd) {
  touch("bring_window_to_top", hwnd);
  if (!find(hwnd)) return fail(winsys::win32::kErrorInvalidWindowHandle);
  raise(hwnd);
  return true;
}

bool FakeWin32Api::set_foreground_window(Hwnd hwnd) {
  touch("set_foreground_window", hwnd);
  // A refusal leaves last_error_ untouched. Success changes foreground only; the stacking in z_
  // moves through bring_window_to_top.
  if (!find(hwnd) || deny_foreground) return false;
  foreground = hwnd;
  return true;
}

Hwnd FakeWin32Api::set_active_window(Hwnd hwnd) {
  touch("set_active_window", hwnd);
  return find(hwnd) ? hwnd : 0;
}

std::optional<GuiThreadInfo> FakeWin32Api::gui_thread_info(std::uint32_t thread_id) {
  touch("gui_thread_info");
  auto it = gui_threads.find(thread_id);
  if (it == gui_threads.end()) return std::nullopt;
  return it->second;
}

std::string FakeWin32Api::class_name(Hwnd hwnd, int capacity) {
  touch("class_name", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w) return fail(winsys::win32::kErrorInvalidWindowHandle), std::string();
  // One place is kept for the terminator, so capacity 5 returns at most 4 bytes; zero or a
  // negative capacity gives an empty string.
  return w->cls.substr(0, static_cast<std::size_t>(std::max(0, capacity - 1)));
}

int FakeWin32Api::window_text_length(Hwnd hwnd) {
  touch("window_text_length", hwnd);
  const FakeWindow* w = find(hwnd);
  // Counts UTF-16 units, not bytes or characters: an emoji outside the basic plane counts as 2.
  // The caller must add 1 for the terminator when passing a capacity to window_text.
  return w ? static_cast<int>(winsys::win32::to_utf16(w->title).size()) : 0;
}

std::string FakeWin32Api::window_text(Hwnd hwnd, int capacity) {
  touch("window_text", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w || capacity <= 0) return {};
  const std::u16string wide = winsys::win32::to_utf16(w->title);
  return winsys::win32::to_utf8(wide.substr(0, static_cast<std::size_t>(capacity - 1)));
}

std::optional<Rect> FakeWin32Api::window_rect(Hwnd hwnd) {
  touch("window_rect", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w) return fail(winsys::win32::kErrorInvalidWindowHandle), std::nullopt;
  return w->rect;
}

std::int32_t FakeWin32Api::window_long(Hwnd hwnd, int index) {
  touch("window_long", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w || index != winsys::win32::kGwlExStyle) return 0;
  return static_cast<std::int32_t>(w->ex_style);
}

bool FakeWin32Api::enum_windows(std::vector<Hwnd>& out) {
  touch("enum_windows");
  // Appends front to back without clearing the list first.
  out.insert(out.end(), z_.begin(), z_.end());
  return true;
}

bool FakeWin32Api::enum_child_windows(Hwnd parent, std::size_t limit, std::vector<Hwnd>& out) {
  touch("enum_child_windows", parent);
  std::vector<Hwnd> all;
  children_of(parent, all);
  for (Hwnd h : all) {
    // The limit covers the whole list, including handles already in it: with 2 present and a limit
    // of 5, at most 3 are added. Stopping early still counts as success.
    if (out.size() >= limit) break;
    out.push_back(h);
  }
  return true;
}

std::optional<Point> FakeWin32Api::cursor_pos() {
  touch("cursor_pos");
  return cursor;
}

Hwnd FakeWin32Api::window_from_point(Point p) {
  touch("window_from_point");
  // Front to back, so the first visible window that holds the point hides those behind it.
  for (Hwnd top : z_) {
    const FakeWindow* w = find(top);
    if (!w || !w->visible || !inside(w->rect, p)) continue;
    // The deepest visible child under the point, as the system reports it.
    Hwnd hit = top;
    // Each round goes down one level, to the first matching child in creation order, and restarts
    // the search from there. It ends when no child of the current hit matches. A child outside its
    // parent's rectangle is not reached through a point the parent does not hold.
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (Hwnd h : order_) {
        const FakeWindow* c = find(h);
        if (c && c->parent == hit && c->visible && inside(c->rect, p)) {
          hit = h;
          deeper = true;
          break;
        }
      }
    }
    return hit;
  }
  return 0;
}

Hwnd FakeWin32Api::ancestor(Hwnd hwnd, unsigned flags) {
  touch("ancestor", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w || flags != winsys::win32::kGaRoot) return 0;
  Hwnd h = hwnd;
  // Climbs until a window has no parent; a top-level window is its own root.
  while (w && w->parent) {
    h = w->parent;
    w = find(h);
  }
  return h;
}

Hwnd FakeWin32Api::next_window(Hwnd hwnd, unsigned command) {
  touch("next_window", hwnd);
  if (command != winsys::win32::kGwHwndNext) return 0;
  auto it = std::find(z_.begin(), z_.end(), hwnd);
  // The last window and handles missing from z_, such as children, have no successor.
  if (it == z_.end() || std::next(it) == z_.end()) return 0;
  return *std::next(it);
}

std::optional<Point> FakeWin32Api::screen_to_client(Hwnd hwnd, Point p) {
  touch("screen_to_client", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w) return std::nullopt;
  // The client area is taken to start at the window's corner, with no border or title bar. For a
  // window at (100, 50), screen point (110, 70) becomes (10, 20).
  return Point{p.x - w->rect.left, p.y - w->rect.top};
}

Hwnd FakeWin32Api::child_window_from_point_ex(Hwnd parent, Point client, unsigned flags) {
  touch("child_window_from_point_ex", parent);
  const FakeWindow* w = find(parent);
  if (!w) return 0;
  const Point screen{client.x + w->rect.left, client.y + w->rect.top};
  // Outside the parent the answer is 0, while inside it with no matching child the parent itself
  // is returned. Unlike window_from_point, this looks at direct children only.
  if (!inside(w->rect, screen)) return 0;
  for (Hwnd h : order_) {
    const FakeWindow* c = find(h);
    if (!c || c->parent != parent || !inside(c->rect, screen)) continue;
    // Bit 1 skips hidden children and bit 2 skips disabled ones. With neither set, such a child
    // can be returned and covers siblings created later.
    if ((flags & 1) && !c->visible) continue;
    if ((flags & 2) && !c->enabled) continue;
    return h;
  }
  return parent;
}

bool FakeWin32Api::post_message(Hwnd hwnd, std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  touch("post_message", hwnd);
  // Checked before the handle, so a scripted refusal wins over an invalid window. Refused messages
  // are not added to posted.
  if (refuse_posts) return fail(*refuse_posts);
  if (!find(hwnd)) return fail(winsys::win32::kErrorInvalidWindowHandle);
  posted.push_back({hwnd, message, wparam, lparam});
  return true;
}

std::optional<Point> FakeWin32Api::monitor_origin(Hwnd hwnd) {
  touch("monitor_origin", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w) return std::nullopt;
  return w->monitor;
}

std::optional<std::uint32_t> FakeWin32Api::dpi_for_window(Hwnd hwnd) {
  touch("dpi_for_window", hwnd);
  const FakeWindow* w = find(hwnd);
  // An unknown window gives 0, as GetDpiForWindow does, where the monitor variant gives no value.
  if (!w) return 0u;
  return w->dpi;
}

std::optional<std::uint32_t> FakeWin32Api::dpi_for_window_monitor(Hwnd hwnd) {
  touch("dpi_for_window_monitor", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w) return std::nullopt;
  return w->monitor_dpi;
}

std::uint32_t FakeWin32Api::dwm_cloaked(Hwnd hwnd, std::uint32_t& cloaked) {
  touch("dwm_cloaked", hwnd);
  const FakeWindow* w = find(hwnd);
  // On failure the output argument keeps the caller's value, so the result code must be checked
  // before using it.
  if (!w || !w->cloaked) return kENotImpl;
  cloaked = *w->cloaked;
  return winsys::win32::kSOk;
}

std::uint32_t FakeWin32Api::dwm_frame_bounds(Hwnd hwnd, Rect& bounds) {
  touch("dwm_frame_bounds", hwnd);
  const FakeWindow* w = find(hwnd);
  if (!w || !w->frame) return kENotImpl;
  bounds = *w->frame;
  return winsys::win32::kSOk;
}

std::optional<std::vector<std::uint8_t>> FakeWin32Api::print_window_bits(Hwnd hwnd, int width, int height,
                                                                         std::string& step, std::uint32_t& error) {
  touch("print_window_bits", hwnd);
  // Sizes are recorded before any refusal, so a test can see each attempt. Width and height must
  // not be negative.
  renders.emplace_back(width, height);
  const FakeWindow* w = find(hwnd);
  if (!w || w->refuse_render) {
    step = "PrintWindow";
    // The code goes out through the argument and last_error_ is left alone, so the caller must
    // read it from there.
    error = w ? winsys::win32::kErrorAccessDenied : winsys::win32::kErrorInvalidWindowHandle;
    return std::nullopt;
  }
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows are packed without padding, 4 bytes a pixel. At width 4, pixel (1, 1) starts at (1 *
      // 4 + 1) * 4 = 20.
      auto* p = &bits[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
      // The first two bytes carry the pixel's own coordinates, so a test can tell where a cropped
      // pixel came from. They wrap at 256: x = 300 is stored as 44. The third byte identifies the
      // window.
      p[0] = static_cast<std::uint8_t>(x & 0xFF);
      p[1] = static_cast<std::uint8_t>(y & 0xFF);
      p[2] = w->red;
      p[3] = 0;
    }
  return bits;
}

bool FakeWin32Api::set_window_display_affinity(Hwnd hwnd, std::uint32_t affinity) {
  touch("set_window_display_affinity", hwnd);
  // Recorded before either failure, so a test can see the attempt even where affinity is
  // unsupported. That case is checked before the handle.
  affinities.emplace_back(hwnd, affinity);
  if (affinity_unsupported) return fail(127);  // ERROR_PROC_NOT_FOUND
  if (!find(hwnd)) return fail(winsys::win32::kErrorInvalidWindowHandle);
  return true;
}

}  // namespace vv::test
