// What both the shell's window host and the web views' module use: the
// shape a transparent window is cut to while the screen has no compositor
// (its card, see WindowSpec::Card), a monitor's geometry, address checks.
#pragma once

#include <gdk/gdk.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace quill {

// One row band of a window shape, in window pixels.
struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};
// The card of a `width` x `height` window as rectangles: the straight middle
// in one piece, the rounded corners row by row, every pixel wholly inside the
// rounded outline (a pixel the outline cuts is left out).
std::vector<ShapeRect> card_shape(const WindowSpec::Card& card, int width, int height);

// A monitor's position and size in physical pixels.
Monitor monitor_of(GdkMonitor* m);
// Whether `uri` starts with "https://" (in any letter case).
bool is_https(std::string_view uri);
// The error text of an operation on a window that does not exist.
std::string missing_window(std::string_view label);

}  // namespace quill
