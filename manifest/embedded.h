// The constant data generated at build time from dist/ and icons/
// (cmake/assets.cmake): the Brotli-compressed pages with their sizes, the
// script hashes and the default window icon.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "manifest/manifest.h"

namespace quill::manifest::embedded {

// Sorted by path.
std::span<const AssetEntry> assets();
// "'sha256-<base64>'" of every page script, in path order.
std::span<const std::string_view> script_hashes();
// 32 x 32 RGBA.
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace quill::manifest::embedded
