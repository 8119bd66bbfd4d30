/*
 * Puts a tray icon on the session bus by answering D-Bus property reads and turning incoming
 * method calls and menu activations into callbacks. A tray is built in two steps: the constructor
 * copies the icon, tooltip and callbacks, then start() connects, exports the item and its menu,
 * and asks for a bus name. Registration with the watcher waits until GLib has reported both the
 * name and the watcher. Later changes are stored in the object and announced by a signal without
 * data, so a host has to read the property again to see them.
 */
#include "platform/linux/sni_tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>

#include "logging.h"

namespace quill {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this description, so its names and types
// must match what on_method and on_get_property handle. A new property needs an entry here and a
// branch there.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

std::atomic<int> g_counter{0};

// The element type is given explicitly because an array without children has nothing to infer it
// from.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

class Tray final : public SniTray {
 public:
  Tray(std::string app_id, std::string title, const TraySpec& decl, Callbacks cb)
      : app_id_(std::move(app_id)), title_(std::move(title)), icon_(decl.icon), tooltip_(decl.tooltip), cb_(std::move(cb)) {}

  // Also runs on a half-built tray when start() fails, hence the test before each release. The
  // watch and the name go first, since their callbacks hold a raw pointer to this object, and the
  // connection goes last because unregistering the object still needs it.
  ~Tray() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (owner_) g_bus_unown_name(owner_);
    if (conn_ && reg_) g_dbus_connection_unregister_object(conn_, reg_);
    if (menu_server_) g_object_unref(menu_server_);
    if (menu_root_) g_object_unref(menu_root_);
    if (info_) g_dbus_node_info_unref(info_);
    if (conn_) g_object_unref(conn_);
  }

  Status start(const TraySpec& decl) {
    GError* err = nullptr;
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // A missing session bus is not an error: the caller gets a working object with a null conn_,
    // on which signal() and flush() do nothing. Later failures in start() do return an error.
    if (!conn_) {
      QUILL_LOG_WARN("quill_talk", "no session bus for the StatusNotifierItem: {}", err ? err->message : "");
      if (err) g_error_free(err);
      if (cb_.on_host) cb_.on_host(false);
      return {};
    }
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!info_) {
      std::string m = err ? err->message : "bad introspection data";
      if (err) g_error_free(err);
      return fail("tray: " + m);
    }
    // The null entry is the property setter; every property in the introspection data is
    // read-only.
    static const GDBusInterfaceVTable vtable = {&Tray::on_method, &Tray::on_get_property, nullptr, {}};
    reg_ = g_dbus_connection_register_object(conn_, kItemPath, info_->interfaces[0], &vtable, this, nullptr, &err);
    if (!reg_) {
      std::string m = err ? err->message : "";
      if (err) g_error_free(err);
      return fail("tray: export the status notifier item: " + m);
    }

    menu_server_ = dbusmenu_server_new(kMenuPath);
    menu_root_ = dbusmenu_menuitem_new();
    for (auto& item : decl.menu) {
      DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      // The signal handler gets a raw pointer to this pair, so the pair lives on the heap and
      // keeps its address when the vector grows.
      item_ids_.push_back(std::make_unique<std::pair<Tray*, std::string>>(this, item.id));
      g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Tray::on_item_activated),
                       item_ids_.back().get());
      dbusmenu_menuitem_child_append(menu_root_, mi);
      // The parent took its own reference when the item was appended, so this gives up the one
      // from creation.
      g_object_unref(mi);
    }
    dbusmenu_server_set_root(menu_server_, menu_root_);

    // The process id separates programs and the counter separates trays within one process: the
    // first tray of process 4242 becomes org.kde.StatusNotifierItem-4242-1, the next ends in -2.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_counter);
    // Requested after the object and menu are exported, so a host that learns of the name can read
    // them at once.
    owner_ = g_bus_own_name_on_connection(conn_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, &Tray::on_name_acquired,
                                          nullptr, this, nullptr);
    watch_ = g_bus_watch_name_on_connection(conn_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &Tray::on_watcher_appeared,
                                            &Tray::on_watcher_vanished, this, nullptr);
    return {};
  }

  Status set_icon(const RgbaImage& img) override {
    icon_ = img;
    signal("NewIcon");
    return {};
  }
  Status set_tooltip(const std::string& text) override {
    tooltip_ = text;
    signal("NewToolTip");
    return {};
  }

  void flush() override {
    if (conn_) g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  // Broadcasts to all listeners with no arguments, which fits NewIcon and NewToolTip; NewStatus is
  // declared with a string and could not be sent this way.
  void signal(const char* name) {
    if (!conn_) return;
    g_dbus_connection_emit_signal(conn_, nullptr, kItemPath, "org.kde.StatusNotifierItem", name, nullptr, nullptr);
  }

  // Called when the name is acquired and when the watcher appears, in either order; the first call
  // returns early and the second sends the request. A restarted watcher triggers it again, because
  // name_owned_ stays set. The reply may take up to 5000 ms.
  void register_with_watcher() {
    if (!name_owned_ || !watcher_present_ || !conn_) return;
    g_dbus_connection_call(conn_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           &Tray::on_registered, nullptr);
  }

  // Gets no Tray pointer, so a reply that arrives after the tray is destroyed touches nothing of
  // it. A refusal is logged and changes no state.
  static void on_registered(GObject* src, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (r) g_variant_unref(r);
    if (err) {
      QUILL_LOG_WARN("quill_talk", "tray host refused the tray icon: {}", err->message);
      g_error_free(err);
    }
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    t->name_owned_ = true;
    t->register_with_watcher();
  }
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    t->watcher_present_ = true;
    t->register_with_watcher();
    if (t->cb_.on_host) t->cb_.on_host(true);
  }
  // GLib also calls this at the start when nobody owns the watcher's name, so on_host(false) is
  // reported then too.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    t->watcher_present_ = false;
    if (t->cb_.on_host) t->cb_.on_host(false);
  }

  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* p = static_cast<std::pair<Tray*, std::string>*>(data);
    if (p->first->cb_.on_menu) p->first->cb_.on_menu(p->second);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* inv, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    // Answers with an empty result before any callback runs, so the caller does not wait for
    // on_icon. This also uses up the invocation, which must not be answered twice.
    g_dbus_method_invocation_return_value(inv, nullptr);
    TrayIconEvent e;
    std::string_view m = method;
    if (m == "Activate")
      e.button = TrayIconEvent::Button::Left;
    else if (m == "SecondaryActivate")
      e.button = TrayIconEvent::Button::Middle;
    else if (m == "ContextMenu")
      e.button = TrayIconEvent::Button::Right;
    else
      return;
    e.kind = TrayIconEvent::Kind::Click;
    e.state = TrayIconEvent::State::Up;
    if (t->cb_.on_icon) t->cb_.on_icon(e);
  }

  GVariant* pixmaps() const {
    if (icon_.width == 0 || icon_.height == 0) return empty_pixmaps();
    auto argb = rgba_to_argb32_network(icon_);
    // Copies the bytes, so argb may go out of scope. The "@ay" below inserts this ready-made array
    // as it is, and each outer variant takes over the floating reference of the inner one.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", static_cast<gint32>(icon_.width), static_cast<gint32>(icon_.height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                   GError** error, gpointer self) {
    auto* t = static_cast<Tray*>(self);
    std::string_view p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(t->app_id_.c_str());
    if (p == "Title") return g_variant_new_string(t->title_.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName" ||
        p == "IconThemePath")
      return g_variant_new_string("");
    if (p == "IconPixmap") return t->pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    // The tooltip text goes in the third field, the title; the icon name and the longer
    // description stay empty.
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), t->tooltip_.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // Returning null requires the error to be set, which GDBus then sends to the caller.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
    return nullptr;
  }

  std::string app_id_, title_;
  RgbaImage icon_;
  std::string tooltip_;
  Callbacks cb_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  // GLib never hands out 0 for these ids, so 0 means nothing to release.
  guint reg_ = 0, owner_ = 0, watch_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::vector<std::unique_ptr<std::pair<Tray*, std::string>>> item_ids_;
  std::string bus_name_;
  bool name_owned_ = false, watcher_present_ = false;
};

}  // namespace

// Moves alpha to the front of each pixel: the RGBA bytes 10 20 30 40 become 40 10 20 30. The bound
// i + 3 also holds for an empty image, where size() - 3 would wrap around; one to three leftover
// bytes at the end would stay zero.
std::vector<uint8_t> rgba_to_argb32_network(const RgbaImage& img) {
  std::vector<uint8_t> out(img.rgba.size());
  for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    out[i] = img.rgba[i + 3];
    out[i + 1] = img.rgba[i];
    out[i + 2] = img.rgba[i + 1];
    out[i + 3] = img.rgba[i + 2];
  }
  return out;
}

Result<std::unique_ptr<SniTray>> SniTray::create(const std::string& app_id, const std::string& title,
                                                 const TraySpec& decl, Callbacks cb) {
  auto t = std::make_unique<Tray>(app_id, title, decl, std::move(cb));
  auto s = t->start(decl);
  // Returning here destroys the tray, and its destructor releases whatever start() had set up by
  // then.
  if (!s) return fail(s.error());
  return std::unique_ptr<SniTray>(std::move(t));
}

}  // namespace quill
