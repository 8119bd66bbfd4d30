/*
 * Checks the path from a caret position to a visible overlay window. Raw rectangles become an
 * anchor of x, top and bottom; the placement code picks a monitor for it and computes a position
 * in physical pixels; show_overlay applies that to the window and stores the anchor in a slot
 * shared by copies of the UiContext. The calculations are tested with tables of numbers, the
 * window steps against a fake application that records its operations in order. Log lines are
 * checked too, and since the capture is shared, those tests clear it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "caret.h"
#include "fakes/fake_app.h"
#include "runtime.h"
#include "fakes/log_capture.h"
#include "test_util.h"

namespace quill {
namespace {

using test::FakeApp;

// The values come in groups of four: left, top, width, height. The first group gives the anchor,
// whose bottom is top plus height, and fewer than four values give nothing.
TEST(CaretRect, FirstRectangleOrNothing) {
  struct Case {
    std::vector<double> values;
    std::optional<CaretAnchor> want;
  };
  const double nan = std::nan("");
  // Each number is cut toward zero before the addition: 200.9 and 18.9 give 200 + 18 = 218, where
  // adding first would give 219. Values beyond 32 bits stop at the nearest limit and NaN becomes
  // 0, but the sum wraps: 2147483647 + 1 gives the smallest int32_t.
  const Case cases[] = {
      {{100, 200, 2, 18}, CaretAnchor{100, 200, 218}},
      {{100.9, 200.9, 2, 18.9}, CaretAnchor{100, 200, 218}},  // truncation
      {{-5.5, -10.2, 1, 3}, CaretAnchor{-5, -10, -7}},
      {{100, 200, 2, 18, 300, 400, 2, 18}, CaretAnchor{100, 200, 218}},
      {{1e12, -1e12, 0, 0}, CaretAnchor{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::min()}},
      {{nan, nan, nan, nan}, CaretAnchor{0, 0, 0}},
      // top + height wraps like 32-bit arithmetic.
      {{0, 2147483647, 0, 1}, CaretAnchor{0, 2147483647, std::numeric_limits<int32_t>::min()}},
      {{1, 2, 3}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(caret_rect(c.values), c.want) << c.values.size();
}

// These rectangles are left, top, right, bottom, unlike the groups above. Up to 600 wide and 80
// high counts as a caret or text field; one pixel more in either direction is refused. An all-zero
// rectangle is refused too, but zero width with a height of 5 is accepted.
TEST(ElementAnchor, SizeFilter) {
  struct Case {
    ScreenRect r;
    std::optional<CaretAnchor> want;
  };
  const Case cases[] = {
      {{100, 200, 500, 230}, CaretAnchor{100, 200, 230}},  // a 30 x 400 text field
      {{0, 0, 0, 0}, std::nullopt},
      {{100, 100, 600, 1000}, std::nullopt},                // a 500 x 900 document
      {{0, 0, 600, 80}, CaretAnchor{0, 0, 80}},             // exactly the largest caret
      {{0, 0, 600, 81}, std::nullopt},
      {{0, 0, 601, 80}, std::nullopt},
      {{0, 0, 0, 5}, CaretAnchor{0, 0, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(anchor_from_element(c.r), c.want);
}

TEST(MonitorForPoint, ContainingThenCurrentThenFirst) {
  // The two monitors meet at x = 0. Left edges belong to a monitor and right edges do not, so -1
  // falls on the left one and 0 on the main one. cur is in neither list, so a result equal to it
  // can only be the fallback.
  const Monitor left{-1920, 0, 1920, 1080}, main{0, 0, 2560, 1440}, cur{5000, 0, 800, 600};
  std::vector<Monitor> both{left, main};
  EXPECT_EQ(monitor_for_point(both, cur, {-1, 5}), left);
  EXPECT_EQ(monitor_for_point(both, cur, {0, 0}), main);
  EXPECT_EQ(monitor_for_point(both, cur, {2559, 1439}), main);
  EXPECT_EQ(monitor_for_point(both, cur, {2560, 0}), cur);  // right edge is outside
  // With no current monitor, the first of the list is used even though it does not contain the
  // point.
  EXPECT_EQ(monitor_for_point(both, std::nullopt, {2560, 0}), left);
  // An absent list means it could not be read; an empty one means there are no monitors. Neither
  // may be indexed, so the current monitor, if there is one, is the answer.
  EXPECT_EQ(monitor_for_point(std::nullopt, cur, {0, 0}), cur);
  EXPECT_EQ(monitor_for_point(std::nullopt, std::nullopt, {0, 0}), std::nullopt);
  EXPECT_EQ(monitor_for_point(std::vector<Monitor>{}, std::nullopt, {0, 0}), std::nullopt);
}

TEST(PlaceOverlay, WorkedExamples) {
  const std::vector<Monitor> hd{{0, 0, 1920, 1080}};
  const PhysicalSize overlay{200, 64};
  struct Case {
    const char* what;
    PlacementInput in;
    ScreenPoint want;
  };
  // Below the caret, y is bottom + 2, if the overlay and an 8 px margin still fit: 1006 + 2 + 64 +
  // 8 = 1080 just does. With 1007 it goes above, at top - height + 14: 980 - 64 + 14 = 930.
  // Without an anchor it is centred on the foreground window, 100 + (1000 - 200) / 2 = 500, or on
  // the monitor, 80 px from its bottom: 1080 - 64 - 80 = 936. On the 150 px monitor the right
  // limit is 150 - 200 - 8 = -58, so the left margin of 8 wins.
  const Case cases[] = {
      {"below the caret, at its x", {CaretAnchor{300, 400, 420}, overlay, {}, hd, {}}, {300, 422}},
      {"no room below: above, plus 14, then clamped",
       {CaretAnchor{300, 1040, 1060}, overlay, {}, hd, {}}, {300, 990}},
      {"room below exactly", {CaretAnchor{300, 980, 1006}, overlay, {}, hd, {}}, {300, 1008}},
      {"one pixel short of room", {CaretAnchor{300, 980, 1007}, overlay, {}, hd, {}}, {300, 930}},
      {"caret at the right edge is clamped 8 px in", {CaretAnchor{1900, 100, 120}, overlay, {}, hd, {}}, {1712, 122}},
      {"caret at the left edge", {CaretAnchor{0, 100, 120}, overlay, {}, hd, {}}, {8, 122}},
      {"no anchor, foreground 1000x600 at (100,100)",
       {std::nullopt, overlay, ScreenRect{100, 100, 1100, 700}, hd, {}}, {500, 620}},
      {"no anchor, no foreground, 1920x1080 at (0,0)", {std::nullopt, overlay, std::nullopt, hd, {}}, {860, 936}},
      {"size unreadable: 360x60 assumed", {std::nullopt, std::nullopt, std::nullopt, hd, {}}, {780, 940}},
      {"150 %: 300x96 physical", {CaretAnchor{300, 1040, 1060}, PhysicalSize{300, 96}, {}, hd, {}}, {300, 958}},
      {"second monitor to the left",
       {CaretAnchor{-1000, 500, 520}, overlay, {}, std::vector<Monitor>{{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}}, {}},
       {-1000, 522}},
      {"no monitor at all", {CaretAnchor{300, 400, 420}, overlay, {}, std::vector<Monitor>{}, {}}, {0, 0}},
      {"monitor list unreadable, current monitor used",
       {CaretAnchor{300, 400, 420}, overlay, {}, std::nullopt, Monitor{0, 0, 1280, 800}}, {300, 422}},
      {"monitor narrower than the overlay: the left margin wins",
       {CaretAnchor{50, 10, 30}, overlay, {}, std::vector<Monitor>{{0, 0, 150, 60}}, {}}, {8, 8}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_overlay(c.in), c.want) << c.what;
}

// The window is declared hidden at (0, 0); show_overlay gives it its place before making it
// visible. The size of 200 x 64 is the one the expected positions in these tests are worked out
// from.
TEST(OverlayWindowSpec, MatchesTheDeclaration) {
  auto s = overlay_window_spec();
  EXPECT_EQ(s.label, "overlay");
  EXPECT_EQ(s.page, "index.html");
  EXPECT_EQ(s.title, "quill-talk overlay");
  EXPECT_EQ(s.width, 200);
  EXPECT_EQ(s.height, 64);
  EXPECT_EQ(s.position, (std::pair<double, double>(0, 0)));
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.focused);
  EXPECT_TRUE(s.transparent);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_FALSE(s.shadow);
}

// Returns a preset foreground rectangle, none by default, and counts the queries, so a test can
// show that the desktop was not asked.
struct FixedDesktop : DesktopQuery {
  std::optional<ScreenRect> fg;
  int asked = 0;
  std::optional<ScreenRect> foreground_window_rect() override {
    ++asked;
    return fg;
  }
};

// The same single 1920 x 1080 monitor as in the placement table, so the positions expected there
// hold here as well.
std::shared_ptr<FakeApp> app_with_screen() {
  auto app = std::make_shared<FakeApp>();
  app->monitors = {{0, 0, 1920, 1080}};
  return app;
}

TEST(ShowOverlay, PlacesShowsAndRemembersTheAnchor) {
  auto& logs = test::LogCapture::get();
  logs.clear();
  auto app = app_with_screen();
  UiContext ui{app};
  FixedDesktop desk;
  show_overlay(ui, CaretAnchor{300, 400, 420}, desk);
  // The order matters: the size is set before the position that depends on it, and show comes
  // last, so the window does not appear at its old place first.
  EXPECT_EQ(app->ops(), (std::vector<std::string>{"set_size overlay", "set_position overlay",
                                                  "set_always_on_top overlay", "unminimize overlay", "show overlay"}));
  EXPECT_EQ(app->windows["overlay"].pos, (PhysicalPosition{300, 422}));
  EXPECT_EQ(app->windows["overlay"].width, 200);
  EXPECT_EQ(app->windows["overlay"].height, 64);
  EXPECT_TRUE(app->windows["overlay"].on_top);
  EXPECT_TRUE(app->windows["overlay"].visible);
  EXPECT_EQ(ui.anchor(), (CaretAnchor{300, 400, 420}));
  EXPECT_EQ(desk.asked, 0);  // the foreground window matters only without an anchor
  EXPECT_EQ(logs.find("INFO quill_talk::engine: overlay shown at (300, 422)").size(), 1u);

  // A clone shares the slot; a show without anchor stores none.
  UiContext clone = ui;
  desk.fg = ScreenRect{100, 100, 1100, 700};
  // Placed by the foreground window this time, with the same numbers as in the placement table.
  // The empty anchor replaces the old one, which is read back through the original context.
  show_overlay(clone, std::nullopt, desk);
  EXPECT_EQ(ui.anchor(), std::nullopt);
  EXPECT_EQ(app->windows["overlay"].pos, (PhysicalPosition{500, 620}));
}

TEST(ShowOverlay, UsesPhysicalSizeAtHigherScale) {
  auto app = app_with_screen();
  // The logical 200 x 64 becomes 300 x 96 physical pixels; monitor sizes are physical, so the
  // placement has to use the scaled size.
  app->windows["overlay"].scale = 1.5;
  FixedDesktop desk;
  show_overlay(UiContext{app}, std::nullopt, desk);
  // (1920 - 300) / 2 = 810, 1080 - 96 - 80 = 904
  EXPECT_EQ(app->windows["overlay"].pos, (PhysicalPosition{810, 904}));
}

TEST(ShowOverlay, RebuildsAMissingWindow) {
  auto& logs = test::LogCapture::get();
  logs.clear();
  auto app = app_with_screen();
  app->windows.erase("overlay");
  FixedDesktop desk;
  show_overlay(UiContext{app}, CaretAnchor{300, 400, 420}, desk);
  ASSERT_FALSE(app->ops().empty());
  // The missing window is created first, then the same call goes on to place and show it, with no
  // second show needed.
  EXPECT_EQ(app->ops().front(), "create_window overlay");
  ASSERT_TRUE(app->window_exists("overlay"));
  EXPECT_TRUE(app->windows["overlay"].visible);
  EXPECT_EQ(app->windows["overlay"].pos, (PhysicalPosition{300, 422}));
  EXPECT_EQ(logs.find("WARN quill_talk::engine: overlay window missing — attempting to recreate (likely "
                      "webview crash)")
                .size(),
            1u);
  EXPECT_EQ(logs.find("INFO quill_talk::engine: overlay window recreated successfully").size(), 1u);
}

// A shell whose web view cannot be created again.
struct NoRebuildApp : FakeApp {
  std::vector<WindowSpec> asked;
  Status create_window(const WindowSpec& decl) override {
    // Keeps the declaration, which lets the test count the attempts and check what was requested.
    // The override does not call the base class, so the failed attempt does not appear in ops().
    asked.push_back(decl);
    return fail("webview creation failed");
  }
};

TEST(ShowOverlay, RebuildUsesTheDeclaredSettingsAndGivesUpWhenItFails) {
  auto& logs = test::LogCapture::get();
  logs.clear();
  auto app = std::make_shared<NoRebuildApp>();
  app->windows.erase("overlay");
  UiContext ui{app};
  FixedDesktop desk;
  show_overlay(ui, CaretAnchor{1, 2, 3}, desk);
  ASSERT_EQ(app->asked.size(), 1u);
  EXPECT_EQ(app->asked[0].label, "overlay");
  // One attempt, then nothing: no size, position or show is sent to a window that does not exist.
  EXPECT_TRUE(app->ops().empty());
  // The anchor is stored even though nothing could be shown.
  EXPECT_EQ(ui.anchor(), (CaretAnchor{1, 2, 3}));
  EXPECT_EQ(logs.find("WARN quill_talk::engine: overlay window recreate failed: webview creation failed").size(), 1u);
  EXPECT_EQ(logs.find("WARN quill_talk::engine: overlay unavailable (lookup + recreate both failed); skip show").size(),
            1u);
  EXPECT_TRUE(logs.find("overlay shown").empty());
}

TEST(HideOverlay, HidesOrIgnoresAMissingWindow) {
  auto app = app_with_screen();
  app->windows["overlay"].visible = true;
  hide_overlay(*app);
  EXPECT_FALSE(app->windows["overlay"].visible);
  EXPECT_EQ(app->ops(), std::vector<std::string>{"hide overlay"});
  app->windows.erase("overlay");
  hide_overlay(*app);
  // Still 1: hiding a missing window sends no operation, and it does not create the window the way
  // showing does.
  EXPECT_EQ(app->ops().size(), 1u);
}

// The numbers are x, top and bottom, in the order the anchor holds them.
TEST(FmtAnchor, LogForm) {
  EXPECT_EQ(fmt_anchor(std::nullopt), "None");
  EXPECT_EQ(fmt_anchor(CaretAnchor{-3, 10, 28}), "Some((-3, 10, 28))");
}

}  // namespace
}  // namespace quill
