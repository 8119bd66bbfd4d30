// Strict readers of JSON replies and records: a key named twice in one
// object is an error, and so is anything but white space after the value.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "terms.h"

namespace quill {

// Parses `text`; errors "{what} is not JSON" and "duplicate field in {what}".
Result<nlohmann::json> parse_json_strict(std::string_view text, std::string_view what);
// A JSON string; `what` names the value in the error.
Result<std::string> json_text(const nlohmann::json& j, std::string_view what);
// A hint: an object with `raw`, `correct` and an optional `note`, or an
// array of two or three strings in that order. `type` names the record in
// the errors ("missing field `raw` in {type}").
Result<UserHint> json_hint(const nlohmann::json& j, std::string_view type);

// How a caller names the parts of a chat-completion reply in its errors.
struct ChatReplyNames {
  std::string_view body;          // the body in "{body} is not JSON" / "duplicate field in {body}"
  bool repeated_keys = false;     // a key named twice is taken (the last one wins) instead of refused
  std::string_view reply;         // the top-level record ("struct ChatResponse")
  std::string_view message;       // the record holding `content` ("struct ResponseMessage")
  std::string_view content;       // names `content` in its type error; empty: not named
};
// The `content` of the first of `choices[].message` in a chat-completion
// reply body (other members ignored; every choice must be well formed);
// nothing when `choices` is empty.
Result<std::optional<std::string>> first_chat_content(std::string_view body, const ChatReplyNames& names);

}  // namespace quill
