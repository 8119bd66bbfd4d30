// The caret locator against a real GTK text field on the private desktop.
#include <gtest/gtest.h>

#include "platform/caret.h"

#include "desktop/desktop_util.h"

using namespace std::chrono_literals;

namespace quill {
namespace {

TEST(CaretDesktop, FindsTheCaretOfTheFocusedField) {
  if (!test::desktop_available()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  test::ProbeWindow probe("caret probe", 150, 130, /*accessible=*/true);
  ASSERT_NE(probe.wait_ready(), 0u);
  auto loc = platform::make_caret_locator(500ms);
  // The window manager announces the active window a moment after the field has focus.
  decltype(loc->foreground_window_rect()) fg;
  ASSERT_TRUE(test::wait_until([&] { return (fg = loc->foreground_window_rect()).has_value(); }, 5s));
  // The frame the window manager adds lies around the client area at (150, 130).
  EXPECT_LE(fg->left, 150);
  EXPECT_LE(fg->top, 130);
  EXPECT_GE(fg->right - fg->left, 400);
  std::optional<CaretAnchor> a;
  ASSERT_TRUE(test::wait_until([&] { return (a = loc->find_caret_anchor()).has_value(); }, 5s));
  // An empty field: the caret stands at the start of its first line.
  EXPECT_GE(a->x, fg->left);
  EXPECT_LT(a->x, fg->left + 40);
  EXPECT_GE(a->top, fg->top);
  EXPECT_GT(a->bottom, a->top);
  EXPECT_LE(a->bottom - a->top, 80);
}

TEST(CaretDesktop, NoAnchorWithoutAccessibility) {
  if (!test::desktop_available()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  test::ProbeWindow probe("silent probe", 150, 130, /*accessible=*/false);
  ASSERT_NE(probe.wait_ready(), 0u);
  auto loc = platform::make_caret_locator(300ms);
  EXPECT_EQ(loc->find_caret_anchor(), std::nullopt);
  EXPECT_TRUE(test::wait_until([&] { return loc->foreground_window_rect().has_value(); }, 5s));
}

}  // namespace
}  // namespace quill
