// The embedded pages as the shell serves them: exact path lookup, Brotli
// decompression into a fresh buffer on every request, no cache.
#include <brotli/decode.h>

#include <algorithm>
#include <string>

#include "logging.h"
#include "manifest/embedded.h"
#include "manifest/manifest.h"

namespace quill::manifest {

// The type comes from the last dot of the last path segment: "/a.b/readme" has no dot in its name
// and falls through to application/octet-stream, while "/js/app.min.JS" is looked up as ".js".
std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},         {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},           {".png", "image/png"},       {".svg", "image/svg+xml"},
      {".json", "application/json"},  {".ico", "image/x-icon"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},       {".webp", "image/webp"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".txt", "text/plain"},         {".wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    // The four-iterator std::equal also compares lengths, so ".js" does not match ".json". Only
    // the path's letters are lowered, and only ASCII ones, so every extension in kTypes must be
    // written in lower case.
    for (const auto& [e, type] : kTypes)
      if (std::equal(e.begin(), e.end(), ext.begin(), ext.end(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); }))
        return type;
  }
  return "application/octet-stream";
}

AssetTable::AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes)
    : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)) {
  // get() does a binary search, so the entries must be in path order before the first lookup.
  std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
}

std::optional<Asset> AssetTable::get(std::string_view path) const {
  // lower_bound gives the first path not less than the wanted one, which may be another file; the
  // equality test makes the match exact, including letter case.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) return std::nullopt;
  Asset out;
  out.bytes.resize(it->size + 1);  // one spare byte: a longer stream fails, and an empty file has a buffer
  size_t decoded = out.bytes.size();
  // `decoded` goes in as the buffer's capacity and comes back as the number of bytes written.
  auto r = BrotliDecoderDecompress(it->compressed.size(), it->compressed.data(), &decoded, out.bytes.data());
  out.bytes.resize(it->size);
  // With a size of 100 the buffer holds 101 bytes: a 101-byte stream decodes but is caught by the
  // count, as is a short one, and 102 bytes do not fit.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size) {
    QUILL_LOG_ERROR("quill_talk", "embedded asset {} does not decompress", path);
    return std::nullopt;
  }
  out.mime_type = mime_type_for(path);
  return out;
}

// The hashes shared by all pages come first, then those of this page; a page without an entry gets
// the shared ones alone.
std::vector<std::string> AssetTable::csp_hashes(std::string_view page_path) const {
  std::vector<std::string> out = script_hashes_;
  if (auto it = inline_hashes_.find(std::string(page_path)); it != inline_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

AssetTable embedded_asset_table() {
  auto assets = embedded::assets();
  auto hashes = embedded::script_hashes();
  return AssetTable(std::vector<AssetEntry>(assets.begin(), assets.end()),
                    std::vector<std::string>(hashes.begin(), hashes.end()));
}

// The 32 by 32 size is fixed here, so it must change together with the icon's pixels.
Image default_window_icon() { return Image{32, 32, embedded::window_icon_rgba()}; }

}  // namespace quill::manifest
