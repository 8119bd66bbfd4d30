// Strict readers of JSON replies and records: a key named twice in one
// object is an error, and so is anything but white space after the value.
#pragma once

#include <nlohmann/json.hpp>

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

}  // namespace quill
