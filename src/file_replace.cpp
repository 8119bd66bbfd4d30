// The parts of replacing a per-user file and of tidying its temporary files
// that are the same on every system: which file a write replaces (the final
// target of a symbolic link), the fixed temporary name beside it, and which
// leftovers of earlier versions ("<file>.tmp<pid>") are stale. The system's
// steps are the back end's (platform/files.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace quill::platform {

namespace fs = std::filesystem;

namespace {

fs::path temp_name(const fs::path& file) {
  fs::path tmp = file;
  tmp += ".tmp";
  return tmp;
}

// The file a write must replace: the final target of a symbolic link.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

// The process number `name` ends with after `prefix`: digits only, at most
// nine of them; none otherwise.
template <class Char>
std::optional<uint32_t> pid_after(std::basic_string_view<Char> name, std::basic_string_view<Char> prefix) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  auto digits = name.substr(prefix.size());
  if (digits.size() > 9) return std::nullopt;
  uint32_t pid = 0;
  for (Char c : digits) {
    if (c < Char('0') || c > Char('9')) return std::nullopt;
    pid = pid * 10 + static_cast<uint32_t>(c - Char('0'));
  }
  return pid;
}

}  // namespace

tl::expected<void, ReplaceFailure> replace_file(const fs::path& path, std::string_view text) {
  const fs::path target = write_target(path);
  return replace_file_through(target, temp_name(target), text);
}

void remove_stale_temp_files(const fs::path& file) {
  const fs::path target = write_target(file);
  const fs::path tmp = temp_name(target);
  remove_unheld_temp_file(tmp);
  // "<file>.tmp<pid>" of earlier versions.
  using Text = fs::path::string_type;
  const Text prefix = tmp.filename().native();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const Text name = entry.path().filename().native();
    auto pid = pid_after<Text::value_type>(name, prefix);
    if (!pid || process_running(*pid)) continue;
    std::error_code rm;
    fs::remove(entry.path(), rm);
  }
}

}  // namespace quill::platform
