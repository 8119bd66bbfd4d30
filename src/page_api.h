// The page API object `window.__QUILL__` that the shell injects into the
// pages of its own windows at document start (docs/page-api.md).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/page_events.h"  // the mouse buttons a web view keeps from a page

namespace quill {

// The script that defines the object for the window `label`; `token` is the
// per-process secret the bridge expects in every message.
std::string page_api_script(std::string_view label, std::string_view token);

// The script that hands one event to the page's listeners.
std::string deliver_script(std::string_view event, const nlohmann::json& payload);

}  // namespace quill
