/*
 * Translates the application manifest into the structures the desktop shell takes. Identifier,
 * window specs and icon pixels are copied, while the asset and access callbacks look things up in
 * the manifest on each call and keep it alive through their shared pointer.
 */
#include "shell_manifest.h"

#include "caret.h"

namespace quill {

WindowSpec window_spec(const manifest::WindowDeclaration& d) {
  WindowSpec s;
  s.label = d.label;
  s.page = d.page;
  s.title = d.title;
  // A position needs both coordinates: with only x declared, it stays unset.
  if (d.x && d.y) s.position = std::make_pair(*d.x, *d.y);
  s.center = d.center;
  s.width = d.width;
  s.height = d.height;
  s.visible = d.visible;
  s.focused = d.focus;
  s.focusable = d.focusable;
  s.resizable = d.resizable;
  s.maximizable = d.maximizable;
  s.minimizable = d.minimizable;
  s.closable = d.closable;
  s.decorations = d.decorations;
  s.transparent = d.transparent;
  s.shadow = d.shadow;
  s.always_on_top = d.always_on_top;
  s.skip_taskbar = d.skip_taskbar;
  if (d.label == kOverlay && d.transparent) s.card = caret::kOverlayCard;
  return s;
}

ShellManifest shell_manifest(std::shared_ptr<const manifest::AppManifest> m) {
  ShellManifest out;
  out.identifier = m->settings.identity.identifier;
  // Declarations with `create` off are left out here; window_spec can still convert one of them on
  // its own.
  for (auto& d : m->settings.app.windows)
    if (d.create) out.windows.push_back(window_spec(d));
  out.asset = [m](std::string_view path) -> std::optional<ShellAsset> {
    auto a = m->assets.get(path);
    if (!a) return std::nullopt;
    return ShellAsset{std::string(a->bytes.begin(), a->bytes.end()), std::string(a->mime_type)};
  };
  // The access check's result is handed on unchanged.
  out.authorize = [m](std::string_view label, std::string_view key) { return m->check_plugin_command(label, key); };
  const auto& icon = m->default_window_icon;
  out.window_icon.width = icon.width;
  out.window_icon.height = icon.height;
  out.window_icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  return out;
}

}  // namespace quill
