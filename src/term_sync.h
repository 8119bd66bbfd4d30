// Term synchronisation with the service: the global set into the global
// terms, and the user's user_terms.toml pushed to or pulled from the
// service's copy. Log target: quill_talk::polish.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "runtime.h"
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

// --- with the service ------------------------------------------------------

class AuthClient;
class HttpClient;
struct AppState;
struct HttpResponse;

// What the synchronisation works with: the account client it takes the
// session and the service address from, the term sets, and the total
// time-out of each request. Empty `auth` / `terms` are those of `state`
// (its AUTH_CLIENT and term sets); without a state, a fresh AppState's
// (no account client, no term file).
struct TermSyncContext {
  std::shared_ptr<AppState> state;
  std::function<std::shared_ptr<AuthClient>()> auth;
  TermState* terms = nullptr;
  std::chrono::milliseconds timeout{5000};
};

// The token of the stored session, or nothing when the account client is
// not registered or nobody is signed in.
Task<std::optional<std::string>> sync_session_token(const TermSyncContext& ctx = {});

// A client for one synchronisation run: system proxies ignored, the
// context's total time-out per request.
Result<std::shared_ptr<HttpClient>> build_sync_client(const TermSyncContext& ctx = {});

// The reply body decoded as CloudGetResp.
Result<CloudGetResp> read_cloud_terms_reply(const HttpResponse& reply);

// Fetches the global set into the global terms, then pushes user_terms.toml
// to the service, pulls the service's copy into it, or leaves both. Every
// outcome is logged; nothing fails. A file that exists but cannot be read or
// parsed is neither pushed nor replaced.
Task<void> sync_terms(TermSyncContext ctx = {});

// Uploads user_terms.toml and writes the service's new time back into it
// (only while the file still holds the lists sent). Errors: "read
// user_terms" (the file exists but cannot be read or parsed: nothing is
// sent), "PUT /api/user-terms" (no reply), "cloud push http {status}
// body={body}".
Task<Status> push_user_terms(HttpClient& client, const std::string& token, TermSyncContext ctx = {});

// The upload after a learning run: needs a session, logs its failures.
Task<void> push_user_terms_task(TermSyncContext ctx = {});

// The start-up synchronisation: sync_terms on a runtime of its own, which
// is dropped afterwards. Runs on a detached thread nobody waits for.
void polish_sync_thread(TermSyncContext ctx = {});

}  // namespace quill
