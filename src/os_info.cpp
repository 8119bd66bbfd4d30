/*
 * Builds the one-line system description from the type, name and version that the platform query
 * returns. Only Windows needs real work, since its product name has to be derived from the build
 * number.
 */
#include "os_info.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace quill {
namespace {

// The limit is tested after every digit, so the 64-bit value cannot wrap: 4294967295 passes,
// 4294967296 gives nullopt.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// The build is the part after the last dot, or the whole text without one. "10.0.19045" gives
// Windows 10, builds from 22000 give 11, and "6.1.7601" is below 10000 and stays "Windows
// 6.1.7601".
std::string format_windows_version(std::string_view version) {
  size_t dot = version.rfind('.');
  std::string_view build = dot == std::string_view::npos ? version : version.substr(dot + 1);
  auto n = parse_u32(build);
  if (!n || *n < 10000) return fmt::format("Windows {}", version);
  return fmt::format("Windows {} ({}{})", *n >= 22000 ? "11" : "10", "Build ", *n);
}

std::string describe_os(OsType type, std::string_view display_name, std::string_view version) {
  switch (type) {
    case OsType::Windows: return format_windows_version(version);
    case OsType::Linux: return fmt::format("Linux {}", version);
    case OsType::MacOs: return fmt::format("macOS {}", version);
    default: return fmt::format("{} {}", display_name, version);
  }
}

std::string os_description() {
  const platform::OsVersion v = platform::os_version();
  std::string out = describe_os(v.type, v.name, v.version);
  // Each line break becomes one space, which keeps the result to one line.
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace quill
