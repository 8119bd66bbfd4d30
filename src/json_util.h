// JSON reading helpers shared by the service replies' decoders.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "error.h"

namespace quill {

// Parses one JSON text, refusing an object (at any depth) that names a key
// twice; nlohmann keeps the last one silently, and the replies we read treat
// a repeated key as malformed.
Result<nlohmann::json> parse_without_repeated_keys(std::string_view text);

}  // namespace quill
