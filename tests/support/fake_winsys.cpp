/*
 * Plays back a scripted desktop to the code under test: the window-system and keyboard fakes
 * answer from public fields that a test sets, and log what they were asked in other fields that it
 * reads afterwards. Both create shortcut listeners through one helper, which keeps a shared record
 * of each so that a test can inspect it or fire its combos. Where a call both logs and throws, the
 * log entry comes first, so a scripted failure still leaves a trace.
 */
#include "support/fake_winsys.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <stdexcept>

#include "veltrinvoice/winsys/hotkeys.h"

namespace vv::test {

namespace {

class FakeListener : public winsys::HotkeyListener {
 public:
  // The record is shared with the test and stays readable after the listener is destroyed; the
  // script is a copy, so later edits to the fake's script reach only listeners handed out
  // afterwards.
  FakeListener(std::shared_ptr<FakeListenerRecord> record, ListenerScript script)
      : record_(std::move(record)), script_(std::move(script)) {}
  void start() override {
    ++record_->starts;
    if (script_.start_throws) throw std::runtime_error("listener start refused");
    // A restart rebuilds both lists, so combos do not pile up; a start that throws above leaves
    // the lists and `alive` as they were.
    record_->registered.clear();
    record_->failed.clear();
    for (const auto& combo : record_->combos()) {
      const bool refused = std::find(script_.refuse.begin(), script_.refuse.end(), combo) != script_.refuse.end();
      (refused ? record_->failed : record_->registered).push_back(combo);
    }
    // With two combos and one refused, the listener runs with the other; with both refused, or an
    // empty mapping, it is not alive. When the script has it die, `registered` stays filled and
    // only `alive` shows the end.
    record_->alive = !script_.dies && !record_->registered.empty();
  }
  void stop() override {
    ++record_->stops;
    // Cleared before the throw, so a listener whose stop fails still counts as ended.
    record_->alive = false;
    if (script_.stop_throws) throw std::runtime_error("listener stop refused");
  }
  bool is_alive() const override { return record_->alive; }
  std::vector<std::string> registered() const override { return record_->registered; }
  std::vector<std::string> failed() const override { return record_->failed; }

 private:
  std::shared_ptr<FakeListenerRecord> record_;
  ListenerScript script_;
};

std::unique_ptr<winsys::HotkeyListener> hand_out(const winsys::HotkeyMapping& mapping, const ListenerScript& script,
                                                 std::vector<std::shared_ptr<FakeListenerRecord>>& out) {
  auto record = std::make_shared<FakeListenerRecord>();
  record->mapping = mapping;
  out.push_back(record);
  return std::make_unique<FakeListener>(record, script);
}

}  // namespace

bool FakeWindowSystem::target_blocks_injection(const winsys::TargetRef&) {
  ++calls;
  if (blocks_injection_throws) throw std::runtime_error("scripted integrity query failure");
  return blocks_injection;
}

std::string FakeWindowSystem::target_capability(const winsys::TargetRef& ref) {
  // Only a reference that holds a window number can have its own answer; any other kind gets the
  // general one.
  if (const auto* id = std::get_if<std::int64_t>(&ref)) {
    auto it = capability_by_window.find(*id);
    if (it != capability_by_window.end()) return it->second;
  }
  return capability;
}

bool FakeWindowSystem::refocus(const winsys::TargetRef& ref) {
  refocused.push_back(ref);
  if (refocus_throws) throw std::runtime_error("refocus refused by the window manager");
  return refocus_ok;
}

bool FakeWindowSystem::synth_paste() {
  Paste p;
  p.at = std::chrono::steady_clock::now();
  // Without a GUI application there is no clipboard to read, so the paste is logged with its time
  // and empty contents.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (const QMimeData* d = QGuiApplication::clipboard()->mimeData()) {
      p.formats = d->formats();
      if (d->hasText()) p.text = d->text();
      if (d->hasImage()) p.image = qvariant_cast<QImage>(d->imageData());
      if (d->hasUrls()) p.urls = d->urls();
    }
  }
  pastes.push_back(p);
  // Counted after the push, so the first paste has n = 1 and takes paste_answers[0]; with two
  // answers scripted, the third paste gets `paste_answer`.
  const size_t n = pastes.size();
  return n <= paste_answers.size() ? paste_answers[n - 1] : paste_answer;
}

std::vector<QRect> FakeWindowSystem::list_window_rects() {
  if (window_rects_throw) throw std::runtime_error("scripted window listing failure");
  return window_rects;
}

std::vector<std::string> FakeListenerRecord::combos() const {
  std::vector<std::string> out;
  for (const auto& [combo, handler] : mapping) out.push_back(combo);
  return out;
}

bool FakeListenerRecord::fire(const std::string& combo) const {
  if (!alive || std::find(registered.begin(), registered.end(), combo) == registered.end()) return false;
  // An empty handler is passed over, so the result is true only when something was really called.
  for (const auto& [c, handler] : mapping)
    if (c == combo && handler) {
      handler();
      return true;
    }
  return false;
}

std::unique_ptr<winsys::HotkeyListener> FakeWindowSystem::create_hotkey_listener(const winsys::HotkeyMapping& mapping) {
  if (create_listener_throws) throw std::runtime_error("no listener today");
  if (!platform_listeners) return nullptr;
  return hand_out(mapping, listener_script, listeners);
}

std::optional<bool> FakeWindowSystem::hotkey_main_key_down(const std::string& combo) {
  key_queries.push_back(combo);
  if (key_state_throws) throw std::runtime_error("key state unreadable");
  return key_down;
}

bool FakeWindowSystem::is_elevated() {
  if (elevation_throws) throw std::runtime_error("token query refused");
  return elevated;
}

bool FakeWindowSystem::can_relaunch_elevated() {
  if (elevation_throws) throw std::runtime_error("token query refused");
  return relaunch_elevated;
}

std::vector<winsys::SynthKey> FakeKeyboard::parse_combo(std::string_view combo) {
  std::vector<winsys::SynthKey> keys;
  for (const auto& token : combo_tokens(combo)) keys.push_back({token, 0});
  return keys;
}

void FakeKeyboard::press(const winsys::SynthKey& key) {
  events.push_back("down:" + key.token);
  // The hook runs before the scripted failure, so it also sees a press that then throws.
  if (on_press) on_press(key.token);
  if (key.token == fail_press_on) throw std::runtime_error("press refused");
}

void FakeKeyboard::release(const winsys::SynthKey& key) {
  events.push_back("up:" + key.token);
  if (key.token == fail_release_on) throw std::runtime_error("release refused");
}

std::vector<std::string> FakeKeyboard::held_modifiers() { return held; }

void FakeKeyboard::release_held_modifiers() {
  events.push_back("release-held");
  if (!held_stick) held.clear();
}

std::unique_ptr<winsys::HotkeyListener> FakeKeyboard::global_hotkeys(const winsys::HotkeyMapping& mapping) {
  if (global_hotkeys_throws) throw std::runtime_error("keyboard hook refused");
  if (no_global_hotkeys) return nullptr;
  return hand_out(mapping, listener_script, listeners);
}

FakeDesktop::FakeDesktop() {
  winsys::detail::install(backend);
  winsys::set_keyboard_facility(keyboard);
}

FakeDesktop::~FakeDesktop() {
  winsys::reset_cache();
  winsys::reset_keyboard_facility();
}

void FakeDesktop::remove_keyboard() { winsys::set_keyboard_facility(nullptr); }

}  // namespace vv::test
