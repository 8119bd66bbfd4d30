#include "window_events.h"

#include <fmt/format.h>

#include <mutex>

#include "engine.h"
#include "logging.h"

namespace quill {

namespace {
std::mutex g_hook_mu;
ShowOverlayFn g_show_overlay;

std::string anchor_debug(const std::optional<CaretAnchor>& a) {
  if (!a) return "None";
  return fmt::format("Some(({}, {}, {}))", a->x, a->top, a->bottom);
}
}  // namespace

void set_show_overlay_hook(ShowOverlayFn fn) {
  std::lock_guard lk(g_hook_mu);
  g_show_overlay = std::move(fn);
}

void bring_forward(AppHandle& app, std::string_view label) {
  if (!app.window_exists(label)) return;
  (void)app.show(label);
  (void)app.unminimize(label);
  (void)app.set_focus(label);
}

void handle_window_event(AppHandle& app, std::string_view label, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      if (label == "overlay")
        QUILL_LOG_WARN("quill_talk", "overlay CloseRequested intercepted (would have left UI in zombie state)");
      if (label == "overlay" || label == "panel") {
        if (event.prevent_close) *event.prevent_close = true;
        (void)app.hide(label);
      }
      return;
    case WindowEvent::Kind::ScaleFactorChanged: {
      auto engine = app.state().get<Engine>();
      if (!engine) return;
      auto ui = engine->ui.get();
      if (!ui || !ui->app) return;
      if (!ui->app->window_exists("overlay")) return;
      auto visible = ui->app->is_visible("overlay");
      if (!visible || !*visible) return;
      std::optional<CaretAnchor> anchor;
      {
        std::lock_guard lk(*ui->last_anchor_mu);
        anchor = *ui->last_anchor;
      }
      QUILL_LOG_INFO("quill_talk::engine", "overlay reshow on display/DPI change, anchor = {}", anchor_debug(anchor));
      ShowOverlayFn show;
      {
        std::lock_guard lk(g_hook_mu);
        show = g_show_overlay;
      }
      if (show) show(*ui, anchor);
      return;
    }
    default:
      return;
  }
}

void handle_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) {
  bring_forward(app, "panel");
}

}  // namespace quill
