// A tray icon as a StatusNotifierItem on the session bus, with its menu
// exported through dbusmenu. Event-loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "platform/shell.h"

namespace quill {

// ARGB32 in network byte order, as the IconPixmap property carries it.
std::vector<uint8_t> rgba_to_argb32_network(const RgbaImage& img);

class SniTray {
 public:
  struct Callbacks {
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
    // Whether a StatusNotifierItem host (watcher) shows the item: false when
    // there is no session bus or no watcher, true when one appears.
    std::function<void(bool)> on_host;
  };
  // Exports the item and registers it with the tray host when one runs
  // (reports through on_host and carries on without).
  static Result<std::unique_ptr<SniTray>> create(const std::string& app_id, const std::string& title,
                                                 const TraySpec& decl, Callbacks cb);
  virtual ~SniTray() = default;
  virtual Status set_icon(const RgbaImage& img) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  // Writes out what is queued for the bus (before the process ends).
  virtual void flush() = 0;
};

}  // namespace quill
