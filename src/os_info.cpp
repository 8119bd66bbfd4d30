#include "os_info.h"

#include <sys/utsname.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace quill {
namespace {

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

// Value of KEY=VALUE in os-release text, quotes and simple escapes removed.
std::string os_release_value(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    std::string out;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      char q = v.front();
      for (size_t i = 1; i < v.size() && v[i] != q; ++i) {
        if (v[i] == '\\' && q == '"' && i + 1 < v.size()) ++i;
        out += v[i];
      }
    } else {
      out = std::string(v);
    }
    return out;
  }
  return {};
}

}  // namespace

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

std::string linux_description(std::string_view os_release, std::string_view kernel_release) {
  std::string name = os_release_value(os_release, "NAME");
  std::string version = os_release_value(os_release, "VERSION_ID");
  if (name.empty() || version.empty()) return describe_os(OsType::Linux, "Linux", kernel_release);
  return describe_os(OsType::Other, name, version);
}

std::string os_description() {
  std::string text;
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(p);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    break;
  }
  struct utsname u {};
  std::string kernel = uname(&u) == 0 ? u.release : "unknown";
  std::string out = linux_description(text, kernel);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace quill
