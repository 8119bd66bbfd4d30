// The account client and the stored session.
//
// `AuthClient` holds the service base address, the account HTTP client and
// the current session behind an async mutex (held only to copy or replace the
// value, never across I/O). The session is stored in auth.json in the
// per-user folder; its token is kept in the Secret Service and auth.json
// holds only a reference to it (see `kProtectedTokenPrefix`). Where no Secret
// Service answers, the token stays in auth.json (mode 0600 in the 0700
// folder) and a warning says so once.
//
// The token never appears in a log line or an error text of this module.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth_json.h"
#include "error.h"
#include "http.h"
#include "platform/secret_store.h"
#include "runtime.h"

namespace quill {

// The service base address: QUILL_TALK_SERVICE_URL, else the built-in default.
std::string service_base_url();

class AuthClient {
 public:
  AuthClient(std::string base_url, std::shared_ptr<HttpClient> client, std::optional<AuthSession> session)
      : base_url_(std::move(base_url)), client_(std::move(client)), session_(std::move(session)) {}

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<HttpClient>& client() const { return client_; }

  // A copy of the current session, or nothing when signed out.
  Task<std::optional<AuthSession>> current_session();
  // Replaces the session (sign-in).
  Task<void> replace_session(AuthSession s);
  // Takes the session out, leaving nothing (sign-out).
  Task<std::optional<AuthSession>> take_session();

  // Sign-in attempts, one at a time. Each new attempt and each sign-out makes
  // every earlier attempt stale; a stale attempt never signs the user in.
  uint64_t begin_login_attempt() { return ++login_attempt_; }
  bool login_attempt_current(uint64_t attempt) const { return login_attempt_.load() == attempt; }
  // Replaces the session with the one `attempt` got, if that attempt is still
  // the current one (checked while the session is locked). True: replaced.
  Task<bool> replace_session_for(uint64_t attempt, AuthSession s);
  // Sign-out: ends every attempt and takes the session out, in one step
  // under the session's lock, so no attempt can sign in after it.
  Task<std::optional<AuthSession>> sign_out_session();

  // Held around the login window's replacement and around a sign-in's own
  // closing of it, so an attempt closes only the window it opened.
  std::mutex& login_window_mutex() { return login_window_mu_; }
  // The attempt whose window bears the login window's label (0: none).
  uint64_t& login_window_owner() { return login_window_owner_; }
  // Held around every write and deletion of auth.json, so the file ends up
  // following what memory holds.
  AsyncMutex& session_file_mutex() { return file_mu_; }

 private:
  std::string base_url_;
  std::shared_ptr<HttpClient> client_;
  AsyncCell<std::optional<AuthSession>> session_;
  std::atomic<uint64_t> login_attempt_{0};
  std::mutex login_window_mu_;
  uint64_t login_window_owner_ = 0;
  AsyncMutex file_mu_;
};

class SessionFile;
// The account client of start-up: the account HTTP client (10 s, idle
// connections kept 60 s), the base address and the session stored in `file`
// (by default the process's auth.json).
Result<std::shared_ptr<AuthClient>> build_auth_client(SessionFile* file = nullptr);

// Start-up keeps the client in AppState::AUTH_CLIENT (app_state.h).

// --- auth.json ------------------------------------------------------------

// The form of a token kept in the Secret Service, as auth.json stores it:
// this prefix, then 32 lower-case hexadecimal digits naming the secret.
// The prefix starts with the control character U+0001, which no usable
// token holds (it cannot be sent in a header), so the rule "a value that
// starts with U+0001 is a reference, any other value is the token in clear"
// never takes one form for the other: a reference that does not have exactly
// this form, or whose secret cannot be found, gives no session; and a token
// that itself starts with U+0001 is never written in clear.
inline constexpr std::string_view kProtectedTokenPrefix = "\x01secret-service:";

// The path of auth.json, creating the per-user folder (0700) when missing
// (a failure to create is not reported here).
Result<std::filesystem::path> auth_json_path();

// auth.json in its exact layout: indented by two spaces, keys in order,
// UTF-8 unescaped, no line feed after the closing brace. `token_value` is
// what stands in `session_token` (the reference or the token in clear).
std::string serialize_session_file(const AuthSession& s, std::string_view token_value);

// Reads and writes auth.json through a secret store.
class SessionFile {
 public:
  SessionFile(std::function<Result<std::filesystem::path>()> path, SecretStore& secrets)
      : path_(std::move(path)), secrets_(secrets) {}
  // The stored session, or nothing on any failure (no file, unreadable, not
  // one JSON object with the four keys as strings, a key given twice, text
  // after the object, a reference whose secret cannot be read). Silent.
  std::optional<AuthSession> load();
  // Writes the whole file at once (mode 0600); the first error met.
  Status save(const AuthSession& s);
  // Sign-out: deletes the file (a missing one is fine) and every stored
  // secret. A file that cannot be deleted is emptied instead, which reads as
  // no session; the error when that fails too.
  Status remove();

 private:
  std::function<Result<std::filesystem::path>()> path_;
  SecretStore& secrets_;
  std::atomic<bool> warned_unprotected_{false};
};

// The session file of the process (auth_json_path, the Secret Service).
SessionFile& session_file();
std::optional<AuthSession> load_session_file();
Status save_session_file(const AuthSession& s);

// Appends the header x-session-token with `token` to `req`. A token with a
// byte no header value may hold makes the request fail when it is sent,
// before anything reaches the network. A request that already failed to
// build is left as it is.
void add_session_token_header(HttpRequest& req, std::string_view token);

}  // namespace quill
