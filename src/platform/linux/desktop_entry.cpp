/*
 * Builds the text of an autostart entry. Command-line words are quoted one by one for the Exec key
 * and joined with spaces, then the joined line is escaped again as a string value, because a
 * reader undoes the two layers in the opposite order.
 */
#include "platform/linux/desktop_entry.h"

namespace quill {

namespace {

// Escapes of a desktop entry's string value.
std::string escape_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string desktop_exec_arg(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, or it would vanish from the command line.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // A single % would start a field code, so 50% becomes 50%%.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string autostart_desktop_entry(std::string_view app_name, std::string_view exe,
                                    const std::vector<std::string>& args) {
  std::string exec = desktop_exec_arg(exe);
  for (auto& a : args) exec += " " + desktop_exec_arg(a);
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  out += "Name=" + escape_value(app_name) + "\n";
  out += "Comment=" + escape_value(app_name) + " startup script\n";
  // Both layers double a backslash: a\b is quoted as "a\\b" and written as "a\\\\b".
  out += "Exec=" + escape_value(exec) + "\n";
  out += "StartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

}  // namespace quill
