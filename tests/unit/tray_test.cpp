// The tray: PNG decoding, the state byte, the images and tooltips it shows,
// the animation's frames and their ordering against a return to idle, and the
// two event handlers.
#include <gtest/gtest.h>
#include <png.h>

#include "app_state.h"
#include "fakes/fake_app.h"
#include "tray.h"

using namespace quill;

namespace {

// A 32 x 32 PNG filled with one colour.
std::vector<uint8_t> solid_png(uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint32_t format = PNG_FORMAT_RGBA) {
  // libpng's simplified API expects the struct zeroed, with the version set, before any call on
  // it.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = 32;
  img.height = 32;
  img.format = format;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  size_t ch = PNG_IMAGE_PIXEL_CHANNELS(format);
  for (size_t i = 0; i < px.size(); i += ch) {
    // Formats with fewer channels take a prefix of these four values: PNG_FORMAT_GRAY has one
    // channel, so each pixel is just r, and g, b and a go unused.
    uint8_t v[4] = {r, g, b, a};
    for (size_t c = 0; c < ch; ++c) px[i + c] = v[c];
  }
  // Written twice: with a null buffer the first call only reports the size needed, and the second
  // fills the buffer. The final resize keeps just the bytes the second call says it wrote.
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// Fixture whose four images are solid colours, so one pixel tells which is on show. Idle is the
// only one with green 0xC7; the busy frames share one red and differ in alpha: 255, 200 and 140.
struct TrayTest : ::testing::Test {
  std::vector<uint8_t> idle = solid_png(0x34, 0xC7, 0x59, 255);
  std::vector<uint8_t> a = solid_png(0xFF, 0x3B, 0x30, 255);
  std::vector<uint8_t> b = solid_png(0xFF, 0x3B, 0x30, 200);
  std::vector<uint8_t> c = solid_png(0xFF, 0x3B, 0x30, 140);
  test::FakeApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  void SetUp() override {
    // Four animation slots hold three images: b stands on both sides of c, so the cycle runs A, B,
    // C, B and then A again.
    state->tray_images = TrayImages{idle, {a, b, c, b}};
    app.image_name = [](const RgbaImage& img) -> std::string {
      if (img.rgba.size() < 4) return "?";
      // Green has to be tested before alpha, because the idle image is as opaque as A and would
      // otherwise be named A.
      if (img.rgba[1] == 0xC7) return "idle";
      switch (img.rgba[3]) {
        case 255: return "A";
        case 200: return "B";
        case 140: return "C";
        default: return "?";
      }
    };
  }
  std::vector<std::string> tray_ops() {
    std::vector<std::string> out;
    // Keeps the entries that begin with "tray ", in the order they were logged; rfind with
    // position 0 is a prefix test.
    for (auto& o : app.ops())
      if (o.rfind("tray ", 0) == 0) out.push_back(o);
    return out;
  }
};

TEST(TrayPng, DecodesToRgbaWhateverTheColourType) {
  auto rgba = decode_png_rgba(solid_png(1, 2, 3, 4));
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->width, 32u);
  EXPECT_EQ(rgba->height, 32u);
  // 32 x 32 pixels at 4 bytes each make 4096.
  ASSERT_EQ(rgba->rgba.size(), 4096u);
  EXPECT_EQ((std::vector<uint8_t>(rgba->rgba.begin(), rgba->rgba.begin() + 4)), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A one-channel source must still come out as RGBA: grey 9 is repeated into red, green and blue,
  // and the missing alpha becomes 255.
  auto gray = decode_png_rgba(solid_png(9, 0, 0, 0, PNG_FORMAT_GRAY));
  ASSERT_TRUE(gray);
  EXPECT_EQ((std::vector<uint8_t>(gray->rgba.begin(), gray->rgba.begin() + 4)), (std::vector<uint8_t>{9, 9, 9, 255}));
  std::vector<uint8_t> junk{1, 2, 3};
  EXPECT_FALSE(decode_png_rgba(junk));
}

TEST(TrayPngDeathTest, AnEmbeddedImageThatDoesNotDecodeStopsTheProgram) {
  // Only the first four bytes of the eight-byte PNG signature, so decoding cannot succeed.
  std::vector<uint8_t> junk{0x89, 'P', 'N', 'G'};
  EXPECT_EXIT(decode_tray_png(junk), ::testing::ExitedWithCode(101), "tray PNG embedded at compile time must decode");
}

TEST_F(TrayTest, BuildsTheTrayIdleWithOneQuitItem) {
  ASSERT_TRUE(build_main_tray(*state, app));
  auto& t = app.trays.at("main");
  EXPECT_EQ(t.tooltip, "MIVO-Vizuz — idle");
  EXPECT_EQ(app.image_name(t.icon), "idle");
  ASSERT_EQ(t.decl.menu.size(), 1u);
  EXPECT_EQ(t.decl.menu[0].id, "quit");
  EXPECT_EQ(t.decl.menu[0].text, "退出 MIVO-Vizuz");
  EXPECT_TRUE(t.decl.menu[0].enabled);
  app.failing.insert("build_tray");
  app.trays.clear();
  EXPECT_EQ(build_main_tray(*state, app).error().outer(), "tray refused");
}

TEST_F(TrayTest, StateChangesShowImageThenTooltip) {
  ASSERT_TRUE(build_main_tray(*state, app));
  set_tray_state(state, app, 1);
  set_tray_state(state, app, 2);
  set_tray_state(state, app, 0);
  // Recording and polishing both begin with frame A, so after the second change only the tooltip
  // tells them apart.
  EXPECT_EQ(tray_ops(), (std::vector<std::string>{"tray icon A", "tray tooltip MIVO-Vizuz — recording", "tray icon A",
                                                  "tray tooltip MIVO-Vizuz — polishing", "tray icon idle",
                                                  "tray tooltip MIVO-Vizuz — idle"}));
  EXPECT_EQ(state->TRAY_STATE.load(), 0);
}

TEST_F(TrayTest, WithoutATrayOnlyTheStateChanges) {
  // No tray has been built here, yet the state must still be stored and the tick counter must
  // still advance.
  set_tray_state(state, app, 2);
  EXPECT_EQ(state->TRAY_STATE.load(), 2);
  uint64_t counter = 0;
  tray_animation_tick(state, app, counter);
  EXPECT_EQ(counter, 1u);
  EXPECT_TRUE(tray_ops().empty());
}

TEST_F(TrayTest, AnimationCyclesWhileBusyAndRestsWhileIdle) {
  ASSERT_TRUE(build_main_tray(*state, app));
  uint64_t counter = 0;
  for (int i = 0; i < 3; ++i) tray_animation_tick(state, app, counter);  // idle: nothing shown
  EXPECT_EQ(counter, 3u);
  EXPECT_TRUE(tray_ops().empty());
  set_tray_state(state, app, 1);
  // The counter stands at 3 after the idle ticks, so these are 4 to 8. Taken modulo 4 they give
  // slots 0, 1, 2, 3, 0, which are A, B, C, B, A; the A before them comes from set_tray_state
  // itself.
  for (int i = 0; i < 5; ++i) tray_animation_tick(state, app, counter);  // ticks 4..8
  EXPECT_EQ(tray_ops(), (std::vector<std::string>{"tray icon A", "tray tooltip MIVO-Vizuz — recording", "tray icon A",
                                                  "tray icon B", "tray icon C", "tray icon B", "tray icon A"}));
}

TEST_F(TrayTest, TheIdleImageWinsOverATickInFlight) {
  ASSERT_TRUE(build_main_tray(*state, app));
  set_tray_state(state, app, 1);
  uint64_t counter = 1;
  // The tick has read a busy state and is about to show its frame when the
  // engine returns to idle on another thread.
  bool once = true;
  // Stands in for the other thread by changing the state from inside the tick's own tray call. The
  // flag is cleared before the nested call, so a hook reached again from there returns at once
  // instead of recursing.
  app.before_tray_change = [&] {
    if (!once) return;
    once = false;
    set_tray_state(state, app, 0);
  };
  tray_animation_tick(state, app, counter);
  // The hook captures locals by reference while app belongs to the fixture, so it is removed
  // before those locals go away.
  app.before_tray_change = nullptr;
  auto ops = tray_ops();
  EXPECT_EQ(app.image_name(app.trays.at("main").icon), "idle") << ::testing::PrintToString(ops);
  EXPECT_EQ(app.trays.at("main").tooltip, "MIVO-Vizuz — idle");
  // The tick's outdated frame reached the tray last but was dropped, which leaves the idle image
  // in place.
  EXPECT_EQ(ops.back(), "tray icon skipped");
  // Later ticks leave the idle image alone.
  for (int i = 0; i < 4; ++i) tray_animation_tick(state, app, counter);
  EXPECT_EQ(app.image_name(app.trays.at("main").icon), "idle");
}

TEST_F(TrayTest, OfTwoRacingStateChangesTheLaterStateStays) {
  ASSERT_TRUE(build_main_tray(*state, app));
  bool once = true;
  app.before_tray_change = [&] {
    if (!once) return;
    once = false;
    set_tray_state(state, app, 0);  // arrives while the call for 1 is under way
  };
  // The nested change to 0 runs to its end before this call for 1 resumes, so the outer call must
  // not put the recording image or tooltip back over the idle ones.
  set_tray_state(state, app, 1);
  EXPECT_EQ(app.image_name(app.trays.at("main").icon), "idle");
  EXPECT_EQ(app.trays.at("main").tooltip, "MIVO-Vizuz — idle");
}

TEST_F(TrayTest, QuitExitsWithZeroAndOtherItemsDoNothing) {
  handle_tray_menu_event(app, "about");
  // Item ids are compared with case: "Quit" is not "quit" and leaves the exit code unset.
  handle_tray_menu_event(app, "Quit");
  EXPECT_FALSE(app.exit_code);
  handle_tray_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code, 0);
}

TEST_F(TrayTest, OnlyTheLeftButtonsReleaseBringsThePanelForward) {
  using E = TrayIconEvent;
  // Each entry misses the accepted event in at least one part. The last four carry the left button
  // and Up, so only their kind rules them out.
  const E ignored[] = {{E::Kind::Click, E::Button::Left, E::State::Down},
                       {E::Kind::Click, E::Button::Right, E::State::Up},
                       {E::Kind::Click, E::Button::Middle, E::State::Up},
                       {E::Kind::DoubleClick, E::Button::Left, E::State::Up},
                       {E::Kind::Enter, E::Button::Left, E::State::Up},
                       {E::Kind::Move, E::Button::Left, E::State::Up},
                       {E::Kind::Leave, E::Button::Left, E::State::Up}};
  for (auto& e : ignored) handle_tray_icon_event(app, e);
  EXPECT_TRUE(app.ops().empty());
  app.windows["panel"].minimized = true;
  app.failing.insert("show");  // a failing step does not stop the next ones
  handle_tray_icon_event(app, {E::Kind::Click, E::Button::Left, E::State::Up});
  // The refused show is logged as well, and the two steps after it still run.
  EXPECT_EQ(app.ops(), (std::vector<std::string>{"show panel", "unminimize panel", "set_focus panel"}));
  EXPECT_FALSE(app.windows["panel"].minimized);
  // With the panel window gone the same click adds no operation, so the count stays at 3.
  app.windows.erase("panel");
  handle_tray_icon_event(app, {E::Kind::Click, E::Button::Left, E::State::Up});
  EXPECT_EQ(app.ops().size(), 3u);
}

TEST(TrayTooltip, NamesTheState) {
  EXPECT_EQ(tray_tooltip(0), "MIVO-Vizuz \u2014 idle");
  EXPECT_EQ(tray_tooltip(1), "MIVO-Vizuz \u2014 recording");
  EXPECT_EQ(tray_tooltip(2), "MIVO-Vizuz \u2014 polishing");
}

}  // namespace
