// The macOS backend's decisions, run against a scripted stand-in of the macOS layer: identity,
// the window-list filters, image acceptance and the pixel ratio, both scroll routes, focus with
// its confirmation, the grants, the key sender, and every framework missing in turn.
#include "veltrinvoice/winsys/mac.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "support/fake_mac_api.h"
#include "support/log_files.h"
#include "veltrinvoice/winsys/text_insert.h"

namespace vv::winsys {
namespace {

using test::FakeMacApi;
using test::mac_image;
using test::mac_window;
namespace m = mac;

// Handed to the backend as its own process id, so the window list can be checked for leaving out
// the program's own windows.
constexpr std::int64_t kOwnPid = 4242;

// Log lines written since the object was made.
class NewLogLines {
 public:
  // Only the number of existing lines is kept, so the object has to be made just before the calls
  // whose log lines matter.
  NewLogLines() : from_(test::process_log_lines().size()) {}
  std::vector<std::string> get() const {
    auto all = test::process_log_lines();
    // The min keeps the start within the list should the log hold fewer lines now than at
    // construction; begin plus from_ would otherwise run past the end.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from_, all.size())), all.end()};
  }
  // A line of this level that ends with `text`.
  bool has(const std::string& level, const std::string& text) const {
    // The level is matched by its opening bracket and name, and the text only at the end, so
    // whatever else stands in the line does not matter. The size check comes before the
    // subtraction, which would wrap around for a line shorter than the text.
    for (const auto& line : get())
      if (line.find("[" + level) != std::string::npos && line.size() >= text.size() &&
          line.compare(line.size() - text.size(), text.size(), text) == 0)
        return true;
    return false;
  }
  size_t count() const { return get().size(); }

 private:
  size_t from_;
};

// One scripted macOS layer with a backend on top of it. Members are built in the order they are
// declared, so api must stay above ws. The sleep function records each wait instead of waiting,
// which keeps the focus test fast; it captures this, so an object of this type must not be copied
// or moved.
struct Mac {
  std::shared_ptr<FakeMacApi> api = std::make_shared<FakeMacApi>();
  std::vector<std::chrono::milliseconds> sleeps;
  MacWindowSystem ws{api, [this](std::chrono::milliseconds ms) { sleeps.push_back(ms); }, kOwnPid};
};

// Fields left out stay empty optionals, which lets a case tell a missing value from an empty
// string or a pid of 0.
m::RunningApp app(std::optional<std::string> bundle, std::optional<std::int64_t> pid,
                  std::optional<std::string> name = std::nullopt, std::optional<std::string> exe = std::nullopt) {
  m::RunningApp a;
  a.bundle_id = std::move(bundle);
  a.pid = pid;
  a.localized_name = std::move(name);
  a.executable_path = std::move(exe);
  return a;
}

// ---- identity ---------------------------------------------------------------------------------

TEST(MacBackend, IdentityAndCapabilityOfTheFrontmostApplication) {
  struct Case {
    const char* name;
    std::optional<m::RunningApp> front;
    TargetRef ref;
    std::optional<AppIdentity> identity;
    const char* capability;
  };
  // The reference keeps the bundle id as macOS spells it, while the identity stores it in lower
  // case: org.Example.Tool becomes org.example.tool. A missing or empty localized name falls back
  // to the bundle id in its original case, and pid 0 is stored as no pid. Without a usable bundle
  // id there is neither a reference nor an identity, even though a name and a pid are known.
  const std::vector<Case> cases = {
      {"no frontmost application", std::nullopt, {}, std::nullopt, "unknown"},
      {"terminal", app("com.apple.Terminal", 311, "Terminal", "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal"),
       std::string("com.apple.Terminal"),
       AppIdentity{"mac", "com.apple.terminal", "Terminal", "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal", "", "", 311},
       "text"},
      {"safari", app("com.apple.Safari", 12, "Safari"), std::string("com.apple.Safari"),
       AppIdentity{"mac", "com.apple.safari", "Safari", "", "", "", 12}, "image"},
      {"no localized name, pid 0", app("org.Example.Tool", 0), std::string("org.Example.Tool"),
       AppIdentity{"mac", "org.example.tool", "org.Example.Tool", "", "", "", std::nullopt}, "unknown"},
      {"empty localized name, no pid", app("org.x", std::nullopt, ""), std::string("org.x"),
       AppIdentity{"mac", "org.x", "org.x", "", "", "", std::nullopt}, "unknown"},
      {"no bundle id", app(std::nullopt, 77, "Helper"), {}, std::nullopt, "unknown"},
      {"empty bundle id", app("", 77, "Helper"), {}, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend for each case, so nothing remembered from the previous application can
    // answer for this one.
    Mac mac;
    mac.api->frontmost = c.front;
    EXPECT_EQ(mac.ws.foreground_ref(), c.ref);
    EXPECT_EQ(mac.ws.foreground_app(), c.identity);
    EXPECT_EQ(mac.ws.target_capability(), c.capability);
  }
  // A given reference is classified without asking who is in front.
  Mac mac;
  // Were the frontmost application asked after all, this error would turn the answers below into
  // "unknown", so "text" and "image" prove that it was not.
  mac.api->frontmost_error = "should not be asked";
  EXPECT_EQ(mac.ws.target_capability(std::string("com.googlecode.iterm2")), "text");
  EXPECT_EQ(mac.ws.target_capability(std::string("com.tinyspeck.slackmacgap")), "image");
  EXPECT_EQ(mac.ws.target_capability(std::string("")), "unknown");
  // A reference that holds a number instead of a bundle id is a valid argument and simply stays
  // unclassified.
  EXPECT_EQ(mac.ws.target_capability(std::int64_t{5}), "unknown");
  EXPECT_EQ(mac.ws.name(), "macos");
  EXPECT_TRUE(mac.ws.can_synth_paste());
  EXPECT_FALSE(mac.ws.can_refocus());
  EXPECT_FALSE(mac.ws.refocus(std::string("com.apple.Terminal")));
  EXPECT_EQ(mac.ws.scroll_style(), "accessibility");
  EXPECT_TRUE(mac.ws.list_window_rects().empty());
  // Together with the empty list above, this lets a caller tell a backend that does not offer the
  // call from a desktop without windows.
  EXPECT_FALSE(mac.ws.implements_list_window_rects());
}

// Each call catches the error itself, logs it under its own operation name and returns its empty
// answer; nothing is thrown to the caller.
TEST(MacBackend, FailedCallsLogTheirOperation) {
  Mac mac;
  mac.api->frontmost_error = "NSWorkspace exploded";
  NewLogLines log;
  EXPECT_TRUE(is_null_ref(mac.ws.foreground_ref()));
  EXPECT_FALSE(mac.ws.foreground_app());
  EXPECT_EQ(mac.ws.target_capability(), "unknown");
  EXPECT_TRUE(log.has("WARNING", "mac foreground_ref failed: NSWorkspace exploded"));
  EXPECT_TRUE(log.has("WARNING", "mac foreground_app failed: NSWorkspace exploded"));
  EXPECT_TRUE(log.has("WARNING", "mac target_capability failed: NSWorkspace exploded"));
}

// ---- window list ------------------------------------------------------------------------------

TEST(MacBackend, WindowListFiltersAndFields) {
  Mac mac;
  mac.api->apps[100] = app("com.Apple.Safari", 100, "Safari");
  // A running application without a bundle id, so the row's app_id has to come from the owner
  // name.
  mac.api->apps[200] = app(std::nullopt, 200, "Unbundled");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    m::WindowInfo info;
    bool listed;
  };
  // Copies a window and changes it through the callback, so that a row differs from the accepted
  // base only in the field its name mentions.
  auto with = [](m::WindowInfo w, auto change) {
    change(w);
    return w;
  };
  const auto base = mac_window(100, "Safari", 10, 20, 800, 600, 51, "Start Page");
  // A window is listed only on layer 0, and a missing layer does not count as 0, whereas a missing
  // alpha counts as opaque. A value of the wrong type is refused even if its text would fit. Sizes
  // are rounded before the comparison with 16: 15.4 becomes 15 and drops out, 15.6 becomes 16 and
  // stays. NaN, infinite and huge bounds must be refused before they are converted, since casting
  // a double that does not fit an int is undefined in C++.
  const std::vector<Row> rows = {
      {"normal", base, true},
      {"menu layer", with(base, [](auto& w) { w.layer = std::int64_t{25}; }), false},
      {"layer missing", with(base, [](auto& w) { w.layer = {}; }), false},
      {"layer as text", with(base, [](auto& w) { w.layer = std::string("0"); }), false},
      {"own process", with(base, [](auto& w) { w.owner_pid = kOwnPid; }), false},
      {"alpha 0", with(base, [](auto& w) { w.alpha = 0.0; }), false},
      {"alpha below 0", with(base, [](auto& w) { w.alpha = -0.5; }), false},
      {"alpha missing counts as 1", with(base, [](auto& w) { w.alpha = {}; }), true},
      {"alpha as text", with(base, [](auto& w) { w.alpha = std::string("1.0"); }), false},
      {"alpha NaN", with(base, [&](auto& w) { w.alpha = nan; }), false},
      {"15 wide", with(base, [](auto& w) { w.bounds = m::Bounds{0, 0, 15.4, 100}; }), false},
      {"16 wide after rounding", with(base, [](auto& w) { w.bounds = m::Bounds{0, 0, 15.6, 100}; }), true},
      {"15 high", with(base, [](auto& w) { w.bounds = m::Bounds{0, 0, 100, 15}; }), false},
      {"bounds NaN", with(base, [&](auto& w) { w.bounds = m::Bounds{nan, 0, 100, 100}; }), false},
      {"bounds huge", with(base, [](auto& w) { w.bounds = m::Bounds{0, 0, 1e300, 100}; }), false},
      {"bounds infinite", with(base, [](auto& w) { w.bounds = m::Bounds{0, 0, 100, INFINITY}; }), false},
      {"bounds missing", with(base, [](auto& w) { w.bounds = {}; }), false},
      {"bounds as text", with(base, [](auto& w) { w.bounds = std::string("{0,0,100,100}"); }), false},
      {"owner pid as text", with(base, [](auto& w) { w.owner_pid = std::string("100"); }), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The window stands alone in the list, so the size of the result is the verdict on this row.
    mac.api->windows = {r.info};
    EXPECT_EQ(mac.ws.list_windows().size(), r.listed ? 1u : 0u);
  }

  // The fields of the rows that are listed.
  mac.api->log.clear();
  mac.api->windows = {
      base,
      mac_window(200, "Unbundled", -1440.5, 0, 300, 200, 7),  // title withheld
      with(mac_window(300, "", 0, 0, 100, 100, 0, "Only a title"), [](auto& w) { w.owner_name = {}; }),
      mac_window(0, "Ghost", 0, 0, 100, 100, 0xFFFFFFFFll),
      mac_window(100, "Safari", 0, 0, 100, 100, 0x1'0000'0000ll),  // beyond 32 bits
      mac_window(100, "Safari", 0, 0, 100, 100, -5),               // a signed read that wrapped
      with(mac_window(100, "Safari", 0, 0, 100, 100, 0), [](auto& w) { w.number = 42.0; }),
      with(mac_window(200, "x", 0, 0, 100, 100, 9), [](auto& w) { w.owner_name = std::int64_t{3}; w.name = true; }),
  };
  const auto listed = mac.ws.list_windows();
  // All eight rows stay: a bad window number, pid, name or title only blanks its own field, unlike
  // the layer, alpha and bounds faults above, which drop the whole row.
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[0].rect, QRect(10, 20, 800, 600));
  EXPECT_EQ(listed[0].title, "Start Page");
  EXPECT_EQ(listed[0].app_id, "com.apple.safari");
  EXPECT_EQ(listed[0].name, "Safari");
  EXPECT_EQ(listed[0].win_class, "");
  EXPECT_EQ(listed[0].pid, 100);
  EXPECT_EQ(listed[0].handle, 51);
  // The left edge was given as -1440.5; rounding halves away from zero would give -1441.
  EXPECT_EQ(listed[1].rect, QRect(-1440, 0, 300, 200));  // half to even
  EXPECT_EQ(listed[1].title, "");
  EXPECT_EQ(listed[1].app_id, "unbundled");  // no bundle id: the owner name
  EXPECT_EQ(listed[2].name, "Only a title");
  EXPECT_EQ(listed[2].app_id, "");
  EXPECT_EQ(listed[3].pid, std::nullopt);  // pid 0
  // The largest number that fits 32 unsigned bits is still a usable handle; the next row is one
  // above it and gets none.
  EXPECT_EQ(listed[3].handle, 0xFFFFFFFFll);
  EXPECT_EQ(listed[3].app_id, "ghost");
  EXPECT_EQ(listed[4].handle, std::nullopt);
  EXPECT_EQ(listed[5].handle, std::nullopt);
  // The number came as the double 42.0. A whole value is not enough, it must be of integer type.
  EXPECT_EQ(listed[6].handle, std::nullopt);
  EXPECT_EQ(listed[7].name, "");  // owner name and title of the wrong type read as missing
  EXPECT_EQ(listed[7].title, "");
  // One bundle lookup per process, and none for pid 0.
  EXPECT_EQ(mac.api->lines("running_application").size(), 3u);

  NewLogLines log;
  mac.api->window_list_error = "window server unreachable";
  EXPECT_TRUE(mac.ws.list_windows().empty());
  EXPECT_TRUE(log.has("WARNING", "mac list_windows failed: window server unreachable"));
}

TEST(MacBackend, WithoutScreenRecordingWindowsAreListedButNotGrabbed) {
  Mac mac;
  mac.api->screen_granted = false;
  mac.api->windows = {mac_window(100, "Safari", 0, 0, 800, 600, 51)};  // macOS withholds the name
  // An image is ready for this window, so the refused grab below can only come from the missing
  // grant.
  mac.api->images[51] = mac_image(1600, 1200, 1, 2, 3);
  const auto rows = mac.ws.list_windows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "");
  EXPECT_FALSE(mac.ws.can_grab_window());
  EXPECT_FALSE(mac.ws.grab_window(rows[0]));
  // The grant is checked first; without it the image call is not even made.
  EXPECT_TRUE(mac.api->lines("window_image").empty());
  EXPECT_TRUE(mac.ws.can_list_windows());

  // Asked again on every call: granted later, the grab works.
  mac.api->screen_granted = true;
  EXPECT_TRUE(mac.ws.can_grab_window());
  // The row was listed before the grant and still serves, because the grab needs only its handle
  // and rectangle.
  EXPECT_TRUE(mac.ws.grab_window(rows[0]));
}

// ---- window grab ------------------------------------------------------------------------------

TEST(MacBackend, GrabRatioAndRefusals) {
  struct Case {
    const char* name;
    int rect_width;
    std::int64_t image_width;
    std::optional<double> ratio;  // none: no grab
  };
  // The ratio is image width over window width, rounded to two decimals: 1600 / 800 gives 2.0 and
  // 1000 / 300 gives 3.33. A result out of range is replaced by 1.0, not clamped to the nearest
  // limit: 100 / 1000 is 0.1 and 500 / 100 is 5, and both end as 1.0. Exactly 0.5 is kept, so the
  // lower limit is inclusive.
  const std::vector<Case> cases = {
      {"retina", 800, 1600, 2.0},
      {"out of range low", 1000, 100, 1.0},
      {"out of range high", 100, 500, 1.0},
      {"two decimals", 300, 1000, 3.33},
      {"just inside", 1000, 500, 0.5},
      {"one to one", 640, 640, 1.0},
      {"empty rectangle", 0, 640, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac;
    // The image is 4 pixels high against a window height of 100; the ratio comes from the widths
    // alone, so this has no effect.
    mac.api->images[51] = mac_image(c.image_width, 4, 10, 20, 30);
    WindowRow row;
    row.rect = QRect(5, 6, c.rect_width, 100);
    row.handle = 51;
    const auto grab = mac.ws.grab_window(row);
    ASSERT_EQ(grab.has_value(), c.ratio.has_value());
    // A refused grab has nothing more to compare, and reading the empty optional below would be
    // undefined.
    if (!grab) continue;
    EXPECT_DOUBLE_EQ(grab->image.devicePixelRatio(), *c.ratio);
    // The rectangle stays in window coordinates; only the image carries the scale.
    EXPECT_EQ(grab->rect, row.rect);
    EXPECT_EQ(grab->image.format(), QImage::Format_RGB32);
    EXPECT_EQ(grab->image.pixel(0, 0), qRgb(10, 20, 30));
  }

  // No usable handle, no image, a failing call.
  Mac mac;
  WindowRow row;
  row.rect = QRect(0, 0, 100, 100);
  // The last value has 1 in its low 32 bits, so cutting it down to 32 bits would grab window 1
  // instead of refusing.
  for (std::optional<std::int64_t> h : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                        std::optional<std::int64_t>{-3}, std::optional<std::int64_t>{0x1'0000'0001ll}}) {
    row.handle = h;
    EXPECT_FALSE(mac.ws.grab_window(row));
  }
  // Unusable handles are turned away before the image call.
  EXPECT_TRUE(mac.api->lines("window_image").empty());
  // A usable number for which the scripted layer holds no image, so this time the call is made and
  // comes back empty. That is a plain refusal, while the error set below is also logged.
  row.handle = 99;
  EXPECT_FALSE(mac.ws.grab_window(row));  // Quartz gave no image
  NewLogLines log;
  mac.api->image_error = "CGWindowListCreateImage returned an error";
  EXPECT_FALSE(mac.ws.grab_window(row));
  EXPECT_TRUE(log.has("WARNING", "mac grab_window failed: CGWindowListCreateImage returned an error"));
}

TEST(MacBackend, ImageLayoutsAndSizes) {
  auto with = [](m::RawImage img, auto change) {
    change(img);
    return img;
  };
  // The accepted starting point, 3 by 2 pixels; a row of it needs 4 x 3 = 12 bytes.
  const auto good = mac_image(3, 2, 200, 100, 50);
  struct Case {
    const char* name;
    m::RawImage raw;
    bool accepted;
  };
  // Only 32-bit little-endian pixels with the alpha byte first pass, whether that byte is used,
  // premultiplied or skipped. A row of 11 bytes is one short of the 12 needed, and one missing
  // byte at the end is enough to refuse the data. For the overflow rows, INT64_MAX / 2 + 1 bytes
  // times 2 rows and INT64_MAX / 2 pixels times 4 bytes both exceed 64 bits, so the sizes must be
  // checked without first computing those products.
  const std::vector<Case> cases = {
      {"premultiplied first", good, true},
      {"alpha first", with(good, [](auto& i) { i.alpha_info = m::kAlphaFirst; }), true},
      {"none skip first", with(good, [](auto& i) { i.alpha_info = m::kAlphaNoneSkipFirst; }), true},
      {"alpha last", with(good, [](auto& i) { i.alpha_info = m::kAlphaPremultipliedLast; }), false},
      {"none skip last", with(good, [](auto& i) { i.alpha_info = m::kAlphaNoneSkipLast; }), false},
      {"no alpha", with(good, [](auto& i) { i.alpha_info = m::kAlphaNone; }), false},
      {"big-endian", with(good, [](auto& i) { i.byte_order = m::kByteOrder32Big; }), false},
      {"default byte order", with(good, [](auto& i) { i.byte_order = m::kByteOrderDefault; }), false},
      {"24 bits", with(good, [](auto& i) { i.bits_per_pixel = 24; }), false},
      {"zero width", with(good, [](auto& i) { i.width = 0; }), false},
      {"negative height", with(good, [](auto& i) { i.height = -2; }), false},
      {"row shorter than 4 x width", with(good, [](auto& i) { i.bytes_per_row = 11; }), false},
      {"data shorter than rows", with(good, [](auto& i) { i.bytes.pop_back(); }), false},
      {"rows that overflow", with(good, [](auto& i) { i.bytes_per_row = INT64_MAX / 2 + 1; }), false},
      {"width that overflows", with(good, [](auto& i) { i.width = INT64_MAX / 2; }), false},
      {"over 64 Mpx", with(good, [](auto& i) { i.width = 8001; i.height = 8000; }), false},
      {"huge height", with(good, [](auto& i) { i.height = INT64_MAX; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto img = detail::mac_image_from_raw(c.raw);
    ASSERT_EQ(img.has_value(), c.accepted);
    if (img) {
      // The far corner is read, column 2 of row 1, so a wrong row step or a swapped channel would
      // show.
      EXPECT_EQ(img->size(), QSize(3, 2));
      EXPECT_EQ(img->pixel(2, 1), qRgb(200, 100, 50));  // alpha ignored: opaque
    }
  }
  // The row length is honoured: padding at each row's end never shows.
  auto padded = mac_image(2, 3, 1, 2, 3, 24);
  // A row of two pixels needs only 8 bytes. The index skips one whole stored row and then one
  // 4-byte pixel, and blue is the first byte of a little-endian pixel. Code that took the rows as
  // tightly packed would look at byte 12 and miss this value.
  padded.bytes[static_cast<size_t>(padded.bytes_per_row) + 4] = 0x77;  // row 1, pixel 1, blue
  const auto img = detail::mac_image_from_raw(padded);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixel(1, 1), qRgb(1, 2, 0x77));
  EXPECT_EQ(img->pixel(0, 2), qRgb(1, 2, 3));
  EXPECT_DOUBLE_EQ(detail::mac_pixel_ratio(1600, 800), 2.0);
  // A window width of 0 gives 1.0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(detail::mac_pixel_ratio(1600, 0), 1.0);
}

// ---- scrolling --------------------------------------------------------------------------------

// Process 42: application element 1, hit element 10 inside 11 inside scroll area 12, whose
// bars are 13 (vertical) and 14 (horizontal); 20 is the top with no parent.
void scroll_tree(FakeMacApi& api) {
  // The route starts with two lookups: from the pid to the application element, then from that
  // element to the one under the point. From there it climbs through AXParent.
  api.ax_app_of[42] = 1;
  api.hit_of[1] = 10;
  api.ax[1] = {};
  api.ax[10].strings["AXRole"] = "AXStaticText";
  api.ax[10].elements["AXParent"] = 11;
  api.ax[11].strings["AXRole"] = "AXGroup";
  api.ax[11].elements["AXParent"] = 12;
  api.ax[12].strings["AXRole"] = "AXScrollArea";
  api.ax[12].elements["AXVerticalScrollBar"] = 13;
  api.ax[12].elements["AXHorizontalScrollBar"] = 14;
  // The scroll area has a parent as well, so the climb has to stop at the area because of its
  // role, not because the chain ends.
  api.ax[12].elements["AXParent"] = 20;
  api.ax[13].strings["AXRole"] = "AXScrollBar";
  api.ax[14].strings["AXRole"] = "AXScrollBar";
  api.ax[20].strings["AXRole"] = "AXWindow";
}

WindowRow scroll_row() {
  WindowRow row;
  // Covers x 100 to 499 and y 200 to 499, which puts the centre at 300,350, the point used when no
  // aim is given.
  row.rect = QRect(100, 200, 400, 300);
  row.pid = 42;
  row.handle = 51;
  return row;
}

TEST(MacBackend, ScrollThroughTheScrollBar) {
  struct Case {
    const char* name;
    int notches;
    bool horizontal;
    std::vector<std::string> actions;
  };
  // One notch becomes three actions, so 2 notches give 6. The sign picks the action, positive for
  // AXIncrement and negative for AXDecrement, and the horizontal flag picks the bar.
  const std::vector<Case> cases = {
      {"two down", 2, false, std::vector<std::string>(6, "perform 13 AXIncrement")},
      {"one up", -1, false, std::vector<std::string>(3, "perform 13 AXDecrement")},
      {"one right", 1, true, std::vector<std::string>(3, "perform 14 AXIncrement")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac;
    scroll_tree(*mac.api);
    EXPECT_EQ(mac.ws.scroll_window(scroll_row(), c.notches, std::nullopt, c.horizontal, true), (ScrollResult{true, ""}));
    EXPECT_EQ(mac.api->lines("perform"), c.actions);
    EXPECT_EQ(mac.api->lines("element_at"), std::vector<std::string>{"element_at 300,350"});  // the centre
    // Once the scroll bar has taken the actions, no event may follow, or the window would scroll
    // twice.
    EXPECT_TRUE(mac.api->lines("scroll").empty());
  }
}

TEST(MacBackend, ScrollGuardsAndTheAimPoint) {
  Mac mac;
  scroll_tree(*mac.api);
  // A pid of 0, no pid and an empty rectangle each mean that there is no window left to scroll,
  // and all three give the same reason.
  WindowRow gone = scroll_row();
  gone.pid = 0;
  EXPECT_EQ(mac.ws.scroll_window(gone, 1), (ScrollResult{false, "gone"}));
  gone = scroll_row();
  gone.pid.reset();
  EXPECT_EQ(mac.ws.scroll_window(gone, 1), (ScrollResult{false, "gone"}));
  gone = scroll_row();
  gone.rect = QRect(100, 100, 0, 50);
  EXPECT_EQ(mac.ws.scroll_window(gone, 1), (ScrollResult{false, "gone"}));

  mac.api->trusted = false;
  // Zero notches count as delivered before the grant is looked at: trust is off here, yet only the
  // call with 3 notches is refused.
  EXPECT_EQ(mac.ws.scroll_window(scroll_row(), 0), (ScrollResult{true, ""}));
  EXPECT_EQ(mac.ws.scroll_window(scroll_row(), 3), (ScrollResult{false, "no_permission"}));
  EXPECT_FALSE(mac.ws.can_scroll_window());
  mac.api->trusted = true;
  EXPECT_TRUE(mac.ws.can_scroll_window());

  // An aim outside the window lands on its last row and column (or its first).
  const std::pair<QPoint, std::string> aims[] = {
      {QPoint(5000, 9000), "element_at 499,499"},
      {QPoint(-20, -1), "element_at 100,200"},
      {QPoint(10, 299), "element_at 110,499"},
  };
  for (const auto& [at, expected] : aims) {
    mac.api->log.clear();
    EXPECT_TRUE(mac.ws.scroll_window(scroll_row(), 1, at).delivered);
    EXPECT_EQ(mac.api->lines("element_at"), std::vector<std::string>{expected});
  }
}

TEST(MacBackend, ScrollFallsBackToAPostedEvent) {
  struct Case {
    const char* name;
    std::function<void(FakeMacApi&)> spoil;
  };
  // Each entry breaks one link of the scroll bar route, from the application element through the
  // hit-test and the climb to the bar and its action. The outcome has to be the same for each: one
  // posted event.
  const std::vector<Case> cases = {
      {"no scroll area above the point", [](FakeMacApi& a) { a.ax[11].elements.erase("AXParent"); }},
      {"parent of the wrong type", [](FakeMacApi& a) { a.ax[11].elements.erase("AXParent"); a.ax[11].strings["AXParent"] = "x"; }},
      {"a cycle of parents", [](FakeMacApi& a) { a.ax[11].elements["AXParent"] = 10; }},
      {"no application element", [](FakeMacApi& a) { a.ax_app_of.clear(); }},
      {"application element fails", [](FakeMacApi& a) { a.ax_app_error = "kAXErrorCannotComplete"; }},
      {"no element at the point", [](FakeMacApi& a) { a.hit_of.clear(); }},
      {"hit-test fails", [](FakeMacApi& a) { a.hit_error = "kAXErrorNoValue"; }},
      {"role fails", [](FakeMacApi& a) { a.ax[11].errors["AXRole"] = "kAXErrorCannotComplete"; }},
      {"parent fails", [](FakeMacApi& a) { a.ax[10].errors["AXParent"] = "kAXErrorInvalidUIElement"; }},
      {"no vertical bar", [](FakeMacApi& a) { a.ax[12].elements.erase("AXVerticalScrollBar"); }},
      {"bar fails", [](FakeMacApi& a) { a.ax[12].errors["AXVerticalScrollBar"] = "kAXErrorAttributeUnsupported"; }},
      {"action fails", [](FakeMacApi& a) { a.ax[13].errors["AXIncrement"] = "kAXErrorActionUnsupported"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac;
    scroll_tree(*mac.api);
    c.spoil(*mac.api);
    NewLogLines log;
    EXPECT_EQ(mac.ws.scroll_window(scroll_row(), 2), (ScrollResult{true, ""}));
    // The line reads pid, point, number of wheels, vertical and horizontal amount. Two notches
    // down become 2 x 3 = 6 lines, with the sign turned because Quartz counts down as negative.
    EXPECT_EQ(mac.api->lines("scroll"), std::vector<std::string>{"scroll 42 300,350 1 -6 0"});
    EXPECT_EQ(log.count(), 0u);  // a route that returns false falls back silently
    // The climb reads at most a role and a parent for each element, and finding the bar costs one
    // more read.
    EXPECT_LE(mac.api->lines("get").size(), 2u * kAxClimbLimit + 1);
  }
  // The cycle stops after 64 elements.
  Mac mac;
  scroll_tree(*mac.api);
  // Element 10 has 11 as its parent and 11 now points back to 10, so only the limit can end the
  // climb.
  mac.api->ax[11].elements["AXParent"] = 10;
  mac.ws.scroll_window(scroll_row(), 1);
  int roles = 0;
  // The role is read once for each element visited, so counting the role reads counts the steps of
  // the climb.
  for (const auto& l : mac.api->lines("get"))
    if (l.find("AXRole") != std::string::npos) ++roles;
  EXPECT_EQ(roles, kAxClimbLimit);

  // Horizontal events carry the count in the second wheel; Quartz counts up and left as positive.
  mac.api->log.clear();
  // Without an application element the scroll bar route gives up at once, which sends this call
  // and the failing one below to the event route.
  mac.api->ax_app_of.clear();
  mac.ws.scroll_window(scroll_row(), -3, QPoint(0, 0), true);
  // Three notches to the left give 3 x 3 = 9, positive for left, while the vertical wheel stays at
  // 0. The aim 0,0 is the window's corner, 100,200.
  EXPECT_EQ(mac.api->lines("scroll"), std::vector<std::string>{"scroll 42 100,200 2 0 9"});

  // The event route failing is an error.
  NewLogLines log;
  mac.api->post_error = "CGEventCreateScrollWheelEvent returned NULL";
  // No route is left after the event, so its failure decides the result, while a failed scroll bar
  // route only moves on to the next one.
  EXPECT_EQ(mac.ws.scroll_window(scroll_row(), 1), (ScrollResult{false, "error"}));
  EXPECT_TRUE(log.has("WARNING", "mac scroll_window failed: CGEventCreateScrollWheelEvent returned NULL"));
}

// ---- focus ------------------------------------------------------------------------------------

TEST(MacBackend, FocusUnhidesActivatesRaisesAndConfirms) {
  Mac mac;
  // Another application starts in front, so the confirmation can succeed only if the activation
  // took effect.
  mac.api->frontmost = app("com.apple.Terminal", 9);
  auto notes = app("com.apple.Notes", 42, "Notes");
  notes.hidden = true;
  mac.api->apps[42] = notes;
  mac.api->ax_app_of[42] = 1;
  mac.api->ax[1].lists["AXWindows"] = {30, 31, 32};
  mac.api->ax[30].strings["AXTitle"] = "Groceries";
  // A title that cannot be read must not end the search; the wanted window comes after this one.
  mac.api->ax[31].errors["AXTitle"] = "kAXErrorCannotComplete";
  mac.api->ax[32].strings["AXTitle"] = "Ideas";
  WindowRow row = scroll_row();
  row.title = "Ideas";
  EXPECT_TRUE(mac.ws.focus_window(row));
  EXPECT_EQ(mac.api->lines("unhide"), std::vector<std::string>{"unhide 42"});
  EXPECT_EQ(mac.api->lines("activate"), std::vector<std::string>{"activate 42 2"});
  // The window is taken out of the Dock before it is raised.
  EXPECT_EQ(mac.api->lines("set"), std::vector<std::string>{"set 32 AXMinimized false"});
  EXPECT_EQ(mac.api->lines("perform"), std::vector<std::string>{"perform 32 AXRaise"});
  // The front is checked before the first wait, so an application that comes forward at once costs
  // no delay.
  EXPECT_TRUE(mac.sleeps.empty());

  // Without a title the first window whose title reads is raised; a visible app is not unhidden.
  mac.api->log.clear();
  // Now the titles of 30 and 31 both fail to read, which makes 32 the first usable window.
  mac.api->ax[30].errors["AXTitle"] = "kAXErrorCannotComplete";
  row.title = "";
  EXPECT_TRUE(mac.ws.focus_window(row));
  EXPECT_TRUE(mac.api->lines("unhide").empty());
  EXPECT_EQ(mac.api->lines("perform"), std::vector<std::string>{"perform 32 AXRaise"});

  // Another application keeps the front: ten checks 30 ms apart, then false.
  mac.api->frontmost = app("com.apple.Terminal", 9);
  mac.api->another_app_keeps_front = true;
  EXPECT_FALSE(mac.ws.focus_window(row));
  // Ten waits of 30 ms bound the whole confirmation at about 300 ms. They are recorded and not
  // slept.
  EXPECT_EQ(mac.sleeps, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(30)));
}

TEST(MacBackend, FocusRefusalsAndFailures) {
  Mac mac;
  mac.api->apps[42] = app("com.apple.Notes", 42);
  WindowRow row = scroll_row();
  row.pid = 0;
  EXPECT_FALSE(mac.ws.focus_window(row));
  // A pid the scripted layer does not know, unlike pid 0 above, which cannot name an application
  // at all.
  row.pid = 77;  // no such application
  EXPECT_FALSE(mac.ws.focus_window(row));
  EXPECT_TRUE(mac.api->lines("activate").empty());

  // Raising that cannot even start is only noted; the windows not reading is silent.
  row.pid = 42;
  // Activation alone decides the result. Raising a particular window is an extra step, so losing
  // it still gives true.
  mac.api->unloadable[m::Framework::ApplicationServices] = "ApplicationServices could not be loaded";
  NewLogLines log;
  EXPECT_TRUE(mac.ws.focus_window(row));
  EXPECT_TRUE(log.has("INFO", "mac AX raise unavailable: ApplicationServices could not be loaded"));
  // With the framework back, the next failure comes from reading the window list and not from
  // loading.
  mac.api->unloadable.clear();
  mac.api->ax_app_of[42] = 1;
  mac.api->ax[1].errors["AXWindows"] = "kAXErrorAPIDisabled";
  EXPECT_TRUE(mac.ws.focus_window(row));

  mac.api->activate_error = "activation refused";
  EXPECT_FALSE(mac.ws.focus_window(row));
  EXPECT_TRUE(log.has("WARNING", "mac focus_window failed: activation refused"));
  // The activation error is still set, yet the lookup error is the one logged, because the
  // application is looked up before it is activated.
  mac.api->running_app_error = "NSRunningApplication failed";
  EXPECT_FALSE(mac.ws.focus_window(row));
  EXPECT_TRUE(log.has("WARNING", "mac focus_window failed: NSRunningApplication failed"));
}

// ---- grants and the key sender ----------------------------------------------------------------

TEST(MacBackend, PermissionAnswers) {
  struct Case {
    const char* name;
    std::function<void(FakeMacApi&)> script;
    bool input, screen;
  };
  // A grant check that fails counts as not granted, for input and screen alike. A system that has
  // no screen check at all counts as granted, because there is nothing to refuse: the empty
  // optional and the error must not be treated the same.
  const std::vector<Case> cases = {
      {"both granted", [](FakeMacApi&) {}, true, true},
      {"not trusted", [](FakeMacApi& a) { a.trusted = false; }, false, true},
      {"trust check fails", [](FakeMacApi& a) { a.trust_error = "AXIsProcessTrusted failed"; }, false, true},
      {"screen denied", [](FakeMacApi& a) { a.screen_granted = false; }, true, false},
      {"no screen check on this system", [](FakeMacApi& a) { a.screen_granted.reset(); }, true, true},
      {"screen check fails", [](FakeMacApi& a) { a.screen_check_error = "preflight failed"; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac;
    c.script(*mac.api);
    EXPECT_EQ(mac.ws.has_input_permission(), c.input);
    EXPECT_EQ(mac.ws.has_screen_permission(), c.screen);
  }
  Mac mac;
  mac.ws.request_input_permission();
  mac.ws.request_screen_permission();
  // The whole log is compared, so a request goes straight to the prompt without checking the grant
  // first.
  EXPECT_EQ(mac.api->log, (std::vector<std::string>{"prompt_trust", "screen_capture_request"}));
  mac.api->prompt_error = "no prompt";
  mac.api->screen_request_error = "no request";
  NewLogLines log;
  mac.ws.request_input_permission();
  mac.ws.request_screen_permission();
  // A prompt that cannot be shown is noted at INFO and not thrown; the user can still grant the
  // permission by hand.
  EXPECT_TRUE(log.has("INFO", "mac Accessibility prompt unavailable: no prompt"));
  EXPECT_TRUE(log.has("INFO", "mac Screen Recording prompt unavailable: no request"));
}

// Installs the backend and its key sender for the scope, as `current()` would on macOS.
struct MacDesktop {
  // Only its api is used here. It is declared before ws, which is built from it, and the key
  // sender shares it too, so prompts and key events land in one log in the order they happen.
  Mac mac;
  std::shared_ptr<MacWindowSystem> ws = std::make_shared<MacWindowSystem>(mac.api, nullptr, kOwnPid);
  MacDesktop() {
    detail::install(ws);
    set_keyboard_facility(std::make_shared<MacKeyboardFacility>(mac.api));
  }
  ~MacDesktop() {
    // The installed backend and key sender outlive this object, so both are taken back here; a
    // later test would otherwise run against this scripted layer.
    reset_cache();
    reset_keyboard_facility();
  }
};

TEST(MacBackend, InsertAtCursorAsksForTrustOrSendsCmdV) {
  MacDesktop desk;
  desk.mac.api->trusted = false;
  EXPECT_EQ(insert_at_cursor("hello ", true), PasteOutcome::NEEDS_PERMISSION);
  // The prompt is the only entry: without trust no key event is attempted.
  EXPECT_EQ(desk.mac.api->log, std::vector<std::string>{"prompt_trust"});
  EXPECT_EQ(describe_outcome(PasteOutcome::NEEDS_PERMISSION, OsKind::MacOS).tooltip,
            "Copied — grant permission, then press Cmd+V");

  desk.mac.api->log.clear();
  desk.mac.api->trusted = true;
  EXPECT_EQ(insert_at_cursor("hello ", true), PasteOutcome::PASTED);
  // The modifier goes down first and up last, with the letter pressed and released in between. The
  // last event carries no flags, so nothing stays held down in the target application.
  EXPECT_EQ(desk.mac.api->log, (std::vector<std::string>{"key 55 down 0x100000", "key 9 down 0x100000",
                                                         "key 9 up 0x100000", "key 55 up 0x0"}));
  desk.mac.api->log.clear();
  EXPECT_TRUE(desk.ws->synth_paste());
  EXPECT_EQ(desk.mac.api->lines("key").size(), 4u);

  // A refused key event still lets the modifier go.
  desk.mac.api->log.clear();
  desk.mac.api->post_error = "CGEventPost failed";
  EXPECT_EQ(insert_at_cursor("hello ", false), PasteOutcome::FAILED);
  // The log holds the release as an attempt, although posting fails throughout. Leaving it out
  // could leave the modifier stuck down for the user.
  EXPECT_EQ(desk.mac.api->log.back(), "key 55 up 0x0");
}

TEST(MacBackend, KeySenderCombos) {
  auto api = std::make_shared<FakeMacApi>();
  MacKeyboardFacility keys(api);
  EXPECT_EQ(keys.paste_chord(), "<cmd>+v");
  // The parsed keys keep the order of the text, modifiers first, so pressing forwards and
  // releasing backwards nests them properly.
  const auto parsed = keys.parse_combo("<ctrl>+<shift>+<f12>");
  ASSERT_EQ(parsed.size(), 3u);
  for (const auto& k : parsed) keys.press(k);
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) keys.release(*it);
  // The flags build up and fall back with the modifiers: 0x40000 after the first, 0x60000 with the
  // second, unchanged for the function key, then 0x40000 and 0x0 on release. A modifier's own flag
  // is already set in its down event and already gone in its up event.
  EXPECT_EQ(api->log, (std::vector<std::string>{"key 59 down 0x40000", "key 56 down 0x60000", "key 111 down 0x60000",
                                                "key 111 up 0x60000", "key 56 up 0x40000", "key 59 up 0x0"}));
  // The upper-case letter finds the same key as the lower-case one. Its code is 0, so 0 cannot
  // serve as a sign for an unknown key.
  EXPECT_EQ(keys.parse_combo("<cmd>+A")[1].code, 0x00u);
  EXPECT_EQ(keys.parse_combo("<enter>")[0].code, 0x24u);
  // The combo grammar accepts this name, so the refusal comes from the key lookup, a second check
  // after the split.
  EXPECT_THROW(keys.parse_combo("<f35>"), std::invalid_argument);  // no such key on a Mac
  EXPECT_THROW(keys.parse_combo("é"), std::invalid_argument);
  EXPECT_THROW(keys.parse_combo("<ctrl>+"), std::invalid_argument);
}

// ---- frameworks missing -----------------------------------------------------------------------

TEST(MacBackend, EachFrameworkMissingInTurn) {
  struct Case {
    m::Framework missing;
    std::vector<std::string> warnings;  // of the calls below, in order
  };
  // Each list has to match in full and in order, so an unexpected extra warning fails as well. The
  // last entry is empty because losing ApplicationServices only leads to INFO notes.
  const std::vector<Case> cases = {
      {m::Framework::AppKit,
       {"mac foreground_ref failed: AppKit could not be loaded", "mac foreground_app failed: AppKit could not be loaded",
        "mac target_capability failed: AppKit could not be loaded",
        "mac focus_window failed: AppKit could not be loaded"}},
      {m::Framework::Quartz,
       {"mac list_windows failed: Quartz could not be loaded", "mac grab_window failed: Quartz could not be loaded"}},
      {m::Framework::ApplicationServices, {}},
  };
  for (const auto& c : cases) {
    const std::string name = m::framework_name(c.missing);
    SCOPED_TRACE(name);
    Mac mac;
    // The layer is filled with working data for every route, so whatever fails below fails because
    // of the missing framework.
    mac.api->frontmost = app("com.apple.Notes", 42);
    mac.api->apps[42] = app("com.apple.Notes", 42);
    mac.api->windows = {mac_window(42, "Notes", 0, 0, 400, 300, 51, "Ideas")};
    mac.api->images[51] = mac_image(800, 600, 1, 2, 3);
    scroll_tree(*mac.api);
    mac.api->unloadable[c.missing] = name + " could not be loaded";
    // These flags are true when the named framework is present, and the expectations below are
    // written in terms of them.
    const bool appkit = c.missing != m::Framework::AppKit;
    const bool quartz = c.missing != m::Framework::Quartz;
    const bool ax = c.missing != m::Framework::ApplicationServices;

    NewLogLines log;
    EXPECT_EQ(mac.ws.can_identify_app(), appkit);
    EXPECT_EQ(mac.ws.can_list_windows(), quartz);
    EXPECT_EQ(mac.ws.can_grab_window(), quartz);
    // Reported only when both routes can work, which is stricter than scroll_window itself:
    // further down it still delivers through the scroll bar without Quartz.
    EXPECT_EQ(mac.ws.can_scroll_window(), quartz && ax);
    EXPECT_EQ(mac.ws.can_focus_window(), appkit);
    EXPECT_EQ(mac.ws.has_input_permission(), ax);
    EXPECT_TRUE(mac.ws.has_screen_permission());  // without Quartz there is no check to fail
    EXPECT_EQ(is_null_ref(mac.ws.foreground_ref()), !appkit);
    EXPECT_EQ(mac.ws.foreground_app().has_value(), appkit);
    EXPECT_EQ(mac.ws.target_capability(), "unknown");  // com.apple.notes is neither, and unknown when unasked
    // The handle, pid and name come from Quartz, the bundle id from AppKit, so losing AppKit costs
    // the row only its bundle id.
    const auto rows = mac.ws.list_windows();
    EXPECT_EQ(rows.size(), quartz ? 1u : 0u);
    if (quartz) EXPECT_EQ(rows[0].app_id, appkit ? "com.apple.notes" : "notes");  // no bundle lookup without AppKit
    // Built by hand because the list is empty without Quartz; its pid and handle match the
    // scripted application and image.
    WindowRow row = scroll_row();
    row.title = "Ideas";
    EXPECT_EQ(mac.ws.grab_window(row).has_value(), quartz);
    // Without ApplicationServices there is no trust, so nothing scrolls; without Quartz the
    // scroll bar still works.
    const ScrollResult expected = ax ? ScrollResult{true, ""} : ScrollResult{false, "no_permission"};
    EXPECT_EQ(mac.ws.scroll_window(row, 1), expected);
    // Raising the window needs ApplicationServices, but activation does not, so focus depends on
    // AppKit alone.
    EXPECT_EQ(mac.ws.focus_window(row), appkit);
    mac.ws.request_input_permission();
    mac.ws.request_screen_permission();

    std::vector<std::string> warnings;
    // Cuts each warning down to the part from "mac " on, so that the comparison does not depend on
    // what the logger puts in front.
    for (const auto& line : log.get())
      if (line.find("[WARNING") != std::string::npos) warnings.push_back(line.substr(line.find("mac ")));
    EXPECT_EQ(warnings, c.warnings);
    if (!ax) {
      EXPECT_TRUE(log.has("INFO", "mac AX raise unavailable: ApplicationServices could not be loaded"));
      EXPECT_TRUE(log.has("INFO", "mac Accessibility prompt unavailable: ApplicationServices could not be loaded"));
    }
    if (!quartz) EXPECT_TRUE(log.has("INFO", "mac Screen Recording prompt unavailable: Quartz could not be loaded"));
  }
  // When the event route is the one missing, the AX route still answers; when the AX route
  // cannot start it is noted and the event route is used.
  Mac mac;
  scroll_tree(*mac.api);
  mac.api->unloadable[m::Framework::ApplicationServices] = "gone";
  // Calls the route directly, below the level that turns errors into results. A framework that
  // cannot load throws, whereas a missing element or bar makes the route return false.
  EXPECT_THROW(mac.ws._ax_scroll(42, 1, 1, 1, false), std::runtime_error);
}

TEST(MacBackend, OffMacOsEverythingDegrades) {
  // Construction must succeed without the frameworks; their absence shows up only in the answers
  // below.
  MacWindowSystem ws;  // the system layer: no framework loads here
  EXPECT_EQ(ws.name(), "macos");
  EXPECT_FALSE(ws.can_identify_app());
  EXPECT_FALSE(ws.can_list_windows());
  EXPECT_FALSE(ws.can_grab_window());
  EXPECT_FALSE(ws.can_scroll_window());
  EXPECT_FALSE(ws.can_focus_window());
  EXPECT_FALSE(ws.has_input_permission());
  // The platform is an argument, so the choice of backend for macOS can be checked on another
  // system.
  EXPECT_EQ(detail::chosen_backend_name(detail::Platform::MacOS), "macos");
}

}  // namespace
}  // namespace vv::winsys
