// Auto captures for agents on a real X desktop (Xvfb, openbox, and xcompmgr where a window's
// own content is wanted), through the real X11 backend: the active window, a covered window by
// name with and without a compositor, rectangles on and off the screen, the last region, and
// the full screen where windows cannot be enumerated; each with its entry, toast and pulse.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include "app/button/button_fixture.h"
#include "support/paste_target.h"
#include "support/x_probe.h"
#include "support/x_session.h"
#include "veltrinvoice/winsys/x11.h"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using mcp_bridge::CaptureTicket;
using test::PasteTarget;
using test::spin_until;
using util::Json;

const QColor RED("#cc0000");
const QColor BLUE("#0000cc");

// The real backend, except that it cannot enumerate windows.
class NoListing : public winsys::X11WindowSystem {
 public:
  std::vector<QRect> list_window_rects() override { return {}; }
  bool can_list_windows() override { return false; }
};

class AgentCaptureX11 : public testing_support::ButtonTest {
 protected:
  void SetUp() override {
    if (auto why = test::x11_desktop_unavailable()) GTEST_SKIP() << *why;
    display_ = test::x11_desktop_display();
    ButtonTest::SetUp();
    use_config(Json{{"veltrin", {{"save_dir", (home_.path() / "caps").string()}}}});
    ws_ = std::make_shared<winsys::X11WindowSystem>();
    winsys::detail::install(ws_);
  }
  std::unique_ptr<PasteTarget> start(const QString& title, const QString& geometry, const QColor& c) {
    PasteTarget::Options o;
    o.title = title;
    o.geometry = geometry;
    o.color = c.name();
    auto t = std::make_unique<PasteTarget>(o);
    EXPECT_TRUE(t->start()) << title.toStdString();
    return t;
  }
  std::optional<winsys::WindowRow> row_of(const PasteTarget& t) {
    for (const auto& r : ws_->list_windows())
      if (r.handle == static_cast<std::int64_t>(t.window())) return r;
    return std::nullopt;
  }
  // An auto capture: the answer, and (when it succeeded) checks of its entry, toast and pulse.
  Json capture(FloatingButton& b, const Json& scope, QImage* image = nullptr) {
    const std::size_t entries = b._history.size();
    b._capture_pulse_armed = false;
    const auto t = b._bridge_begin_capture(false, "Claude", scope);
    EXPECT_TRUE(t && t->is_set());
    const Json r = t && t->result() ? *t->result() : Json();
    if (r.value("ok", false)) {
      EXPECT_EQ(b._history.size(), entries + 1) << util::dump_json(scope);
      EXPECT_EQ(b._history.front().meta["agent"], "Claude");
      EXPECT_TRUE(b._capture_pulse_armed);
      EXPECT_TRUE(b._toast_widget && b._toast_widget->isVisible() &&
                  b._toast_widget->text().startsWith("Claude captured your screen ("));
      if (image) *image = QImage(QString::fromStdString(r["path"].get<std::string>()));
    } else {
      EXPECT_EQ(b._history.size(), entries) << util::dump_json(scope);
    }
    return r;
  }

  std::string display_;
  std::shared_ptr<winsys::X11WindowSystem> ws_;
};

TEST_F(AgentCaptureX11, ActiveWindowCoveredWindowRectsAndPulseWithACompositor) {
  auto a = start("Covered A", "100,100,400,300", RED);
  auto b_win = start("Cover B", "250,200,400,300", BLUE);
  ASSERT_TRUE(spin_until([&] { return row_of(*a) && row_of(*b_win); }, 10));
  ASSERT_TRUE(ws_->focus_window(*row_of(*b_win)));
  test::HelperProcess compositor = test::start_compositor(display_);
  if (auto why = test::compositor_unavailable(compositor)) GTEST_SKIP() << *why;
  auto& b = make();

  // The focused window, cropped from the desktop to its frame.
  QImage img;
  const QRect front = row_of(*b_win)->rect;
  Json r = capture(b, "active_window", &img);
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(r["info"]["region"], (Json{{"x", front.x()}, {"y", front.y()}, {"w", front.width()}, {"h", front.height()}}));
  EXPECT_EQ(img.size(), front.size());
  EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() / 2), BLUE);
  test::save_screen(img, "x11_agent_capture_active_window");

  // The covered window by name: its own content, the covered corner included.
  ASSERT_TRUE(spin_until(
      [&] {
        r = capture(b, Json{{"window", "Covered A"}}, &img);
        return r.value("ok", false) && img.pixelColor(img.width() - 40, img.height() - 40) == RED;
      },
      10))
      << util::dump_json(r);
  EXPECT_EQ(r["info"]["source"], "window");
  EXPECT_EQ(b._toast_widget->text().toStdString(), "Claude captured your screen (the window \xE2\x80\x9C" "Covered A\xE2\x80\x9D).");
  test::save_screen(img, "x11_agent_capture_covered_window");

  // A rectangle partly off the screen is cut; one wholly off is refused.
  r = capture(b, Json{{"rect", {{"x", 1200}, {"y", 700}, {"w", 200}, {"h", 200}}}}, &img);
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(img.size(), QSize(80, 100));
  EXPECT_EQ(r["info"]["region"], (Json{{"x", 1200}, {"y", 700}, {"w", 200}, {"h", 200}}));
  r = capture(b, Json{{"rect", {{"x", 1300}, {"y", 0}, {"w", 50}, {"h", 50}}}});
  EXPECT_EQ(r.value("message", ""),
            "That rectangle lies outside every connected screen \xE2\x80\x94 there is nothing to capture there.");

  // The last region: missing, off every monitor, and on it.
  r = capture(b, "last_region");
  EXPECT_EQ(r.value("message", "").rfind("There is no last snipped region yet", 0), 0u);
  use_config(Json{{"veltrin", {{"save_dir", (home_.path() / "caps").string()}}},
                  {"veltrin_last_region", {{"x", 5000}, {"y", 5000}, {"w", 40}, {"h", 40}}}});
  r = capture(b, "last_region");
  EXPECT_EQ(r.value("message", ""),
            "The user's last snipped region is no longer on any connected screen, so it can't be re-captured as-is.");
  use_config(Json{{"veltrin", {{"save_dir", (home_.path() / "caps").string()}}},
                  {"veltrin_last_region", {{"x", 120}, {"y", 130}, {"w", 40}, {"h", 30}}}});
  r = capture(b, "last_region", &img);
  ASSERT_EQ(r.value("ok", false), true);
  EXPECT_EQ(img.size(), QSize(40, 30));
  EXPECT_EQ(img.pixelColor(20, 15), RED);

  // The pulse of the last capture: 900 ms, then one repaint.
  EXPECT_TRUE(b._capture_pulse_step());
  EXPECT_TRUE(b._capture_pulse_active());
  now_ += 0.9;
  EXPECT_FALSE(b._capture_pulse_active());
  EXPECT_TRUE(b._capture_pulse_step());
  EXPECT_FALSE(b._capture_pulse_step());
}

TEST_F(AgentCaptureX11, WithoutACompositorAWindowIsAScreenCropAndWithoutListingTheFullScreen) {
  auto a = start("Covered A", "100,100,400,300", RED);
  auto b_win = start("Cover B", "250,200,400,300", BLUE);
  ASSERT_TRUE(spin_until([&] { return row_of(*a) && row_of(*b_win); }, 10));
  ASSERT_TRUE(ws_->focus_window(*row_of(*b_win)));
  ASSERT_TRUE(spin_until([&] { return !ws_->can_grab_window(); }, 5)) << "a compositor is still running";
  auto& b = make();

  QImage img;
  const winsys::WindowRow row = *row_of(*a);
  Json r = capture(b, Json{{"window", "Covered A"}}, &img);
  ASSERT_EQ(r.value("ok", false), true) << util::dump_json(r);
  EXPECT_EQ(r["info"]["source"], "screen");
  EXPECT_EQ(r["info"]["region"],
            (Json{{"x", row.rect.x()}, {"y", row.rect.y()}, {"w", row.rect.width()}, {"h", row.rect.height()}}));
  EXPECT_EQ(img.pixelColor(img.width() - 40, img.height() - 40), BLUE) << "the covering window shows";

  // Ambiguous and unknown names are refused.
  EXPECT_EQ(capture(b, Json{{"window", "Cover"}}).value("message", "").rfind("2 open windows match", 0), 0u);
  EXPECT_EQ(capture(b, Json{{"window", "Nothing Like It"}}).value("message", "").rfind("No open window matches", 0), 0u);

  // Where windows cannot be enumerated the active window is the full screen with the union region.
  winsys::detail::install(std::make_shared<NoListing>());
  r = capture(b, "active_window", &img);
  ASSERT_EQ(r.value("ok", false), true);
  EXPECT_EQ(img.size(), QSize(1280, 800));
  EXPECT_EQ(r["info"]["region"], (Json{{"x", 0}, {"y", 0}, {"w", 1280}, {"h", 800}}));
  EXPECT_EQ(b._toast_widget->text().toStdString(), "Claude captured your screen (full screen).");
}

TEST_F(AgentCaptureX11, ARectAcrossAndExactlyOnAMonitorSeamKeepsItsSize) {
  // A red window over the seam at x = 640, a blue one wholly on the right monitor.
  auto span = start("Across", "300,100,700,300", RED);
  auto right = start("Right Only", "700,500,500,200", BLUE);
  test::XProbe x(display_);
  ASSERT_TRUE(x.ok());
  test::TwoMonitors monitors(x);
  ASSERT_TRUE(monitors.ok());
  ASSERT_TRUE(spin_until([] { return QGuiApplication::screens().size() == 2; }, 5)) << "still one monitor";
  auto& b = make();
  QImage img;
  struct Case {
    const char* name;
    QRect rect;
    QColor left_px, right_px;
  } cases[] = {
      {"across the seam", QRect(500, 200, 300, 100), RED, RED},
      {"ending exactly on the seam", QRect(540, 200, 100, 100), RED, RED},
      {"starting exactly on the seam", QRect(640, 200, 100, 100), RED, RED},
      {"on the right monitor only", QRect(800, 550, 200, 100), BLUE, BLUE},
  };
  for (const Case& c : cases) {
    const Json r =
        capture(b, Json{{"rect", {{"x", c.rect.x()}, {"y", c.rect.y()}, {"w", c.rect.width()}, {"h", c.rect.height()}}}},
                &img);
    ASSERT_EQ(r.value("ok", false), true) << c.name;
    EXPECT_EQ(img.size(), c.rect.size()) << c.name;
    EXPECT_EQ(img.pixelColor(0, 50), c.left_px) << c.name;
    EXPECT_EQ(img.pixelColor(img.width() - 1, 50), c.right_px) << c.name;
  }
}

}  // namespace
}  // namespace vv::app
