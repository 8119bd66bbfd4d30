// The manifest as the shell receives it: identity, windows, settings, the
// embedded pages and icons, and its assembly on the 8 MiB builder thread.
#include <gtest/gtest.h>
#include <png.h>
#ifdef _WIN32
#include "platform/windows/win.h"
#else
#include <pthread.h>
#endif
#include <sodium.h>

#include <filesystem>
#include <set>
#include <thread>

#include "manifest/manifest.h"
#include "site_config.h"
#include "test_util.h"

using namespace quill;
using namespace quill::manifest;

namespace {

// Both folders hang off the source folder macro, so the tests compare the embedded data with the
// files in the source tree.
const std::filesystem::path kDist = std::filesystem::path(QUILL_SOURCE_DIR) / "dist";
const std::filesystem::path kIcons = std::filesystem::path(QUILL_SOURCE_DIR) / "icons";

// Copies byte for byte, zero bytes included, so binary assets such as the PNG logo compare
// correctly too.
std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// ---- identity

struct SemverCase {
  const char* text;
  bool ok;
  // Compared only when ok is true; the rejected rows leave it empty.
  SemVer want;
};

TEST(SemVer, ParsesValidAndRejectsInvalidVersions) {
  // The rows pair up around each limit. 18446744073709551615 fills a 64-bit number, and one more
  // must be refused rather than wrap to 0. A leading zero is refused in the core ("01.2.3") and in
  // a numeric pre-release ("1.2.3-01"), yet "build.007" keeps its zeros because build metadata is
  // plain text.
  const SemverCase cases[] = {
      {"0.6.3", true, {0, 6, 3, "", ""}},
      {"1.2.3-beta.1", true, {1, 2, 3, "beta.1", ""}},
      {"1.2.3-rc-1+build.007", true, {1, 2, 3, "rc-1", "build.007"}},
      {"10.20.30+meta", true, {10, 20, 30, "", "meta"}},
      {"18446744073709551615.0.0", true, {UINT64_MAX, 0, 0, "", ""}},
      {"18446744073709551616.0.0", false, {}},
      {"", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"v1.2.3", false, {}},
      {"01.2.3", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3+", false, {}},
      {"1.2.3-a..b", false, {}},
      {"1.2.3-a_b", false, {}},
      {" 1.2.3", false, {}},
      {"1.-2.3", false, {}},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(bool(v), c.ok) << c.text;
    // Needs both conditions: a valid text that failed to parse has no value to read, and a bad
    // text that parsed has already failed the check above.
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want) << c.text;
      // Printing must give back the exact input, so no part may be normalised or lost while
      // parsing.
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}

// ---- windows

TEST(WindowDeclarations, OverlayThenPanelWithTheirFlags) {
  // Held by reference, and so are o and p below, because the find_window check at the end compares
  // addresses: a copy of the panel entry would never match.
  const auto& w = window_declarations();
  // Stops the test here on a wrong count, since the next lines index entries 0 and 1.
  ASSERT_EQ(w.size(), 2u);
  const WindowDeclaration& o = w[0];
  EXPECT_EQ(o.label, "overlay");
  EXPECT_EQ(o.page, "index.html");
  EXPECT_EQ(o.title, "quill-talk overlay");
  EXPECT_EQ(o.x, 0.0);
  EXPECT_EQ(o.y, 0.0);
  EXPECT_FALSE(o.center);
  EXPECT_EQ(o.width, 200);
  EXPECT_EQ(o.height, 64);
  const WindowDeclaration& p = w[1];
  EXPECT_EQ(p.label, "panel");
  EXPECT_EQ(p.page, "panel.html");
  EXPECT_EQ(p.title, "MIVO · Talvo");
  // The panel leaves its position to centring, while the overlay is placed at 0,0 with centring
  // off.
  EXPECT_FALSE(p.x || p.y);
  EXPECT_TRUE(p.center);
  EXPECT_EQ(p.width, 360);
  EXPECT_EQ(p.height, 396);
  for (const auto* d : {&o, &p}) EXPECT_FALSE(d->min_width || d->min_height || d->max_width || d->max_height);

  // One row checks the same flag on both windows. The member pointer picks the field and the name
  // only labels a failure, so a new flag needs just one more row.
  struct Flag {
    const char* name;
    bool WindowDeclaration::*field;
    bool overlay, panel;
  };
  const Flag flags[] = {
      {"create", &WindowDeclaration::create, true, true},
      {"visible", &WindowDeclaration::visible, false, false},
      {"focus", &WindowDeclaration::focus, false, true},
      {"focusable", &WindowDeclaration::focusable, true, true},
      {"resizable", &WindowDeclaration::resizable, false, false},
      {"maximizable", &WindowDeclaration::maximizable, true, false},
      {"minimizable", &WindowDeclaration::minimizable, true, true},
      {"closable", &WindowDeclaration::closable, true, true},
      {"decorations", &WindowDeclaration::decorations, false, false},
      {"transparent", &WindowDeclaration::transparent, true, false},
      {"shadow", &WindowDeclaration::shadow, false, true},
      {"always_on_top", &WindowDeclaration::always_on_top, true, false},
      {"skip_taskbar", &WindowDeclaration::skip_taskbar, true, false},
      {"drag_drop_enabled", &WindowDeclaration::drag_drop_enabled, true, true},
      {"general_autofill", &WindowDeclaration::general_autofill, true, true},
      {"fullscreen", &WindowDeclaration::fullscreen, false, false},
      {"maximized", &WindowDeclaration::maximized, false, false},
      {"always_on_bottom", &WindowDeclaration::always_on_bottom, false, false},
      {"visible_on_all_workspaces", &WindowDeclaration::visible_on_all_workspaces, false, false},
      {"content_protected", &WindowDeclaration::content_protected, false, false},
  };
  // The dot binds tighter than the member-pointer operator, so f.field is read first and then
  // applied to the window.
  for (const auto& f : flags) {
    EXPECT_EQ(o.*f.field, f.overlay) << "overlay " << f.name;
    EXPECT_EQ(p.*f.field, f.panel) << "panel " << f.name;
  }
  EXPECT_EQ(find_window("panel"), &p);
  EXPECT_EQ(find_window("wechat-login"), nullptr);
}

// ---- settings

TEST(UpdaterSettings, BuiltInEndpointKeyAndInstallMode) {
  // Neither variable gets a value here, so a setting in the shell that runs the tests cannot
  // replace the built-in host or key.
  test::ScopedEnv host("QUILL_TALK_UPDATE_HOST", std::nullopt);
  test::ScopedEnv key("QUILL_TALK_UPDATE_PUBKEY", std::nullopt);
  auto s = updater_settings_from_env();
  auto j = s.to_json();
  // fmt halves doubled braces: the four around current_version come out as two, leaving
  // {{current_version}} in the address as a placeholder to be filled in later. Comparing the whole
  // dump also fixes the order of the keys.
  EXPECT_EQ(j.dump(), fmt::format("{{\"endpoints\":[\"https://{}/api/update/check?current={{{{current_version}}}}"
                                  "&target={{{{target}}}}&arch={{{{arch}}}}\"],\"pubkey\":\"{}\","
                                  "\"windows\":{{\"installMode\":\"passive\"}}}}",
                                  kDefaultUpdateHost, kDefaultUpdatePubkey));
  // 152 base64 characters stand for 152 / 4 * 3 = 114 bytes without padding, the length expected
  // again after decoding below.
  EXPECT_EQ(s.pubkey.size(), 152u);
  auto pk = decode_minisign_pubkey(s.pubkey);
  ASSERT_TRUE(pk) << pk.error().chain();
  // The key id the comment line names, printed as minisign prints it.
  std::string id;
  // The key id is stored with its lowest byte first, so the loop runs from byte 7 down to 0 and
  // pads each byte to two digits, giving 16 hex digits.
  for (int i = 7; i >= 0; --i) id += fmt::format("{:02X}", pk->key_id[static_cast<size_t>(i)]);
  // Exactly as large as the decoded text: 40 characters of comment, 16 of key id, a line feed, 56
  // of key and a last line feed make 114. A longer text would not fit and the decoder would report
  // failure.
  std::string text(114, '\0');
  size_t len = 0;
  // With no end pointer passed, libsodium fails on trailing characters it could not decode, so a
  // zero result means that the whole string was valid base64.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), s.pubkey.data(),
                              s.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 114u);
  // Ties the two lines of the key together: the id decoded from the key bytes must be the one its
  // comment line shows.
  EXPECT_EQ(text.substr(0, text.find('\n')), "untrusted comment: minisign public key: " + id);
}

TEST(UpdaterSettings, EnvironmentOverridesWhenValid) {
  // A key made by minisign for tests: "untrusted comment: ...\nRWQ...\n".
  const std::string other =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDYxMjE3QTg0MEY2MjQ1OApSV1JZSlBaQXFCY1MxblpTSmlic0hyNVhWQ2"
      "JmdW9WcHMxRElCa1hlbUtRWHhWNk1WS1pFMENxaAo=";
  test::ScopedEnv host("QUILL_TALK_UPDATE_HOST", "127.0.0.1:8443");
  test::ScopedEnv key("QUILL_TALK_UPDATE_PUBKEY", other);
  std::vector<std::string> warnings;
  // The callback gathers the warnings; overrides that are accepted must not cause one.
  auto s = updater_settings_from_env([&](const std::string& w) { warnings.push_back(w); });
  EXPECT_TRUE(warnings.empty());
  ASSERT_EQ(s.endpoints.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // also shows that the port is kept.
  EXPECT_EQ(s.endpoints[0].rfind("https://127.0.0.1:8443/api/update/check?current=", 0), 0u);
  EXPECT_EQ(s.pubkey, other);
}

TEST(UpdaterSettings, InvalidOverridesAreIgnoredWithAWarning) {
  // Each value breaks the host[:port] form in its own way: a path, a user part, port 0, a port
  // above 65535, a space, and a colon with no port after it.
  for (const char* bad_host : {
#ifndef _WIN32
           "",  // on Windows an empty value removes the variable
#endif
           "evil.example/path?x=", "user@host", "host:0", "host:70000", "a b", "host:"}) {
    test::ScopedEnv host("QUILL_TALK_UPDATE_HOST", bad_host);
    test::ScopedEnv key("QUILL_TALK_UPDATE_PUBKEY", "bm90IGEga2V5Cg==");
    std::vector<std::string> warnings;
    auto s = updater_settings_from_env([&](const std::string& w) { warnings.push_back(w); });
    // Host and key are both bad in each round, so two warnings show that rejecting the host does
    // not end the check of the key.
    EXPECT_EQ(warnings.size(), 2u) << bad_host;
    // The slash after the host is part of the prefix, so nothing from the bad value can have been
    // appended to the default host.
    EXPECT_EQ(s.endpoints[0].rfind(fmt::format("https://{}/", kDefaultUpdateHost), 0), 0u) << bad_host;
    EXPECT_EQ(s.pubkey, kDefaultUpdatePubkey);
  }
}

TEST(UpdaterSettings, MalformedKeysAreRejected) {
  // Wraps a two-line key text in base64, the form that decode_minisign_pubkey takes.
  auto b64 = [](const std::string& text) {
    std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The libsodium length counts the closing zero byte. Left in the string, it would be a
    // character outside the base64 alphabet and spoil every case.
    out.pop_back();
    return out;
  };
  const std::string line = "RWRYJPZAqBcS1nZSJibsHr5XVCbfuoVps1DIBkXemKQXxV6MVKZE0Cqh";
  // The accepted form comes first, which shows that the rejections below come from their one
  // change and not from the helper or the key line.
  EXPECT_TRUE(decode_minisign_pubkey(b64("untrusted comment: k\n" + line + "\n")));
  // In order: no final line feed, a wrong comment prefix, a third line, a key line that is too
  // short, and the changed algorithm tag.
  for (const std::string& text : std::vector<std::string>{"untrusted comment: k\n" + line, "comment: k\n" + line + "\n",
                                  "untrusted comment: k\n" + line + "\nextra\n", "untrusted comment: k\nRWRY\n",
                                  // same length, other algorithm tag ("ED" -> base64 "RUQ")
                                  "untrusted comment: k\nRUR" + line.substr(3) + "\n"}) {
    EXPECT_FALSE(decode_minisign_pubkey(b64(text))) << text;
  }
  // Not base64 at all, so it fails before there are any lines to look at.
  EXPECT_FALSE(decode_minisign_pubkey("!!!"));
}

// ---- embedded pages

std::vector<std::filesystem::path> dist_files() {
  // Lists regular files at every depth and leaves out the folders themselves. The order is
  // whatever the file system gives, so callers must not rely on it.
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kDist))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

// A file of the web folder as the program carries it: the pages' text files
// with the build settings written in.
std::string built(const std::filesystem::path& f) {
  std::string text = test::read_file(f);
  auto ext = f.extension();
  // Other types, such as images, come back untouched, so the token is never searched for in binary
  // data.
  if (ext != ".html" && ext != ".js" && ext != ".css") return text;
  const std::string token = "@QUILL_SITE_URL@";
  // Each search starts again from the beginning, so the loop ends only because the site address
  // does not itself contain the token.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token))
    text.replace(at, token.size(), quill::kSiteUrl);
  return text;
}

TEST(AssetTable, ThePanelShowsTheSiteAddress) {
  auto page = embedded_asset_table().get("/panel.html");
  ASSERT_TRUE(page);
  std::string text = as_text(page->bytes);
  EXPECT_NE(text.find(std::string("<span class=\"support-link\">") + quill::kSiteUrl + "</span>"), std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("title=\"点击打开官网 ") + quill::kSiteUrl + "\""), std::string::npos) << text;
  // Looks for the common start of the placeholders, so one with another name left in the page
  // would fail as well.
  EXPECT_EQ(text.find("@QUILL_"), std::string::npos);
}

TEST(AssetTable, EveryFileOfTheWebFolderRoundTrips) {
  AssetTable table = embedded_asset_table();
  auto files = dist_files();
  // Together with the lookup of each file below, equal counts mean that the table holds no entry
  // without a file behind it.
  EXPECT_EQ(table.entries().size(), files.size());
  // Named outright because an empty folder and an empty table would otherwise agree and pass the
  // loop below.
  for (const char* page : {"/index.html", "/overlay.js", "/overlay.css", "/panel.html", "/panel.js", "/panel.css",
                           "/brand-logo.png"}) {
    EXPECT_TRUE(table.get(page)) << page;
  }
  for (const auto& f : files) {
    // The generic form uses forward slashes on Windows too, as the table's paths do.
    std::string path = "/" + std::filesystem::relative(f, kDist).generic_string();
    auto asset = table.get(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(as_text(asset->bytes), built(f)) << path;
    EXPECT_EQ(asset->mime_type, mime_type_for(path));
  }
  // Every request decompresses afresh: two answers are two buffers.
  auto a = table.get("/index.html"), b = table.get("/index.html");
  EXPECT_EQ(a->bytes, b->bytes);
  // Both answers are still alive here, so different addresses cannot come from one buffer being
  // freed and used again.
  EXPECT_NE(a->bytes.data(), b->bytes.data());
}

TEST(AssetTable, OnlyTheExactPathIsFound) {
  // The lookup does not tidy the path: no added or doubled slash, no folding of case, no resolving
  // of "/./", and no index page for "/".
  AssetTable table = embedded_asset_table();
  for (const char* path : {"index.html", "/nothing.html", "", "/", "/INDEX.html", "/index.html/", "//index.html",
                           "/index.htm", "/./index.html"}) {
    EXPECT_FALSE(table.get(path)) << path;
  }
}

TEST(AssetTable, StoredBytesAreBrotliStreams) {
  AssetTable table = embedded_asset_table();
  for (const auto& e : table.entries()) {
    EXPECT_EQ(e.path.front(), '/');
    EXPECT_FALSE(e.compressed.empty());
    // The leading slash is cut off because joining a folder with a path that starts at the root
    // would discard the folder. The recorded size is that of the decompressed text after the site
    // address is written in, not that of the file on disk.
    EXPECT_EQ(e.size, built(kDist / std::string(e.path.substr(1))).size()) << e.path;
  }
  // A damaged stream, or one whose length is not the recorded size, is
  // reported as not found rather than served.
  const std::vector<std::uint8_t> junk{0x1b, 0x01, 0x02, 0x03};
  // Decodes to no bytes, as /empty.txt shows with its recorded size of 0. The same stream recorded
  // as 5 bytes must therefore be refused.
  const std::vector<std::uint8_t> empty_stream{0x3f};
  AssetTable table2({{"/x.js", junk, 10}, {"/empty.txt", empty_stream, 0}, {"/short.txt", empty_stream, 5}}, {});
  EXPECT_FALSE(table2.get("/x.js"));
  EXPECT_FALSE(table2.get("/short.txt"));
  auto empty = table2.get("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  auto logo = table.get("/brand-logo.png");
  ASSERT_TRUE(logo);
  // The assertion above has found this path in the same table, so the search cannot end without a
  // match.
  auto logo_entry = *std::find_if(table.entries().begin(), table.entries().end(),
                                  [](const AssetEntry& e) { return e.path == "/brand-logo.png"; });
  // The opposite of /short.txt: the stream yields one byte more than recorded, and the answer must
  // be nothing rather than a picture cut short.
  AssetTable longer({{"/logo.png", logo_entry.compressed, logo_entry.size - 1}}, {});
  EXPECT_FALSE(longer.get("/logo.png"));
}

TEST(AssetTable, ScriptHashesAreTheSha256OfEachPageScript) {
  AssetTable table = embedded_asset_table();
  std::vector<std::string> want;
  // A set sorts the paths, which fixes the order of the expected hashes: /overlay.js comes before
  // /panel.js. script_hashes() must return them in that same order.
  std::set<std::string> scripts;
  // The length test comes first because subtracting 3 from a shorter size would wrap around to a
  // huge offset.
  for (const auto& e : table.entries())
    if (e.path.size() > 3 && e.path.substr(e.path.size() - 3) == ".js") scripts.insert(std::string(e.path));
  EXPECT_TRUE(scripts.count("/overlay.js") && scripts.count("/panel.js"));
  for (const auto& path : scripts) {
    auto asset = table.get(path);
    ASSERT_TRUE(asset);
    unsigned char digest[crypto_hash_sha256_BYTES];
    // Hashes the decompressed bytes, the form in which the script is handed out; a hash of the
    // stored stream would not match it.
    crypto_hash_sha256(digest, asset->bytes.data(), asset->bytes.size());
    // 32 digest bytes become 44 base64 characters, and the macro adds one for the closing zero
    // that the string conversion below depends on.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    want.push_back("'sha256-" + std::string(b64) + "'");
  }
  EXPECT_EQ(table.script_hashes(), want);
  // 44 characters of base64, 8 for the opening quote and "sha256-", and 1 for the closing quote
  // make 53.
  for (const auto& h : table.script_hashes()) EXPECT_EQ(h.size(), 53u);
  EXPECT_TRUE(table.inline_hashes().empty());
  // With no inline hashes in the table, the page's list is just the script hashes.
  EXPECT_EQ(table.csp_hashes("/index.html"), want);
}

TEST(AssetTable, MimeTypes) {
  // The extension is matched without regard to case and only in the last path segment:
  // "/dir.js/file" has a dot in its folder name but still gets the fallback type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},  {"/overlay.js", "text/javascript"}, {"/panel.css", "text/css"},
      {"/brand-logo.png", "image/png"}, {"/a/b.SVG", "image/svg+xml"},  {"/x.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"}, {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

// ---- icons

struct Decoded {
  // Zero width and height mean that decoding failed, so callers check the size before they touch
  // the pixels.
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Decoded decode_png(std::span<const std::uint8_t> bytes) {
  // libpng wants the structure zeroed and the version set before the first call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return d;
  // Chosen after the header is read and before the buffer is sized, because the size macro depends
  // on the format. In RGBA a 32 by 32 picture takes 32 * 32 * 4 = 4096 bytes.
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  // A failure here returns a fresh empty result, so a partly filled buffer never reaches the
  // caller.
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) return {};
  d.width = img.width;
  d.height = img.height;
  return d;
}

TEST(Icons, DefaultWindowIconIsTheDecoded32PixelIcon) {
  Image icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::string file = test::read_file(kIcons / "32x32.png");
  // The span only points into the file's text, which has to stay alive until the decoder returns.
  Decoded d = decode_png({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
  EXPECT_EQ(d.rgba, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()));
}

// The tray's pictures: an opaque green disc for idle; for busy a red disc
// (frame A) and its two fainter forms (B with a faint ring, C with a halo
// reaching the edges), played A, B, C, B.
TEST(Icons, TrayImagesAreTheGreenDiscAndTheRedPulse) {
  struct Px {
    int x, y;
    std::uint8_t r, g, b, a;  // a = 0: transparent, colour not looked at
    int tolerance;            // of the alpha
  };
  struct Case {
    const char* name;
    std::span<const std::uint8_t> png;
    std::vector<Px> pixels;
  };
  // Points are written as 16 plus the distance from the centre, so the shapes can be read off.
  // Idle is solid at 10 and clear at 14; A is solid at 7 and clear at 11; B is clear at 10 between
  // its centre and the ring at 13; C still has alpha 30 at the edges.
  const Case cases[] = {
      {"idle", TRAY_ICON_IDLE,
       {{16, 16, 0x34, 0xC7, 0x59, 255, 0}, {16 + 10, 16, 0x34, 0xC7, 0x59, 255, 0}, {16 + 14, 16, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0}}},
      {"A", TRAY_FRAMES[0],
       {{16, 16, 0xFF, 0x3B, 0x30, 255, 0}, {16 + 7, 16, 0xFF, 0x3B, 0x30, 255, 0}, {16 + 11, 16, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0}}},
      {"B", TRAY_FRAMES[1],
       {{16, 16, 0xFF, 0x3B, 0x30, 200, 1}, {16 + 10, 16, 0, 0, 0, 0, 0}, {16 + 13, 16, 0xFF, 0x3B, 0x30, 65, 3},
        {0, 0, 0, 0, 0, 0, 0}}},
      {"C", TRAY_FRAMES[2],
       {{16, 16, 0xFF, 0x3B, 0x30, 140, 1}, {16 + 12, 16, 0xFF, 0x3B, 0x30, 30, 2}, {0, 16, 0xFF, 0x3B, 0x30, 30, 2},
        {16, 0, 0xFF, 0x3B, 0x30, 30, 2}}},
  };
  for (const auto& c : cases) {
    Decoded d = decode_png(c.png);
    // A picture that failed to decode has width 0 and stops the test here, before the empty pixel
    // buffer is indexed.
    ASSERT_EQ(d.width, 32u) << c.name;
    ASSERT_EQ(d.height, 32u) << c.name;
    for (const auto& p : c.pixels) {
      // Rows of 32 pixels at 4 bytes each: the point 16,16 starts at (16 * 32 + 16) * 4 = 2112,
      // with alpha as its fourth byte.
      const std::uint8_t* px = &d.rgba[(static_cast<size_t>(p.y) * 32 + static_cast<size_t>(p.x)) * 4];
      // A tolerance of 0 demands the exact alpha; the faint shapes are allowed a few steps.
      EXPECT_NEAR(px[3], p.a, p.tolerance) << c.name << " at " << p.x << "," << p.y;
      if (p.a == 0) continue;
      EXPECT_EQ(px[0], p.r) << c.name << " at " << p.x << "," << p.y;
      EXPECT_EQ(px[1], p.g) << c.name << " at " << p.x << "," << p.y;
      EXPECT_EQ(px[2], p.b) << c.name << " at " << p.x << "," << p.y;
    }
  }
  // The fourth entry plays B again.
  EXPECT_EQ(decode_png(TRAY_FRAMES[3]).rgba, decode_png(TRAY_FRAMES[1]).rgba);
}

// ---- assembly

TEST(BuildAppContext, AssemblesEveryPart) {
  auto m = build_app_context(embedded_asset_table());
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->settings.identity.product_name, "MIVO-Vizuz");
  EXPECT_EQ(m->settings.identity.version, "0.6.3");
  EXPECT_EQ(m->settings.identity.identifier, kIdentifier);
  EXPECT_EQ(m->settings.build.frontend_dist, "../dist");
  EXPECT_EQ(m->settings.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.ico", "icons/icon.icns"}));
  // The listed paths are relative to the source folder, so they are joined to it before looking on
  // disk.
  for (const auto& icon : m->settings.bundle.icons) EXPECT_TRUE(std::filesystem::exists(std::string(QUILL_SOURCE_DIR) + "/" + icon));
  EXPECT_EQ(m->package.name, m->settings.identity.product_name);
  EXPECT_EQ(m->package.version, (SemVer{0, 6, 3, "", ""}));
  EXPECT_EQ(m->package.description, "极简中英混排语音输入法 Windows 版");
  EXPECT_EQ(m->package.package_name, "quill-talk");
  EXPECT_FALSE(m->package.authors.empty());

  const SecuritySettings& sec = m->settings.app.security;
  EXPECT_FALSE(sec.csp || sec.dev_csp || sec.headers);
  EXPECT_FALSE(sec.freeze_prototype || sec.disable_csp_modification || sec.asset_protocol.enabled);
  EXPECT_TRUE(sec.asset_protocol.scope.empty() && sec.inline_capabilities.empty());
  EXPECT_EQ(sec.pattern, PagePattern::Plain);
  EXPECT_TRUE(m->settings.app.with_global_page_api);
  EXPECT_FALSE(m->settings.app.tray_icon || m->settings.app.private_os_api || m->settings.app.other_os_option);
  EXPECT_EQ(m->settings.plugins().size(), 1u);
  EXPECT_EQ(m->settings.plugins()["updater"]["windows"]["installMode"], "passive");

  ASSERT_TRUE(m->window("overlay"));
  EXPECT_EQ(m->window("overlay")->width, 200);
  EXPECT_FALSE(m->window("wechat-login"));
  EXPECT_EQ(m->authority.catalog.namespaces.size(), 12u);
  // The totals pin the whole permission set: a grant added or dropped by mistake shows up here
  // even if no line below names it. Change them along with the permission data.
  EXPECT_EQ(m->authority.grants.allowed.size(), 104u);
  EXPECT_TRUE(m->check_plugin_command("overlay", "plugin:window|set_size"));
  // A label with no declared window gets no permissions, and the refusal text is compared word for
  // word.
  EXPECT_EQ(m->check_plugin_command("wechat-login", "plugin:event|listen").error().outer(),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(m->default_window_icon.rgba.size(), 4096u);
  auto page = m->assets.get("/index.html");
  ASSERT_TRUE(page);
  // Compared with the raw file rather than built(), so this holds only while index.html contains
  // no site address token.
  EXPECT_EQ(as_text(page->bytes), test::read_file(kDist / "index.html"));
}

TEST(BuildAppContext, AVersionThatDoesNotParseStopsTheBuild) {
  // The version text is the first build option. The expected chain puts the failing step first and
  // its cause after it.
  auto m = build_app_context(embedded_asset_table(), {"0.6"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().chain(), "parse package version: invalid version '0.6': expected major.minor.patch");
}

TEST(BuilderThread, RunsOnAThreadWithTheRequestedStack) {
  // 8 * 1024 * 1024 bytes.
  EXPECT_EQ(kBuilderStackBytes, 8388608u);
  size_t stack = 0;
  // A default id belongs to no thread. It must have changed afterwards, which shows that the
  // function ran, and it must differ from the caller's id, which shows that it ran elsewhere.
  // Reading it right after the call relies on the call waiting for the thread to end.
  std::thread::id worker;
  auto st = run_on_thread_with_stack(kBuilderStackBytes, [&] {
    worker = std::this_thread::get_id();
#ifdef _WIN32
    // The stack the thread has room for (reserved), which is what a deep call chain can use.
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    stack = high - low;
#else
    pthread_attr_t attr;
    // Reads the attributes of the running thread, which must be destroyed again after use. If the
    // query fails, stack stays 0 and the size check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
#endif
  });
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
  // At least, not exactly: the system may give a thread more than was asked for.
  EXPECT_GE(stack, kBuilderStackBytes);
}

TEST(BuilderThread, AThreadThatCannotStartIsAnError) {
  bool ran = false;
  // Half of the address range cannot be reserved as a stack, so the thread fails to start. The
  // function must then not run at all, not even on the calling thread.
  auto st = run_on_thread_with_stack(SIZE_MAX / 2, [&] { ran = true; });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(st.error().outer().empty());
}

TEST(BuilderThread, ResultComesBackThroughTheSlot) {
  std::optional<Result<AppManifest>> slot;
  run_app_context_builder(slot, embedded_asset_table());
  // The first test says that the builder filled the slot, the second that what it put there is a
  // manifest and not an error.
  ASSERT_TRUE(slot && *slot);
  EXPECT_EQ((*slot)->package.version.to_string(), "0.6.3");
}

TEST(BuilderThreadDeathTest, ABuildFailureExits101WithOneLineOnStandardError) {
  // This style runs the test program afresh for the child instead of continuing from a bare fork,
  // which matters because the code under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors at both ends make the pattern cover all of standard error, so any extra line fails
  // the test.
  EXPECT_EXIT(build_manifest_or_exit(embedded_asset_table(), {"1.2"}), ::testing::ExitedWithCode(101),
              "^building the application context failed: parse package version: invalid version '1\\.2': "
              "expected major\\.minor\\.patch\n$");
}

TEST(BuilderThreadDeathTest, AThreadThatCannotStartExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The version is a good one, so only the impossible stack size can cause the exit.
  EXPECT_EXIT(build_manifest_or_exit(embedded_asset_table(), {kVersionText, SIZE_MAX / 2}),
              ::testing::ExitedWithCode(101),
#ifdef _WIN32
              // GoogleTest's own simple expressions there: "." is anything but a line feed
              "^unable to create thread with 8MiB stack: .+\n$"
#else
              "^unable to create thread with 8MiB stack: [^\n]+\n$"
#endif
  );
}

TEST(BuilderThread, BuildsTheManifestWhenAllIsWell) {
  AppManifest m = build_manifest_or_exit(embedded_asset_table());
  EXPECT_EQ(m.settings.app.windows.size(), 2u);
  // Counted against the folder, so adding a web file needs no change here.
  EXPECT_EQ(m.assets.entries().size(), dist_files().size());
}

}  // namespace
