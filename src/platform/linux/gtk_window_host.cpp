/*
 * Keeps a queue of declared windows that are still to be built and sends all other window work to
 * the event-loop thread. declare() fills the queue and records the screen, then
 * build_next_declared() takes one entry per call. An operation or query on a window first looks
 * for its label in the queue under deferred_mu_: a hit is answered from the entry, a miss goes
 * through loop_.run to the web views. The mutex guards the queue, while views_ and load_failed_
 * have no lock and rely on being touched on the event-loop thread alone.
 */
#include "platform/linux/gtk_window_host.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "logging.h"
#include "platform/linux/window_common.h"

namespace quill {

namespace {

constexpr std::string_view kTarget = "quill_talk";

// Without a default display the list is empty, which callers cannot tell from a display without
// monitors; available_monitors checks for the display itself for that reason.
std::vector<Monitor> screen_monitors() {
  std::vector<Monitor> out;
  if (GdkDisplay* d = gdk_display_get_default())
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
  return out;
}

}  // namespace

// The loop and the manifest are kept by reference, so both must outlive the host.
GtkWindowHost::GtkWindowHost(const GtkMainThread& loop, const ShellManifest& manifest, WebViewHooks hooks)
    : loop_(loop), manifest_(manifest), hooks_(std::move(hooks)) {}

GtkWindowHost::~GtkWindowHost() = default;

// A failed load is remembered, so the module is tried once and the error logged once; after that
// the result is null at once.
WebViews* GtkWindowHost::views() {
  if (!views_ && !load_failed_) {
    auto loaded = load_web_views(manifest_, hooks_);
    if (loaded) {
      views_ = std::move(*loaded);
    } else {
      load_failed_ = true;
      QUILL_LOG_ERROR(kTarget, "no windows: {}", loaded.error());
    }
  }
  return views_.get();
}

Status GtkWindowHost::declare() {
  // The screen is recorded before any entry is queued, because queries read the recorded values as
  // soon as they find an entry.
  start_monitors_ = screen_monitors();
  // GDK window scales are whole numbers; without a root window the scale stays at its initial 1.
  if (GdkWindow* root = gdk_get_default_root_window()) start_scale_ = std::max(1, gdk_window_get_scale_factor(root));
  std::lock_guard lk(deferred_mu_);
  for (auto& decl : manifest_.windows) {
    if (!decl.remote_url.empty() && !is_https(decl.remote_url))
      return fail(fmt::format("create window {}: a remote page must have an https address", decl.label));
    auto d = std::make_unique<Deferred>();
    d->decl = decl;
    d->width = decl.width;
    d->height = decl.height;
    // Declared positions are logical while the entry holds physical pixels: (100.5, 40) at scale 2
    // becomes (201, 80).
    if (decl.position)
      d->position = PhysicalPosition{static_cast<int32_t>(std::lround(decl.position->first * start_scale_)),
                                     static_cast<int32_t>(std::lround(decl.position->second * start_scale_))};
    d->visible = decl.visible;
    // Only windows with a local page are announced here; build_next_declared withdraws them under
    // the same condition when the build fails.
    if (decl.remote_url.empty()) hooks_.window_added(decl.label);
    deferred_.push_back(std::move(d));
  }
  return {};
}

bool GtkWindowHost::build_next_declared() {
  WindowSpec decl;
  {
    std::lock_guard lk(deferred_mu_);
    if (deferred_.empty()) return false;
    // The declaration is copied and the lock released, so that other threads can go on queueing
    // while the window is built. The entry stays at the front until then, so its label is still
    // found.
    decl = deferred_.front()->decl;
  }
  WebViews* v = views();
  Status built = v ? v->create(decl) : fail("the web views are not available");
  std::vector<std::function<void(WebViews&)>> ops;
  bool more = false;
  {
    std::lock_guard lk(deferred_mu_);
    // Taking the operations and removing the entry happen under one lock: an operation either
    // lands in this list or no longer finds the entry and goes to the event loop, where it runs
    // after this function.
    ops = std::move(deferred_.front()->ops);
    deferred_.erase(deferred_.begin());
    more = !deferred_.empty();
  }
  // The queued operations are dropped with the failed window; their callers have already been told
  // of success.
  if (!built) {
    if (decl.remote_url.empty()) hooks_.window_removed(decl.label);
    QUILL_LOG_ERROR(kTarget, "create window {}: {}", decl.label, built.error());
    return more;
  }
  // A successful build implies that v is not null. With three declared windows the calls return
  // true, true and false, the last one having built a window too.
  for (auto& op : ops) op(*v);
  return more;
}

// The pointer is good only while the lock is held, since build_next_declared destroys the entry.
GtkWindowHost::Deferred* GtkWindowHost::deferred(std::string_view label) {
  for (auto& d : deferred_)
    if (d->decl.label == label) return d.get();
  return nullptr;
}

Status GtkWindowHost::create(const WindowSpec& decl) {
  {
    // The lock ends before loop_.run. Held across it, it could deadlock with build_next_declared,
    // which takes the same mutex on the event-loop thread.
    std::lock_guard lk(deferred_mu_);
    if (deferred(decl.label)) return fail(fmt::format("a window with label `{}` already exists", decl.label));
  }
  return loop_.run([&]() -> Status {
    WebViews* v = views();
    if (!v) return fail("the web views are not available");
    return v->create(decl);
  });
}

template <class F, class N>
Status GtkWindowHost::with_window(std::string_view label, F f, N note) {
  {
    std::lock_guard lk(deferred_mu_);
    if (Deferred* d = deferred(label)) {
      // The note changes only what later queries are told. The window itself is still built from
      // its declaration and reaches the new state when the queued operation is replayed.
      note(*d);
      // The operation outlives this call, so it owns a copy of the label, and the lambdas passed
      // in must capture by value. Its status is discarded on replay.
      d->ops.emplace_back([f, l = std::string(label)](WebViews& v) { (void)f(v, l); });
      return {};
    }
  }
  return loop_.run([&]() -> Status {
    // Unlike create, this does not load the module: without web views no window can exist yet.
    if (!views_) return fail(missing_window(label));
    return f(*views_, label);
  });
}

template <class R, class F>
R GtkWindowHost::ask(std::string_view label, F f) {
  // The query runs before this returns and is not queued, so its lambda may capture the caller's
  // variables by reference.
  return loop_.run([&]() -> R {
    if (!views_) return fail(missing_window(label));
    return f(*views_);
  });
}

void GtkWindowHost::run_script(std::string_view label, const std::string& js) {
  // The queue is not consulted: before the web views are loaded the script is dropped.
  if (views_) views_->run_script(label, js);
}

bool GtkWindowHost::exists(std::string_view label) {
  {
    std::lock_guard lk(deferred_mu_);
    if (deferred(label)) return true;
  }
  return loop_.run([&]() -> bool { return views_ && views_->exists(label); });
}

Status GtkWindowHost::show(std::string_view label) {
  return with_window(
      label, [](WebViews& v, std::string_view l) { return v.show(l); }, [](Deferred& d) { d.visible = true; });
}

Status GtkWindowHost::hide(std::string_view label) {
  return with_window(
      label, [](WebViews& v, std::string_view l) { return v.hide(l); }, [](Deferred& d) { d.visible = false; });
}

Status GtkWindowHost::unminimize(std::string_view label) {
  return with_window(label, [](WebViews& v, std::string_view l) { return v.unminimize(l); });
}

Status GtkWindowHost::set_focus(std::string_view label) {
  // Focusing also marks a queued window as visible, so is_visible answers true from then on.
  return with_window(
      label, [](WebViews& v, std::string_view l) { return v.set_focus(l); }, [](Deferred& d) { d.visible = true; });
}

Status GtkWindowHost::set_size(std::string_view label, double width, double height) {
  int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
  // The check follows the rounding, so 0.4 becomes 0 and is refused, while 0.5 becomes 1 and
  // passes.
  if (cw <= 0 || ch <= 0) return fail("window size out of range");
  return with_window(
      label, [=](WebViews& v, std::string_view l) { return v.set_size(l, cw, ch); },
      [=](Deferred& d) {
        d.width = cw;
        d.height = ch;
      });
}

Result<PhysicalSize> GtkWindowHost::outer_size(std::string_view label) {
  {
    std::lock_guard lk(deferred_mu_);
    // A queued window has no frame to measure, so the answer is its logical size times the start
    // scale: 800 by 600 at scale 2 gives 1600 by 1200.
    if (Deferred* d = deferred(label))
      return PhysicalSize{static_cast<uint32_t>(std::lround(d->width)) * start_scale_,
                          static_cast<uint32_t>(std::lround(d->height)) * start_scale_};
  }
  return ask<Result<PhysicalSize>>(label, [&](WebViews& v) { return v.outer_size(label); });
}

Status GtkWindowHost::set_position(std::string_view label, PhysicalPosition pos) {
  return with_window(
      label, [=](WebViews& v, std::string_view l) { return v.set_position(l, pos); },
      [=](Deferred& d) { d.position = pos; });
}

Status GtkWindowHost::set_always_on_top(std::string_view label, bool on) {
  return with_window(label, [=](WebViews& v, std::string_view l) { return v.set_always_on_top(l, on); });
}

Result<bool> GtkWindowHost::is_visible(std::string_view label) {
  {
    std::lock_guard lk(deferred_mu_);
    if (Deferred* d = deferred(label)) return d->visible;
  }
  return ask<Result<bool>>(label, [&](WebViews& v) { return v.is_visible(label); });
}

Result<double> GtkWindowHost::scale_factor(std::string_view label) {
  {
    std::lock_guard lk(deferred_mu_);
    if (deferred(label)) return static_cast<double>(start_scale_);
  }
  return ask<Result<double>>(label, [&](WebViews& v) { return v.scale_factor(label); });
}

Result<std::vector<Monitor>> GtkWindowHost::available_monitors() {
  {
    // While windows are being built the event loop may be busy for a while:
    // the screen as it was at start-up.
    std::lock_guard lk(deferred_mu_);
    if (!deferred_.empty()) return start_monitors_;
  }
  return loop_.run([&]() -> Result<std::vector<Monitor>> {
    if (!gdk_display_get_default()) return fail("no display");
    return screen_monitors();
  });
}

Result<std::optional<Monitor>> GtkWindowHost::current_monitor(std::string_view label) {
  {
    // A window not yet built is on the monitor that holds its position, else
    // on the first one.
    std::lock_guard lk(deferred_mu_);
    if (Deferred* d = deferred(label)) {
      if (start_monitors_.empty()) return std::optional<Monitor>();
      // A window without a position is looked up at (0, 0).
      PhysicalPosition p = d->position.value_or(PhysicalPosition{});
      // The right and bottom edges are exclusive: a monitor at x 1920 with width 1920 holds 1920
      // to 3839. The differences are taken in 64 bits so that they cannot overflow.
      for (const auto& m : start_monitors_)
        if (p.x >= m.x && p.y >= m.y && p.x - int64_t{m.x} < int64_t{m.width} && p.y - int64_t{m.y} < int64_t{m.height})
          return std::optional<Monitor>(m);
      return std::optional<Monitor>(start_monitors_.front());
    }
  }
  return ask<Result<std::optional<Monitor>>>(label, [&](WebViews& v) { return v.current_monitor(label); });
}

Status GtkWindowHost::start_dragging(std::string_view label) {
  return with_window(label, [](WebViews& v, std::string_view l) { return v.start_dragging(l); });
}

Status GtkWindowHost::request_close(std::string_view label) {
  return with_window(label, [](WebViews& v, std::string_view l) { return v.request_close(l); });
}

// Searches the manifest alone, so a window made through create has no declaration here, and a
// declared one keeps its original values whatever was asked of it since.
std::optional<WindowSpec> GtkWindowHost::declaration(std::string_view label) const {
  for (auto& s : manifest_.windows)
    if (s.label == label) return s;
  return std::nullopt;
}

}  // namespace quill
