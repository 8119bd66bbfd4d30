/*
 * Turns caret rectangles into anchors, works out the overlay's top-left corner in physical pixels
 * and drives the overlay window through the shell. show_overlay stores the anchor, rebuilds a
 * missing window, gathers sizes, monitors and the foreground window into a PlacementInput, and
 * moves the window to the point place_overlay returns. place_overlay works on that input alone and
 * touches no window. Coordinate sums run in 64 bits and are narrowed at the end.
 */
#include "caret.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging.h"
#include "platform/caret.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::engine";

// Signed 32-bit results of 64-bit intermediate sums (wrapping like the
// 32-bit arithmetic they stand for, never undefined).
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

bool contains(const Monitor& m, ScreenPoint p) {
  // The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 0 to 1919,
  // and 1920 belongs to its neighbour.
  int64_t x = p.x, y = p.y;
  return m.x <= x && x < int64_t{m.x} + m.width && m.y <= y && y < int64_t{m.y} + m.height;
}

// Clamps into [lo, hi]; when the range is empty (a monitor smaller than the
// overlay plus both margins) the low bound wins, so the overlay's top-left
// corner stays on the monitor.
int32_t clamp_or_low(int64_t v, int64_t lo, int64_t hi) { return wrap32(std::max(lo, std::min(v, hi))); }
}  // namespace

std::string fmt_anchor(const std::optional<CaretAnchor>& a) {
  if (!a) return "None";
  return fmt::format("Some(({}, {}, {}))", a->x, a->top, a->bottom);
}

int32_t saturate_to_i32(double v) {
  // NaN compares false with both limits and would reach the cast, which is undefined for it; the
  // same holds for values out of range, hence the checks before the cast.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);  // truncates toward zero
}

std::optional<CaretAnchor> caret_rect(std::span<const double> rects) {
  // The values are left, top, width and height of the first rectangle; the width and later
  // rectangles are ignored.
  if (rects.size() < 4) return std::nullopt;
  int32_t left = saturate_to_i32(rects[0]);
  int32_t top = saturate_to_i32(rects[1]);
  int32_t height = saturate_to_i32(rects[3]);
  // Each value is truncated before the sum: top 200.9 and height 18.5 give bottom 218, not 219.
  return CaretAnchor{left, top, wrap32(int64_t{top} + height)};
}

std::optional<CaretAnchor> anchor_from_element(const ScreenRect& r) {
  // An all-zero rectangle counts as no position, not as a caret in the corner of the screen.
  if (r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0) return std::nullopt;
  int64_t height = int64_t{r.bottom} - r.top;
  int64_t width = int64_t{r.right} - r.left;
  // Anything larger than a caret can be is taken for a whole element and gives no anchor. A width
  // of zero passes.
  if (height > caret::kLargestCaretHeight || width > caret::kLargestCaretWidth) return std::nullopt;
  return CaretAnchor{r.left, r.top, r.bottom};
}

std::optional<Monitor> monitor_for_point(const std::optional<std::vector<Monitor>>& monitors,
                                         const std::optional<Monitor>& current, ScreenPoint p) {
  if (monitors) {
    for (const auto& m : *monitors)
      if (contains(m, p)) return m;
  }
  // A point outside the listed monitors still gets a monitor here, and the clamp in place_overlay
  // then pulls the overlay onto it.
  if (current) return current;
  if (monitors && !monitors->empty()) return monitors->front();
  return std::nullopt;
}

ScreenPoint place_overlay(const PlacementInput& in) {
  PhysicalSize size = in.size.value_or(caret::kAssumedSize);
  int64_t w = size.width, h = size.height;

  std::optional<Monitor> mon;
  int64_t x = 0, y = 0;
  if (in.anchor) {
    const auto& a = *in.anchor;
    // The caret's lower end picks the monitor, which matters when the caret spans two.
    mon = monitor_for_point(in.monitors, in.current, {a.x, a.bottom});
    if (mon) {
      x = a.x;
      // The extra 10 is the gap of 2 plus the margin of 8, so a position accepted here is not
      // pushed up by the clamp. With a monitor bottom of 1080 and h 60, caret bottom 1010 just
      // fits and gives y 1012; 1011 goes above the caret, and top 991 then gives 991 - 60 + 14 =
      // 945.
      if (int64_t{a.bottom} + h + caret::kRoomBelowExtra <= int64_t{mon->y} + mon->height)
        y = int64_t{a.bottom} + caret::kGapBelowCaret;
      else
        y = int64_t{a.top} - h + caret::kAboveCaretLift;
    }
  } else if (in.foreground) {
    const auto& f = *in.foreground;
    mon = monitor_for_point(in.monitors, in.current,
                            {wrap32((int64_t{f.left} + f.right) / 2), wrap32((int64_t{f.top} + f.bottom) / 2)});
    if (mon) {
      // Centred on the window: left 100, right 900 and w 360 give x 320.
      x = (int64_t{f.left} + f.right - w) / 2;
      y = int64_t{f.bottom} - h - caret::kAboveWindowBottom;
    }
  } else {
    mon = monitor_for_point(in.monitors, in.current, {0, 0});
    if (mon) {
      // With neither caret nor foreground window, the overlay goes to the bottom centre of the
      // monitor.
      x = int64_t{mon->x} + (int64_t{mon->width} - w) / 2;
      y = int64_t{mon->y} + mon->height - h - caret::kAboveScreenBottom;
    }
  }

  if (mon) {
    constexpr int64_t m = caret::kMonitorMargin;
    // For a 360 x 60 overlay on a 1920 x 1080 monitor at (0, 0), x stays within 8 to 1552 and y
    // within 8 to 1012.
    return {clamp_or_low(x, int64_t{mon->x} + m, int64_t{mon->x} + mon->width - w - m),
            clamp_or_low(y, int64_t{mon->y} + m, int64_t{mon->y} + mon->height - h - m)};
  }

  // No monitor for the point: centre on the monitor at (0, 0), unclamped.
  auto origin = monitor_for_point(in.monitors, in.current, {0, 0});
  if (!origin) return {0, 0};
  return {wrap32(int64_t{origin->x} + (int64_t{origin->width} - w) / 2),
          wrap32(int64_t{origin->y} + (int64_t{origin->height} - h) / 2)};
}

WindowSpec overlay_window_spec() {
  WindowSpec s;
  s.label = std::string(kOverlay);
  s.page = "index.html";
  s.title = "quill-talk overlay";
  s.width = caret::kOverlayWidth;
  s.height = caret::kOverlayHeight;
  s.position = std::pair<double, double>(0, 0);
  s.resizable = false;
  s.focused = false;
  s.transparent = true;
  s.card = caret::kOverlayCard;
  // Created hidden, because show_overlay sets the size and position before it shows the window.
  s.visible = false;
  s.decorations = false;
  s.always_on_top = true;
  s.skip_taskbar = true;
  s.shadow = false;
  return s;
}

void show_overlay(const UiContext& ui, std::optional<CaretAnchor> anchor, DesktopQuery& desktop) {
  {
    // Copies of the context share this slot, so the lock guards against readers in anchor(). The
    // store comes first, so the anchor is kept even when no window can be shown.
    std::lock_guard lk(*ui.last_anchor_mu);
    *ui.last_anchor = anchor;
  }
  AppHandle& app = *ui.app;
  if (!app.window_exists(kOverlay)) {
    QUILL_LOG_WARN(kTarget, "overlay window missing — attempting to recreate (likely webview crash)");
    if (auto built = app.create_window(overlay_window_spec()); !built) {
      QUILL_LOG_WARN(kTarget, "overlay window recreate failed: {}", built.error());
      QUILL_LOG_WARN(kTarget, "overlay unavailable (lookup + recreate both failed); skip show");
      return;
    }
    QUILL_LOG_INFO(kTarget, "overlay window recreated successfully");
  }

  (void)app.set_size(kOverlay, caret::kOverlayWidth, caret::kOverlayHeight);

  PlacementInput in;
  in.anchor = anchor;
  // Read after set_size, since the size is set in logical pixels but the placement needs physical
  // ones. On failure it stays empty and kAssumedSize applies.
  if (auto s = app.outer_size(kOverlay)) in.size = *s;
  // Queried only without an anchor, as place_overlay ignores it otherwise.
  if (!anchor) in.foreground = desktop.foreground_window_rect();
  if (auto list = app.available_monitors()) in.monitors = std::move(*list);
  if (auto cur = app.current_monitor(kOverlay)) in.current = *cur;
  ScreenPoint p = place_overlay(in);

  (void)app.set_position(kOverlay, p);
  (void)app.set_always_on_top(kOverlay, true);
  (void)app.unminimize(kOverlay);
  (void)app.show(kOverlay);
  QUILL_LOG_INFO(kTarget, "overlay shown at ({}, {})", p.x, p.y);
}

void show_overlay(const UiContext& ui, std::optional<CaretAnchor> anchor) {
  show_overlay(ui, anchor, *platform::caret_locator());
}

void hide_overlay(AppHandle& app) {
  if (app.window_exists(kOverlay)) (void)app.hide(kOverlay);
}

}  // namespace quill
