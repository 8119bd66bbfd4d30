/*
 * Decodes the cloud's replies about user terms, builds the body that uploads them, and decides
 * which side wins. decide_user_sync compares three times in milliseconds: the cloud's, the local
 * file's (as file_mtime_ms gives it) and the last synced one. Zero stands for "no time"
 * throughout, so a missing file or an undecodable upload reply yields 0 rather than an error.
 */
#include "term_sync.h"

#include "json_read.h"
#include "platform/files.h"


#include <nlohmann/json.hpp>
#include <set>
#include <vector>


namespace quill {

namespace {
using nlohmann::json;

// How far the local file's time may run past the synced time before it counts as an edit.
constexpr int64_t kSlackMs = 2000;

// Values above INT64_MAX are stored as unsigned and would wrap to negative in the final get, so
// they are refused first. Floats such as 1.0 are refused too.
Result<int64_t> time_of(const json& j, const char* what) {
  if (!j.is_number_integer()) return fail(fmt::format("invalid type: {}, expected an integer for {}", j.type_name(), what));
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return fail(fmt::format("invalid value: {} out of range for {}", j.dump(), what));
  return j.get<int64_t>();
}

// `index` follows the order of kFields in decode_cloud_get_resp. On an error `out` may be partly
// filled; the caller then drops it.
Status fill_field(CloudGetResp& out, size_t index, const json& v) {
  switch (index) {
    case 0:
      if (!v.is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean for ok", v.type_name()));
      out.ok = v.get<bool>();
      return {};
    case 1:
      if (!v.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence for terms", v.type_name()));
      for (const auto& t : v) {
        auto s = json_text(t, "a term");
        if (!s) return fail(s.error());
        out.terms.push_back(std::move(*s));
      }
      return {};
    case 2:
      if (!v.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence for hints", v.type_name()));
      for (const auto& h : v) {
        auto hint = json_hint(h, "a hint");
        if (!hint) return fail(hint.error());
        out.hints.push_back(std::move(*hint));
      }
      return {};
    default: {
      auto t = time_of(v, "updated_at");
      if (!t) return fail(t.error());
      out.updated_at = *t;
      return {};
    }
  }
}
}  // namespace

Result<CloudGetResp> decode_cloud_get_resp(std::string_view body) {
  auto j = parse_json_strict(body, "reply");
  if (!j) return fail(j.error());
  CloudGetResp out;
  static const char* const kFields[] = {"ok", "terms", "hints", "updated_at"};
  if (j->is_object()) {
    // Missing keys keep their defaults and unknown ones are ignored, but a key present with null
    // for `ok` is an error.
    for (size_t i = 0; i < 4; ++i)
      if (auto it = j->find(kFields[i]); it != j->end())
        if (auto r = fill_field(out, i, *it); !r) return fail(r.error());
    return out;
  }
  // The array form is positional and may stop early: [true, ["a"]] sets `ok` and `terms` only.
  if (j->is_array()) {
    if (j->size() > 4) return fail("invalid length: expected at most 4 values");
    for (size_t i = 0; i < j->size(); ++i)
      if (auto r = fill_field(out, i, (*j)[i]); !r) return fail(r.error());
    return out;
  }
  return fail(fmt::format("invalid type: {}, expected the terms reply", j->type_name()));
}

// Accepts an object with `updated_at` or an array of exactly one value; anything else gives 0.
int64_t decode_put_updated_at(std::string_view body) {
  auto j = parse_json_strict(body, "reply");
  if (!j) return 0;
  const json* v = nullptr;
  if (j->is_object()) {
    auto it = j->find("updated_at");
    if (it != j->end()) v = &*it;
  } else if (j->is_array() && j->size() == 1) {
    v = &(*j)[0];
  }
  if (!v) return 0;
  auto t = time_of(*v, "updated_at");
  return t ? *t : 0;
}

std::string user_terms_put_body(const UserTermsFile& file) {
  nlohmann::ordered_json hints = nlohmann::ordered_json::array();
  for (const auto& h : file.hints) hints.push_back({{"raw", h.raw}, {"correct", h.correct}, {"note", h.note}});
  nlohmann::ordered_json body = {{"terms", file.terms}, {"hints", std::move(hints)}};
  if (file.terms.empty()) body["terms"] = nlohmann::ordered_json::array();
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The order of the tests matters: a local edit wins even when the cloud is newer too. With synced
// = 10000, a local time of 12001 pushes, while 12000 does not; then cloud 10000 changes nothing
// and 10001 pulls.
SyncDecision decide_user_sync(int64_t cloud, int64_t local_mtime, int64_t synced) {
  if (cloud == 0) return {SyncDecision::Push, "cloud empty"};
  // Saturates instead of overflowing for a synced time near the top of the range.
  int64_t limit = synced > INT64_MAX - kSlackMs ? INT64_MAX : synced + kSlackMs;
  if (local_mtime > limit) return {SyncDecision::Push, "local toml changed externally"};
  if (cloud <= synced) return {SyncDecision::NoChange, {}};
  return {SyncDecision::Pull, {}};
}

// No path, a failed query and an absent file all give 0, which decide_user_sync does not take for
// a local edit when `synced` is 0 or more.
int64_t file_mtime_ms(const std::optional<std::filesystem::path>& path) {
  if (!path) return 0;
  auto info = platform::file_info(*path);
  if (!info || !*info) return 0;
  return (*info)->mtime_ms;
}

}  // namespace quill
