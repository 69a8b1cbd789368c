/*
 * Plays back macOS window, input and accessibility behaviour from the maps and error strings a
 * test fills in. A call that is logged writes its line before it looks at the scripted error, so
 * failed actions leave a line too; answers are then looked up by pid, window number or element id.
 * The key tap is the threaded part: create_key_tap comes first, run_key_tap then blocks its
 * thread, and deliver queues events from another thread and waits for the answers. That exchange
 * is guarded by tap_mutex, while the log and the other script fields have no lock.
 */
#include "support/fake_mac_api.h"

#include <chrono>
#include <sstream>

namespace vv::test {

namespace mac = winsys::mac;

namespace {

// Only the value is filled in; the rest of the Call stays at its defaults, which the fake uses as
// its success result.
template <class T>
mac::Call<T> ok(T value) {
  mac::Call<T> c;
  c.value = std::move(value);
  return c;
}

// Uses the stream's default number format, so 110.0 is logged as "110" and 0.5 as "0.5". Expected
// log lines in tests must be written in that form.
std::string point(double x, double y) {
  std::ostringstream s;
  s << x << "," << y;
  return s.str();
}

}  // namespace

// The match is on plain text, so "get 1" also finds "get 12 ..."; end the prefix with a space to
// pin down an id. An empty prefix returns the whole log.
std::vector<std::string> FakeMacApi::lines(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& l : log)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Each call allocates a new int, so two references to the same element have different addresses.
// Compare them through id_of, not by pointer.
FakeMacApi::AxRef FakeMacApi::ref(int id) { return std::make_shared<const int>(id); }
// A null reference becomes id 0. The AX calls then report "invalid element" for it, as long as the
// test puts no node 0 in the tree.
int FakeMacApi::id_of(const AxRef& element) { return element ? *static_cast<const int*>(element.get()) : 0; }

mac::Status FakeMacApi::load(Framework framework) {
  // Counted before the failure check, so failed loads are included.
  ++loads;
  auto it = unloadable.find(framework);
  if (it != unloadable.end()) return mac::failed_status(it->second);
  return {};
}

mac::Call<std::optional<mac::RunningApp>> FakeMacApi::frontmost_application() {
  if (!frontmost_error.empty()) return mac::failed<std::optional<mac::RunningApp>>(frontmost_error);
  return ok(frontmost);
}

mac::Call<std::optional<mac::RunningApp>> FakeMacApi::running_application(std::int64_t pid) {
  log.push_back("running_application " + std::to_string(pid));
  if (!running_app_error.empty()) return mac::failed<std::optional<mac::RunningApp>>(running_app_error);
  auto it = apps.find(pid);
  // An unknown pid is a successful call with no application, distinct from an error. The template
  // argument is spelled out because std::nullopt alone would deduce the wrong Call type.
  if (it == apps.end()) return ok<std::optional<mac::RunningApp>>(std::nullopt);
  return ok<std::optional<mac::RunningApp>>(it->second);
}

mac::Status FakeMacApi::unhide(std::int64_t pid) {
  log.push_back("unhide " + std::to_string(pid));
  if (!unhide_error.empty()) return mac::failed_status(unhide_error);
  // Changes only the entry in apps. A copy already held in frontmost keeps its old hidden flag
  // until the application is activated again.
  if (auto it = apps.find(pid); it != apps.end()) it->second.hidden = false;
  return {};
}

mac::Status FakeMacApi::activate(std::int64_t pid, unsigned options) {
  log.push_back("activate " + std::to_string(pid) + " " + std::to_string(options));
  if (!activate_error.empty()) return mac::failed_status(activate_error);
  if (!another_app_keeps_front) {
    // Copies the entry as it is now, so an unhide must come before the activation for frontmost to
    // show it. An unknown pid still succeeds but leaves frontmost as it was.
    if (auto it = apps.find(pid); it != apps.end()) frontmost = it->second;
  }
  return {};
}

mac::Call<std::vector<mac::WindowInfo>> FakeMacApi::window_list() {
  if (!window_list_error.empty()) return mac::failed<std::vector<mac::WindowInfo>>(window_list_error);
  return ok(windows);
}

mac::Call<std::optional<mac::RawImage>> FakeMacApi::window_image(std::uint32_t number) {
  log.push_back("window_image " + std::to_string(number));
  if (!image_error.empty()) return mac::failed<std::optional<mac::RawImage>>(image_error);
  auto it = images.find(number);
  // No image for this number is a success with an empty value; only image_error produces a
  // failure.
  if (it == images.end()) return ok<std::optional<mac::RawImage>>(std::nullopt);
  return ok<std::optional<mac::RawImage>>(it->second);
}

mac::Call<std::optional<bool>> FakeMacApi::screen_capture_preflight() {
  if (!screen_check_error.empty()) return mac::failed<std::optional<bool>>(screen_check_error);
  return ok(screen_granted);
}

// Records the request without touching screen_granted, so a later preflight gives the same answer
// unless the test changes it.
mac::Status FakeMacApi::screen_capture_request() {
  log.push_back("screen_capture_request");
  if (!screen_request_error.empty()) return mac::failed_status(screen_request_error);
  return {};
}

mac::Status FakeMacApi::post_scroll(std::int64_t pid, double x, double y, int count, int wheel1, int wheel2) {
  log.push_back("scroll " + std::to_string(pid) + " " + point(x, y) + " " + std::to_string(count) + " " +
                std::to_string(wheel1) + " " + std::to_string(wheel2));
  if (!post_error.empty()) return mac::failed_status(post_error);
  return {};
}

mac::Status FakeMacApi::post_key(std::uint16_t code, bool down, std::uint64_t flags) {
  std::ostringstream s;
  // The key code is written before std::hex takes effect, so it stays decimal while the flags are
  // hexadecimal: code 9 with flags 256 gives "key 9 down 0x100".
  s << "key " << code << (down ? " down" : " up") << " 0x" << std::hex << flags;
  log.push_back(s.str());
  if (!post_error.empty()) return mac::failed_status(post_error);
  return {};
}

mac::Call<mac::ProcessSockets> FakeMacApi::process_listen_sockets(std::int64_t pid) {
  log.push_back("sockets " + std::to_string(pid));
  if (!process_sockets_error.empty()) return mac::failed<mac::ProcessSockets>(process_sockets_error);
  mac::Call<mac::ProcessSockets> c;
  auto it = process_sockets.find(pid);
  // An absent pid is reported inside a successful result through exists; a scripted entry is
  // returned whole, with its own exists value.
  if (it == process_sockets.end()) c.value.exists = false;
  else c.value = it->second;
  return c;
}

mac::Call<mac::TapRef> FakeMacApi::create_key_tap(mac::TapCallback callback) {
  std::lock_guard lock(tap_mutex);
  tap_calls_.push_back("create");
  if (!tap_create_error.empty()) return mac::failed<mac::TapRef>(tap_create_error);
  auto tap = std::make_shared<Tap>();
  tap->callback = std::move(callback);
  // Kept as a weak pointer so that the fake does not prolong the tap's life. The returned
  // reference is the owner, and tap_held can tell when the last one is gone.
  last_tap_ = tap;
  // A new tap starts enabled, so events reach the callback even without a call to enable_key_tap.
  tap_enabled_ = true;
  return ok<mac::TapRef>(tap);
}

// The tap argument is ignored because there is a single enabled flag for the whole fake. On a
// scripted error the flag keeps its value.
mac::Status FakeMacApi::enable_key_tap(const mac::TapRef&, bool enable) {
  std::lock_guard lock(tap_mutex);
  tap_calls_.push_back(enable ? "enable true" : "enable false");
  if (!tap_enable_error.empty()) return mac::failed_status(tap_enable_error);
  tap_enabled_ = enable;
  return {};
}

// Blocks the calling thread until stop_key_tap marks this tap as stopped. The reference must be
// non-null and stay held by the caller for the whole run, since only a raw pointer is kept here.
// The stopped flag is never cleared, so running a stopped tap again returns at once.
mac::Status FakeMacApi::run_key_tap(const mac::TapRef& ref) {
  auto* tap = static_cast<Tap*>(ref.get());
  std::unique_lock lock(tap_mutex);
  tap_calls_.push_back("run");
  if (!tap_run_error.empty()) return mac::failed_status(tap_run_error);
  while (!tap->stopped) {
    tap_cv_.wait(lock, [&] { return tap->stopped || !tap_queue_.empty(); });
    // Stopped is checked again before each event because the callback may have stopped the tap;
    // events left over stay in the queue.
    while (!tap->stopped && !tap_queue_.empty()) {
      const mac::TapEvent e = tap_queue_.front();
      tap_queue_.pop_front();
      const bool disabling =
          e.kind == mac::TapEventKind::DisabledByTimeout || e.kind == mac::TapEventKind::DisabledByUserInput;
      // The system turns the tap off, then tells its callback; an event for a tap that is off
      // goes past it.
      if (disabling) tap_enabled_ = false;
      std::optional<mac::TapVerdict> answer;
      // A disabling event reaches the callback although the tap is now off, which gives the
      // callback its chance to enable it again. For key, disabled, key with a callback that does
      // not do so, the answers are verdict, verdict, none.
      if (disabling || tap_enabled_) {
        // The mutex is not recursive, so it must be released here: a callback that calls
        // enable_key_tap or stop_key_tap would otherwise deadlock.
        lock.unlock();
        answer = tap->callback(e);
        lock.lock();
      }
      // An event that passed by is stored as an empty answer, which keeps answers and events in
      // step for the index arithmetic in deliver.
      tap_answers_.push_back(answer);
      tap_cv_.notify_all();
    }
  }
  return {};
}

mac::Status FakeMacApi::stop_key_tap(const mac::TapRef& ref) {
  std::lock_guard lock(tap_mutex);
  tap_calls_.push_back("stop");
  // Set under the mutex so that run_key_tap cannot miss the change between testing its condition
  // and going to sleep. This call does not wait for the run to return.
  static_cast<Tap*>(ref.get())->stopped = true;
  tap_cv_.notify_all();
  return {};
}

std::vector<std::optional<mac::TapVerdict>> FakeMacApi::deliver(const std::vector<mac::TapEvent>& events) {
  std::unique_lock lock(tap_mutex);
  // Answers are appended in queue order, so this is the index of the first new one. With 3 answers
  // recorded, 1 event queued and no callback in progress, two new events get answers 4 and 5, and
  // the wait ends at 6 answers.
  const size_t first = tap_answers_.size() + tap_queue_.size();
  tap_queue_.insert(tap_queue_.end(), events.begin(), events.end());
  tap_cv_.notify_all();
  if (!tap_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return tap_answers_.size() >= first + events.size(); }))
    return {};
  return {tap_answers_.begin() + static_cast<std::ptrdiff_t>(first),
          tap_answers_.begin() + static_cast<std::ptrdiff_t>(first + events.size())};
}

std::vector<std::string> FakeMacApi::tap_calls() const {
  std::lock_guard lock(tap_mutex);
  return tap_calls_;
}

bool FakeMacApi::tap_held() const {
  std::lock_guard lock(tap_mutex);
  // Expired means that each owning reference has been dropped, so this shows whether the code
  // under test released its tap.
  return !last_tap_.expired();
}

mac::Call<bool> FakeMacApi::is_trusted() {
  if (!trust_error.empty()) return mac::failed<bool>(trust_error);
  return ok(trusted);
}

mac::Status FakeMacApi::prompt_trust() {
  log.push_back("prompt_trust");
  if (!prompt_error.empty()) return mac::failed_status(prompt_error);
  return {};
}

mac::Call<FakeMacApi::AxRef> FakeMacApi::ax_application(std::int64_t pid) {
  if (!ax_app_error.empty()) return mac::failed<AxRef>(ax_app_error);
  auto it = ax_app_of.find(pid);
  // A pid without an application element gives a successful call holding a null reference.
  return ok(it == ax_app_of.end() ? AxRef{} : ref(it->second));
}

mac::Call<FakeMacApi::AxRef> FakeMacApi::ax_element_at(const AxRef& application, float x, float y) {
  log.push_back("element_at " + point(x, y));
  if (!hit_error.empty()) return mac::failed<AxRef>(hit_error);
  // The hit depends on the application alone; the coordinates only go into the log.
  auto it = hit_of.find(id_of(application));
  return ok(it == hit_of.end() ? AxRef{} : ref(it->second));
}

// Looks the name up in a fixed order: errors, strings, elements, lists. A name present in several
// maps is answered by the first, so adding an error overrides a value without removing it.
mac::Call<mac::AxValue> FakeMacApi::ax_attribute(const AxRef& element, const std::string& attribute) {
  const int id = id_of(element);
  log.push_back("get " + std::to_string(id) + " " + attribute);
  auto node = ax.find(id);
  // Removing a node from the tree makes references to it stale, and later calls on them fail here.
  if (node == ax.end()) return mac::failed<mac::AxValue>("invalid element");
  const AxNode& n = node->second;
  if (auto e = n.errors.find(attribute); e != n.errors.end()) return mac::failed<mac::AxValue>(e->second);
  if (auto s = n.strings.find(attribute); s != n.strings.end()) return ok<mac::AxValue>(s->second);
  if (auto el = n.elements.find(attribute); el != n.elements.end()) return ok<mac::AxValue>(ref(el->second));
  if (auto l = n.lists.find(attribute); l != n.lists.end()) {
    std::vector<AxRef> refs;
    for (int i : l->second) refs.push_back(ref(i));
    return ok<mac::AxValue>(refs);
  }
  // A name found nowhere is a success with no value, not an error.
  return ok<mac::AxValue>(std::monostate{});
}

// The new value goes only to the log; the node is not changed, so reading the attribute afterwards
// gives the scripted value.
mac::Status FakeMacApi::ax_set_bool(const AxRef& element, const std::string& attribute, bool value) {
  const int id = id_of(element);
  log.push_back("set " + std::to_string(id) + " " + attribute + " " + (value ? "true" : "false"));
  auto node = ax.find(id);
  if (node == ax.end()) return mac::failed_status("invalid element");
  if (auto e = node->second.errors.find(attribute); e != node->second.errors.end())
    return mac::failed_status(e->second);
  return {};
}

mac::Status FakeMacApi::ax_perform(const AxRef& element, const std::string& action) {
  const int id = id_of(element);
  log.push_back("perform " + std::to_string(id) + " " + action);
  auto node = ax.find(id);
  if (node == ax.end()) return mac::failed_status("invalid element");
  // Actions share the errors map with attributes, so one name stands for both.
  if (auto e = node->second.errors.find(action); e != node->second.errors.end()) return mac::failed_status(e->second);
  return {};
}

mac::TapEvent tap_key_down(std::uint16_t code, std::uint64_t flags, bool autorepeat) {
  return {mac::TapEventKind::KeyDown, code, flags, autorepeat};
}
mac::TapEvent tap_key_up(std::uint16_t code, std::uint64_t flags) { return {mac::TapEventKind::KeyUp, code, flags, false}; }
mac::TapEvent tap_flags(std::uint16_t modifier_code, std::uint64_t flags) {
  return {mac::TapEventKind::FlagsChanged, modifier_code, flags, false};
}
mac::TapEvent tap_disabled(mac::TapEventKind why) { return {why, 0, 0, false}; }

mac::WindowInfo mac_window(std::int64_t pid, const std::string& owner, double x, double y, double w, double h,
                           std::int64_t number, const std::string& title) {
  mac::WindowInfo info;
  info.layer = std::int64_t{0};
  info.owner_pid = pid;
  info.alpha = 1.0;
  info.bounds = mac::Bounds{x, y, w, h};
  // An empty title leaves the name unset, which differs from a window whose name is an empty
  // string.
  if (!title.empty()) info.name = title;
  info.owner_name = owner;
  info.number = number;
  return info;
}

mac::RawImage mac_image(std::int64_t width, std::int64_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                        std::int64_t row_padding) {
  mac::RawImage img;
  img.width = width;
  img.height = height;
  img.bits_per_pixel = 32;
  // Rows may be longer than their pixels, so readers must step by this value. Width 2 with padding
  // 8 gives 16 bytes a row, and pixel (1, 2) starts at 2 * 16 + 1 * 4 = 36.
  img.bytes_per_row = width * 4 + row_padding;
  img.byte_order = mac::kByteOrder32Little;
  img.alpha_info = mac::kAlphaPremultipliedFirst;
  img.bytes.assign(static_cast<size_t>(img.bytes_per_row * height), 0xEE);  // padding shows as junk
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x) {
      std::uint8_t* p = img.bytes.data() + y * img.bytes_per_row + x * 4;
      // Alpha is the top byte of a little-endian 32-bit word, so memory holds blue first and alpha
      // last.
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0x80;
    }
  return img;
}

}  // namespace vv::test
