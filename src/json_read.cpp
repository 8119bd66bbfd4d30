/*
 * Reads JSON text and parsed values into plain types; a syntax or shape error comes back as a
 * failed Result that names the record at fault. parse_json does the parsing for both
 * parse_json_strict and first_chat_content, and the latter then walks choices, message and content
 * through member(). json_text and json_hint work on values that are already parsed, json_hint
 * using json_text for each of its fields.
 */
#include "json_read.h"

#include <set>
#include <vector>

namespace quill {

using nlohmann::json;

namespace {
Result<json> parse_json(std::string_view text, std::string_view what, bool repeated_keys) {
  // One set of key names per object still open, so a key clashes only within its own object:
  // {"a":{"b":1},"b":2} passes, {"b":1,"b":2} does not.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (repeated_keys) return true;
    if (ev == json::parse_event_t::object_start) open.emplace_back();
    if (ev == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (ev == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  auto j = json::parse(text, cb, false);
  // Tested before the repeat, so text that is both broken and repeats a key is reported as not
  // JSON.
  if (j.is_discarded()) return fail(fmt::format("{} is not JSON", what));
  if (repeated) return fail(fmt::format("duplicate field in {}", what));
  return j;
}

// Member `key` of the object `j` that stands for the record `type`.
Result<const json*> member(const json& j, std::string_view key, std::string_view type) {
  if (!j.is_object()) return fail(fmt::format("invalid type: {}, expected {}", j.type_name(), type));
  auto it = j.find(key);
  if (it == j.end()) return fail(fmt::format("missing field `{}` in {}", key, type));
  // Points into j, which must outlive the result.
  return &*it;
}
}  // namespace

Result<json> parse_json_strict(std::string_view text, std::string_view what) { return parse_json(text, what, false); }

Result<std::optional<std::string>> first_chat_content(std::string_view body, const ChatReplyNames& names) {
  auto j = parse_json(body, names.body, names.repeated_keys);
  if (!j) return fail(j.error());
  auto choices = member(*j, "choices", names.reply);
  if (!choices) return fail(choices.error());
  if (!(*choices)->is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence of struct Choice", (*choices)->type_name()));
  std::optional<std::string> first;
  for (const auto& c : **choices) {
    auto message = member(c, "message", "struct Choice");
    if (!message) return fail(message.error());
    auto content = member(**message, "content", names.message);
    if (!content) return fail(content.error());
    // A null content is refused here, so an empty result can only mean that choices was empty.
    if (!(*content)->is_string())
      return fail(fmt::format("invalid type: {}, expected a string{}{}", (*content)->type_name(),
                              names.content.empty() ? "" : " for ", names.content));
    if (!first) first = (*content)->get<std::string>();
  }
  return first;
}

Result<std::string> json_text(const json& j, std::string_view what) {
  if (!j.is_string()) return fail(fmt::format("invalid type: {}, expected a string for {}", j.type_name(), what));
  return j.get<std::string>();
}

// Both forms fill raw, correct and note in that order, and a missing note leaves h.note at its
// default. Other members of an object are ignored.
Result<UserHint> json_hint(const json& j, std::string_view type) {
  UserHint h;
  if (j.is_object()) {
    auto raw = j.find("raw");
    auto correct = j.find("correct");
    if (raw == j.end()) return fail(fmt::format("missing field `raw` in {}", type));
    if (correct == j.end()) return fail(fmt::format("missing field `correct` in {}", type));
    auto r = json_text(*raw, "raw");
    if (!r) return fail(r.error());
    auto c = json_text(*correct, "correct");
    if (!c) return fail(c.error());
    h.raw = std::move(*r);
    h.correct = std::move(*c);
    if (auto note = j.find("note"); note != j.end()) {
      // A note that is present must be a string: null is an error, not an absent note.
      auto n = json_text(*note, "note");
      if (!n) return fail(n.error());
      h.note = std::move(*n);
    }
    return h;
  }
  if (j.is_array()) {
    if (j.size() < 2 || j.size() > 3) return fail(fmt::format("invalid length: expected {} of 2 or 3 strings", type));
    // Position decides the field: ["a","b"] sets raw and correct. The length check above keeps the
    // index below 3.
    std::string* fields[] = {&h.raw, &h.correct, &h.note};
    for (size_t i = 0; i < j.size(); ++i) {
      auto v = json_text(j[i], type);
      if (!v) return fail(v.error());
      *fields[i] = std::move(*v);
    }
    return h;
  }
  return fail(fmt::format("invalid type: {}, expected {}", j.type_name(), type));
}

}  // namespace quill
