#include "library_log.h"

#include <cctype>

namespace quill {

std::string library_log_target(std::string_view domain) {
  if (domain.empty()) return "glib";
  std::string out;
  out.reserve(domain.size() + 4);
  for (char c : domain) {
    if (c == '-')
      out += "::";
    else
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void log_library_record(std::string_view domain, log::Level level, std::string_view message) {
  log::Logger* l = log::current();
  if (!l) return;
  std::string target = library_log_target(domain);
  if (!l->enabled(level, target)) return;
  // One record is one line: a message's own line breaks would start lines
  // that do not have the line format.
  std::string flat(message);
  while (!flat.empty() && (flat.back() == '\n' || flat.back() == '\r')) flat.pop_back();
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  l->push(log::format_line(std::chrono::system_clock::now(), level, target, flat));
}

}  // namespace quill
