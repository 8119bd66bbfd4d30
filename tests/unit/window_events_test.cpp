// Window events and the second launch.
#include <gtest/gtest.h>

#include "engine.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "window_events.h"

using namespace quill;

namespace {

// Drives the handlers for window events and for a second launch against a FakeApp, whose window
// table the tests edit, whose named operations can be made to fail, and which records the
// operations that succeed or are skipped as a list of strings. Close requests go straight to
// handle_window_event, while scale changes go through a handler built around a callback that
// stores the anchors it is asked to show. The log capture is one shared object, so the tests that
// read it clear it first.
bool has(test::LogCapture& logs, const std::string& text) { return !logs.find(text).empty(); }

// The event carries the caller's pointer, so the bool must outlive the call. The handler reports a
// refused close by setting it to true.
WindowEvent close_request(bool* prevent) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  e.prevent_close = prevent;
  return e;
}

TEST(WindowEvents, ClosingOverlayOrPanelHidesIt) {
  test::FakeApp app;
  app.windows["overlay"].visible = true;
  app.windows["panel"].visible = true;
  auto& logs = test::LogCapture::get();
  logs.clear();
  bool keep_overlay = false, keep_panel = false, keep_login = false;
  handle_window_event(app, "overlay", close_request(&keep_overlay), {});
  handle_window_event(app, "panel", close_request(&keep_panel), {});
  handle_window_event(app, "wechat-login", close_request(&keep_login), {});
  EXPECT_TRUE(keep_overlay);
  EXPECT_TRUE(keep_panel);
  EXPECT_FALSE(keep_login);  // any other window closes normally
  EXPECT_FALSE(app.windows["overlay"].visible);
  EXPECT_FALSE(app.windows["panel"].visible);
  // Two entries mean that the login window was not touched at all.
  EXPECT_EQ(app.ops(), (std::vector<std::string>{"hide overlay", "hide panel"}));
  auto lines = logs.find("CloseRequested");
  // Two closes were refused but one line matches: hiding the panel leaves no CloseRequested line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quill_talk: overlay CloseRequested intercepted (would have left UI in zombie state)"),
            std::string::npos)
      << lines[0];
}

TEST(WindowEvents, AFailedHideIsDroppedSilently) {
  test::FakeApp app;
  app.failing.insert("hide");
  bool keep = false;
  handle_window_event(app, "panel", close_request(&keep), {});
  // The close is refused even though the hide failed, so a failed hide does not turn into a real
  // close.
  EXPECT_TRUE(keep);
}

struct ScaleChange : ::testing::Test {
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  // One entry for each show call. An empty optional is a show without an anchor, which is
  // different from no show.
  std::vector<std::optional<CaretAnchor>> shown;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>(nullptr, AppConfig{}, nullptr, nullptr);
  WindowEvent ev() {
    WindowEvent e;
    e.kind = WindowEvent::Kind::ScaleFactorChanged;
    e.scale_factor = 2;
    return e;
  }
  // The overlay's show operation the shell's handler is built with.
  WindowEventHandler handler =
      window_event_handler([this](const UiContext&, std::optional<CaretAnchor> a) { shown.push_back(a); });
};

TEST_F(ScaleChange, ReshowsAVisibleOverlayAtTheLastAnchor) {
  app->registry.manage(engine);
  UiContext ui{app};
  *ui.last_anchor = CaretAnchor{100, 200, 220};
  // The context shares last_anchor with the local ui, so the later reset through ui reaches the
  // engine without another set_ui.
  engine->set_ui(ui);
  app->windows["overlay"].visible = true;
  auto& logs = test::LogCapture::get();
  logs.clear();
  // The event names the panel and the overlay is still the window that gets reshown.
  handler(*app, "panel", ev());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (CaretAnchor{100, 200, 220}));
  EXPECT_TRUE(has(logs,
                  " INFO quill_talk::engine: overlay reshow on display/DPI change, anchor = Some((100, 200, 220))"));

  *ui.last_anchor = std::nullopt;
  handler(*app, "overlay", ev());
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[1]);
  EXPECT_TRUE(has(logs, "anchor = None"));
}

// The obstacles are taken away one by one, so the order of the calls matters. A show from any of
// them would fail the check at the end.
TEST_F(ScaleChange, DoesNothingWhenItCannot) {
  handler(*app, "panel", ev());  // no engine registered
  app->registry.manage(engine);
  handler(*app, "panel", ev());  // no UiContext yet
  engine->set_ui(UiContext{app});
  handler(*app, "panel", ev());  // overlay hidden
  app->failing.insert("is_visible");
  // The overlay really is visible here, so taking a failed query for a yes would leave an entry in
  // shown.
  app->windows["overlay"].visible = true;
  handler(*app, "panel", ev());  // visibility unknown
  app->failing.clear();
  app->windows.erase("overlay");
  handler(*app, "panel", ev());  // overlay missing
  EXPECT_TRUE(shown.empty());
}

TEST(SecondInstance, BringsThePanelForwardWhateverTheArguments) {
  test::FakeApp app;
  app.windows["panel"].minimized = true;
  handle_second_instance(app, {"/usr/bin/quill-talk", "--autostart"}, "/home");
  EXPECT_EQ(app.ops(), (std::vector<std::string>{"show panel", "unminimize panel", "set_focus panel"}));
  EXPECT_TRUE(app.windows["panel"].visible);
  app.windows.erase("panel");
  handle_second_instance(app, {}, "");
  // Without a panel window the call adds no operation: the count is still the three from before.
  EXPECT_EQ(app.ops().size(), 3u);
}

}  // namespace
