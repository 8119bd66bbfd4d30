// The tray icon: its state byte, images, animation and event handlers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "error.h"
#include "platform/shell.h"

namespace quill {

struct UiContext;
struct AppState;

// The engine's phase as the tray shows it (AppState::TRAY_STATE): 0 idle,
// 1 recording, 2 polishing.
using TrayState = uint8_t;

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayQuitId = "quit";
inline constexpr std::string_view kTrayQuitText = "退出 MIVO-Vizuz";

// The embedded PNG files: the idle image and the four animation entries
// (frames A, B, C, B); entry 0 is also the image of the busy states. Kept in
// AppState::tray_images.
struct TrayImages {
  std::span<const uint8_t> idle;
  std::array<std::span<const uint8_t>, 4> frames;
};

// Decodes a PNG into 8-bit RGBA.
Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> png);
// The same for an embedded tray image; one that does not decode stops the
// process ("tray PNG embedded at compile time must decode", exit code 101).
RgbaImage decode_tray_png(std::span<const uint8_t> png);

// "MIVO-Vizuz — idle" and so on.
std::string tray_tooltip(TrayState state);

// Records the state in `app_state.TRAY_STATE`, then shows its image and
// tooltip. Callable from any thread but the event loop's own; errors are ignored.
// The conditions handed to the shell keep `app_state` alive.
void set_tray_state(const std::shared_ptr<AppState>& app_state, AppHandle& app, TrayState state);
void set_tray_state(const std::shared_ptr<AppState>& app_state, const UiContext& ui, TrayState state);

// One animation tick: advances `counter` and, while the state is busy, shows
// entry counter % 4. A frame is applied only if the state is still busy at
// the moment it is shown, so the idle image set by set_tray_state(0) stays.
void tray_animation_tick(const std::shared_ptr<const AppState>& app_state, AppHandle& app, uint64_t& counter);
// The animation thread's body: a tick every `period`, for ever.
[[noreturn]] void tray_animation_thread(std::shared_ptr<const AppState> app_state, std::shared_ptr<AppHandle> app,
                                        std::chrono::milliseconds period = std::chrono::milliseconds(250));

void handle_tray_menu_event(AppHandle& app, std::string_view item_id);
void handle_tray_icon_event(AppHandle& app, const TrayIconEvent& event);

// Builds the tray "main": idle image, tooltip "MIVO-Vizuz — idle", the one
// menu item Quit, and the two handlers.
Status build_main_tray(const AppState& app_state, AppHandle& app);

}  // namespace quill
