/*
 * Checks focus_window_under_mouse against a fake desktop that answers from a table row and records
 * activation requests, so the returned value and the request can be judged separately.
 */
#include <gtest/gtest.h>

#include "focus.h"

namespace quill {
namespace {

struct FakeDesktop : platform::WindowFocus {
  std::optional<platform::WindowId> under, active;
  platform::WindowId own = 0;
  bool activate_ok = true;
  std::vector<platform::WindowId> activated;

  std::optional<platform::WindowId> window_under_pointer() override { return under; }
  bool is_own_window(platform::WindowId w) override { return w == own; }
  std::optional<platform::WindowId> active_window() override { return active; }
  // The request is recorded even when the row makes it fail, which is how the refused case can
  // show a call together with a false result.
  bool activate(platform::WindowId w) override {
    activated.push_back(w);
    return activate_ok;
  }
};

TEST(FocusFollowsMouse, Table) {
  struct Case {
    const char* name;
    std::optional<platform::WindowId> under, active;
    bool activate_ok;
    bool want_result;
    bool want_activate_call;
  } cases[] = {
      {"another window under the pointer", 7, 3, true, true, true},
      {"no active window known", 7, std::nullopt, true, true, true},
      {"already active: no activation, no wait", 7, 7, true, false, false},
      {"our own window (overlay, panel)", 5, 3, true, false, false},
      {"nothing under the pointer", std::nullopt, 3, true, false, false},
      {"activation refused: no wait", 7, 3, false, false, true},
  };
  for (const auto& c : cases) {
    FakeDesktop d;
    d.under = c.under;
    d.active = c.active;
    // Window 5 is our own in each row, so the own-window rule is met just where 5 is under the
    // pointer; 7 and 3 stand for foreign windows.
    d.own = 5;
    d.activate_ok = c.activate_ok;
    EXPECT_EQ(focus_window_under_mouse(d), c.want_result) << c.name;
    EXPECT_EQ(!d.activated.empty(), c.want_activate_call) << c.name;
  }
}

}  // namespace
}  // namespace quill
