// Term synchronisation with the service: the global set into the global
// terms, and the user's user_terms.toml pushed to or pulled from the
// service's copy. Log target: quill_talk::polish.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "terms.h"

namespace quill {

// A reply of GET /api/global-terms or GET /api/user-terms.
struct CloudGetResp {
  bool ok = false;
  std::vector<std::string> terms;
  std::vector<UserHint> hints;
  int64_t updated_at = 0;
  bool operator==(const CloudGetResp&) const = default;
};

// Decodes a reply body (an object, or an array of the four values in order).
// Refuses a repeated key, a value of the wrong type and a hint without `raw`
// or `correct`.
Result<CloudGetResp> decode_cloud_get_resp(std::string_view body);

// The `updated_at` of a PUT reply; 0 when the body does not decode.
int64_t decode_put_updated_at(std::string_view body);

// The PUT body: {"terms":[...],"hints":[{"raw":..,"correct":..,"note":..}]}.
std::string user_terms_put_body(const UserTermsFile& file);

// What the user reconciliation does, from the service's `updated_at`
// (`cloud`), the file's modification time and the file's `cloud_synced_at`
// (`synced`), all in milliseconds.
struct SyncDecision {
  enum Kind { Push, Pull, NoChange } kind;
  std::string_view reason;  // for Push
  bool operator==(const SyncDecision&) const = default;
};
SyncDecision decide_user_sync(int64_t cloud, int64_t local_mtime, int64_t synced);

// The file's modification time in whole milliseconds since the epoch; 0 when
// there is no path, no file, or the time lies before the epoch.
int64_t file_mtime_ms(const std::optional<std::filesystem::path>& path);

}  // namespace quill
