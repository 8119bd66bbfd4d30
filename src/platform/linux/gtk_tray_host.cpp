#include "platform/linux/gtk_tray_host.h"

#include <fmt/format.h>

#include "logging.h"

namespace quill {

Status GtkTrayHost::build(TraySpec decl) {
  return loop_.run([&]() -> Status {
    std::lock_guard lk(mu_);
    if (trays_.count(decl.id)) return fail(fmt::format("tray `{}` already exists", decl.id));
    SniTray::Callbacks cb;
    cb.on_menu = [weak = app_, f = decl.on_menu](const std::string& id) {
      if (auto app = weak.lock(); app && f) f(*app, id);
    };
    cb.on_icon = [weak = app_, f = decl.on_icon](const TrayIconEvent& e) {
      if (auto app = weak.lock(); app && f) f(*app, e);
    };
    auto icon = std::make_unique<Icon>();
    icon->xembed = XembedTray::create(app_id_, title_, decl, cb);
    cb.on_host = [i = icon.get()](bool sni_host) { host_changed(*i, sni_host); };
    auto t = SniTray::create(app_id_, title_, decl, std::move(cb));
    if (!t) return fail(t.error());
    icon->sni = std::move(*t);
    trays_.emplace(decl.id, std::move(icon));
    return {};
  });
}

bool GtkTrayHost::exists(std::string_view id) {
  std::lock_guard lk(mu_);
  return trays_.find(id) != trays_.end();
}

GtkTrayHost::Icon* GtkTrayHost::find(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

void GtkTrayHost::host_changed(Icon& icon, bool sni_host) {
  // One icon on screen: a tray that hosts both kinds shows the item only.
  icon.xembed->set_visible(!sni_host);
  if (sni_host) return;
  if (xembed_tray_manager_present()) {
    QUILL_LOG_INFO("quill_talk", "no StatusNotifierWatcher on the session bus; the tray icon goes to the XEmbed system tray");
  } else if (!icon.warned) {
    QUILL_LOG_WARN("quill_talk", "no tray host (StatusNotifierWatcher) on the session bus; the tray icon is not shown");
    icon.warned = true;
  }
}

template <class F>
Status GtkTrayHost::change(std::string_view id, const AppHandle::Condition& still_wanted, F f) {
  // A change of an existing tray cannot fail, so a caller on another thread
  // (the recording's start, the animation) does not wait for an event loop
  // that may be busy building a window: the change is queued in order.
  if (!exists(id)) return fail(fmt::format("tray `{}` not found", id));
  loop_.post([this, id = std::string(id), still_wanted, f] {
    if (still_wanted && !still_wanted()) return;
    if (Icon* t = find(id)) (void)f(*t);
  });
  return {};
}

Status GtkTrayHost::set_icon(std::string_view id, const RgbaImage& image, const AppHandle::Condition& still_wanted) {
  return change(id, still_wanted, [image](Icon& t) {
    t.xembed->set_icon(image);
    return t.sni->set_icon(image);
  });
}

Status GtkTrayHost::set_tooltip(std::string_view id, std::string_view text, const AppHandle::Condition& still_wanted) {
  return change(id, still_wanted, [text = std::string(text)](Icon& t) {
    t.xembed->set_tooltip(text);
    return t.sni->set_tooltip(text);
  });
}

void GtkTrayHost::flush() {
  std::lock_guard lk(mu_);
  for (auto& [id, t] : trays_) t->sni->flush();
}

}  // namespace quill
