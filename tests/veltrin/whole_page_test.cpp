// The whole-page driver against a scripted window on a virtual clock: calibration at the top
// level and deep, strides, the one halving back-off, the page cap, cancellation from another
// thread, the scroll back and its correction, settling by sameness, and callbacks that fail.
#include "veltrinvoice/veltrin/whole_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_files.h"
#include "support/synthetic_page.h"

namespace vv::veltrin {
namespace {

using stitch::Frame;
using test::busy_rows;
using test::rows_of;
using test::stacked;

struct Sent {
  int notches;
  bool deep;
  bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sent& s) { return os << s.notches << (s.deep ? "d" : ""); }

// A window with a sticky header and footer over a view into a long page, scrolled by wheel
// notches of a fixed height, on a virtual clock that only sleeps move.
struct ScriptedWindow {
  Frame header = busy_rows(96, 40, 1);
  Frame footer = busy_rows(96, 20, 2);
  Frame page;
  int view = 900;
  int per_notch = 100;
  int shown = 0;   // top page row in the picture
  int target = 0;  // where the last scroll is heading
  double now = 0.0;

  bool top_level_moves = true;
  bool deep_moves = true;
  // Grabs after a scroll that still show the old picture (the application paints late).
  int lag = 0;
  int lag_left = 0;
  // A stride of this many notches or more moves `fast_rows` per notch (wheel acceleration).
  int fast_from = 0;
  int fast_rows = 0;
  // The scroll back loses this many notches, once.
  int back_short = 0;
  // Called with the number of scrolls so far, before each scroll takes effect.
  std::function<void(ScriptedWindow&, int)> before_scroll;

  std::vector<Sent> sent;
  int grabs = 0;

  ScriptedWindow(int page_rows, int view_rows, int notch_rows, std::uint32_t seed = 3)
      : page(busy_rows(96, page_rows, seed)), view(view_rows), per_notch(notch_rows) {}

  int max_scroll() const { return page.height - view; }
  Frame picture() const {
    const Frame v = rows_of(page, shown, view);
    return stacked({&header, &v, &footer});
  }
  Frame whole() const { return stacked({&header, &page, &footer}); }

  std::optional<QImage> grab() {
    ++grabs;
    if (lag_left > 0)
      --lag_left;
    else
      shown = target;
    return stitch::from_array(picture());
  }
  std::optional<winsys::ScrollResult> scroll(int notches, bool deep) {
    if (before_scroll) before_scroll(*this, static_cast<int>(sent.size()));
    sent.push_back({notches, deep});
    if (deep ? !deep_moves : !top_level_moves) return winsys::ScrollResult{true, ""};
    int n = notches;
    if (n < 0 && back_short > 0 && -n > back_short) {
      n += back_short;
      back_short = 0;
    }
    const int rows = (fast_from > 0 && std::abs(n) >= fast_from) ? fast_rows : per_notch;
    target = std::clamp(target + n * rows, 0, max_scroll());
    lag_left = lag;
    return winsys::ScrollResult{true, ""};
  }

  WholePageCapturer::Options options() {
    WholePageCapturer::Options o;
    o.sleep = [this](double s) { now += s; };
    o.clock = [this] { return now; };
    return o;
  }
  WholePageCapturer capturer(WholePageCapturer::Options o) {
    return WholePageCapturer([this] { return grab(); }, [this](int n, bool d) { return scroll(n, d); }, std::move(o));
  }
  WholePageCapturer capturer() { return capturer(options()); }
};

std::vector<Sent> notches(std::initializer_list<int> list, bool deep = false) {
  std::vector<Sent> out;
  for (int n : list) out.push_back({n, deep});
  return out;
}

TEST(WholePage, StridesOfSixNotchesToTheBottomAndBack) {
  // 100 rows per notch, a 900-row view: strides of 6 notches keep 300 rows of overlap.
  ScriptedWindow w(2800, 900, 100);
  std::vector<std::pair<int, std::int64_t>> progress;
  auto o = w.options();
  o.on_progress = [&](int pages, std::int64_t height) { progress.emplace_back(pages, height); };
  const WholePageResult r = w.capturer(std::move(o)).run();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.reason, "");
  EXPECT_FALSE(r.truncated);
  EXPECT_FALSE(r.deep);
  EXPECT_EQ(r.px_per_notch, 100);
  EXPECT_EQ(r.pages, 5);
  EXPECT_EQ(r.scrolled_px, 1900);
  // Calibration, three strides to the bottom, one that moves nothing, 19 notches back.
  EXPECT_EQ(w.sent, notches({1, 6, 6, 6, 6, -19}));
  EXPECT_EQ(r.notches_sent, 44);
  EXPECT_EQ(r.restored, true);
  EXPECT_EQ(w.shown, 0);
  ASSERT_TRUE(r.image);
  EXPECT_EQ(stitch::to_array(*r.image), w.whole());
  EXPECT_DOUBLE_EQ(r.image->devicePixelRatio(), 1.0);
  EXPECT_EQ(progress, (std::vector<std::pair<int, std::int64_t>>{{2, 1060}, {3, 1660}, {4, 2260}, {5, 2860}}));
  EXPECT_GT(r.elapsed_s, 0.0);
  EXPECT_DOUBLE_EQ(r.elapsed_s, std::round(r.elapsed_s * 1000) / 1000);
}

TEST(WholePage, ANotchOfMostOfTheViewStridesOneNotch) {
  ScriptedWindow w(3000, 900, 700);
  const WholePageResult r = w.capturer().run();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.px_per_notch, 700);
  EXPECT_EQ(w.sent, notches({1, 1, 1, 1, -3}));
  EXPECT_EQ(r.pages, 4);
  EXPECT_EQ(r.scrolled_px, 2100);
  EXPECT_EQ(r.restored, true);
  EXPECT_EQ(stitch::to_array(*r.image), w.whole());
}

TEST(WholePage, AWindowThatScrollsOnlyAtItsInnerControlIsScrolledDeep) {
  ScriptedWindow w(2800, 900, 100);
  w.top_level_moves = false;
  const WholePageResult r = w.capturer().run();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.deep);
  std::vector<Sent> expected{{1, false}};
  for (int n : {1, 6, 6, 6, 6, -19}) expected.push_back({n, true});
  EXPECT_EQ(w.sent, expected);
  EXPECT_EQ(r.notches_sent, 45);
  EXPECT_EQ(r.restored, true);
  EXPECT_EQ(stitch::to_array(*r.image), w.whole());
}

TEST(WholePage, AnOvershootingStrideIsHalvedOnceAndTheRunGoesOn) {
  // Wheel acceleration: six notches at once move 160 rows each, past what the view overlaps.
  ScriptedWindow w(2200, 900, 100);
  w.fast_from = 5;
  w.fast_rows = 160;
  const WholePageResult r = w.capturer().run();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(w.sent, notches({1, 6, -6, 3, 3, 3, 3, 3, -13}));
  EXPECT_EQ(r.scrolled_px, 1300);
  EXPECT_EQ(r.restored, true);
  EXPECT_EQ(stitch::to_array(*r.image), w.whole());
}

TEST(WholePage, APageThatReflowsIsBackedOffHalvedAndThenGivenUp) {
  ScriptedWindow w(2800, 900, 100);
  // From the first stride on, the page's content is different: nothing matches any more.
  w.before_scroll = [](ScriptedWindow& win, int count) {
    if (count == 1) win.page = busy_rows(96, 2800, 77);
  };
  const WholePageResult r = w.capturer().run();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(w.sent, notches({1, 6, -6, 3, -3, -1}));
  EXPECT_EQ(r.notches_sent, 20);
  EXPECT_EQ(r.pages, 2);
  EXPECT_EQ(r.scrolled_px, 100);
  // Back at the top, but the picture is not shot 0's any more; no correction can be found.
  EXPECT_EQ(r.restored, false);
  EXPECT_EQ(r.image->height(), 40 + 1000 + 20);
}

TEST(WholePage, FortyScreensEndTheRunWithoutAnotherScroll) {
  ScriptedWindow w(1000 + 600 * 60, 900, 100);
  const WholePageResult r = w.capturer().run();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.pages, 40);
  EXPECT_EQ(r.scrolled_px, 100 + 38 * 600);
  ASSERT_EQ(w.sent.size(), 1u + 38u + 1u);
  EXPECT_EQ(w.sent.back(), (Sent{-229, false}));
  EXPECT_EQ(r.restored, true);
  EXPECT_EQ(r.image->height(), 960 + 100 + 38 * 600);

  // A smaller cap stops sooner.
  ScriptedWindow small(2800, 900, 100);
  auto o = small.options();
  o.max_pages = 3;
  const WholePageResult s = small.capturer(std::move(o)).run();
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.pages, 3);
  EXPECT_EQ(small.sent, notches({1, 6, -7}));
}

TEST(WholePage, AStopFlippedOnAnotherThreadCancelsAndStillScrollsBack) {
  ScriptedWindow w(2800, 900, 100);
  std::atomic<bool> stop{false};
  auto o = w.options();
  o.should_stop = [&] { return stop.load(); };
  WholePageCapturer cap = w.capturer(std::move(o));
  cap.set_on_progress([&](int pages, std::int64_t) {
    if (pages == 3) std::thread([&] { stop = true; }).join();  // as the bridge would, elsewhere
  });
  const WholePageResult r = cap.run();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.reason, "cancelled");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(w.sent, notches({1, 6, -7}));
  EXPECT_EQ(r.restored, true);
  EXPECT_EQ(w.shown, 0);
}

TEST(WholePage, TheScrollBackRoundsHalfToEvenAndCorrectsWhatItCan) {
  // 250 rows scrolled at 100 per notch: 2.5 notches back round to 2; the 50 rows left are half
  // a notch, which rounds to no correction, so the picture stays 50 rows down.
  ScriptedWindow w(330 + 250, 330, 100);
  const WholePageResult r = w.capturer().run();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.scrolled_px, 250);
  EXPECT_EQ(w.sent, notches({1, 2, 2, -2}));
  EXPECT_EQ(r.notches_sent, 7);
  EXPECT_EQ(r.restored, false);
  EXPECT_EQ(w.shown, 50);

  // A scroll back that stops two notches short is corrected by two notches up.
  ScriptedWindow s(2800, 900, 100);
  s.back_short = 2;
  const WholePageResult c = s.capturer().run();
  EXPECT_EQ(s.sent, notches({1, 6, 6, 6, 6, -19, -2}));
  EXPECT_EQ(c.notches_sent, 46);
  EXPECT_EQ(c.restored, true);
  EXPECT_EQ(s.shown, 0);
}

TEST(WholePage, CalibrationFailures) {
  test::SessionLogFile log;
  {
    // A grab that raises every time: no_grab at once, with the time it took.
    ScriptedWindow w(2800, 900, 100);
    WholePageCapturer cap(
        [&]() -> std::optional<QImage> {
          w.now += 0.25;
          throw std::runtime_error("display gone");
        },
        [&](int n, bool d) { return w.scroll(n, d); }, w.options());
    const WholePageResult r = cap.run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "no_grab");
    EXPECT_DOUBLE_EQ(r.elapsed_s, 0.25);
    EXPECT_FALSE(r.image);
    EXPECT_FALSE(r.restored);
    EXPECT_TRUE(w.sent.empty());
    EXPECT_TRUE(log.has("WARNING", "whole-page: grab failed: display gone"));
  }
  {
    // A scroll that raises on the calibration notch: "error", no deep attempt.
    ScriptedWindow w(2800, 900, 100);
    int calls = 0;
    WholePageCapturer cap([&] { return w.grab(); },
                          [&](int, bool) -> std::optional<winsys::ScrollResult> {
                            ++calls;
                            throw std::runtime_error("no wheel");
                          },
                          w.options());
    const WholePageResult r = cap.run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "error");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.notches_sent, 0);
    EXPECT_TRUE(log.has("WARNING", "whole-page: scroll failed: no wheel"));
  }
  struct Case {
    const char* name;
    std::function<std::optional<winsys::ScrollResult>(ScriptedWindow&, int, bool)> scroll;
    std::string reason;
    std::size_t scrolls;
  };
  const std::vector<Case> refusals{
      {"refused with a reason", [](ScriptedWindow&, int, bool) { return winsys::ScrollResult{false, "covered_by:Editor"}; },
       "covered_by:Editor", 1},
      {"refused without one", [](ScriptedWindow&, int, bool) { return winsys::ScrollResult{false, ""}; }, "no_scroll",
       1},
      {"answers nothing", [](ScriptedWindow&, int, bool) { return std::optional<winsys::ScrollResult>(); },
       "no_scroll", 1},
  };
  for (const Case& c : refusals) {
    ScriptedWindow w(2800, 900, 100);
    int calls = 0;
    WholePageCapturer cap([&] { return w.grab(); },
                          [&](int n, bool d) {
                            ++calls;
                            return c.scroll(w, n, d);
                          },
                          w.options());
    const WholePageResult r = cap.run();
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(calls), c.scrolls) << c.name;
  }
  {
    // Nothing moves at either depth.
    ScriptedWindow w(2800, 900, 100);
    w.top_level_moves = w.deep_moves = false;
    const WholePageResult r = w.capturer().run();
    EXPECT_EQ(r.reason, "no_scroll");
    EXPECT_EQ(w.sent, (std::vector<Sent>{{1, false}, {1, true}}));
    EXPECT_EQ(r.notches_sent, 2);
    EXPECT_EQ(r.px_per_notch, 0);
  }
  {
    // One notch moves more than the view overlaps.
    ScriptedWindow w(2800, 900, 870);
    const WholePageResult r = w.capturer().run();
    EXPECT_EQ(r.reason, "no_match");
    EXPECT_FALSE(r.truncated);
  }
  {
    // The calibration shot alone would pass the pixel budget.
    ScriptedWindow w(2800, 900, 100);
    auto o = w.options();
    o.max_pixels = 96 * 1000;
    const WholePageResult r = w.capturer(std::move(o)).run();
    EXPECT_EQ(r.reason, "no_match");
    EXPECT_TRUE(r.truncated);
  }
  {
    // Shot 0 comes, then the window is gone.
    ScriptedWindow w(2800, 900, 100);
    WholePageCapturer cap([&]() -> std::optional<QImage> {
                            if (w.grabs > 0) return QImage();
                            return w.grab();
                          },
                          [&](int n, bool d) { return w.scroll(n, d); }, w.options());
    const WholePageResult r = cap.run();
    EXPECT_EQ(r.reason, "no_grab");
    EXPECT_EQ(r.notches_sent, 1);
  }
  {
    // No grab callback at all, or one that gives nothing.
    ScriptedWindow w(2800, 900, 100);
    EXPECT_EQ(WholePageCapturer(nullptr, nullptr, w.options()).run().reason, "no_grab");
    EXPECT_EQ(WholePageCapturer([] { return std::optional<QImage>(); }, nullptr, w.options()).run().reason, "no_grab");
  }
}

TEST(WholePage, ARefusedStrideOrALostGrabKeepsWhatWasStitched) {
  ScriptedWindow w(2800, 900, 100);
  auto base = [&](int n, bool d) { return w.scroll(n, d); };
  WholePageCapturer refused([&] { return w.grab(); },
                            [&](int n, bool d) -> std::optional<winsys::ScrollResult> {
                              if (n > 0 && w.sent.size() == 2) return winsys::ScrollResult{false, "gone"};
                              return base(n, d);
                            },
                            w.options());
  const WholePageResult r = refused.run();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.reason, "");  // a later refusal's reason is not reported
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(r.notches_sent, 1 + 6 + 7);

  ScriptedWindow g(2800, 900, 100);
  int grabs = 0;
  WholePageCapturer lost(
      [&]() -> std::optional<QImage> {
        if (++grabs > 6) throw std::runtime_error("window closed");
        return g.grab();
      },
      [&](int n, bool d) { return g.scroll(n, d); }, g.options());
  const WholePageResult l = lost.run();
  EXPECT_TRUE(l.ok);
  EXPECT_TRUE(l.truncated);
  EXPECT_FALSE(l.restored);  // nothing to look at after the scroll back
  ASSERT_TRUE(l.image);
  EXPECT_EQ(l.image->height(), 960 + l.scrolled_px);
}

TEST(WholePage, ExceptionsFromProgressAndStopReachTheCaller) {
  ScriptedWindow w(2800, 900, 100);
  auto o = w.options();
  o.on_progress = [](int, std::int64_t) { throw std::runtime_error("agent gone"); };
  WholePageCapturer a = w.capturer(std::move(o));
  EXPECT_THROW(a.run(), std::runtime_error);

  ScriptedWindow v(2800, 900, 100);
  auto p = v.options();
  p.should_stop = []() -> bool { throw std::logic_error("flag torn down"); };
  WholePageCapturer b = v.capturer(std::move(p));
  EXPECT_THROW(b.run(), std::logic_error);
}

TEST(WholePage, SettleWaitsForSamenessWithPatienceAndALimit) {
  // The application paints the scroll five grabs late: without `before` the unchanged picture
  // is taken at once; with it the settle waits and gets the new picture.
  ScriptedWindow w(2800, 900, 100);
  const Frame before = w.picture();
  w.lag = 5;
  WholePageCapturer cap = w.capturer();
  w.scroll(1, false);
  auto early = cap.settle();
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, before);
  EXPECT_EQ(w.grabs, 2);

  w.scroll(1, false);  // target 200; the picture shows 0 for five more grabs
  w.grabs = 0;
  w.now = 0;
  auto late = cap.settle(before);
  ASSERT_TRUE(late);
  EXPECT_EQ(w.shown, 200);
  EXPECT_EQ(*late, w.picture());
  EXPECT_LT(w.now, 0.4 + 0.06);

  // Painted later than the patience: the old picture is accepted after 0.4 s.
  w.lag = 100;
  w.scroll(1, false);
  w.now = 0;
  const Frame at200 = w.picture();
  auto stale = cap.settle(at200);
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, at200);
  EXPECT_GE(w.now, 0.4);
  EXPECT_LT(w.now, 0.4 + 0.06 + 1e-9);

  // A picture that keeps changing is taken after 0.9 s.
  ScriptedWindow anim(2800, 900, 100);
  int step = 0;
  WholePageCapturer moving([&] {
    anim.shown = anim.target = std::min(step++ * 10, anim.max_scroll());
    return std::optional<QImage>(stitch::from_array(anim.picture()));
  },
                           nullptr, anim.options());
  auto last = moving.settle();
  ASSERT_TRUE(last);
  EXPECT_GE(anim.now, 0.9);
  EXPECT_LT(anim.now, 0.9 + 0.06);
  EXPECT_EQ(step, 15);  // 0.08 s, then a grab every 0.06 s until 0.9 s have passed

  // Nothing to grab: none; a grab that fails later: the last picture.
  EXPECT_FALSE(WholePageCapturer(nullptr, nullptr, anim.options()).settle());
  int n = 0;
  WholePageCapturer flaky([&]() -> std::optional<QImage> {
    if (n++ == 0) return stitch::from_array(before);
    return std::nullopt;
  },
                          nullptr, anim.options());
  auto kept = flaky.settle();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, before);

  // A clock that never moves cannot keep a settle grabbing for ever.
  int grabs = 0;
  WholePageCapturer::Options frozen;
  frozen.sleep = [](double) {};
  frozen.clock = [] { return 0.0; };
  WholePageCapturer stuck([&] {
    Frame f = test::flat_rows(8, 8, static_cast<std::uint8_t>((grabs++ % 2) * 200), 0, 0);
    return std::optional<QImage>(stitch::from_array(f));
  },
                          nullptr, frozen);
  EXPECT_TRUE(stuck.settle());
  EXPECT_LE(grabs, 10000);
}

TEST(WholePage, TheReasonWords) {
  EXPECT_EQ(WHOLE_PAGE_REASONS, (std::array<std::string_view, 5>{"", "no_grab", "no_scroll", "no_match", "cancelled"}));
  const WholePageResult fresh;
  EXPECT_FALSE(fresh.ok);
  EXPECT_EQ(fresh.pages, 1);
  EXPECT_FALSE(fresh.restored.has_value());
  EXPECT_DOUBLE_EQ(fresh.elapsed_s, 0.0);
}

}  // namespace
}  // namespace vv::veltrin
