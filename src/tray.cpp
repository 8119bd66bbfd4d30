/*
 * Shows the engine's phase in the tray and handles the icon's events. set_tray_state writes the
 * shared atomic state first and then submits a picture and a tooltip, while the animation thread
 * reads the same state and submits frames. Both attach a condition that reads the state again,
 * which settles races between them without a lock. Images are decoded from the embedded PNG bytes
 * for each change.
 */
#include "tray.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_state.h"
#include "engine.h"
#include "logging.h"
#include "window_events.h"

namespace quill {

Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // Reads only the header; the pixels are decoded by png_image_finish_read, once the size has been
  // checked and the buffer allocated.
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    return fail(std::string("decode PNG: ") + img.message);
  img.format = PNG_FORMAT_RGBA;
  // Checked before the resize, so the buffer stays within 4096 * 4096 * 4 bytes, which is 64 MiB.
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
    // libpng keeps its read state in img until the finishing call, so leaving early has to release
    // it.
    png_image_free(&img);
    return fail("decode PNG: unsupported image size");
  }
  RgbaImage out;
  out.width = img.width;
  out.height = img.height;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return fail("decode PNG: " + msg);
  }
  return out;
}

RgbaImage decode_tray_png(std::span<const uint8_t> png) {
  auto img = decode_png_rgba(png);
  if (!img) {
    std::fprintf(stderr, "tray PNG embedded at compile time must decode\n");
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, so queued log lines have to be flushed here.
    log::flush_for_exit();
    std::_Exit(101);
  }
  return std::move(*img);
}

std::string tray_tooltip(TrayState state) {
  const char* name = state == 0 ? "idle" : state == 1 ? "recording" : "polishing";
  return std::string("MIVO-Vizuz — ") + name;
}

void set_tray_state(const std::shared_ptr<AppState>& app_state, AppHandle& app, TrayState state) {
  // Stored before the tray is looked up, so the state is recorded even when there is no tray to
  // show it.
  app_state->TRAY_STATE.store(state, std::memory_order_relaxed);
  if (!app.tray_exists(kTrayId)) return;
  const TrayImages& imgs = app_state->tray_images;
  // Each change is applied only while the state it shows is still current, so
  // of two racing calls the later state's picture is the one that stays.
  auto current = [app_state, state] { return app_state->TRAY_STATE.load(std::memory_order_relaxed) == state; };
  (void)app.set_tray_icon(kTrayId, decode_tray_png(state == 0 ? imgs.idle : imgs.frames[0]), current);
  (void)app.set_tray_tooltip(kTrayId, tray_tooltip(state), current);
}

void set_tray_state(const std::shared_ptr<AppState>& app_state, const UiContext& ui, TrayState state) {
  if (ui.app) set_tray_state(app_state, *ui.app, state);
}

void tray_animation_tick(const std::shared_ptr<const AppState>& app_state, AppHandle& app, uint64_t& counter) {
  // The counter also advances while idle, so a busy phase starts at whichever entry is due: a
  // counter of 6 shows entry 2.
  ++counter;
  if (app_state->TRAY_STATE.load(std::memory_order_relaxed) == 0) return;
  const TrayImages& imgs = app_state->tray_images;
  auto frame = imgs.frames[counter % 4];
  if (!app.tray_exists(kTrayId)) return;
  (void)app.set_tray_icon(kTrayId, decode_tray_png(frame),
                          [app_state] { return app_state->TRAY_STATE.load(std::memory_order_relaxed) != 0; });
}

void tray_animation_thread(std::shared_ptr<const AppState> app_state, std::shared_ptr<AppHandle> app,
                           std::chrono::milliseconds period) {
  uint64_t counter = 0;
  for (;;) {
    std::this_thread::sleep_for(period);
    // An exception leaving a thread's function would end the process, so it is caught inside the
    // loop and the next tick still runs.
    try {
      tray_animation_tick(app_state, *app, counter);
    } catch (...) {
      // A failed tick leaves the icon as it was.
    }
  }
}

void handle_tray_menu_event(AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayQuitId) app.exit(0);
}

void handle_tray_icon_event(AppHandle& app, const TrayIconEvent& e) {
  // Reacts to the release of the left button only, so the press of the same click does not bring
  // the panel forward as well.
  if (e.kind == TrayIconEvent::Kind::Click && e.button == TrayIconEvent::Button::Left &&
      e.state == TrayIconEvent::State::Up)
    bring_forward(app, "panel");
}

Status build_main_tray(const AppState& app_state, AppHandle& app) {
  TraySpec decl;
  decl.id = std::string(kTrayId);
  decl.icon = decode_tray_png(app_state.tray_images.idle);
  decl.tooltip = tray_tooltip(0);
  decl.menu.push_back({std::string(kTrayQuitId), std::string(kTrayQuitText), true});
  decl.on_menu = handle_tray_menu_event;
  decl.on_icon = handle_tray_icon_event;
  return app.build_tray(std::move(decl));
}

}  // namespace quill
