// The permission catalogue: every operation of the shell and its extensions
// that a capability can grant, namespace by namespace.
//
// Only the command names and the default sets are written down; every
// permission follows from them by the naming rule (each command has exactly
// an "allow-" and a "deny-" permission), and the counts are checked at
// compile time.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "manifest/catalog_data.h"
#include "manifest/manifest.h"

namespace quill::manifest {

namespace {

// Stops sets that contain each other from recursing for ever. The outermost reference has depth 0
// and depth 8 is still accepted; "core:default" needs only depth 2, by way of "core:app:default"
// to "allow-version".
constexpr int kMaxSetDepth = 8;

// Identifiers use hyphens where commands use underscores: "allow-" and "set_focus" give
// "allow-set-focus".
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += (c == '_') ? '-' : c;
  return id;
}

// Splits a qualified reference at its last colon.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference,
                                                               std::string_view context_ns) {
  // Namespace names contain colons themselves, so "core:window:allow-show" must split into
  // "core:window" and "allow-show". Without a colon the reference belongs to the namespace it is
  // used in.
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {context_ns, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// Walks a reference depth first and appends each permission in set order, without removing
// duplicates. On failure `out` may already hold some entries, which expand() discards.
Status expand_into(const PermissionCatalog& catalog, std::string_view reference, std::string_view context_ns,
                   int depth, std::vector<ReachedPermission>& out) {
  if (depth > kMaxSetDepth) return fail(fmt::format("permission set nesting too deep at '{}'", reference));
  auto [ns, id] = split_reference(reference, context_ns);
  if (ns.empty() || id.empty()) return fail(fmt::format("invalid permission reference '{}'", reference));
  if (!catalog.find(ns)) return fail(fmt::format("unknown permission namespace '{}'", ns));
  // A permission is tried before a set, so it wins if both have the same identifier. The entry
  // points into the catalogue, which must therefore outlive the result.
  if (const Permission* p = catalog.permission(ns, id)) {
    out.push_back({std::string(ns), p});
    return {};
  }
  const PermissionSet* set = catalog.set(ns, id);
  if (!set) return fail(fmt::format("unknown permission '{}:{}'", ns, id));
  for (const auto& member : set->members) {
    // The set's own namespace becomes the context, so a bare "allow-listen" in the set of
    // "core:event" resolves there and not in the caller's namespace.
    auto st = expand_into(catalog, member, ns, depth + 1, out);
    if (!st) return st;
  }
  return {};
}

}  // namespace

// Drops the "core:" prefix but keeps the command's underscores: "core:window" and "set_focus" give
// "plugin:window|set_focus", and "updater" and "check" give "plugin:updater|check".
std::string plugin_key(std::string_view ns, std::string_view command) {
  constexpr std::string_view core_prefix = "core:";
  if (ns.substr(0, core_prefix.size()) == core_prefix) ns.remove_prefix(core_prefix.size());
  return fmt::format("plugin:{}|{}", ns, command);
}

const NamespaceManifest* PermissionCatalog::find(std::string_view ns) const {
  auto it = namespaces.find(std::string(ns));
  return it == namespaces.end() ? nullptr : &it->second;
}

const Permission* PermissionCatalog::permission(std::string_view ns, std::string_view identifier) const {
  const NamespaceManifest* n = find(ns);
  if (!n) return nullptr;
  auto it = n->permissions.find(std::string(identifier));
  return it == n->permissions.end() ? nullptr : &it->second;
}

const PermissionSet* PermissionCatalog::set(std::string_view ns, std::string_view identifier) const {
  const NamespaceManifest* n = find(ns);
  if (!n) return nullptr;
  // "default" is answered from default_set alone; an entry of that name in `sets` is not
  // consulted.
  if (identifier == "default") return n->default_set ? &*n->default_set : nullptr;
  auto it = n->sets.find(std::string(identifier));
  return it == n->sets.end() ? nullptr : &it->second;
}

Result<std::vector<ReachedPermission>> PermissionCatalog::expand(std::string_view reference,
                                                                 std::string_view context_ns) const {
  std::vector<ReachedPermission> out;
  auto st = expand_into(*this, reference, context_ns, 0, out);
  if (!st) return fail(st.error());
  return out;
}

// Turns each row of kNamespaces into one namespace with its default set and an allow and deny pair
// per command. Default members are stored as references, so "core" can name sets of namespaces
// that are not built yet.
PermissionCatalog build_permission_catalog() {
  PermissionCatalog catalog;
  for (const auto& data : catalog_data::kNamespaces) {
    NamespaceManifest ns;
    PermissionSet defaults{"default", "", {}};
    for (auto member : data.default_members) {
      defaults.members.push_back(data.name == "core" ? fmt::format("{}:default", member)
                                                     : permission_id("allow-", member));
    }
    ns.default_set = std::move(defaults);
    auto add_command = [&](std::string_view command) {
      Permission allow;
      allow.identifier = permission_id("allow-", command);
      allow.allowed_commands.emplace_back(command);
      Permission deny;
      deny.identifier = permission_id("deny-", command);
      deny.denied_commands.emplace_back(command);
      // The key is copied from the identifier before the permission is moved, because a pair
      // builds its first member first.
      ns.permissions.emplace(allow.identifier, std::move(allow));
      ns.permissions.emplace(deny.identifier, std::move(deny));
    };
    // The umbrella namespace "core" only gathers the other default sets.
    if (data.name != "core")
      for (auto command : data.default_members) add_command(command);
    for (auto command : data.other_commands) add_command(command);
    catalog.namespaces.emplace(std::string(data.name), std::move(ns));
  }
  return catalog;
}

}  // namespace quill::manifest
