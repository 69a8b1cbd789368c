#pragma once
// Whole-page capture of one scrolling window, the capture module's second capturer: shot 0,
// one notch to learn how far a notch moves the content, then strides that keep a third of the
// view as overlap, a settle after every scroll, each shot into the stitcher, and at the end the
// window scrolled back to where it was and checked.
//
// The driver knows nothing of windows: its caller hands it a grab and a scroll callback (the
// agent bridge binds them to its window grab and the window system's `scroll_window`). It runs
// entirely on the calling thread, a worker, never the GUI thread: every settle sleeps and grabs
// repeatedly and one capture takes seconds. It touches no widgets.
#include <QImage>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "veltrinvoice/veltrin/stitch.h"
#include "veltrinvoice/winsys/window_system.h"

namespace vv::veltrin {

// The driver's own reason words; a refused calibration notch reports the scroll's reason.
inline constexpr std::string_view WHOLE_PAGE_NO_GRAB = "no_grab";
inline constexpr std::string_view WHOLE_PAGE_NO_SCROLL = "no_scroll";
inline constexpr std::string_view WHOLE_PAGE_NO_MATCH = "no_match";
inline constexpr std::string_view WHOLE_PAGE_CANCELLED = "cancelled";
inline constexpr std::array<std::string_view, 5> WHOLE_PAGE_REASONS{"", WHOLE_PAGE_NO_GRAB, WHOLE_PAGE_NO_SCROLL,
                                                                    WHOLE_PAGE_NO_MATCH, WHOLE_PAGE_CANCELLED};

// What one run did. `ok` means an image was stitched, also when the run was cut short.
struct WholePageResult {
  bool ok = false;
  std::string reason;            // "" clean, "cancelled", or why it failed
  std::optional<QImage> image;   // 24-bit RGB, device-pixel ratio 1.0; only when ok
  int pages = 1;                 // screens in the image
  std::int64_t scrolled_px = 0;  // rows appended, device pixels of the grabs
  bool truncated = false;        // the page may go on beyond the image
  std::optional<bool> restored;  // shot 0's picture back after the scroll back; none: unknown
  bool deep = false;             // every scroll went to the innermost child under the point
  int px_per_notch = 0;          // 0 when calibration failed
  std::int64_t notches_sent = 0;  // absolute, every scroll included
  double elapsed_s = 0.0;        // start of `run` to its return, to the millisecond
};

class WholePageCapturer {
 public:
  // The window's current picture; none (or a null image) when there is none.
  using Grab = std::function<std::optional<QImage>()>;
  // (notches, deep) -> whether the input was delivered and why not. Positive notches scroll
  // down; `deep` aims at the innermost child control under the scroll point. Nothing
  // returned counts as not delivered, without a reason.
  using Scroll = std::function<std::optional<winsys::ScrollResult>(int, bool)>;
  using Progress = std::function<void(int pages, std::int64_t height)>;
  using ShouldStop = std::function<bool()>;

  struct Options {
    int max_pages = stitch::MAX_PAGES;  // screens, shot 0 included
    std::int64_t max_pixels = stitch::STITCH_MAX_PIXELS;
    double settle_min_s = 0.08;  // before the first grab of a settle
    double settle_step_s = 0.06;  // between grabs while settling
    double settle_max_s = 0.9;    // a picture that keeps changing is taken after this
    double patience_s = 0.4;      // how long a picture equal to the one before the scroll waits
    std::function<void(double)> sleep;  // empty: the real sleep
    std::function<double()> clock;      // seconds; empty: a monotonic clock
    Progress on_progress;
    // Polled once per screen; whatever it reads must be safe to set from another thread.
    ShouldStop should_stop;
  };

  // Stores the arguments; nothing is grabbed or scrolled yet.
  WholePageCapturer(Grab grab, Scroll scroll, Options options);
  WholePageCapturer(Grab grab, Scroll scroll) : WholePageCapturer(std::move(grab), std::move(scroll), Options{}) {}

  // Set before `run`, on the thread that will run it.
  void set_on_progress(Progress cb) { _opt.on_progress = std::move(cb); }
  void set_should_stop(ShouldStop cb) { _opt.should_stop = std::move(cb); }

  // Waits until the picture stops changing and returns it; none when not even one picture
  // could be taken. A picture still equal to `before` (the application has not painted the
  // scroll yet) waits up to the patience.
  std::optional<stitch::Frame> settle(const std::optional<stitch::Frame>& before = std::nullopt);

  // One capture. Exceptions from `on_progress` and `should_stop` end it and reach the caller;
  // those of the grab and scroll callbacks are logged and count as a failed grab or scroll.
  WholePageResult run();

 private:
  std::optional<stitch::Frame> _grab();
  winsys::ScrollResult _scroll(int notches, bool deep);
  void _sleep(double seconds);
  double _now();
  // Notches that would move the final picture onto shot 0's (positive is down); 0 when unknown.
  int _residual(const stitch::Stitcher& st, const stitch::Frame& first, const stitch::Frame& final_frame,
                int per_notch) const;

  Grab _grab_cb;
  Scroll _scroll_cb;
  Options _opt;
};

}  // namespace vv::veltrin
