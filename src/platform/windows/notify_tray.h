// A notification-area (tray) icon on Windows: Shell_NotifyIcon with a hidden
// window of its own that takes the icon's mouse messages. Made, changed and
// destroyed on the thread that runs the shell's message loop; the handlers
// run there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/shell.h"

namespace quill::platform::win {

// The longest tooltip the notification area shows (UTF-16 units, without the
// terminating zero).
inline constexpr size_t kMaxTooltipUnits = 127;

// `text` cut to at most `max_units` UTF-16 units, never inside a surrogate pair.
std::wstring tooltip_text(std::string_view text, size_t max_units = kMaxTooltipUnits);

class NotifyTray {
 public:
  struct Handlers {
    std::function<void(const TrayIconEvent&)> on_icon;
    std::function<void(std::string_view item_id)> on_menu;
  };

  // Adds the icon with its picture, tooltip and menu (shown on a right click).
  static Result<std::unique_ptr<NotifyTray>> create(const RgbaImage& icon, std::string_view tooltip,
                                                    std::vector<TrayMenuItem> menu, Handlers handlers);
  ~NotifyTray();
  NotifyTray(const NotifyTray&) = delete;
  NotifyTray& operator=(const NotifyTray&) = delete;

  Status set_icon(const RgbaImage& icon);
  Status set_tooltip(std::string_view text);

  // The window that receives the icon's messages (tests send it clicks).
  uintptr_t window() const;
  // The message the notification area sends for the icon's mouse events.
  static uint32_t callback_message();

  struct Impl;

 private:
  explicit NotifyTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quill::platform::win
