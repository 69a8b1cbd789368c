#include "veltrinvoice/veltrin/whole_page.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "veltrinvoice/core/logging_setup.h"
#include "veltrinvoice/util/rounding.h"

namespace vv::veltrin {

namespace {

using stitch::Frame;

// A settle ends after this many grabs whatever the clock says: an injected clock that never
// moves must not keep a worker grabbing for ever. Real settles take about fifteen.
constexpr int SETTLE_MAX_GRABS = 10000;

double seconds_or_zero(double s) { return std::isfinite(s) && s > 0 ? s : 0.0; }

}  // namespace

WholePageCapturer::WholePageCapturer(Grab grab, Scroll scroll, Options options)
    : _grab_cb(std::move(grab)), _scroll_cb(std::move(scroll)), _opt(std::move(options)) {
  _opt.max_pages = std::max(_opt.max_pages, 1);
  _opt.settle_min_s = seconds_or_zero(_opt.settle_min_s);
  _opt.settle_step_s = seconds_or_zero(_opt.settle_step_s);
  _opt.settle_max_s = seconds_or_zero(_opt.settle_max_s);
  _opt.patience_s = seconds_or_zero(_opt.patience_s);
}

void WholePageCapturer::_sleep(double seconds) {
  seconds = seconds_or_zero(seconds);
  if (_opt.sleep) {
    _opt.sleep(seconds);
    return;
  }
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double WholePageCapturer::_now() {
  if (_opt.clock) return _opt.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<Frame> WholePageCapturer::_grab() {
  try {
    if (!_grab_cb) return std::nullopt;
    std::optional<QImage> image = _grab_cb();
    if (!image || image->isNull()) return std::nullopt;
    return stitch::to_array(*image);
  } catch (const std::exception& e) {
    vv::log(std::string("whole-page: grab failed: ") + e.what(), "warning");
  } catch (...) {
    vv::log("whole-page: grab failed: unknown error", "warning");
  }
  return std::nullopt;
}

winsys::ScrollResult WholePageCapturer::_scroll(int notches, bool deep) {
  try {
    if (!_scroll_cb) return {false, ""};
    std::optional<winsys::ScrollResult> answer = _scroll_cb(notches, deep);
    if (!answer) return {false, ""};
    return *answer;
  } catch (const std::exception& e) {
    vv::log(std::string("whole-page: scroll failed: ") + e.what(), "warning");
  } catch (...) {
    vv::log("whole-page: scroll failed: unknown error", "warning");
  }
  return {false, winsys::SCROLL_ERROR};
}

std::optional<Frame> WholePageCapturer::settle(const std::optional<Frame>& before) {
  const double start = _now();
  _sleep(_opt.settle_min_s);
  std::optional<Frame> prev = _grab();
  if (!prev) return std::nullopt;
  for (int grabs = 1; grabs < SETTLE_MAX_GRABS; ++grabs) {
    _sleep(_opt.settle_step_s);
    std::optional<Frame> next = _grab();
    if (!next) return prev;
    if (stitch::same_frame(*prev, *next)) {
      // Still the picture from before the scroll: the application may not have painted yet.
      if (before && stitch::same_frame(*next, *before) && _now() - start < _opt.patience_s) {
        prev = std::move(next);
        continue;
      }
      return next;
    }
    prev = std::move(next);
    // A smooth-scroll animation that never seems to end is taken as it stands.
    if (_now() - start >= _opt.settle_max_s) return prev;
  }
  return prev;
}

int WholePageCapturer::_residual(const stitch::Stitcher& st, const Frame& first, const Frame& final_frame,
                                 int per_notch) const {
  if (per_notch <= 0) return 0;
  const auto [top, bottom] = st.bands();
  const int rows = first.height - top - bottom;
  const std::vector<int> cols = stitch::sample_columns(first.width);
  const stitch::Subsample a = stitch::_sub(first, cols).slice(top, rows);
  const stitch::Subsample b = stitch::_sub(final_frame, cols).slice(top, rows);
  auto notches_for = [&](int d) {
    return static_cast<int>(util::round_half_even(static_cast<double>(d) / per_notch));
  };
  // Positive: the final picture shows content further down, so the correction goes up.
  if (const auto d = stitch::find_offset(a, b); d && *d > 0) return -notches_for(*d);
  if (const auto d = stitch::find_offset(b, a); d && *d > 0) return notches_for(*d);
  return 0;
}

WholePageResult WholePageCapturer::run() {
  const double start = _now();
  WholePageResult res;
  auto done = [&]() -> WholePageResult {
    res.elapsed_s = static_cast<double>(util::round_half_even((_now() - start) * 1000.0)) / 1000.0;
    return std::move(res);
  };

  std::optional<Frame> shot0 = _grab();
  if (!shot0) {
    res.reason = WHOLE_PAGE_NO_GRAB;
    return done();
  }
  stitch::Stitcher st(*shot0, _opt.max_pixels);

  // One notch at the top level; only when that moved nothing, one at the innermost child.
  std::optional<Frame> prev;
  for (const bool deep : {false, true}) {
    const winsys::ScrollResult sr = _scroll(1, deep);
    if (!sr.delivered) {
      res.reason = sr.reason.empty() ? std::string(WHOLE_PAGE_NO_SCROLL) : sr.reason;
      return done();
    }
    res.notches_sent += 1;
    std::optional<Frame> shot = settle(shot0);
    if (!shot) {
      res.reason = WHOLE_PAGE_NO_GRAB;
      return done();
    }
    const stitch::AddResult added = st.add(*shot);
    if (added.verdict == stitch::APPENDED) {
      res.deep = deep;
      res.px_per_notch = added.rows;
      prev = std::move(shot);
      break;
    }
    if (added.verdict == stitch::NOMATCH) {
      res.reason = WHOLE_PAGE_NO_MATCH;
      return done();
    }
    if (added.verdict == stitch::CAP) {
      res.reason = WHOLE_PAGE_NO_MATCH;
      res.truncated = true;
      return done();
    }
  }
  if (!prev) {
    // Wheel input sent this way is ignored, or the content does not scroll.
    res.reason = WHOLE_PAGE_NO_SCROLL;
    return done();
  }
  const bool deep = res.deep;
  const int per_notch = res.px_per_notch;
  if (_opt.on_progress) _opt.on_progress(st.pages, st.height());

  // Strides keep at least a third of the content view as overlap whenever one notch moves
  // less than two thirds of it.
  const int target = std::max(per_notch, st.viewport_rows() * 2 / 3);
  int notches = std::max(1, target / per_notch);
  bool halved = false;
  std::string end_reason;
  while (true) {
    if (_opt.should_stop && _opt.should_stop()) {
      end_reason = WHOLE_PAGE_CANCELLED;
      res.truncated = true;
      break;
    }
    if (st.pages >= _opt.max_pages) {
      res.truncated = true;
      break;
    }
    if (!_scroll(notches, deep).delivered) {
      res.truncated = true;
      break;
    }
    res.notches_sent += notches;
    std::optional<Frame> shot = settle(prev);
    if (!shot) {
      res.truncated = true;
      break;
    }
    const stitch::AddResult added = st.add(*shot);
    if (added.verdict == stitch::APPENDED) {
      prev = std::move(shot);
      if (_opt.on_progress) _opt.on_progress(st.pages, st.height());
      continue;
    }
    if (added.verdict == stitch::SAME) break;  // the bottom of the page
    if (added.verdict == stitch::CAP) {
      res.truncated = true;
      break;
    }
    // No match (the page re-flowed, or the stride overshot what the view overlaps): back off
    // to the last matched place and try once more with half the stride.
    _scroll(-notches, deep);
    res.notches_sent += notches;
    settle(shot);
    if (halved || notches == 1) {
      res.truncated = true;
      break;
    }
    notches = std::max(1, notches / 2);
    halved = true;
  }

  // Back to where the user had it.
  const std::int64_t back =
      per_notch > 0 ? util::round_half_even(static_cast<double>(st.scrolled_px) / per_notch) : 0;
  if (back > 0) {
    const int n = static_cast<int>(std::min<std::int64_t>(back, INT_MAX));
    _scroll(-n, deep);
    res.notches_sent += n;
  }
  if (std::optional<Frame> final_frame = settle(prev)) {
    res.restored = stitch::same_frame(*final_frame, *shot0);
    if (!*res.restored) {
      const int correction = _residual(st, *shot0, *final_frame, per_notch);
      if (correction != 0) {
        _scroll(correction, deep);
        res.notches_sent += std::abs(static_cast<std::int64_t>(correction));
        if (std::optional<Frame> again = settle(final_frame)) res.restored = stitch::same_frame(*again, *shot0);
      }
    }
  }

  res.ok = true;
  res.reason = end_reason;
  res.image = st.image();
  res.pages = st.pages;
  res.scrolled_px = st.scrolled_px;
  return done();
}

}  // namespace vv::veltrin
