#include "veltrinvoice/winsys/x11_keyboard.h"

#include <QString>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/thread.h"
#include "veltrinvoice/winsys/hotkeys.h"
#include "veltrinvoice/winsys/x11_detail.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vv::winsys {

namespace {

using x11::Connection;

struct NamedKey {
  std::string_view token;
  KeySym sym;
};

constexpr std::array<NamedKey, 19> kNamedKeys = {{
    {"<ctrl>", XK_Control_L},  {"<alt>", XK_Alt_L},      {"<shift>", XK_Shift_L}, {"<cmd>", XK_Super_L},
    {"<space>", XK_space},     {"<tab>", XK_Tab},        {"<enter>", XK_Return},  {"<backspace>", XK_BackSpace},
    {"<delete>", XK_Delete},   {"<insert>", XK_Insert},  {"<home>", XK_Home},     {"<end>", XK_End},
    {"<page_up>", XK_Prior},   {"<page_down>", XK_Next}, {"<left>", XK_Left},     {"<right>", XK_Right},
    {"<up>", XK_Up},           {"<down>", XK_Down},      {"<esc>", XK_Escape},
}};

KeyCode keycode_of(Display* d, KeySym sym) { return XKeysymToKeycode(d, sym); }

// The modifier bit that carries a key (Alt, Super, Num Lock differ between keyboard setups).
unsigned int modifier_mask_of(Display* d, KeySym sym, unsigned int fallback) {
  const KeyCode code = keycode_of(d, sym);
  if (code == 0) return fallback;
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return fallback;
  unsigned int mask = 0;
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == code) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask ? mask : fallback;
}

// Synthetic input goes through one connection kept for the process: opening one costs a round
// trip and the server's whole setup (about 0.4 ms), and a paste makes six requests. Any thread
// may send keys, so every use holds the lock; the connection is replaced when the server has
// let go of it or it broke during a use.
class InputConnection {
 public:
  // Runs `op` on the kept connection (opened on first use). When the connection breaks during
  // `op`, it is dropped, and `op` runs once more on a fresh one if `repeatable`; otherwise the
  // failure is thrown and the next use reopens.
  template <class Op>
  auto use(bool repeatable, Op&& op) -> decltype(op(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    for (int attempt = 0;; ++attempt) {
      if (conn_ && conn_->peer_closed()) conn_.reset();
      if (!conn_) {
        conn_ = std::make_unique<Connection>();
        ++opened_;
      }
      follow_layout(*conn_);
      try {
        auto result = op(*conn_);
        if (!conn_->broken()) return result;
      } catch (...) {
        if (!conn_->broken()) throw;
        conn_.reset();
        if (!repeatable || attempt > 0) throw;
        continue;
      }
      conn_.reset();
      if (!repeatable || attempt > 0) throw std::runtime_error("the X server connection broke");
    }
  }

  int opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int fd() {
    std::lock_guard lock(mutex_);
    return conn_ ? ConnectionNumber(conn_->get()) : -1;
  }

 private:
  // The key map Xlib looks key codes up in is read once per connection: a kept connection
  // takes in the server's notice of a new layout before it looks anything up.
  static void follow_layout(Connection& c) {
    while (XPending(c.get()) > 0) {
      XEvent ev;
      XNextEvent(c.get(), &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  std::mutex mutex_;
  std::unique_ptr<Connection> conn_;
  int opened_ = 0;
};

InputConnection& input_connection() {
  // Never destroyed: keys may be sent from threads that outlive static destruction.
  static auto* kept = new InputConnection;
  return *kept;
}

}  // namespace

std::optional<unsigned long> x11_keysym_for_token(std::string_view token) {
  for (const auto& named : kNamedKeys)
    if (named.token == token) return named.sym;
  if (token.size() >= 4 && token.substr(0, 2) == "<f" && token.back() == '>') {
    int n = 0;
    for (char c : token.substr(2, token.size() - 3)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      if (n > 35) return std::nullopt;
    }
    if (n < 1) return std::nullopt;
    return static_cast<unsigned long>(XK_F1 + n - 1);
  }
  const QList<uint> cps = QString::fromUtf8(token.data(), static_cast<qsizetype>(token.size())).toUcs4();
  if (cps.size() != 1) return std::nullopt;
  uint cp = cps.front();
  if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
  // Latin-1 key symbols equal their code points; the rest of Unicode has its own range.
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return static_cast<unsigned long>(cp);
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return std::nullopt;
  return static_cast<unsigned long>(0x01000000u | cp);
}

std::vector<SynthKey> X11KeyboardFacility::parse_combo(std::string_view combo) {
  std::vector<SynthKey> keys;
  for (const std::string& token : combo_tokens(combo)) {
    auto sym = x11_keysym_for_token(token);
    if (!sym) throw std::invalid_argument("no X11 key for \"" + token + "\"");
    keys.push_back({token, *sym});
  }
  const std::string missing = input_connection().use(true, [&](Connection& c) -> std::string {
    for (const auto& key : keys)
      if (keycode_of(c.get(), key.code) == 0) return key.token;
    return {};
  });
  if (!missing.empty()) throw std::invalid_argument("no key for \"" + missing + "\" on this keyboard layout");
  return keys;
}

namespace {

void send_key(const SynthKey& key, bool down) {
  // Not repeated on a fresh connection when this one breaks half-way: the key may have gone
  // down already, and a second press of V is a second paste.
  input_connection().use(false, [&](Connection& c) {
    const KeyCode code = keycode_of(c.get(), key.code);
    if (code == 0) throw std::runtime_error("no key for \"" + key.token + "\" on this keyboard layout");
    if (!XTestFakeKeyEvent(c.get(), code, down ? True : False, CurrentTime))
      throw std::runtime_error("XTEST refused the key event");
    c.check(down ? "key press" : "key release");
    return 0;
  });
}

// The keys of the server's key map that are down and are modifiers a paste chord must not
// meet. Caps Lock and Num Lock are left out: they lock, and a paste is not changed by them.
struct HeldKey {
  KeyCode code;
  std::string name;
};

bool is_chord_modifier(KeySym sym) {
  switch (sym) {
    case XK_Control_L: case XK_Control_R: case XK_Alt_L: case XK_Alt_R: case XK_Shift_L: case XK_Shift_R:
    case XK_Super_L: case XK_Super_R: case XK_Meta_L: case XK_Meta_R: case XK_Hyper_L: case XK_Hyper_R:
    case XK_ISO_Level3_Shift: case XK_Mode_switch:
      return true;
    default:
      return false;
  }
}

std::vector<HeldKey> held_keys(Display* d) {
  char map[32] = {};
  XQueryKeymap(d, map);
  std::vector<HeldKey> held;
  for (int code = 8; code < 256; ++code) {
    if (!(map[code / 8] & (1 << (code % 8)))) continue;
    const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), 0, 0);
    if (!is_chord_modifier(sym)) continue;
    const char* name = XKeysymToString(sym);
    held.push_back({static_cast<KeyCode>(code), name ? name : "keycode " + std::to_string(code)});
  }
  return held;
}

}  // namespace

void X11KeyboardFacility::press(const SynthKey& key) { send_key(key, true); }
void X11KeyboardFacility::release(const SynthKey& key) { send_key(key, false); }

std::vector<std::string> X11KeyboardFacility::held_modifiers() {
  return input_connection().use(true, [](Connection& c) {
    std::vector<std::string> names;
    for (const auto& key : held_keys(c.get())) names.push_back(key.name);
    c.check("reading the keyboard");
    return names;
  });
}

void X11KeyboardFacility::release_held_modifiers() {
  // A release sent twice is harmless: it may be repeated on a fresh connection.
  input_connection().use(true, [](Connection& c) {
    // By key code, not key symbol: the right-hand Ctrl must be let go of, not the left one.
    for (const auto& key : held_keys(c.get())) {
      if (!XTestFakeKeyEvent(c.get(), key.code, False, CurrentTime))
        throw std::runtime_error("XTEST refused to release " + key.name);
    }
    c.check("modifier release");
    return 0;
  });
}

int x11_input_connections_opened() { return input_connection().opened(); }

int x11_input_connection_fd() { return input_connection().fd(); }

std::unique_ptr<HotkeyListener> X11KeyboardFacility::global_hotkeys(const HotkeyMapping& mapping) {
  return std::make_unique<X11HotkeyListener>(mapping);
}

// ---- shortcut listener -----------------------------------------------------------------------

struct X11HotkeyListener::State {
  explicit State(HotkeyMapping m) : mapping(std::move(m)) {}
  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  const HotkeyMapping mapping;
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> registered;
  std::vector<std::string> failed;
  bool ready = false;   // the grabs are done, or the thread has ended
  bool exited = false;  // the thread has ended
  std::atomic<bool> alive{false};
  std::atomic<bool> stop_requested{false};
  int wake_fd = -1;
  bool started = false;
};

namespace {

struct Grab {
  std::string combo;
  HotkeyHandler handler;
  unsigned int modifiers = 0;
  KeySym sym = 0;
  KeyCode code = 0;
  bool down = false;
};

struct Masks {
  unsigned int alt = Mod1Mask;
  unsigned int cmd = Mod4Mask;
  unsigned int num_lock = Mod2Mask;
  // The lock states a shortcut must fire through.
  std::array<unsigned int, 4> lock_variants() const { return {0u, LockMask, num_lock, LockMask | num_lock}; }
  unsigned int relevant() const {
    return (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) & ~num_lock;
  }
};

Masks read_masks(Display* d) {
  Masks m;
  m.alt = modifier_mask_of(d, XK_Alt_L, Mod1Mask);
  m.cmd = modifier_mask_of(d, XK_Super_L, Mod4Mask);
  m.num_lock = modifier_mask_of(d, XK_Num_Lock, Mod2Mask);
  return m;
}

// The combo as modifier bits and one key symbol; throws std::invalid_argument.
std::pair<unsigned int, KeySym> combo_chord(const std::string& combo, const Masks& masks) {
  unsigned int mods = 0;
  std::optional<KeySym> key;
  for (const std::string& token : combo_tokens(combo)) {
    if (token == "<ctrl>") mods |= ControlMask;
    else if (token == "<shift>") mods |= ShiftMask;
    else if (token == "<alt>") mods |= masks.alt;
    else if (token == "<cmd>") mods |= masks.cmd;
    else {
      auto sym = x11_keysym_for_token(token);
      if (!sym) throw std::invalid_argument("no X11 key for \"" + token + "\"");
      key = *sym;
    }
  }
  if (!key) throw std::invalid_argument("no key in combo");
  return {mods, *key};
}

void ungrab(Connection& c, const Grab& g, const Masks& masks) {
  for (unsigned int extra : masks.lock_variants()) XUngrabKey(c.get(), g.code, g.modifiers | extra, c.root());
  c.sync_error();
}

// Grabs one combo in every lock state; the X error when another client holds it.
int grab(Connection& c, const Grab& g, const Masks& masks) {
  for (unsigned int extra : masks.lock_variants())
    XGrabKey(c.get(), g.code, g.modifiers | extra, c.root(), False, GrabModeAsync, GrabModeAsync);
  const int err = c.sync_error();
  if (err) ungrab(c, g, masks);
  return err;
}

void run_listener(const std::shared_ptr<X11HotkeyListener::State>& st) {
  std::vector<Grab> grabs;
  std::unique_ptr<Connection> conn;
  auto finish_registration = [&] {
    // With nothing grabbed the thread ends right away; say so before `start` returns.
    if (grabs.empty()) st->alive.store(false);
    std::lock_guard lock(st->mutex);
    st->ready = true;
    st->cv.notify_all();
  };
  try {
    try {
      conn = std::make_unique<Connection>();
    } catch (...) {
      std::lock_guard lock(st->mutex);
      for (const auto& [combo, handler] : st->mapping) st->failed.push_back(combo);
      throw;
    }
    Connection& c = *conn;
    Bool supported = False;
    // A held key then repeats presses without releases in between, so it fires only once.
    XkbSetDetectableAutoRepeat(c.get(), True, &supported);
    const Masks masks = read_masks(c.get());
    for (const auto& [combo, handler] : st->mapping) {
      Grab g;
      g.combo = combo;
      g.handler = handler;
      try {
        auto [mods, sym] = combo_chord(combo, masks);
        g.modifiers = mods;
        g.sym = sym;
        g.code = keycode_of(c.get(), sym);
        if (g.code == 0) throw std::invalid_argument("no such key on this keyboard");
      } catch (const std::exception&) {
        vv::log("hotkey: cannot map combo '" + combo + "' to an X11 key", "warning");
        std::lock_guard lock(st->mutex);
        st->failed.push_back(combo);
        continue;
      }
      if (const int err = grab(c, g, masks)) {
        vv::log("hotkey: XGrabKey failed for '" + combo + "' (" + c.error_text(err) +
                    ") — another app may already own this combo",
                "warning");
        std::lock_guard lock(st->mutex);
        st->failed.push_back(combo);
        continue;
      }
      grabs.push_back(std::move(g));
      std::lock_guard lock(st->mutex);
      st->registered.push_back(combo);
    }
    finish_registration();

    if (!grabs.empty()) {
      const unsigned int relevant = masks.relevant();
      pollfd fds[2] = {{ConnectionNumber(c.get()), POLLIN, 0}, {st->wake_fd, POLLIN, 0}};
      while (!st->stop_requested.load()) {
        while (XPending(c.get()) > 0) {
          XEvent ev;
          XNextEvent(c.get(), &ev);
          if (ev.type == KeyPress) {
            const unsigned int state = ev.xkey.state & relevant;
            for (auto& g : grabs) {
              if (g.code != ev.xkey.keycode || g.modifiers != state) continue;
              if (g.down) break;  // auto-repeat of a held combo
              g.down = true;
              try {
                if (g.handler) g.handler();
              } catch (const std::exception& e) {
                vv::log(std::string("hotkey handler error: ") + e.what(), "warning");
              } catch (...) {
                vv::log("hotkey handler error: unknown exception", "warning");
              }
              break;
            }
          } else if (ev.type == KeyRelease) {
            for (auto& g : grabs)
              if (g.code == ev.xkey.keycode) g.down = false;
          } else if (ev.type == MappingNotify) {
            // The keyboard layout changed: the same symbols may sit on other keys now.
            XRefreshKeyboardMapping(&ev.xmapping);
            for (auto& g : grabs) {
              ungrab(c, g, masks);
              g.code = keycode_of(c.get(), g.sym);
              if (g.code != 0 && grab(c, g, masks) != 0) g.code = 0;
            }
          }
        }
        if (st->stop_requested.load()) break;
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
          throw std::runtime_error("the X server connection was lost");
      }
      for (const auto& g : grabs)
        if (g.code != 0) ungrab(c, g, masks);
    }
  } catch (const std::exception& e) {
    vv::log(std::string("hotkey listener thread error: ") + e.what(), "warning");
  } catch (...) {
    vv::log("hotkey listener thread error: unknown exception", "warning");
  }
  conn.reset();
  st->alive.store(false);
  std::lock_guard lock(st->mutex);
  st->ready = true;
  st->exited = true;
  st->cv.notify_all();
}

}  // namespace

X11HotkeyListener::X11HotkeyListener(HotkeyMapping mapping) : state_(std::make_shared<State>(std::move(mapping))) {}

X11HotkeyListener::~X11HotkeyListener() { stop(); }

void X11HotkeyListener::start() {
  auto st = state_;
  {
    std::lock_guard lock(st->mutex);
    if (st->started) return;  // a listener is never restarted
    st->started = true;
  }
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake_fd < 0) throw std::runtime_error(std::string("eventfd failed: ") + std::strerror(errno));
  st->alive.store(true);
  thread_ = util::NamedThread("x11-hotkeys", [st] { run_listener(st); });
  std::unique_lock lock(st->mutex);
  st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->ready; });
}

void X11HotkeyListener::stop() {
  auto st = state_;
  if (!thread_.joinable()) return;
  st->stop_requested.store(true);
  if (st->wake_fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(st->wake_fd, &one, sizeof(one));
  }
  bool exited = false;
  {
    std::unique_lock lock(st->mutex);
    exited = st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->exited; });
  }
  // A thread that does not end in time (a handler that hangs) is left to finish; its handle
  // joins it when the listener goes away.
  if (exited) thread_.join();
}

bool X11HotkeyListener::is_alive() const { return state_->alive.load(); }

std::vector<std::string> X11HotkeyListener::registered() const {
  std::lock_guard lock(state_->mutex);
  return state_->registered;
}

std::vector<std::string> X11HotkeyListener::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

}  // namespace vv::winsys
