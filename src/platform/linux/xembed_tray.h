// A tray icon in the freedesktop system tray (XEmbed, the
// _NET_SYSTEM_TRAY_S<screen> manager), for trays that do not host
// StatusNotifierItems. Event-loop thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/sni_tray.h"

namespace quill {

class XembedTray {
 public:
  // Built hidden: shown only while no StatusNotifierItem host shows the icon.
  // Its GTK objects are made on a later turn of the event loop (the first
  // widget loads GTK's theme); what is asked before is carried out then.
  // The icon follows the tray manager by itself: embedded when one runs or
  // starts later, again after a manager is replaced.
  static std::unique_ptr<XembedTray> create(const std::string& app_id, const std::string& title, const TraySpec& decl,
                                            SniTray::Callbacks cb);
  virtual ~XembedTray() = default;
  virtual void set_icon(const RgbaImage& img) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_visible(bool visible) = 0;
};

// Whether a system tray manager owns the tray selection of the default screen.
bool xembed_tray_manager_present();

}  // namespace quill
