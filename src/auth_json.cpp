/*
 * Parses the text strictly and without throwing on bad JSON, then copies the required string
 * members into an AuthSession.
 */
#include "auth_json.h"

#include <nlohmann/json.hpp>
#include <set>

namespace quill {

std::optional<AuthSession> parse_session(std::string_view text) {
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // a byte-order mark is not JSON
  std::set<std::string> seen;
  bool duplicate = false;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    // The parser would silently keep one of two equal keys, so the callback records them. Depth 1
    // is the outer object: a repeated unknown key there also refuses the text, one in a nested
    // object does not.
    if (depth == 1 && ev == nlohmann::json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  auto j = nlohmann::json::parse(text, cb, false);
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
  AuthSession s;
  for (auto [key, dst] : {std::pair{"session_token", &s.session_token}, std::pair{"openid", &s.openid},
                          std::pair{"nickname", &s.nickname}, std::pair{"avatar", &s.avatar}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *dst = it->get<std::string>();
  }
  return s;
}

}  // namespace quill
