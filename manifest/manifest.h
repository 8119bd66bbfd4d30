// The application manifest: the fixed description the desktop shell is built
// from once at start-up. Identity and package record, the two window
// declarations, security / application / updater settings, the permission
// catalogue with the resolved command grants (the access check for every
// "plugin:" command key), the default window icon and the embedded pages.
//
// Everything here is constant data fixed at build time; only the update host
// and the update public key may be overridden from the environment
// (QUILL_TALK_UPDATE_HOST, QUILL_TALK_UPDATE_PUBKEY).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quill::manifest {

// ---------------------------------------------------------------------------
// Identity and package information

inline constexpr std::string_view kProductName = "MIVO-Vizuz";
// The version text; defined with the application version (src/version.cpp).
extern const std::string_view kVersionText;
inline constexpr std::string_view kIdentifier = "app.quill-talk.vizuz";
inline constexpr std::string_view kAuthors = "mivo";
inline constexpr std::string_view kDescription = "极简中英混排语音输入法 Windows 版";
inline constexpr std::string_view kPackageName = "quill-talk";

// A semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD].
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers, dot separated; empty when none
  std::string build;  // build metadata, dot separated; empty when none

  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// Parses a semantic version (no leading "v", no leading zeros in numeric
// parts, numbers that fit in 64 bits). Error text names the fault.
Result<SemVer> parse_semver(std::string_view text);

struct Identity {
  std::string product_name;
  std::string version;  // the version text as declared
  std::string identifier;
};

// Read at build time only: where the pages come from and which icon files
// packaging uses.
struct BuildSection {
  std::string frontend_dist;  // "../dist", relative to the manifest's folder
};
struct BundleSection {
  std::vector<std::string> icons;  // "icons/32x32.png", "icons/128x128.png", ...
};

struct PackageRecord {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;  // the source package, "quill-talk"
};

// ---------------------------------------------------------------------------
// Window declarations. Member defaults are the shell's defaults for a window
// whose declaration says nothing.

struct WindowDeclaration {
  std::string label;
  std::string page = "index.html";  // relative to the root of the embedded assets
  std::string title;
  std::optional<double> x;  // logical pixels, both set or both absent
  std::optional<double> y;
  bool center = false;
  double width = 800;  // logical pixels
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;

  bool create = true;  // created when the shell starts
  bool visible = true;
  bool focus = true;  // focused at creation
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;  // the shell handles files dragged onto the window
  bool general_autofill = true;
};

// "overlay" then "panel".
const std::vector<WindowDeclaration>& window_declarations();
// The declaration with this label, or nullptr.
const WindowDeclaration* find_window(std::string_view label);

inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kPanelLabel = "panel";

// ---------------------------------------------------------------------------
// Security, application and updater settings

enum class PagePattern { Plain };  // no isolating frame

struct AssetProtocol {
  bool enabled = false;  // pages cannot load local files through the shell
  std::vector<std::string> scope;
};

struct SecuritySettings {
  std::optional<std::string> csp;      // none: pages are served without a policy header
  std::optional<std::string> dev_csp;  // none
  bool freeze_prototype = false;
  bool disable_csp_modification = false;
  AssetProtocol asset_protocol;
  PagePattern pattern = PagePattern::Plain;
  std::vector<std::string> inline_capabilities;  // none
  std::optional<std::map<std::string, std::string>> headers;  // none
};

struct AppSettings {
  std::vector<WindowDeclaration> windows;
  SecuritySettings security;
  bool tray_icon = false;            // none: the tray is made in code
  bool private_os_api = false;       // read only by another operating system
  bool with_global_page_api = true;  // the page API object is a global of every page
  bool other_os_option = false;   // read only by another operating system
};

inline constexpr std::string_view kDefaultUpdateHost = "api.quill-talk.app";
inline constexpr std::string_view kUpdatePath =
    "/api/update/check?current={{current_version}}&target={{target}}&arch={{arch}}";
// The maker's minisign public key: base64 of the two-line key file text.
extern const std::string_view kDefaultUpdatePubkey;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // one: "https://" + host + kUpdatePath
  std::string pubkey;                  // base64 of the minisign public key file
  std::string windows_install_mode = "passive";

  // {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}
  nlohmann::ordered_json to_json() const;
};

// A minisign public key as the updater verifies with it.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> ed25519{};
};
// Decodes the "pubkey" setting form (base64 of the key file text).
Result<MinisignPublicKey> decode_minisign_pubkey(std::string_view base64_text);

// The updater settings: host from QUILL_TALK_UPDATE_HOST (a bare host with an
// optional port) and key from QUILL_TALK_UPDATE_PUBKEY when set and valid,
// the built-in values otherwise; an invalid override is reported through
// `warn` and ignored.
UpdaterSettings updater_settings_from_env(const std::function<void(const std::string&)>& warn = {});

struct Settings {
  Identity identity;
  BuildSection build;
  BundleSection bundle;
  AppSettings app;
  UpdaterSettings updater;  // the one plugin entry, under "updater"

  // The plugin section: {"updater": {...}}.
  nlohmann::ordered_json plugins() const;
};

// ---------------------------------------------------------------------------
// Permission catalogue

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> allowed_scope;
  std::optional<std::vector<nlohmann::json>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // references, in the set's own order
};

struct NamespaceManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::optional<nlohmann::json> scope_schema;
};

// One permission reached by expanding a reference, with its namespace.
struct ReachedPermission {
  std::string ns;
  const Permission* permission = nullptr;
};

class PermissionCatalog {
 public:
  std::map<std::string, NamespaceManifest> namespaces;  // byte order of the name

  const NamespaceManifest* find(std::string_view ns) const;
  const Permission* permission(std::string_view ns, std::string_view identifier) const;
  // "default" gives the default set, any other identifier is sought in `sets`.
  const PermissionSet* set(std::string_view ns, std::string_view identifier) const;

  // Expands a reference ("ns:identifier", or a bare identifier of
  // `context_ns`) into the permissions it stands for, member by member.
  // A reference to a missing namespace, permission or set is an error.
  Result<std::vector<ReachedPermission>> expand(std::string_view reference, std::string_view context_ns = {}) const;
};

PermissionCatalog build_permission_catalog();

// "plugin:" + namespace without a leading "core:" + "|" + command.
std::string plugin_key(std::string_view ns, std::string_view command);

// ---------------------------------------------------------------------------
// Command grants

// A shell-style wildcard pattern ("*", "**", "?", "[a-z]", "[!x]").
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view text);
  bool matches(std::string_view subject) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { Literal, Any, AnyRun, Class } kind = Literal;
    char ch = 0;  // Literal
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // Class
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// Where the calling page comes from.
enum class Origin { Local, Remote };

struct WindowGrant {
  Origin origin = Origin::Local;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope;
};

struct GrantScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CommandGrants {
  std::map<std::string, std::vector<WindowGrant>> allowed;
  std::map<std::string, std::vector<WindowGrant>> denied;
  std::map<std::uint64_t, GrantScope> scope_table;
  std::map<std::string, std::vector<GrantScope>> global_scopes;
  bool app_commands_checked = false;
};

// A capability as declared: the windows it covers and its permission references.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  Origin origin = Origin::Local;
  std::vector<std::string> permissions;
};

// The program's one capability, "overlay-panel".
const Capability& overlay_panel_capability();

// Resolves a capability against the catalogue into the grant tables.
Result<CommandGrants> resolve_capability(const PermissionCatalog& catalog, const Capability& capability);

// The calling page of a command.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label = {};
  Origin origin = Origin::Local;
};

// Decides a page's call of a command key. Keys that do not begin with
// "plugin:" are the program's own commands, open to every page while
// `app_commands_checked` is false. A "plugin:" key runs only when `allowed`
// holds an entry for it whose origin fits and one of whose window (or web
// view) patterns matches the caller, and no `denied` entry matches.
// Refusal text: "Command <key> not allowed by ACL".
Status check_command(const CommandGrants& grants, const Caller& caller, std::string_view key);

// ---------------------------------------------------------------------------
// Embedded pages

// One embedded file: its path below the page folder with a leading "/", the
// Brotli stream of its bytes (constant data of the program) and its size
// once decompressed.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;
};

// A file as served: fresh bytes and the MIME type for its extension.
struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string_view mime_type;
};

// The MIME type of a path by its extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes);

  // The shell's set-up call; there is nothing to prepare.
  void setup() const {}
  // Exact match of the path (with its leading "/"); decompresses on every call.
  std::optional<Asset> get(std::string_view path) const;
  const std::vector<AssetEntry>& entries() const { return entries_; }
  // "'sha256-<base64>'" for every page script, in path order.
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  // The hashes that apply to one page: the script hashes plus its inline-script
  // hashes (there are none).
  std::vector<std::string> csp_hashes(std::string_view page_path) const;
  const std::map<std::string, std::vector<std::string>>& inline_hashes() const { return inline_hashes_; }

 private:
  std::vector<AssetEntry> entries_;  // sorted by path
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>> inline_hashes_;
};

// The table of the files embedded at build time from dist/.
AssetTable embedded_asset_table();

// ---------------------------------------------------------------------------
// Icons

// An RGBA image (8 bits per channel, row by row) referring to constant data.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The shell's default icon for its windows: 32 x 32 RGBA.
Image default_window_icon();

// PNG images of the tray, 32 x 32: the idle icon and the four frames of the
// busy animation.
extern const std::span<const std::uint8_t> TRAY_ICON_IDLE;
extern const std::array<std::span<const std::uint8_t>, 4> TRAY_FRAMES;

// ---------------------------------------------------------------------------
// The manifest

struct PermissionAuthority {
  PermissionCatalog catalog;
  CommandGrants grants;
};

struct AppManifest {
  Settings settings;
  PackageRecord package;
  Image default_window_icon;
  PermissionAuthority authority;
  AssetTable assets;

  const WindowDeclaration* window(std::string_view label) const;
  // The access check for a page's call of `key` from the window `window_label`.
  Status check_plugin_command(std::string_view window_label, std::string_view key, Origin origin = Origin::Local,
                              std::string_view webview_label = {}) const;
};

inline constexpr std::size_t kBuilderStackBytes = 8u * 1024u * 1024u;

// What the manifest is built from besides the asset table, and the stack of
// its thread; tests replace them to make the build or the thread fail.
struct ManifestInputs {
  std::string_view version_text = kVersionText;
  std::size_t stack_bytes = kBuilderStackBytes;
};

// Builds the manifest: settings, package information, catalogue, grants,
// then the record itself, which takes over the asset table.
Result<AppManifest> build_app_context(AssetTable assets, const ManifestInputs& inputs = {});

// Body of the manifest-building thread: builds into `slot`.
void run_app_context_builder(std::optional<Result<AppManifest>>& slot, AssetTable assets,
                             const ManifestInputs& inputs = {});

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails (with the system's error text) when the thread cannot be started.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Start-up's step: builds the manifest on its own 8 MiB thread. When the
// thread cannot be started it writes "unable to create thread with 8MiB
// stack: <reason>" to standard error and exits with code 101; when the build
// fails it writes one line to standard error and exits with code 101.
AppManifest build_manifest_or_exit(AssetTable assets, const ManifestInputs& inputs = {});

}  // namespace quill::manifest
