#include "platform/linux/gtk_tray_host.h"

#include <fmt/format.h>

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
    auto t = SniTray::create(app_id_, title_, decl, std::move(cb));
    if (!t) return fail(t.error());
    trays_.emplace(decl.id, std::move(*t));
    return {};
  });
}

bool GtkTrayHost::exists(std::string_view id) {
  std::lock_guard lk(mu_);
  return trays_.find(id) != trays_.end();
}

SniTray* GtkTrayHost::find(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

template <class F>
Status GtkTrayHost::change(std::string_view id, const AppHandle::Condition& still_wanted, F f) {
  return loop_.run([&]() -> Status {
    if (still_wanted && !still_wanted()) return {};
    SniTray* t = find(id);
    if (!t) return fail(fmt::format("tray `{}` not found", id));
    return f(*t);
  });
}

Status GtkTrayHost::set_icon(std::string_view id, const RgbaImage& image, const AppHandle::Condition& still_wanted) {
  return change(id, still_wanted, [&](SniTray& t) { return t.set_icon(image); });
}

Status GtkTrayHost::set_tooltip(std::string_view id, std::string_view text, const AppHandle::Condition& still_wanted) {
  return change(id, still_wanted, [&](SniTray& t) { return t.set_tooltip(std::string(text)); });
}

void GtkTrayHost::flush() {
  std::lock_guard lk(mu_);
  for (auto& [id, t] : trays_) t->flush();
}

}  // namespace quill
