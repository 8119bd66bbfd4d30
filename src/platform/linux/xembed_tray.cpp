/*
 * Shows a GTK status icon with a menu in an XEmbed tray and turns its clicks into the caller's
 * callbacks. Creation returns a deferring wrapper at once; an idle callback later builds the real
 * icon from the state kept by then, and from that point the wrapper forwards its calls. GTK
 * signals travel the other way, through static handlers that recover their object from the user
 * data pointer. A separate query asks the X server whether a tray manager is running.
 */
#include "platform/linux/xembed_tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "logging.h"

namespace quill {

namespace {

// GtkStatusIcon is deprecated in GTK 3 but is GTK's own XEmbed tray client:
// it follows the manager selection, embeds, scales the picture to the tray's
// size and reports clicks.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

GdkPixbuf* pixbuf_of(const RgbaImage& img) {
  // The cast makes the product a size_t, so large dimensions do not overflow a narrower type. A 22
  // by 22 picture needs 22 * 22 * 4 = 1936 bytes; a shorter buffer gives null, a longer one is
  // accepted.
  if (img.width == 0 || img.height == 0 || img.rgba.size() < static_cast<size_t>(img.width) * img.height * 4)
    return nullptr;
  // Copies the pixels, so the pixbuf does not depend on the lifetime of `img`.
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                            static_cast<int>(img.height), static_cast<int>(img.width * 4));
  // The pixbuf holds its own reference to the bytes. The caller owns the returned pixbuf.
  g_bytes_unref(bytes);
  return pb;
}

// The signal connections hold this object's address, so it must not move while they exist.
class Icon final : public XembedTray {
 public:
  Icon(const TraySpec& decl, SniTray::Callbacks cb) : cb_(std::move(cb)) {
    icon_ = gtk_status_icon_new();
    menu_ = gtk_menu_new();
    // A new widget has a floating reference; sinking it makes this object an owner, which the
    // destructor's unref balances.
    g_object_ref_sink(menu_);
    for (auto& item : decl.menu) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      // Each pair has its own allocation, so the address given to the signal stays valid when the
      // vector grows.
      ids_.push_back(std::make_unique<std::pair<Icon*, std::string>>(this, item.id));
      g_signal_connect(mi, "activate", G_CALLBACK(&Icon::on_item), ids_.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
      gtk_widget_show(mi);
    }
    g_signal_connect(icon_, "activate", G_CALLBACK(&Icon::on_activate), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(&Icon::on_popup), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(&Icon::on_embedded), this);
  }
  ~Icon() override {
    // Disconnecting comes first, so that hiding the icon cannot call back into an object being
    // destroyed. The menu goes in this body too, before `ids_`, whose pairs its items point to.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  void init(const std::string& app_id, const std::string& title, const TraySpec& decl) {
    gtk_status_icon_set_visible(icon_, FALSE);
    gtk_status_icon_set_name(icon_, app_id.c_str());
    gtk_status_icon_set_title(icon_, title.c_str());
    set_icon(decl.icon);
    set_tooltip(decl.tooltip);
  }

  void set_icon(const RgbaImage& img) override {
    // An unusable picture leaves the present one in place.
    if (GdkPixbuf* pb = pixbuf_of(img)) {
      gtk_status_icon_set_from_pixbuf(icon_, pb);
      g_object_unref(pb);
    }
  }
  void set_tooltip(const std::string& text) override { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); }
  void set_visible(bool visible) override { gtk_status_icon_set_visible(icon_, visible); }

 private:
  void click(TrayIconEvent::Button button) {
    TrayIconEvent e;
    e.kind = TrayIconEvent::Kind::Click;
    e.button = button;
    e.state = TrayIconEvent::State::Up;
    if (cb_.on_icon) cb_.on_icon(e);
  }
  static void on_activate(GtkStatusIcon*, gpointer self) { static_cast<Icon*>(self)->click(TrayIconEvent::Button::Left); }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* t = static_cast<Icon*>(self);
    // The click is reported before the menu opens; the null event below makes GTK use the current
    // one.
    t->click(TrayIconEvent::Button::Right);
    gtk_menu_popup_at_pointer(GTK_MENU(t->menu_), nullptr);
  }
  static void on_item(GtkMenuItem*, gpointer data) {
    auto* p = static_cast<std::pair<Icon*, std::string>*>(data);
    if (p->first->cb_.on_menu) p->first->cb_.on_menu(p->second);
  }
  static void on_embedded(GObject* obj, GParamSpec*, gpointer) {
    // The notification comes for both embedding and its loss; only the first is logged.
    if (gtk_status_icon_is_embedded(GTK_STATUS_ICON(obj)))
      QUILL_LOG_INFO("quill_talk", "tray icon shown in the XEmbed system tray");
  }

  SniTray::Callbacks cb_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<std::pair<Icon*, std::string>>> ids_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

// The icon's GTK objects are made on a later turn of the event loop: the first
// widget loads GTK's theme, which took most of the setup hook's time, and the
// trigger is set up after the tray. Until then the picture, tooltip and
// visibility asked for are kept and handed over when the icon is made.
class Deferred final : public XembedTray {
 public:
  Deferred(std::string app_id, std::string title, TraySpec decl, SniTray::Callbacks cb)
      : app_id_(std::move(app_id)), title_(std::move(title)), decl_(std::move(decl)), cb_(std::move(cb)) {
    source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Deferred*>(p);
          // Returning G_SOURCE_REMOVE ends the source, so its id is cleared for the destructor not
          // to remove it again.
          self->source_ = 0;
          self->make();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  ~Deferred() override {
    // A pending callback would otherwise run with a dangling pointer.
    if (source_) g_source_remove(source_);
  }

  void set_icon(const RgbaImage& img) override {
    if (icon_)
      icon_->set_icon(img);
    else
      decl_.icon = img;
  }
  void set_tooltip(const std::string& text) override {
    if (icon_)
      icon_->set_tooltip(text);
    else
      decl_.tooltip = text;
  }
  void set_visible(bool visible) override {
    if (icon_)
      icon_->set_visible(visible);
    else
      visible_ = visible;
  }

 private:
  // Runs once at most. The callbacks move to the icon, and visibility comes last because `init`
  // hides it.
  void make() {
    icon_ = std::make_unique<Icon>(decl_, std::move(cb_));
    icon_->init(app_id_, title_, decl_);
    if (visible_) icon_->set_visible(true);
  }

  std::string app_id_, title_;
  TraySpec decl_;
  SniTray::Callbacks cb_;
  // Only the last request before creation counts: true followed by false leaves the icon hidden.
  bool visible_ = false;
  guint source_ = 0;
  std::unique_ptr<Icon> icon_;
};

}  // namespace

std::unique_ptr<XembedTray> XembedTray::create(const std::string& app_id, const std::string& title,
                                               const TraySpec& decl, SniTray::Callbacks cb) {
  return std::make_unique<Deferred>(app_id, title, decl, std::move(cb));
}

bool xembed_tray_manager_present() {
  GdkDisplay* display = gdk_display_get_default();
  // The GDK X11 calls below are valid only for an X11 display, so another backend, such as
  // Wayland, answers false here.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* d = gdk_x11_display_get_xdisplay(display);
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // Screen 0 gives _NET_SYSTEM_TRAY_S0. The answer holds only for the moment of the call, as a
  // manager can come or go later.
  Atom sel = XInternAtom(d, fmt::format("_NET_SYSTEM_TRAY_S{}", screen).c_str(), False);
  return XGetSelectionOwner(d, sel) != None;
}

}  // namespace quill
