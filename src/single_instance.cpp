#include "single_instance.h"

#include <nlohmann/json.hpp>

namespace quill {

using nlohmann::json;

std::string encode_handover(const Handover& h) {
  return json{{"args", h.args}, {"cwd", h.cwd}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Handover> decode_handover(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("malformed hand-over message");
  auto a = j.find("args");
  auto c = j.find("cwd");
  if (a == j.end() || !a->is_array() || c == j.end() || !c->is_string()) return fail("malformed hand-over message");
  Handover h;
  for (auto& v : *a) {
    if (!v.is_string()) return fail("malformed hand-over message");
    h.args.push_back(v.get<std::string>());
  }
  h.cwd = c->get<std::string>();
  return h;
}

}  // namespace quill
