// Where the overlay goes: the caret anchor with its rules, the placement of
// the overlay window next to it, and showing, hiding and rebuilding the
// overlay through the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/caret.h"
#include "platform/shell.h"

namespace quill {

// "None" or "Some((x, top, bottom))", as the log lines write an anchor.
std::string fmt_anchor(const std::optional<CaretAnchor>& anchor);

// What the engine's tasks need of the user interface. Clones share one
// last-anchor slot.
struct UiContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<std::mutex> last_anchor_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<CaretAnchor>> last_anchor = std::make_shared<std::optional<CaretAnchor>>();

  std::optional<CaretAnchor> anchor() const {
    std::lock_guard lk(*last_anchor_mu);
    return *last_anchor;
  }
};

// A point in screen coordinates (physical pixels).
using ScreenPoint = PhysicalPosition;

namespace caret {
// The overlay page's card inside its window: the body's padding (12 at the
// sides, 4 above, 20 below for the shadow), a 9 px corner radius, white.
inline constexpr WindowSpec::Card kOverlayCard{12, 4, 12, 20, 9, 0xffffff};
inline constexpr double kOverlayWidth = 200;   // logical pixels, set at every show
inline constexpr double kOverlayHeight = 64;
inline constexpr PhysicalSize kAssumedSize{360, 60};
inline constexpr int32_t kGapBelowCaret = 2;
inline constexpr int32_t kRoomBelowExtra = 10;
inline constexpr int32_t kAboveCaretLift = 14;
inline constexpr int32_t kAboveWindowBottom = 16;
inline constexpr int32_t kAboveScreenBottom = 80;
inline constexpr int32_t kMonitorMargin = 8;
}  // namespace caret

// The first listed monitor holding the point, else the window's current
// monitor, else the first monitor; none when there is none at all.
// `monitors` is nullopt when the list could not be read.
std::optional<Monitor> monitor_for_point(const std::optional<std::vector<Monitor>>& monitors,
                                         const std::optional<Monitor>& current, ScreenPoint p);

// What the placement looks at.
struct PlacementInput {
  std::optional<CaretAnchor> anchor;
  std::optional<PhysicalSize> size;             // the overlay's size; nullopt when unreadable
  std::optional<ScreenRect> foreground;         // the foreground window; nullopt when none or unreadable
  std::optional<std::vector<Monitor>> monitors; // nullopt when the list could not be read
  std::optional<Monitor> current;               // the overlay's current monitor
};

// The overlay's top-left corner, physical pixels.
ScreenPoint place_overlay(const PlacementInput& in);

// The settings of the overlay window, as declared for the shell.
WindowSpec overlay_window_spec();
inline constexpr std::string_view kOverlay = "overlay";

// Stores the anchor as the last one and shows the overlay next to it,
// rebuilding the window when the shell has lost it. Never fails.
void show_overlay(const UiContext& ui, std::optional<CaretAnchor> anchor, DesktopQuery& desktop);
// The same with the desktop's own query.
void show_overlay(const UiContext& ui, std::optional<CaretAnchor> anchor);
// The overlay's show operation as the engine's callers pass it on.
using ShowOverlayFn = std::function<void(const UiContext&, std::optional<CaretAnchor>)>;
// Hides the overlay; a missing window is no error.
void hide_overlay(AppHandle& app);

}  // namespace quill
