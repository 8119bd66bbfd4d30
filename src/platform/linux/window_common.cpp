/*
 * Small helpers without shared state: they scale a monitor's geometry, test an address prefix,
 * build an error text and split a rounded card into rectangles listed from top to bottom.
 */
#include "platform/linux/window_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace quill {

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  // GDK reports geometry in application pixels, so position and size are multiplied by the scale:
  // a width of 1920 at scale 2 becomes 3840.
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return Monitor{r.x * s, r.y * s, static_cast<uint32_t>(std::max(r.width, 0) * s),
                 static_cast<uint32_t>(std::max(r.height, 0) * s), static_cast<double>(s)};
}

bool is_https(std::string_view uri) {
  if (uri.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != "https://"[i]) return false;
  return true;
}

std::string missing_window(std::string_view label) { return fmt::format("window `{}` not found", label); }

std::vector<ShapeRect> card_shape(const WindowSpec::Card& card, int width, int height) {
  std::vector<ShapeRect> out;
  const int x0 = card.left, y0 = card.top, x1 = width - card.right, y1 = height - card.bottom;
  if (x1 <= x0 || y1 <= y0) return out;
  // Capped at half the shorter side so the top and bottom corner rows cannot overlap.
  const int r = std::clamp(card.radius, 0, std::min(x1 - x0, y1 - y0) / 2);
  // Row i of a corner (0 at the outer edge): the outline's inset at the row's
  // edge nearer the corner, which is where the row reaches out furthest.
  auto inset = [r](int i) {
    double dy = r - i;
    // For r = 4, rows 0 to 3 get insets 4, 2, 1, 1. The 1e-9 stops rounding error from pushing a
    // whole inset up by one.
    return static_cast<int>(std::ceil(r - std::sqrt(static_cast<double>(r) * r - dy * dy) - 1e-9));
  };
  auto row = [&](int y, int in) {
    if (x1 - x0 - 2 * in > 0) out.push_back({x0 + in, y, x1 - x0 - 2 * in, 1});
  };
  for (int i = 0; i < r; ++i) row(y0 + i, inset(i));
  if (y1 - y0 - 2 * r > 0) out.push_back({x0, y0 + r, x1 - x0, y1 - y0 - 2 * r});
  for (int i = r - 1; i >= 0; --i) row(y1 - 1 - i, inset(i));
  return out;
}

}  // namespace quill
