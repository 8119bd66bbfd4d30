// The catalogue as compile-time data: for every namespace the commands of its
// default set (in the set's own order) and the commands outside it; for the
// umbrella namespace "core" the namespaces whose default sets it gathers.
// Permissions, identifiers and plugin keys are derived from these names.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quill::manifest::catalog_data {

// A row owns nothing: its views and spans refer to arrays that must live as long as it does, as
// the constants below do. A row that omits the third value has no other commands, as "updater"
// does.
struct NamespaceData {
  // Written in full, with any "core:" prefix, because references are matched against this name.
  // plugin_key removes the prefix when it builds a key.
  std::string_view name;
  // Commands allowed by the default set, in set order ("core": namespaces).
  std::span<const std::string_view> default_members;
  // Commands of the namespace that no default set allows.
  std::span<const std::string_view> other_commands = {};
};

// Every command gives two permissions, but the default set takes only the allowing one:
// "is_enabled" yields "allow-is-enabled" and "deny-is-enabled". This namespace is not in kCore, so
// "core:default" does not reach it.
inline constexpr std::string_view kAutostart[] = {"enable", "disable", "is_enabled"};

// Each name becomes a reference to that namespace's default set, "core:path" giving
// "core:path:default", and expansion follows this order, not that of kNamespaces. A name added
// here needs a row there, or expanding "core:default" fails with an unknown namespace.
inline constexpr std::string_view kCore[] = {"core:path", "core:event",     "core:window",
                                             "core:webview", "core:app",   "core:image",
                                             "core:resources", "core:menu", "core:tray"};

// Moving a name from here to kAppOther keeps both its permissions but takes it out of
// "core:app:default", and so out of "core:default". The default member total then drops from 108
// to 107, while the command total stays at 170.
inline constexpr std::string_view kApp[] = {"version",           "name",
                                            "shell_version",     "identifier",
                                            "bundle_type",       "register_listener",
                                            "remove_listener",   "supports_multiple_windows"};
// These seven have permissions but are in no default set, so a capability must name each one, as
// in "core:app:allow-set-app-theme".
inline constexpr std::string_view kAppOther[] = {"app_hide",          "app_show",         "default_window_icon",
                                                 "fetch_data_store_identifiers", "remove_data_store",
                                                 "set_app_theme",     "set_dock_visibility"};

// The overlay panel reaches "listen" three times: through "core:default", through
// "core:event:default" and through "core:event:allow-listen". Expansion keeps such repeats, so
// code that uses the result must accept them.
inline constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};

// "new" also occurs in kMenu and kTray. That is allowed because names need to be unique only
// within a namespace: the keys differ, as "plugin:image|new" and "plugin:menu|new".
inline constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};

// Setters are in the default set here, unlike those of windows: "core:default" grants the menu's
// "set_enabled", while the window command of the same name has to be granted by itself.
inline constexpr std::string_view kMenu[] = {"new",
                                             "append",
                                             "prepend",
                                             "insert",
                                             "remove",
                                             "remove_at",
                                             "items",
                                             "get",
                                             "popup",
                                             "create_default",
                                             "set_as_app_menu",
                                             "set_as_window_menu",
                                             "text",
                                             "set_text",
                                             "is_enabled",
                                             "set_enabled",
                                             "set_accelerator",
                                             "set_as_windows_menu_for_nsapp",
                                             "set_as_help_menu_for_nsapp",
                                             "is_checked",
                                             "set_checked",
                                             "set_icon"};

// Names are written as the commands are called, with underscores. "resolve_directory" keeps them
// in its key, "plugin:path|resolve_directory", and gets hyphens only in "allow-resolve-directory".
inline constexpr std::string_view kPath[] = {"resolve_directory", "resolve", "normalize", "join",
                                             "dirname",           "extname", "basename",  "is_absolute"};

// This "close" is granted by default, but the one in kWindowOther is not; the namespace in the
// reference tells them apart.
inline constexpr std::string_view kResources[] = {"close"};

// A command added here widens "core:tray:default" and, through kCore, "core:default", so a
// capability holding either gains it. Both expected totals at the end must then rise by one.
inline constexpr std::string_view kTray[] = {"new",
                                             "get_by_id",
                                             "remove_by_id",
                                             "set_icon",
                                             "set_menu",
                                             "set_tooltip",
                                             "set_title",
                                             "set_visible",
                                             "set_temp_dir_path",
                                             "set_icon_as_template",
                                             "set_icon_with_as_template",
                                             "set_show_menu_on_left_click"};

// "internal_toggle_devtools" is part of the default set, so "core:default" reaches its allowing
// permission. The denying one exists as "core:webview:deny-internal-toggle-devtools" and is in no
// default set.
inline constexpr std::string_view kWebview[] = {"get_all_webviews", "webview_position", "webview_size",
                                                "internal_toggle_devtools"};
// The overlay panel refers only to the default set of this namespace, so it reaches none of these.
// Some names repeat the word "webview", which stays in the identifier:
// "core:webview:allow-webview-close".
inline constexpr std::string_view kWebviewOther[] = {"clear_all_browsing_data",
                                                     "create_webview",
                                                     "create_webview_window",
                                                     "print",
                                                     "reparent",
                                                     "set_webview_auto_resize",
                                                     "set_webview_background_color",
                                                     "set_webview_focus",
                                                     "set_webview_position",
                                                     "set_webview_size",
                                                     "set_webview_zoom",
                                                     "webview_close",
                                                     "webview_hide",
                                                     "webview_show"};

// "internal_toggle_maximize" here and "toggle_maximize" in kWindowOther are separate commands with
// separate permissions; the default set grants only the first.
inline constexpr std::string_view kWindow[] = {"get_all_windows",
                                               "scale_factor",
                                               "inner_position",
                                               "outer_position",
                                               "inner_size",
                                               "outer_size",
                                               "is_fullscreen",
                                               "is_minimized",
                                               "is_maximized",
                                               "is_focused",
                                               "is_decorated",
                                               "is_resizable",
                                               "is_maximizable",
                                               "is_minimizable",
                                               "is_closable",
                                               "is_visible",
                                               "is_enabled",
                                               "title",
                                               "current_monitor",
                                               "primary_monitor",
                                               "monitor_from_point",
                                               "available_monitors",
                                               "cursor_position",
                                               "theme",
                                               "is_always_on_top",
                                               "activity_name",
                                               "scene_identifier",
                                               "internal_toggle_maximize"};
// The overlay panel names eight of these one by one: show, hide, close, minimize, set_focus,
// set_position, set_size and start_dragging. If one is renamed or removed, its hyphenated
// reference in kOverlayPanelPermissions must follow, or expanding it fails as an unknown
// permission.
inline constexpr std::string_view kWindowOther[] = {"center",
                                                    "close",
                                                    "create",
                                                    "destroy",
                                                    "hide",
                                                    "maximize",
                                                    "minimize",
                                                    "request_user_attention",
                                                    "set_always_on_bottom",
                                                    "set_always_on_top",
                                                    "set_background_color",
                                                    "set_badge_count",
                                                    "set_badge_label",
                                                    "set_closable",
                                                    "set_content_protected",
                                                    "set_cursor_grab",
                                                    "set_cursor_icon",
                                                    "set_cursor_position",
                                                    "set_cursor_visible",
                                                    "set_decorations",
                                                    "set_effects",
                                                    "set_enabled",
                                                    "set_focus",
                                                    "set_focusable",
                                                    "set_fullscreen",
                                                    "set_icon",
                                                    "set_ignore_cursor_events",
                                                    "set_max_size",
                                                    "set_maximizable",
                                                    "set_min_size",
                                                    "set_minimizable",
                                                    "set_overlay_icon",
                                                    "set_position",
                                                    "set_progress_bar",
                                                    "set_resizable",
                                                    "set_shadow",
                                                    "set_simple_fullscreen",
                                                    "set_size",
                                                    "set_size_constraints",
                                                    "set_skip_taskbar",
                                                    "set_theme",
                                                    "set_title",
                                                    "set_title_bar_style",
                                                    "set_visible_on_all_workspaces",
                                                    "show",
                                                    "start_dragging",
                                                    "start_resize_dragging",
                                                    "toggle_maximize",
                                                    "unmaximize",
                                                    "unminimize"};

// "download_and_install" has permissions of its own, apart from those of "download" and "install",
// so granting it does not grant the other two. kCore does not gather this namespace, which is why
// the panel lists "updater:default" itself.
inline constexpr std::string_view kUpdater[] = {"check", "download", "install", "download_and_install"};

// In byte order of the namespace name.
inline constexpr NamespaceData kNamespaces[] = {
    {"autostart", kAutostart},
    {"core", kCore},
    {"core:app", kApp, kAppOther},
    {"core:event", kEvent},
    {"core:image", kImage},
    {"core:menu", kMenu},
    {"core:path", kPath},
    {"core:resources", kResources},
    {"core:tray", kTray},
    {"core:webview", kWebview, kWebviewOther},
    {"core:window", kWindow, kWindowOther},
    {"updater", kUpdater},
};

// The references of the capability "overlay-panel", in order.
inline constexpr std::string_view kOverlayPanelPermissions[] = {
    "core:default",
    "core:window:default",
    "core:webview:default",
    "core:event:default",
    "core:event:allow-listen",
    "core:event:allow-unlisten",
    "core:window:allow-show",
    "core:window:allow-hide",
    "core:window:allow-close",
    "core:window:allow-minimize",
    "core:window:allow-set-focus",
    "core:window:allow-set-position",
    "core:window:allow-set-size",
    "core:window:allow-start-dragging",
    "updater:default",
};

// ---- compile-time checks of the tables

constexpr std::size_t command_count(const NamespaceData& ns) {
  // The default members of "core" are namespaces, not commands; counting its nine would raise the
  // total from 170 to 179. For "core:window" the sum is 28 + 50 = 78.
  return ns.name == "core" ? ns.other_commands.size() : ns.default_members.size() + ns.other_commands.size();
}

// Adds up 99 commands in default sets and 71 outside them. The catalogue holds twice the total,
// 340 permissions, as each command has an allowing and a denying one.
constexpr std::size_t total_commands() {
  std::size_t n = 0;
  for (const auto& ns : kNamespaces) n += command_count(ns);
  return n;
}

// Counts set members rather than commands, so the nine namespaces of "core" are included: 99 + 9 =
// 108.
constexpr std::size_t total_default_members() {
  std::size_t n = 0;
  for (const auto& ns : kNamespaces) n += ns.default_members.size();
  return n;
}

// The comparison is strict, so a namespace listed twice fails as well as one out of place. A
// prefix sorts before the longer name, "core" before "core:app", and "core:webview" precedes
// "core:window" because 'e' is less than 'i'.
constexpr bool names_in_byte_order() {
  // Comparing neighbours is enough, since the order is transitive; the loop starts at 1 because
  // the first row has none before it.
  for (std::size_t i = 1; i < std::size(kNamespaces); ++i)
    if (!(kNamespaces[i - 1].name < kNamespaces[i].name)) return false;
  return true;
}

// No command is listed twice within its namespace.
constexpr bool commands_unique() {
  for (const auto& ns : kNamespaces) {
    // Joins both lists under one index, so that a name in both is found too. In "core:app", with
    // eight default members, at(7) is "supports_multiple_windows" and at(8) is "app_hide", the
    // first of the others.
    auto at = [&](std::size_t i) {
      return i < ns.default_members.size() ? ns.default_members[i] : ns.other_commands[i - ns.default_members.size()];
    };
    std::size_t n = ns.default_members.size() + ns.other_commands.size();
    // Compares each pair once. A repeated command would produce the same two identifiers again,
    // and its second pair could not be stored under keys of its own.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (at(i) == at(j)) return false;
  }
  return true;
}

// These numbers are written by hand, so that a name lost or added by accident stops the build.
// Change them only together with an intended change to the tables.
static_assert(std::size(kNamespaces) == 12);
static_assert(names_in_byte_order());
static_assert(commands_unique());
// Notices a command added or removed, but not one moved between the two lists of a namespace; the
// next check notices the move.
static_assert(total_commands() == 170);
// Guards what the default sets grant: a command moved into one raises this number even though the
// total above stays the same.
static_assert(total_default_members() == 108);

}  // namespace quill::manifest::catalog_data
