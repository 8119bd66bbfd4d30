/*
 * Parses a reply with a callback that keeps one set of key names per open object, so a key used
 * again in the same object is noticed while the same name in a nested object is accepted.
 */
#include "json_util.h"

#include <set>
#include <string>
#include <vector>

namespace quill {

Result<nlohmann::json> parse_without_repeated_keys(std::string_view text) {
  using nlohmann::json;
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) open.emplace_back();
    if (ev == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (ev == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  auto j = json::parse(text, cb, false);
  if (j.is_discarded()) return fail("reply is not JSON");
  if (repeated) return fail("duplicate field in reply");
  return j;
}

}  // namespace quill
