/*
 * Window events reach handle_window_event through a closure that carries the overlay's show
 * operation, while a second launch ignores its arguments and goes straight to bring_forward.
 */
#include "window_events.h"

#include "engine.h"
#include "logging.h"

namespace quill {

void bring_forward(AppHandle& app, std::string_view label) {
  if (!app.window_exists(label)) return;
  (void)app.show(label);
  (void)app.unminimize(label);
  (void)app.set_focus(label);
}

void handle_window_event(AppHandle& app, std::string_view label, const WindowEvent& event, const ShowOverlayFn& show) {
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      if (label == "overlay")
        QUILL_LOG_WARN("quill_talk", "overlay CloseRequested intercepted (would have left UI in zombie state)");
      // Other labels fall through with prevent_close untouched, so their close request is not
      // vetoed here.
      if (label == "overlay" || label == "panel") {
        // The pointer may be null; the window is hidden either way.
        if (event.prevent_close) *event.prevent_close = true;
        (void)app.hide(label);
      }
      return;
    case WindowEvent::Kind::ScaleFactorChanged:
      // Does nothing while no Engine is in the app state.
      if (auto engine = app.state().get<Engine>()) engine->reshow_overlay(show);
      return;
    default:
      return;
  }
}

WindowEventHandler window_event_handler(ShowOverlayFn show) {
  // The closure owns show, so the handler stays usable after this function returns.
  return [show = std::move(show)](AppHandle& app, std::string_view label, const WindowEvent& event) {
    handle_window_event(app, label, event, show);
  };
}

void handle_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) {
  bring_forward(app, "panel");
}

}  // namespace quill
