/*
 * Names the running system and its version. os_version takes the text of the first os-release file
 * it can read and the kernel release from uname, and linux_os_version picks NAME and VERSION_ID
 * out of that text. When either value is missing, or neither file could be read, the answer is
 * Linux with the kernel release.
 */
#include <sys/utsname.h>

#include "platform/files.h"
#include "platform/linux/os_release.h"

namespace quill::platform {
namespace {

// Value of KEY=VALUE in os-release text, quotes and simple escapes removed.
std::string os_release_value(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The length test keeps line[key.size()] in range; the '=' test stops a longer key with the
    // same beginning from matching.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    std::string out;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
      char q = v.front();
      for (size_t i = 1; i < v.size() && v[i] != q; ++i) {
        // Inside double quotes a backslash yields the character after it, so "a\"b" gives a"b;
        // inside single quotes it is kept.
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

// os-release is a few hundred bytes; anything far larger is not one.
constexpr size_t kOsReleaseCap = 64 << 10;

}  // namespace

OsVersion linux_os_version(std::string_view os_release, std::string_view kernel_release) {
  std::string name = os_release_value(os_release, "NAME");
  std::string version = os_release_value(os_release, "VERSION_ID");
  if (name.empty() || version.empty()) return {OsType::Linux, "Linux", std::string(kernel_release)};
  return {OsType::Other, std::move(name), std::move(version)};
}

OsVersion os_version() {
  std::string text;
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto read = read_regular_file(p, kOsReleaseCap)) {
      text = std::move(*read);
      break;
    }
  }
  struct utsname u {};
  std::string kernel = uname(&u) == 0 ? u.release : "unknown";
  return linux_os_version(text, kernel);
}

}  // namespace quill::platform
