// Build-time generator of the embedded data: compresses every file of the page
// folder with Brotli, hashes the page scripts (SHA-256, base64) and writes
// them, with the default window icon (decoded to RGBA) and the tray images,
// into one C++ source.
//
// usage: embed_assets OUT.cpp PAGE_DIR WINDOW_ICON.png TRAY_IDLE.png FRAME1.png .. FRAME4.png [NAME=VALUE ...]
//
// Each NAME=VALUE replaces the text @NAME@ in the pages' .html, .js and .css
// files (build settings that a page shows).
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "embed_assets: %s\n", msg.c_str());
  std::exit(1);
}

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes brotli(const Bytes& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size < 16) out_size = 16;
  Bytes out(out_size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                             &out_size, out.data()))
    die("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string sha256_base64(const Bytes& in) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr)) die("SHA-256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

Bytes png_rgba(const fs::path& p, unsigned want_w, unsigned want_h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) die("cannot decode " + p.string());
  img.format = PNG_FORMAT_RGBA;
  Bytes out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) {
    png_image_free(&img);
    die("cannot decode " + p.string());
  }
  if (img.width != want_w || img.height != want_h) die(p.string() + " has the wrong size");
  return out;
}

void emit_array(std::ostream& os, const std::string& name, const Bytes& data) {
  os << "constexpr std::uint8_t " << name << "[" << std::max<size_t>(data.size(), 1) << "] = {";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 20 == 0) os << "\n   ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " 0x%02x,", data[i]);
    os << buf;
  }
  os << "\n};\n";
}

// A C++ string literal for a path (paths of the page folder are plain text).
std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The build settings written into a text page.
Bytes substitute(Bytes data, const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings) {
  if (!ends_with(path, ".html") && !ends_with(path, ".js") && !ends_with(path, ".css")) return data;
  std::string text(data.begin(), data.end());
  for (const auto& [token, value] : settings)
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
      text.replace(at, token.size(), value);
  return Bytes(text.begin(), text.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9) die("usage: embed_assets OUT.cpp PAGE_DIR WINDOW_ICON.png TRAY_IDLE.png FRAME1..4.png [NAME=VALUE ...]");
  std::vector<std::pair<std::string, std::string>> settings;
  for (int i = 9; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0) die("not a NAME=VALUE setting: " + a);
    settings.emplace_back("@" + a.substr(0, eq) + "@", a.substr(eq + 1));
  }
  fs::path out_path = argv[1];
  fs::path root = argv[2];

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::vector<std::pair<std::string, fs::path>> pages;
  for (const auto& f : files) pages.emplace_back("/" + fs::relative(f, root).generic_string(), f);
  std::sort(pages.begin(), pages.end());

  std::ostringstream os;
  os << "// Generated at build time from the page folder and icons/. Do not edit.\n"
        "#include <array>\n#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
        "#include \"manifest/embedded.h\"\n\nnamespace quill::manifest::embedded {\nnamespace {\n\n";
  std::vector<std::string> entries, hashes;
  for (size_t i = 0; i < pages.size(); ++i) {
    Bytes raw = substitute(read_all(pages[i].second), pages[i].first, settings);
    std::string name = "kPage" + std::to_string(i);
    emit_array(os, name, brotli(raw));
    entries.push_back("{" + cpp_string(pages[i].first) + ", std::span<const std::uint8_t>(" + name + ", sizeof " + name +
"), " + std::to_string(raw.size()) + "}");
    const std::string& path = pages[i].first;
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0)
      hashes.push_back("\"'sha256-" + sha256_base64(raw) + "'\"");
  }
  emit_array(os, "kWindowIcon", png_rgba(argv[3], 32, 32));
  emit_array(os, "kTrayIdle", read_all(argv[4]));
  for (int i = 0; i < 4; ++i) emit_array(os, "kTrayFrame" + std::to_string(i), read_all(argv[5 + i]));

  os << "\nconst AssetEntry kAssets[] = {\n";
  for (const auto& e : entries) os << "    " << e << ",\n";
  if (entries.empty()) os << "    {},\n";
  os << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : hashes) os << "    " << h << ",\n";
  if (hashes.empty()) os << "    \"\",\n";
  os << "};\n\n}  // namespace\n\n";
  os << "std::span<const AssetEntry> assets() { return std::span<const AssetEntry>(kAssets, " << entries.size()
     << "); }\n";
  os << "std::span<const std::string_view> script_hashes() { return std::span<const std::string_view>(kScriptHashes, "
     << hashes.size() << "); }\n";
  os << "std::span<const std::uint8_t> window_icon_rgba() { return kWindowIcon; }\n\n"
        "}  // namespace quill::manifest::embedded\n\nnamespace quill::manifest {\n"
        "const std::span<const std::uint8_t> TRAY_ICON_IDLE = embedded::kTrayIdle;\n"
        "const std::array<std::span<const std::uint8_t>, 4> TRAY_FRAMES = {\n"
        "    std::span<const std::uint8_t>(embedded::kTrayFrame0), std::span<const std::uint8_t>(embedded::kTrayFrame1),\n"
        "    std::span<const std::uint8_t>(embedded::kTrayFrame2), std::span<const std::uint8_t>(embedded::kTrayFrame3)};\n"
        "}  // namespace quill::manifest\n";

  std::string text = os.str();
  fs::create_directories(out_path.parent_path());
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + out_path.string());
  return 0;
}
