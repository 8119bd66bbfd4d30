// The caret locator: where the focused application's text caret is, and the
// foreground window's rectangle, in physical screen pixels; with the anchor
// and rectangle types and the rules a locator turns its answers into a caret
// with (defined in caret.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quill {

// Where the text caret is, in physical screen pixels.
struct CaretAnchor {
  int32_t x = 0;
  int32_t top = 0;
  int32_t bottom = 0;
  bool operator==(const CaretAnchor&) const = default;
};

// A rectangle in screen coordinates (physical pixels), right and bottom exclusive.
struct ScreenRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const ScreenRect&) const = default;
};

namespace caret {
inline constexpr uint32_t kLargestCaretHeight = 80;
inline constexpr uint32_t kLargestCaretWidth = 600;
}  // namespace caret

// Double to int32: truncation with saturation, NaN gives 0.
int32_t saturate_to_i32(double v);

// The caret from a text range's bounding rectangles (left, top, width,
// height per rectangle): the first rectangle, or none when fewer than four
// values are given.
std::optional<CaretAnchor> caret_rect(std::span<const double> rects);

// The focused element's rectangle as a caret: none when it is all zeros or
// larger than a caret can be (80 px high, 600 px wide).
std::optional<CaretAnchor> anchor_from_element(const ScreenRect& r);

// The desktop queries the placement needs beyond the shell.
class DesktopQuery {
 public:
  virtual ~DesktopQuery() = default;
  virtual std::optional<ScreenRect> foreground_window_rect() = 0;
};

}  // namespace quill

namespace quill::platform {

class CaretLocator : public DesktopQuery {
 public:
  // The caret of the focused text, or the focused element when it is small
  // enough to stand for one; none otherwise. Blocks while it asks the
  // focused application, at most about `timeout` per request.
  virtual std::optional<CaretAnchor> find_caret_anchor() = 0;
};

// The desktop's locator, made on first use. QUILL_TALK_CARET_TIMEOUT_MS
// overrides the per-request time-out (default 300 ms).
std::shared_ptr<CaretLocator> caret_locator();

// A locator with its own time-out.
std::shared_ptr<CaretLocator> make_caret_locator(std::chrono::milliseconds timeout);

}  // namespace quill::platform
