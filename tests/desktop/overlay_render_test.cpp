// The overlay page in the real shell under the test desktop: the window is
// created from the manifest's declaration with the embedded page, a status
// event reaches the page through the bridge, and the status text is drawn
// (checked on a screenshot of the window taken from the X server).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manifest/manifest.h"
#include "platform/process_env.h"
#include "platform/shell.h"
#include "shell_manifest.h"

// Last: Xlib defines macros (Status, Bool, None...) that clash with C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "desktop/desktop_util.h"
#undef Status
#undef Bool

namespace quill {
namespace {

// The shells in this process run in the environment the program prepares at
// its start (set before any test, and so before any thread, starts).
class PreparedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { platform::prepare_process_environment(); }
};
[[maybe_unused]] auto* const kPrepared = ::testing::AddGlobalTestEnvironment(new PreparedEnvironment);

using namespace std::chrono_literals;

constexpr const char* kOverlayTitle = "quill-talk overlay";

using test::Shot;
using test::WindowGrabber;

// The area of the text line inside the card of a 200 x 64 window: right of
// the status dot (body padding 12 + card border and padding 12.5 + dot 7 +
// gap 8), left of the card's right padding, inside the card's height (body
// padding 4 above, 20 below) clear of its rounded corners.
struct TextArea {
  int x0 = 40, x1 = 176, y0 = 10, y1 = 38;
};

// Pixels of the text area that are not the card's white: drawn text.
int ink_pixels(const Shot& s, TextArea a = {}) {
  int n = 0;
  for (int y = a.y0; y < std::min(a.y1, s.height); ++y)
    for (int x = a.x0; x < std::min(a.x1, s.width); ++x) {
      const uint8_t* p = s.at(x, y);
      if (p[0] < 200 || p[1] < 200 || p[2] < 200) ++n;
    }
  return n;
}

int white_pixels(const Shot& s, TextArea a = {}) {
  int n = 0;
  for (int y = a.y0; y < std::min(a.y1, s.height); ++y)
    for (int x = a.x0; x < std::min(a.x1, s.width); ++x) {
      const uint8_t* p = s.at(x, y);
      if (p[0] > 245 && p[1] > 245 && p[2] > 245) ++n;
    }
  return n;
}


// A plain window of one colour below everything, behind where the overlay
// is shown, so that what shows through the overlay's transparent parts is
// known. Without a compositor those parts must show it, never black.
class Backdrop {
 public:
  static constexpr unsigned long kColour = 0x3366cc;
  Backdrop(int x, int y, int width, int height) {
    Display* d = conn_.get();
    if (!d) return;
    XSetWindowAttributes a{};
    a.override_redirect = 1;
    a.background_pixel = kColour;
    w_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapWindow(d, w_);
    XLowerWindow(d, w_);
    XSync(d, 0);
  }
  ~Backdrop() {
    if (w_) {
      XDestroyWindow(conn_.get(), w_);
      XSync(conn_.get(), 0);
    }
  }
  // Whether the screen's compositing manager selection has an owner.
  bool compositor() const {
    Display* d = conn_.get();
    return XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", 0)) != 0;
  }

 private:
  test::XConnection conn_;
  ::Window w_ = 0;
};

// Pixels of the window outside the card's rectangle (body padding 12 at the
// sides, 4 above, 20 below) that are not the backdrop's colour.
int not_backdrop_outside_card(const Shot& s) {
  int n = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      if (x >= 12 && x < s.width - 12 && y >= 4 && y < s.height - 20) continue;
      const uint8_t* p = s.at(x, y);
      n += std::abs(p[0] - 0x33) > 8 || std::abs(p[1] - 0x66) > 8 || std::abs(p[2] - 0xcc) > 8;
    }
  return n;
}

// Near-black pixels anywhere in the window.
int black_pixels(const Shot& s) {
  int n = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const uint8_t* p = s.at(x, y);
      n += p[0] < 48 && p[1] < 48 && p[2] < 48;
    }
  return n;
}

// Polls `probe` until it gives a value or the deadline passes.
template <class F>
auto poll(F probe, std::chrono::milliseconds deadline) -> decltype(probe()) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (auto v = probe()) return v;
    if (std::chrono::steady_clock::now() >= end) return {};
    std::this_thread::sleep_for(50ms);
  }
}

// The program's own manifest, with the overlay as the only window.
ShellManifest overlay_only(std::shared_ptr<const manifest::AppManifest> m) {
  ShellManifest sm = shell_manifest(std::move(m));
  std::erase_if(sm.windows, [](const WindowSpec& w) { return w.label != "overlay"; });
  return sm;
}

// Builds the shell, runs its event loop to the exit and joins the test's
// driver thread; the exit code, or nothing when the shell cannot be built.
std::optional<int> run_shell(ShellBuilder b, ShellManifest sm, std::thread& driver) {
  auto shell = build_shell(std::move(b), std::move(sm), "/proc/self/exe");
  if (!shell) {
    ADD_FAILURE() << shell.error().chain();
    return std::nullopt;
  }
  int code = (*shell)->run();
  if (driver.joinable()) driver.join();
  return code;
}

TEST(OverlayRender, RealShellDrawsTheStatusText) {
  if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";

  auto built = manifest::build_app_context(manifest::embedded_asset_table());
  ASSERT_TRUE(built) << built.error().chain();
  auto m = std::make_shared<const manifest::AppManifest>(std::move(*built));
  ASSERT_NE(m->window("overlay"), nullptr);
  ShellManifest sm = overlay_only(m);
  ASSERT_EQ(sm.windows.size(), 1u);

  struct Outcome {
    std::optional<Shot> blank;  // shown, before any event
    std::optional<Shot> status;  // after "recording"
    std::optional<Shot> wide;  // after a long partial text
    std::string failure;
  } out;

  Backdrop backdrop(60, 80, 480, 140);
  ShellBuilder b;
  std::thread driver;
  b.setup = [&](std::shared_ptr<AppHandle> app) -> Status {
    // The checks wait on the screen, so they run beside the event loop.
    driver = std::thread([app, &out] {
      WindowGrabber grab;
      auto done = [&](std::string failure) {
        out.failure = std::move(failure);
        app->exit(0);
      };
      if (!grab.connected()) return done("cannot open the X display");
      if (!app->set_position("overlay", {100, 100}) || !app->show("overlay")) return done("cannot show the overlay");
      // The page is loaded and drawn once the white card fills the text area.
      out.blank = poll(
          [&]() -> std::optional<Shot> {
            auto s = grab.grab(kOverlayTitle);
            if (s && white_pixels(*s) > 2000) return s;
            return std::nullopt;
          },
          20s);
      if (!out.blank) return done("the overlay card never appeared");
      if (!app->emit("voice:status", {{"phase", "recording"}})) return done("emit failed");
      out.status = poll(
          [&]() -> std::optional<Shot> {
            auto s = grab.grab(kOverlayTitle);
            if (s && ink_pixels(*s) > 30) return s;
            return std::nullopt;
          },
          20s);
      if (!out.status) out.status = grab.grab(kOverlayTitle);
      // A long partial widens the window to its widest through the page's
      // own resize request (bridge and grants included).
      if (!app->emit("voice:partial", std::string(60, 'w'))) return done("emit failed");
      out.wide = poll(
          [&]() -> std::optional<Shot> {
            auto s = grab.grab(kOverlayTitle);
            if (s && s->width == 360) return s;
            return std::nullopt;
          },
          20s);
      done("");
    });
    return {};
  };

  EXPECT_EQ(run_shell(std::move(b), std::move(sm), driver), 0);

  ASSERT_EQ(out.failure, "");
  // A screenshot that fails its check is kept for a look.
  auto expect_ink = [](const std::optional<Shot>& shot, const char* name, bool ok, const char* what) {
    ASSERT_TRUE(shot) << what;
    if (ok) return;
    auto path = std::filesystem::path(::testing::TempDir()) / name;
    test::save_ppm(*shot, path);
    ADD_FAILURE() << what << "; screenshot " << path;
  };
  expect_ink(out.blank, "overlay-blank.ppm", out.blank && ink_pixels(*out.blank) < 5,
             "the line is blank before any status");
  expect_ink(out.status, "overlay-recording.ppm", out.status && ink_pixels(*out.status) > 30,
             "the status text is drawn");
  expect_ink(out.wide, "overlay-wide.ppm", out.wide && ink_pixels(*out.wide, {40, 336, 10, 38}) > 200,
             "a long text widens the window to 360 and fills the line");

  // The test desktop has no compositor: the user sees the card and, around
  // it, what lies below the window; no black box.
  ASSERT_FALSE(backdrop.compositor());
  expect_ink(out.blank, "overlay-blank-black.ppm", out.blank && black_pixels(*out.blank) == 0,
             "no black pixels in the shown overlay");
  expect_ink(out.blank, "overlay-blank-around.ppm", out.blank && not_backdrop_outside_card(*out.blank) == 0,
             "only the backdrop shows around the card");
  expect_ink(out.status, "overlay-recording-around.ppm", out.status && not_backdrop_outside_card(*out.status) == 0,
             "only the backdrop shows around the card while recording");
  expect_ink(out.wide, "overlay-wide-around.ppm", out.wide && not_backdrop_outside_card(*out.wide) == 0,
             "only the backdrop shows around the widened card");
}

}  // namespace
}  // namespace quill

namespace quill {
namespace {

// Whether a window with this title is shown with its top-left corner at
// (x, y) on the screen; an earlier test's hidden window may have the title too.
bool shown_at(const test::XConnection& c, const char* title, int x, int y, ::Window from = 0) {
  Display* d = c.get();
  if (!from) from = DefaultRootWindow(d);
  if (c.title(from) == title) {
    XWindowAttributes a{};
    int rx = -1, ry = -1;
    ::Window child = 0;
    if (XGetWindowAttributes(d, from, &a) && a.map_state == IsViewable &&
        XTranslateCoordinates(d, from, DefaultRootWindow(d), 0, 0, &rx, &ry, &child) && rx == x && ry == y)
      return true;
  }
  ::Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, from, &root, &parent, &kids, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) found = shown_at(c, title, x, y, kids[i]);
  if (kids) XFree(kids);
  return found;
}

// Start-up must not make a press wait for the windows being built: before a
// declared window is built, a call from another thread is answered at once
// (here while the event loop itself waits for that thread in the setup hook,
// which would never end if a call waited for the loop), and what it asked is
// carried out in order once the window is built.
TEST(OverlayRender, CallsBeforeTheWindowIsBuiltAnswerAtOnceAndAreCarriedOutInOrder) {
  if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";

  auto built = manifest::build_app_context(manifest::embedded_asset_table());
  ASSERT_TRUE(built) << built.error().chain();
  ShellManifest sm = overlay_only(std::make_shared<const manifest::AppManifest>(std::move(*built)));
  ASSERT_EQ(sm.windows.size(), 1u);

  struct Answers {
    bool exists = false, visible_after_show = false, visible_after_hide = true;
    std::optional<PhysicalSize> size;
    std::optional<std::vector<Monitor>> monitors;
    std::optional<std::optional<Monitor>> monitor;
    bool all_ok = false;
  };
  auto answers = std::make_shared<Answers>();
  std::string failure;
  bool shown = false;
  std::thread driver;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  ShellBuilder b;
  b.setup = [&](std::shared_ptr<AppHandle> app) -> Status {
    std::thread([app, answers, done] {
      Answers& a = *answers;
      a.exists = app->window_exists("overlay");
      bool ok = static_cast<bool>(app->set_size("overlay", 240, 64));
      if (auto s = app->outer_size("overlay")) a.size = *s;
      ok = ok && app->set_position("overlay", {50, 60}) && app->show("overlay");
      if (auto v = app->is_visible("overlay")) a.visible_after_show = *v;
      ok = ok && app->hide("overlay");
      if (auto v = app->is_visible("overlay")) a.visible_after_hide = *v;
      ok = ok && app->set_position("overlay", {130, 150}) && app->set_always_on_top("overlay", true) &&
           app->show("overlay");
      if (auto m = app->available_monitors()) a.monitors = *m;
      if (auto m = app->current_monitor("overlay")) a.monitor = *m;
      a.all_ok = ok;
      done->set_value();
    }).detach();
    // Waiting here, the loop cannot serve a call that waits for it.
    if (finished.wait_for(20s) != std::future_status::ready) failure = "a call waited for the event loop";
    driver = std::thread([app, &failure, &shown] {
      test::XConnection x;
      shown = poll([&] { return shown_at(x, kOverlayTitle, 130, 150); }, 20s);
      if (!shown) failure = "the overlay was never shown at (130, 150)";
      app->exit(0);
    });
    return {};
  };
  EXPECT_EQ(run_shell(std::move(b), std::move(sm), driver), 0);
  EXPECT_EQ(failure, "");
  ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);

  const Answers& a = *answers;
  EXPECT_TRUE(a.all_ok);
  EXPECT_TRUE(a.exists);
  ASSERT_TRUE(a.size);
  EXPECT_EQ(a.size->height, a.size->width * 64 / 240);
  EXPECT_GE(a.size->width, 240u);
  EXPECT_TRUE(a.visible_after_show);
  EXPECT_FALSE(a.visible_after_hide);
  ASSERT_TRUE(a.monitors);
  ASSERT_FALSE(a.monitors->empty());
  ASSERT_TRUE(a.monitor && *a.monitor);
  EXPECT_EQ(**a.monitor, a.monitors->front());
}

}  // namespace
}  // namespace quill
