#include "veltrinvoice/winsys/win_hotkeys.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/thread.h"

namespace vv::winsys {

namespace {

struct Named {
  std::string_view token;
  std::uint32_t vk;
};

constexpr std::array<Named, 4> kModifiers = {{
    {"<ctrl>", MOD_CONTROL_FLAG}, {"<alt>", MOD_ALT_FLAG}, {"<shift>", MOD_SHIFT_FLAG}, {"<cmd>", MOD_WIN_FLAG}}};

constexpr std::array<Named, 15> kNamedVk = {{
    {"<space>", 0x20}, {"<tab>", 0x09}, {"<enter>", 0x0D}, {"<backspace>", 0x08}, {"<delete>", 0x2E},
    {"<insert>", 0x2D}, {"<home>", 0x24}, {"<end>", 0x23}, {"<esc>", 0x1B}, {"<page_up>", 0x21},
    {"<page_down>", 0x22}, {"<left>", 0x25}, {"<up>", 0x26}, {"<right>", 0x27}, {"<down>", 0x28}}};

// Fixed to the US layout's keys, whatever layout is active.
constexpr std::array<Named, 11> kPunctVk = {{
    {"`", 0xC0}, {"-", 0xBD}, {"=", 0xBB}, {"[", 0xDB}, {"]", 0xDD}, {"\\", 0xDC},
    {";", 0xBA}, {"'", 0xDE}, {",", 0xBC}, {".", 0xBE}, {"/", 0xBF}}};

// The one code point of a token, or none when it holds more (or malformed UTF-8).
std::optional<char32_t> single_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[0]);
  const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len != s.size()) return std::nullopt;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return cp;
}

}  // namespace

std::optional<std::uint32_t> _vk_for_key(std::string_view token, win32::Win32Api& api) {
  if (token.empty()) return std::nullopt;
  for (const auto& n : kNamedVk)
    if (n.token == token) return n.vk;
  if (token.size() >= 4 && token.substr(0, 2) == "<f" && token.back() == '>') {
    const std::string_view digits = token.substr(2, token.size() - 3);
    if (digits.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return 0x70u + static_cast<std::uint32_t>(n - 1);
    return std::nullopt;  // Windows has no virtual key past F24
  }
  const auto cp = single_code_point(token);
  if (!cp) return std::nullopt;
  if (*cp >= 'a' && *cp <= 'z') return static_cast<std::uint32_t>(*cp - 'a' + 'A');
  if ((*cp >= 'A' && *cp <= 'Z') || (*cp >= '0' && *cp <= '9')) return static_cast<std::uint32_t>(*cp);
  for (const auto& p : kPunctVk)
    if (p.token == token) return p.vk;
  const std::int16_t scan = api.vk_key_scan(*cp);
  if (scan == -1) return std::nullopt;
  // The shift state in the high byte is dropped: the combo's own modifiers carry it.
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(scan) & 0xFF);
}

std::optional<Win32Chord> parse_combo(std::string_view combo, win32::Win32Api& api) {
  if (combo.empty()) return std::nullopt;
  Win32Chord chord;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = combo.find('+', start);
    const std::string_view token =
        combo.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    bool modifier = false;
    for (const auto& m : kModifiers)
      if (m.token == token) {
        chord.modifiers |= m.vk;
        modifier = true;
      }
    if (!modifier) {
      if (have_key) return std::nullopt;
      const auto vk = _vk_for_key(token, api);
      if (!vk) return std::nullopt;
      chord.vk = *vk;
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return chord;
}

std::optional<Win32Chord> parse_combo(std::string_view combo) {
  return parse_combo(combo, *win32::system_win32_api());
}

std::optional<std::uint32_t> main_key_vk(std::string_view combo, win32::Win32Api& api) {
  const auto chord = parse_combo(combo, api);
  if (!chord) return std::nullopt;
  return chord->vk;
}

// Everything the listener thread touches. The thread holds its own reference, so a listener
// object that is gone (or that stopped waiting) never leaves it with freed memory.
struct Win32HotkeyListener::State {
  HotkeyMapping mapping;
  std::shared_ptr<win32::Win32Api> api;
  std::atomic<std::uint32_t> thread_id{0};
  mutable std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  bool running = false;
  bool ended = false;
  bool stop_requested = false;
  std::vector<std::string> registered;
  std::vector<std::string> failed;

  void set_ready() {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  }

  bool stopping() {
    std::lock_guard lock(mu);
    return stop_requested;
  }

  void run() {
    // The queue exists before the id is published: WM_QUIT from `stop` and the hotkeys posted
    // to this thread always have somewhere to go.
    api->ensure_message_queue();
    thread_id.store(api->current_thread_id());
    std::map<std::uint64_t, HotkeyHandler> by_id;
    try {
      int next_id = 0;
      for (const auto& [combo, handler] : mapping) {
        const auto chord = parse_combo(combo, *api);
        if (!chord) {
          {
            std::lock_guard lock(mu);
            failed.push_back(combo);
          }
          vv::log("hotkey: cannot map combo '" + combo + "' to a Win32 key", "warning");
          continue;
        }
        const int id = ++next_id;
        if (api->register_hotkey(id, chord->modifiers | win32::kModNoRepeat, chord->vk)) {
          by_id[static_cast<std::uint64_t>(id)] = handler;
          std::lock_guard lock(mu);
          registered.push_back(combo);
        } else {
          const std::uint32_t err = api->last_error();
          {
            std::lock_guard lock(mu);
            failed.push_back(combo);
          }
          vv::log("hotkey: RegisterHotKey failed for '" + combo + "' (err=" + std::to_string(err) +
                      ") — another app may already own this combo",
                  "warning");
        }
      }
      // With nothing registered the thread ends here, and `start` returns only once it is
      // marked ended, so `is_alive` is already false then.
      if (!by_id.empty()) set_ready();
      while (!by_id.empty() && !stopping()) {
        const win32::Message msg = api->get_message();
        if (msg.result == 0 || msg.result == -1) break;
        if (msg.message != win32::kWmHotkey) continue;
        auto it = by_id.find(msg.wparam);
        // After `stop` the owner may be gone: a late press calls nobody.
        if (it == by_id.end() || stopping()) continue;
        try {
          if (it->second) it->second();
        } catch (const std::exception& e) {
          vv::log(std::string("hotkey handler error: ") + e.what(), "warning");
        } catch (...) {
          vv::log("hotkey handler error: unknown failure", "warning");
        }
      }
    } catch (const std::exception& e) {
      vv::log(std::string("hotkey listener thread error: ") + e.what(), "warning");
    } catch (...) {
      vv::log("hotkey listener thread error: unknown failure", "warning");
    }
    for (const auto& entry : by_id) (void)api->unregister_hotkey(static_cast<int>(entry.first));
    std::lock_guard lock(mu);
    ready = true;  // a start still waiting returns now
    running = false;
    ended = true;
    cv.notify_all();
  }
};

Win32HotkeyListener::Win32HotkeyListener(HotkeyMapping mapping, std::shared_ptr<win32::Win32Api> api,
                                         std::chrono::milliseconds wait)
    : state_(std::make_shared<State>()), wait_(wait) {
  state_->mapping = std::move(mapping);
  state_->api = std::move(api);
}

Win32HotkeyListener::~Win32HotkeyListener() { stop(); }

void Win32HotkeyListener::start() {
  if (started_) return;  // a listener is never restarted
  started_ = true;
  {
    std::lock_guard lock(state_->mu);
    state_->running = true;
  }
  // Detached from the start: the thread shares ownership of its state, and `stop` waits on
  // that state's end flag rather than on a join that could hang the GUI thread.
  std::thread([state = state_] {
    util::detail::run_named("win-hotkeys", [&] { state->run(); });
  }).detach();
  std::unique_lock lock(state_->mu);
  state_->cv.wait_for(lock, wait_, [&] { return state_->ready; });
}

void Win32HotkeyListener::stop() {
  if (!started_) return;
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::unique_lock lock(state_->mu);
  state_->stop_requested = true;
  // WM_QUIT is posted again while waiting: a thread that had not made its message queue yet
  // when the first one went out still gets one.
  while (!state_->ended) {
    if (const std::uint32_t tid = state_->thread_id.load()) {
      lock.unlock();
      (void)state_->api->post_thread_message(tid, win32::kWmQuit);
      lock.lock();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    state_->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(25)),
                        [&] { return state_->ended; });
  }
  if (!state_->ended) vv::log("hotkey listener did not end in time; it finishes on its own", "warning");
  state_->thread_id.store(0);
}

bool Win32HotkeyListener::is_alive() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::vector<std::string> Win32HotkeyListener::registered() const {
  std::lock_guard lock(state_->mu);
  return state_->registered;
}

std::vector<std::string> Win32HotkeyListener::failed() const {
  std::lock_guard lock(state_->mu);
  return state_->failed;
}

std::uint32_t Win32HotkeyListener::thread_id() const { return state_->thread_id.load(); }

}  // namespace vv::winsys
