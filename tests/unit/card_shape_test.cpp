// The window shape that cuts a transparent window to its rounded card where
// there is no compositor.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/linux/window_common.h"

using namespace quill;

namespace {

// Whether pixel (x, y) is inside one of the rectangles.
bool covered(const std::vector<ShapeRect>& shape, int x, int y) {
  for (auto& r : shape)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

TEST(CardShape, CoversTheCardAndNothingOutsideItsRoundedOutline) {
  const WindowSpec::Card card{12, 4, 12, 20, 9, 0xffffff};
  for (int width : {200, 287, 360}) {
    const int height = 64;
    auto shape = card_shape(card, width, height);
    const int x0 = 12, y0 = 4, x1 = width - 12, y1 = height - 20;
    double r = 9;
    long inside = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        bool in_rect = x >= x0 && x < x1 && y >= y0 && y < y1;
        // Distance of the pixel's farthest corner from the nearest corner
        // circle's centre, where the pixel lies in a corner square.
        double cx = x < x0 + r ? x0 + r : (x >= x1 - r ? x1 - r : -1);
        double cy = y < y0 + r ? y0 + r : (y >= y1 - r ? y1 - r : -1);
        bool in_corner = cx >= 0 && cy >= 0;
        double fx = x < cx ? x : x + 1, fy = y < cy ? y : y + 1;
        bool wholly_inside = in_rect && (!in_corner || std::hypot(fx - cx, fy - cy) <= r + 1e-9);
        // Outside the card's rectangle and where the rounded outline cuts a
        // corner pixel: not covered; wholly inside: covered.
        bool want = in_rect && wholly_inside;
        ASSERT_EQ(covered(shape, x, y), want) << width << ": " << x << "," << y;
        inside += covered(shape, x, y);
      }
    // The card less its four cut corners (each about (1 - pi/4) r^2 = 17 px).
    long full = static_cast<long>(x1 - x0) * (y1 - y0);
    EXPECT_GT(inside, full - 4 * 30);
    EXPECT_LT(inside, full - 4 * 15);
  }
}

TEST(CardShape, AWindowTooSmallForTheCardHasNoShapeAndTheRadiusShrinksToFit) {
  const WindowSpec::Card card{12, 4, 12, 20, 9, 0xffffff};
  EXPECT_TRUE(card_shape(card, 24, 64).empty());
  EXPECT_TRUE(card_shape(card, 200, 24).empty());
  // A card 6 px high: the radius is cut to 3, its rows keep the card's height.
  auto shape = card_shape(card, 200, 30);
  EXPECT_TRUE(covered(shape, 100, 4));
  EXPECT_TRUE(covered(shape, 100, 9));
  EXPECT_FALSE(covered(shape, 14, 4));
  EXPECT_TRUE(covered(shape, 15, 4));
  EXPECT_FALSE(covered(shape, 12, 6));
  EXPECT_TRUE(covered(shape, 13, 6));
  EXPECT_TRUE(covered(shape, 186, 7));
  EXPECT_FALSE(covered(shape, 187, 7));
}

}  // namespace
