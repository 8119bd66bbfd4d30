// The setup hook: what it brings up, in which order, and which failures end it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_state.h"
#include "config.h"
#include "engine.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "setup.h"
#include "test_util.h"
#include "tray.h"

using namespace quill;

namespace {

std::vector<uint8_t> tiny_png() {
  // 1 x 1 opaque pixel.
  static const uint8_t png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x56, 0xc7,
                                0x2f, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return {std::begin(png), std::end(png)};
}

// Members are built in declaration order, so the data home can point into the temporary folder
// above it. With a fresh folder for each test, no configuration from another test is found.
struct Setup : ::testing::Test {
  test::TempDir tmp;
  test::ScopedDataHome data{tmp.path() / "data"};
  std::vector<uint8_t> png = tiny_png();
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<Engine> engine;
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::vector<std::shared_ptr<AppHandle>> animations;
  // Stands in for the animation thread: the callback just stores the handle it is given, so a test
  // can count the starts and compare the handle.
  SetupThreads threads{[this](std::shared_ptr<AppHandle> a) { animations.push_back(std::move(a)); }};

  void SetUp() override {
    state->tray_images = TrayImages{png, {png, png, png, png}};
    AppConfig cfg;
    cfg.sherpa_model_dir = "/models/tiny";
    // The engine holds the same state object that the tests pass to setup_app.
    engine = std::make_shared<Engine>(nullptr, cfg, nullptr, nullptr, state);
  }
};

TEST_F(Setup, BringsUpAutostartTrayAnimationAndTheEngine) {
  auto& logs = test::LogCapture::get();
  // Entries from earlier tests would upset the count of exactly one start line below.
  logs.clear();
  ASSERT_TRUE(setup_app(state, pending, engine, app, threads));
  EXPECT_EQ(app->autostart_ext.calls, (std::vector<std::string>{"enable"}));  // the first start
  EXPECT_EQ(app->ops(), (std::vector<std::string>{"build_tray main"}));
  EXPECT_EQ(app->trays.at("main").tooltip, "MIVO-Vizuz — idle");
  ASSERT_EQ(animations.size(), 1u);
  EXPECT_EQ(animations[0], app);
  auto ui = engine->ui();
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->app, app);
  // The holder is dereferenced first, so it must exist; what it holds still tests false right
  // after setup.
  EXPECT_FALSE(*ui->last_anchor);
  EXPECT_EQ(logs.find(" INFO quill_talk::engine: engine started; sherpa model = /models/tiny").size(), 1u);
  // Read back through load_config, which shows that the first start was recorded and not just
  // acted on.
  EXPECT_TRUE(load_config()->autostart_default_applied);
}

TEST_F(Setup, ATrayThatCannotBeBuiltEndsSetup) {
  app->failing.insert("build_tray");
  auto s = setup_app(state, pending, engine, app, threads);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outer(), "tray refused");
  // Neither the animation nor the engine's UI was set up, which places both after the tray.
  EXPECT_TRUE(animations.empty());
  EXPECT_FALSE(engine->ui());
}

TEST_F(Setup, TheDictationSideRunsAfterTheTrayAndItsFailureEndsSetup) {
  std::vector<std::string> seen;
  // The hook notes what it sees and then fails, so one call shows its arguments, its place in the
  // order and how its error travels out of setup_app.
  StartDictation start = [&](const std::shared_ptr<Engine>& e, const std::shared_ptr<AppHandle>& a) -> Status {
    seen.push_back(e == engine && a == app ? "engine+app" : "other");
    seen.push_back(animations.empty() ? "before animation" : "after animation");
    return fail("hook already installed");
  };
  auto s = setup_app(state, pending, engine, app, threads, {}, start);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().outer(), "hook already installed");
  EXPECT_EQ(seen, (std::vector<std::string>{"engine+app", "after animation"}));
}

TEST_F(Setup, TheUpdateCheckRunsOnTheShellsRuntimeWithoutBeingAwaited) {
  std::atomic<bool> ran{false};
  std::shared_ptr<PendingUpdate> got;
  UpdateCheck check = [&](std::shared_ptr<AppHandle>, std::shared_ptr<PendingUpdate> p) -> Task<void> {
    got = p;
    // Set last on purpose: the test thread reads got once it has seen this atomic flag, so got
    // must be written before it.
    ran = true;
    co_return;
  };
  ASSERT_TRUE(setup_app(state, pending, engine, app, threads, check));
  // Polls for about a second at least (500 rounds of 2 ms) and stops early once the coroutine has
  // run.
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(ran);
  EXPECT_EQ(got, pending);
}

}  // namespace
