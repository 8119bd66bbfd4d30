// The session record and the parser of auth.json's text. Kept apart from the
// account client so that the parser can be driven on its own (fuzz/auth_file.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quill {

struct AuthSession {
  std::string session_token;
  std::string openid;
  std::string nickname;
  std::string avatar;

  bool operator==(const AuthSession&) const = default;
};

// The session held in auth.json's text: exactly one JSON object with the four
// keys as strings (keys in any order, unknown keys ignored), or nothing when a
// key is missing or not a string, a key is given twice, the text starts with a
// byte-order mark or holds anything after the object.
std::optional<AuthSession> parse_session(std::string_view text);

}  // namespace quill
