// Identity, window declarations, and the security, application and updater
// settings of the manifest.
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"

namespace quill::manifest {

// ---- semantic versions

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Keeps empty parts and returns at least one, so "1..2" gives "1", "" and "2", and "" gives one
// empty part; the callers rely on this to notice missing numbers and identifiers. The parts are
// views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Reads one of the three version numbers. `whole` is the full version text and serves only the
// error messages.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view whole) {
  if (part.empty()) return fail(fmt::format("invalid version '{}': empty number", whole));
  if (part.size() > 1 && part[0] == '0') return fail(fmt::format("invalid version '{}': leading zero", whole));
  std::uint64_t v = 0;
  for (char c : part) {
    if (!is_digit(c)) return fail(fmt::format("invalid version '{}': unexpected character '{}'", whole, c));
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v =
    // 1844674407370955161, the digit 5 still passes and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return fail(fmt::format("invalid version '{}': number too large", whole));
    v = v * 10 + d;
  }
  return v;
}

// Checks a dot-separated pre-release or build part. An empty part fails as well, since split then
// yields one empty identifier, so "1.2.3-" and "1.2.3+" are both refused.
Status check_identifiers(std::string_view ids, bool numeric_rule, std::string_view whole) {
  for (auto id : split(ids, '.')) {
    if (id.empty()) return fail(fmt::format("invalid version '{}': empty identifier", whole));
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return fail(fmt::format("invalid version '{}': unexpected character '{}'", whole, c));
      numeric = numeric && is_digit(c);
    }
    // Only all-digit identifiers fall under this rule: in a pre-release "01" is refused, while "0"
    // and "01a" pass. Build metadata is checked with the rule off, so "+01" is accepted.
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0')
      return fail(fmt::format("invalid version '{}': leading zero", whole));
  }
  return {};
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off before looking for a hyphen, because it may contain hyphens itself:
  // "1.2.3+a-b" has build "a-b" and no pre-release. A second '+' stays in the build part and fails
  // the character check.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto st = check_identifiers(rest.substr(plus + 1), false, text);
    if (!st) return fail(st.error());
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // The first hyphen ends the numbers and later ones belong to the pre-release, so "1.0.0-x-y"
  // gives pre "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto st = check_identifiers(rest.substr(dash + 1), true, text);
    if (!st) return fail(st.error());
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  auto nums = split(rest, '.');
  if (nums.size() != 3) return fail(fmt::format("invalid version '{}': expected major.minor.patch", text));
  std::uint64_t* out[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(nums[static_cast<size_t>(i)], text);
    if (!n) return fail(n.error());
    *out[i] = *n;
  }
  return v;
}

// ---- window declarations

const std::vector<WindowDeclaration>& window_declarations() {
  // Built once, on the first call, and unchanged afterwards, so references and pointers into the
  // list stay valid for later callers.
  static const std::vector<WindowDeclaration> windows = [] {
    WindowDeclaration overlay;
    overlay.label = std::string(kOverlayLabel);
    overlay.page = "index.html";
    overlay.title = "quill-talk overlay";
    overlay.x = 0;
    overlay.y = 0;
    overlay.width = 200;
    overlay.height = 64;
    overlay.visible = false;
    overlay.focus = false;
    overlay.resizable = false;
    overlay.decorations = false;
    overlay.transparent = true;
    overlay.shadow = false;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;

    WindowDeclaration panel;
    panel.label = std::string(kPanelLabel);
    panel.page = "panel.html";
    panel.title = "MIVO · Talvo";
    panel.center = true;
    panel.width = 360;
    panel.height = 396;
    panel.visible = false;
    panel.resizable = false;
    panel.maximizable = false;
    panel.decorations = false;
    return std::vector<WindowDeclaration>{overlay, panel};
  }();
  return windows;
}

// Matches the label exactly. The result points into the static list, so the caller must not free
// it; an unknown label gives nullptr.
const WindowDeclaration* find_window(std::string_view label) {
  for (const auto& w : window_declarations())
    if (w.label == label) return &w;
  return nullptr;
}

// ---- updater

// "untrusted comment: minisign public key: D61217A840F62458\n" + key line, base64.
const std::string_view kDefaultUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEQ2MTIxN0E4NDBGNjI0NTgKUldSWUpQWkFxQmNTMW5aU0ppYnNIcjVY"
    "VkNiZnVvVnBzMURJQmtYZW1LUVh4VjZNVktaRTBDcWgK";

namespace {

Result<std::string> base64_decode(std::string_view text) {
  // Four characters decode to three bytes; the extra three leave room for an incomplete last
  // group. For 56 characters this reserves 45 bytes, later cut to the decoded length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so a space or line break stops the decoder. Comparing
  // `end` with the end of the text then rejects input that was only partly consumed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("not valid base64");
  out.resize(len);
  return out;
}

// A host name or address with an optional ":port"; nothing that could change
// the scheme, path or credentials of the address.
bool valid_host(std::string_view host) {
  // The last colon starts the port. Without a colon, substr takes the whole text as the name; with
  // several, the earlier ones stay in the name and fail the character check, so bare IPv6
  // addresses are refused.
  auto colon = host.rfind(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!(is_ident_char(c) || c == '.')) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = host.substr(colon + 1);
  // At most five digits keeps n at 99999 or below, so the sum cannot overflow before the range
  // check: "65535" passes, "65536" and "0" do not.
  if (port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

// Base64 is undone twice: once for the two-line text, then again for its second line, which holds
// the binary key.
Result<MinisignPublicKey> decode_minisign_pubkey(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return fail("update public key: not valid base64");
  auto lines = split(*text, '\n');
  // Two lines, each ended by a line feed: the split leaves one empty tail.
  if (lines.size() != 3 || !lines[2].empty()) return fail("update public key: expected two lines");
  if (lines[0].substr(0, 18) != "untrusted comment:") return fail("update public key: missing comment line");
  auto key = base64_decode(lines[1]);
  // The 42 bytes are a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key, which
  // fixes the copy offsets 2 and 10 below.
  if (!key || key->size() != 42) return fail("update public key: key line is not a minisign public key");
  if (key->substr(0, 2) != "Ed") return fail("update public key: unsupported signature algorithm");
  MinisignPublicKey pk;
  std::copy(key->begin() + 2, key->begin() + 10, pk.key_id.begin());
  std::copy(key->begin() + 10, key->end(), pk.ed25519.begin());
  return pk;
}

nlohmann::ordered_json UpdaterSettings::to_json() const {
  nlohmann::ordered_json j;
  j["endpoints"] = endpoints;
  j["pubkey"] = pubkey;
  j["windows"] = {{"installMode", windows_install_mode}};
  return j;
}

// Host and key are overridden independently, and a rejected value falls back to its built-in one.
// A variable set to empty text counts as set, so it is rejected with a warning; `warn` itself may
// be empty.
UpdaterSettings updater_settings_from_env(const std::function<void(const std::string&)>& warn) {
  std::string host(kDefaultUpdateHost);
  if (const char* env = std::getenv("QUILL_TALK_UPDATE_HOST")) {
    if (valid_host(env))
      host = env;
    else if (warn)
      warn("QUILL_TALK_UPDATE_HOST is not a host name with an optional port; using the built-in update host");
  }
  std::string pubkey(kDefaultUpdatePubkey);
  if (const char* env = std::getenv("QUILL_TALK_UPDATE_PUBKEY")) {
    // Decoding serves only as a check here: the settings keep the original base64 text, not the
    // decoded key.
    if (auto pk = decode_minisign_pubkey(env))
      pubkey = env;
    else if (warn)
      warn(fmt::format("QUILL_TALK_UPDATE_PUBKEY ignored ({}); using the built-in update key", pk.error()));
  }
  UpdaterSettings s;
  s.endpoints.push_back(fmt::format("https://{}{}", host, kUpdatePath));
  s.pubkey = std::move(pubkey);
  s.windows_install_mode = "passive";
  return s;
}

nlohmann::ordered_json Settings::plugins() const {
  nlohmann::ordered_json j;
  j["updater"] = updater.to_json();
  return j;
}

}  // namespace quill::manifest
