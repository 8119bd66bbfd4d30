// The permission catalogue, the resolved grants and the access check the
// shell makes for every "plugin:" command key.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "manifest/manifest.h"

using namespace quill::manifest;

namespace {

// Built on first use and shared by the tests as a constant, so a test that needs changes works on
// a copy of what it takes from here.
const PermissionCatalog& catalog() {
  static const PermissionCatalog c = build_permission_catalog();
  return c;
}

// The overlay and panel capability resolved against the shared catalogue, once. If that fails, the
// error is reported and empty grants are returned, so the tests that use them still run and fail
// on their own checks.
const CommandGrants& grants() {
  static const CommandGrants g = [] {
    auto r = resolve_capability(catalog(), overlay_panel_capability());
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : CommandGrants{};
  }();
  return g;
}

// Expands a reference and turns the commands its permissions allow into "plugin:" keys. Order and
// duplicates are kept, so callers can check both the sequence and the number of entries. Commands
// that a permission denies are left out.
std::vector<std::string> commands_allowed_by(std::string_view reference) {
  auto reached = catalog().expand(reference);
  EXPECT_TRUE(reached) << reached.error().chain();
  std::vector<std::string> out;
  for (const auto& r : *reached)
    for (const auto& c : r.permission->allowed_commands) out.push_back(plugin_key(r.ns, c));
  return out;
}

TEST(PermissionCatalog, NamespacesInByteOrderWithTheirCounts) {
  struct Row {
    const char* ns;
    size_t commands, permissions, default_members;
  };
  const Row rows[] = {
      {"autostart", 3, 6, 3},  {"core", 0, 0, 9},         {"core:app", 15, 30, 8},   {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5}, {"core:menu", 22, 44, 22}, {"core:path", 8, 16, 8},   {"core:resources", 1, 2, 1},
      {"core:tray", 12, 24, 12}, {"core:webview", 18, 36, 4}, {"core:window", 78, 156, 28}, {"updater", 4, 8, 4},
  };
  // This has to stop the test on a mismatch, because the loop takes one row per namespace and
  // would read past the table if there were more namespaces. The rows must stand in the
  // catalogue's byte order, as they are matched by position.
  ASSERT_EQ(catalog().namespaces.size(), std::size(rows));
  size_t i = 0, commands = 0, permissions = 0, members = 0, sets = 0;
  for (const auto& [name, ns] : catalog().namespaces) {
    const Row& row = rows[i++];
    EXPECT_EQ(name, row.ns);
    // A command is named by both its allow and its deny permission; the set counts it once. So
    // `autostart` has 3 commands but 6 permissions.
    std::set<std::string> cmds;
    for (const auto& [id, p] : ns.permissions) {
      EXPECT_EQ(id, p.identifier);
      for (const auto& c : p.allowed_commands) cmds.insert(c);
      for (const auto& c : p.denied_commands) cmds.insert(c);
    }
    EXPECT_EQ(cmds.size(), row.commands) << name;
    EXPECT_EQ(ns.permissions.size(), row.permissions) << name;
    ASSERT_TRUE(ns.default_set) << name;
    EXPECT_EQ(ns.default_set->identifier, "default");
    EXPECT_EQ(ns.default_set->description, "");
    // `core` has no commands, yet its default set has 9 members: they refer to the default sets of
    // the nine `core:` namespaces.
    EXPECT_EQ(ns.default_set->members.size(), row.default_members) << name;
    EXPECT_TRUE(ns.sets.empty());
    EXPECT_FALSE(ns.scope_schema);
    commands += cmds.size();
    permissions += ns.permissions.size();
    members += ns.default_set->members.size();
    // The default set is held apart from `sets`, which is empty here, so the 1 stands for it and
    // twelve namespaces give 12.
    sets += 1 + ns.sets.size();
  }
  EXPECT_EQ(commands, 170u);
  EXPECT_EQ(permissions, 340u);
  EXPECT_EQ(members, 108u);
  EXPECT_EQ(sets, 12u);
}

TEST(PermissionCatalog, EveryCommandHasExactlyAnAllowAndADenyPermission) {
  for (const auto& [name, ns] : catalog().namespaces) {
    for (const auto& [id, p] : ns.permissions) {
      EXPECT_FALSE(p.description);
      EXPECT_FALSE(p.allowed_scope || p.denied_scope || p.platforms || p.version);
      // Without a colon in the identifier, the last colon in `core:window:allow-show` is the one
      // that ends the namespace.
      EXPECT_EQ(id.find(':'), std::string::npos);
      // `rfind` from position 0 tests the prefix only. What does not start with `allow-` is taken
      // for a deny permission, and the comparison of the full identifier below confirms it.
      bool allow = id.rfind("allow-", 0) == 0;
      const auto& named = allow ? p.allowed_commands : p.denied_commands;
      const auto& other = allow ? p.denied_commands : p.allowed_commands;
      ASSERT_EQ(named.size(), 1u) << name << " " << id;
      EXPECT_TRUE(other.empty());
      // Commands are written with underscores and identifiers with dashes, so `set_size` belongs
      // to `allow-set-size` and `deny-set-size`.
      std::string dashed = named[0];
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + dashed);
      // The opposite permission must exist and name the same command on its own side. As this runs
      // for both kinds, neither can be present alone.
      const Permission* twin = catalog().permission(name, (allow ? "deny-" : "allow-") + dashed);
      ASSERT_TRUE(twin) << id;
      EXPECT_EQ(allow ? twin->denied_commands : twin->allowed_commands, named);
    }
  }
}

TEST(PermissionCatalog, UpdaterPermissionsIterateAllowThenDenyInByteOrder) {
  std::vector<std::string> ids;
  for (const auto& [id, p] : catalog().find("updater")->permissions) ids.push_back(id);
  // An identifier that is the beginning of another comes first, so `allow-download` stands before
  // `allow-download-and-install`.
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-check", "allow-download", "allow-download-and-install",
                                           "allow-install", "deny-check", "deny-download",
                                           "deny-download-and-install", "deny-install"}));
}

TEST(PermissionCatalog, Lookups) {
  // A lookup of something unknown gives a null pointer and no error, unlike `expand`.
  EXPECT_EQ(catalog().find("core:nothing"), nullptr);
  EXPECT_EQ(catalog().permission("core", "allow-close"), nullptr);  // core has no permissions
  // The default set is found by its name too, although it is not stored among the named sets.
  EXPECT_NE(catalog().set("core", "default"), nullptr);
  EXPECT_EQ(catalog().set("core:window", "other"), nullptr);
  const Permission* p = catalog().permission("core:menu", "allow-set-as-help-menu-for-nsapp");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->allowed_commands, std::vector<std::string>{"set_as_help_menu_for_nsapp"});
  EXPECT_TRUE(catalog().permission("core:window", "allow-unminimize"));
  EXPECT_TRUE(catalog().permission("core:window", "deny-unminimize"));
  EXPECT_EQ(catalog().find("core")->default_set->members.front(), "core:path:default");
  // Members of a namespace's own default set are bare identifiers, while those of `core` carry
  // their namespace, as in `core:path:default`. Expanding has to handle both forms.
  EXPECT_EQ(catalog().find("core:app")->default_set->members[2], "allow-shell-version");
}

TEST(PermissionCatalog, ExpandingSets) {
  EXPECT_EQ(commands_allowed_by("core:resources:default"), std::vector<std::string>{"plugin:resources|close"});

  auto core = commands_allowed_by("core:default");
  // The sum of the nine default sets: 8 app, 4 event, 5 image, 22 menu, 8 path, 1 resources, 12
  // tray, 4 webview and 28 window.
  EXPECT_EQ(core.size(), 92u);
  EXPECT_EQ(core.front(), "plugin:path|resolve_directory");  // member by member, in list order
  for (const auto& key : core) {
    EXPECT_EQ(key.find("autostart"), std::string::npos);
    EXPECT_EQ(key.find("updater"), std::string::npos);
  }
  auto window = commands_allowed_by("core:window:default");
  // The permission for this command exists in the catalogue, but the default set does not include
  // it, so it stays refused unless a capability names it.
  EXPECT_EQ(std::count(window.begin(), window.end(), "plugin:window|unminimize"), 0);
}

TEST(PermissionCatalog, ExpandingMissingReferencesFails) {
  // A reference fails if its namespace or its name is unknown, if either half is empty, or if it
  // is a bare name with no namespace to look in.
  for (const char* ref : {"core:nothing:default", "core:window:allow-fly", "allow-show", "nothing", ":x", "core:"}) {
    auto r = catalog().expand(ref);
    EXPECT_FALSE(r) << ref;
  }
  // The second argument supplies the namespace for a bare name, so the same `allow-show` that
  // failed above now resolves to one permission.
  auto bare = catalog().expand("allow-show", "core:window");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].ns, "core:window");
}

// Only a leading `core:` is dropped. Other namespaces stay as they are, and the command keeps its
// underscores.
TEST(PluginKey, DropsTheCorePrefixOnly) {
  EXPECT_EQ(plugin_key("core:window", "set_size"), "plugin:window|set_size");
  EXPECT_EQ(plugin_key("updater", "download_and_install"), "plugin:updater|download_and_install");
  EXPECT_EQ(plugin_key("core:resources", "close"), "plugin:resources|close");
}

// ---- grants

TEST(CommandGrants, HundredAndFourKeysWithTheirEntries) {
  const auto& g = grants();
  EXPECT_EQ(g.allowed.size(), 104u);
  size_t entries = 0, by_count[4] = {};
  std::map<std::string, size_t> per_plugin;
  for (const auto& [key, list] : g.allowed) {
    EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
    ASSERT_FALSE(list.empty());
    // This must come before the counting, since `by_count` has places for 0 to 3 only and a longer
    // list would index past its end.
    ASSERT_LE(list.size(), 3u) << key;
    ++by_count[list.size()];
    entries += list.size();
    // `plugin:` takes 7 characters. In `plugin:window|show` the bar is at 13, so 13 - 7 = 6
    // characters are taken, which gives `window`.
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    for (const auto& e : list) {
      EXPECT_EQ(e.origin, Origin::Local);
      ASSERT_EQ(e.window_patterns.size(), 2u);
      EXPECT_EQ(e.window_patterns[0].text(), "overlay");
      EXPECT_EQ(e.window_patterns[1].text(), "panel");
      EXPECT_TRUE(e.webview_patterns.empty());
      EXPECT_FALSE(e.scope);
    }
  }
  // The counts fit together: 68 + 34 + 2 make the 104 keys, and 68 * 1 + 34 * 2 + 2 * 3 make the
  // 142 entries.
  EXPECT_EQ(entries, 142u);
  EXPECT_EQ(by_count[1], 68u);
  EXPECT_EQ(by_count[2], 34u);
  EXPECT_EQ(by_count[3], 2u);
  EXPECT_EQ(per_plugin, (std::map<std::string, size_t>{{"app", 8},
                                                      {"event", 4},
                                                      {"image", 5},
                                                      {"menu", 22},
                                                      {"path", 8},
                                                      {"resources", 1},
                                                      {"tray", 12},
                                                      {"updater", 4},
                                                      {"webview", 4},
                                                      {"window", 36}}));
  EXPECT_TRUE(g.denied.empty());
  EXPECT_TRUE(g.scope_table.empty());
  EXPECT_TRUE(g.global_scopes.empty());
  // While this is false, commands without a "plugin:" key are open to the local pages without any
  // entry in the table.
  EXPECT_FALSE(g.app_commands_checked);
}

TEST(CommandGrants, EntriesPerKeyFollowTheReferencesThatReachIt) {
  const auto& g = grants();
  // Entries for one key are not merged. A command reached several ways keeps an entry for each, so
  // `listen` has three and `show` one; a single matching entry is enough to allow a call.
  const std::pair<const char*, size_t> rows[] = {
      {"plugin:event|listen", 3},       {"plugin:event|unlisten", 3},   {"plugin:event|emit", 2},
      {"plugin:event|emit_to", 2},      {"plugin:window|title", 2},     {"plugin:webview|webview_size", 2},
      {"plugin:window|internal_toggle_maximize", 2},                    {"plugin:window|show", 1},
      {"plugin:window|start_dragging", 1}, {"plugin:app|shell_version", 1}, {"plugin:updater|download_and_install", 1},
      {"plugin:menu|set_as_help_menu_for_nsapp", 1},                    {"plugin:resources|close", 1},
  };
  for (const auto& [key, n] : rows) {
    auto it = g.allowed.find(key);
    ASSERT_NE(it, g.allowed.end()) << key;
    EXPECT_EQ(it->second.size(), n) << key;
  }
}

TEST(CommandGrants, GrantedKeysAreTheDefaultSetsPlusEightWindowOperations) {
  std::set<std::string> expected;
  for (auto ref : {"core:default", "updater:default"})
    for (const auto& k : commands_allowed_by(ref)) expected.insert(k);
  // These eight lie outside the default set of `core:window`: 92 keys from `core`, 4 from
  // `updater` and these 8 make the 104 granted ones. An overlap would make the total smaller.
  for (auto cmd : {"close", "hide", "minimize", "set_focus", "set_position", "set_size", "show", "start_dragging"})
    expected.insert(plugin_key("core:window", cmd));
  std::set<std::string> actual;
  for (const auto& [key, list] : grants().allowed) actual.insert(key);
  EXPECT_EQ(actual, expected);
}

TEST(CommandGrants, AnUncompilablePatternStopsResolution) {
  Capability cap = overlay_panel_capability();
  // The bracket is not closed, so the pattern cannot be compiled. Resolution then fails as a whole
  // instead of leaving the pattern out, and the outermost message names the capability.
  cap.windows.push_back("pan[el");
  auto r = resolve_capability(catalog(), cap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "capability 'overlay-panel'");
}

struct AclCase {
  const char* window;
  const char* key;
  bool allowed;
};

TEST(AccessCheck, AllowedAndRefusedCalls) {
  // Window labels and keys are compared with case and to the last character: `Panel`, `panel2` and
  // `show` with a space after it are refused. Keys use the short plugin name, so
  // `plugin:core:window|show` finds nothing, and a key without a grant is refused for known
  // windows too.
  const AclCase cases[] = {
      {"overlay", "plugin:window|set_size", true},
      {"overlay", "plugin:event|listen", true},
      {"panel", "plugin:window|show", true},
      {"panel", "plugin:window|set_focus", true},
      {"panel", "plugin:window|hide", true},
      {"panel", "plugin:window|start_dragging", true},
      {"panel", "plugin:window|internal_toggle_maximize", true},
      {"panel", "plugin:event|listen", true},
      {"panel", "plugin:event|unlisten", true},
      {"panel", "plugin:updater|check", true},
      {"overlay", "plugin:resources|close", true},
      {"overlay", "plugin:window|unminimize", false},
      {"panel", "plugin:window|unminimize", false},
      {"panel", "plugin:window|maximize", false},
      {"panel", "plugin:window|set_always_on_top", false},
      {"panel", "plugin:window|center", false},
      {"panel", "plugin:window|set_title", false},
      {"panel", "plugin:autostart|enable", false},
      {"panel", "plugin:autostart|disable", false},
      {"overlay", "plugin:autostart|is_enabled", false},
      {"panel", "plugin:app|app_hide", false},
      {"panel", "plugin:webview|create_webview_window", false},
      {"wechat-login", "plugin:event|listen", false},
      {"wechat-login", "plugin:window|show", false},
      {"", "plugin:window|show", false},
      {"Panel", "plugin:window|show", false},
      {"panel2", "plugin:window|show", false},
      {"panel", "plugin:window|Show", false},
      {"panel", "plugin:core:window|show", false},
      {"panel", "plugin:window|show ", false},
      // The program's own commands are open to every page.
      {"overlay", "get_stats", true},
      {"panel", "set_ptt_key", true},
  };
  for (const auto& c : cases) {
    auto st = check_command(grants(), Caller{c.window}, c.key);
    EXPECT_EQ(bool(st), c.allowed) << c.window << " " << c.key;
    if (!st) {
      // The message is the same whether the window or the command was the reason, and it repeats
      // the key as it was given.
      EXPECT_EQ(st.error().chain(), fmt::format("Command {} not allowed by ACL", c.key));
    }
  }
}

TEST(AccessCheck, RemotePagesGetNoPluginCommands) {
  // The two calls differ only in their origin. The granted entries are for local pages, so the
  // remote one matches none of them.
  EXPECT_FALSE(check_command(grants(), Caller{"panel", "", Origin::Remote}, "plugin:window|show"));
  EXPECT_TRUE(check_command(grants(), Caller{"panel", "", Origin::Local}, "plugin:window|show"));
}

TEST(AccessCheck, DeniedEntriesWinOverAllowedOnes) {
  // A copy, so that the denied entry and the flag set below do not reach the grants shared with
  // the other tests.
  CommandGrants g = grants();
  // The denied entry is taken from the allowed one, so both match the same windows and origin, and
  // only their precedence can decide.
  WindowGrant deny = g.allowed.at("plugin:window|show").front();
  g.denied["plugin:window|show"].push_back(deny);
  auto st = check_command(g, Caller{"panel"}, "plugin:window|show");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().outer(), "Command plugin:window|show not allowed by ACL");
  // With the flag set, the program's own commands need an entry as well. `get_stats` has none and
  // is now refused.
  g.app_commands_checked = true;
  EXPECT_FALSE(check_command(g, Caller{"panel"}, "get_stats"));
}

struct GlobCase {
  const char* pattern;
  const char* subject;
  bool matches;
};

TEST(GlobPattern, ShellStyleWildcards) {
  // A pattern has to cover the whole subject: `overlay` does not match `overlay2`. A star may
  // stand for nothing, but `win-*` still needs the dash. A closing bracket right after the opening
  // one belongs to the set, so `[]]` matches `]`, and outside a set it is an ordinary character.
  const GlobCase cases[] = {
      {"overlay", "overlay", true}, {"overlay", "overlay2", false}, {"overlay", "overla", false},
      {"*", "", true},              {"*", "anything", true},        {"**", "a-b", true},
      {"pa?el", "panel", true},     {"pa?el", "pael", false},       {"win-*", "win-1", true},
      {"win-*", "win", false},      {"*-x-*", "a-x-b", true},       {"*-x-*", "a-y-b", false},
      {"[pq]anel", "panel", true},  {"[!p]anel", "panel", false},   {"[!p]anel", "qanel", true},
      {"[a-c]1", "b1", true},       {"[a-c]1", "d1", false},        {"[]]", "]", true},
      {"a*b*c", "aXbYc", true},     {"a*b*c", "aXbY", false},
      {"x]", "x]", true},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.subject), c.matches) << c.pattern << " ~ " << c.subject;
  }
  // The first three have no end to their set; in `[]` the bracket counts as a member, not as the
  // end. The last has a range that runs backwards.
  for (const char* bad : {"[abc", "[!", "[]", "[z-a]"}) EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
}

}  // namespace
