// The shell's tray icons by id: created, changed and flushed on the event-loop
// thread; whether one exists may be asked from any thread. Each icon is a
// StatusNotifierItem and, while no StatusNotifierItem host is on the session
// bus, an XEmbed system tray icon with the same picture, tooltip and menu.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/linux/gtk_main_thread.h"
#include "platform/linux/sni_tray.h"
#include "platform/linux/xembed_tray.h"
#include "platform/shell.h"

namespace quill {

class GtkTrayHost {
 public:
  // `app` is the handle passed to the tray's handlers while it still lives.
  GtkTrayHost(const GtkMainThread& loop, std::string app_id, std::string title, std::weak_ptr<AppHandle> app)
      : loop_(loop), app_id_(std::move(app_id)), title_(std::move(title)), app_(std::move(app)) {}

  Status build(TraySpec decl);
  bool exists(std::string_view id);
  Status set_icon(std::string_view id, const RgbaImage& image, const AppHandle::Condition& still_wanted);
  Status set_tooltip(std::string_view id, std::string_view text, const AppHandle::Condition& still_wanted);
  // Writes out what every tray has queued for the bus (before the process ends).
  void flush();

 private:
  template <class F>
  Status change(std::string_view id, const AppHandle::Condition& still_wanted, F f);
  struct Icon {
    std::unique_ptr<XembedTray> xembed;  // declared first: the item's callbacks point at it
    std::unique_ptr<SniTray> sni;
    bool warned = false;
  };
  Icon* find(std::string_view id);
  static void host_changed(Icon& icon, bool sni_host);

  const GtkMainThread& loop_;
  std::string app_id_;
  std::string title_;
  std::weak_ptr<AppHandle> app_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> trays_;
};

}  // namespace quill
