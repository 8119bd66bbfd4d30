/*
 * Keeps the signed-in session in memory and on disk. AuthClient guards the in-memory copy with an
 * async lock and numbers the sign-in attempts, while SessionFile turns the same record into
 * auth.json and back, handing the token to a SecretStore and writing only a reference when the
 * store takes it. At start-up build_auth_client() joins the two by loading the file into a new
 * client; after that neither updates the other, so callers save or remove the file themselves
 * under session_file_mutex().
 */
#include "auth.h"

#include <cstdlib>
#include <mutex>

#include "bridge.h"
#include "config.h"
#include "logging.h"
#include "platform/files.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::auth";
}

std::string service_base_url() {
  if (const char* v = std::getenv("QUILL_TALK_SERVICE_URL"); v && *v) return v;
  return "https://api.quill-talk.app";
}

// --- the client ---------------------------------------------------------------

Task<std::optional<AuthSession>> AuthClient::current_session() {
  auto guard = co_await session_.lock();
  co_return session_.get();
}

Task<void> AuthClient::replace_session(AuthSession s) {
  auto guard = co_await session_.lock();
  session_.get() = std::move(s);
}

Task<std::optional<AuthSession>> AuthClient::take_session() {
  auto guard = co_await session_.lock();
  // exchange writes nullopt back; moving out of the optional alone would leave it engaged, holding
  // a session with moved-from strings.
  co_return std::exchange(session_.get(), std::nullopt);
}

Task<bool> AuthClient::replace_session_for(uint64_t attempt, AuthSession s) {
  auto guard = co_await session_.lock();
  // Tested under the lock that sign_out_session() also takes, so the two cannot interleave. If
  // attempt 3 is running and a sign-out raises the counter to 4, replace_session_for(3, ...)
  // returns false and the session stays empty.
  if (!login_attempt_current(attempt)) co_return false;
  session_.get() = std::move(s);
  co_return true;
}

Task<std::optional<AuthSession>> AuthClient::sign_out_session() {
  auto guard = co_await session_.lock();
  ++login_attempt_;
  co_return std::exchange(session_.get(), std::nullopt);
}

Result<std::shared_ptr<AuthClient>> build_auth_client(SessionFile* file) {
  auto http = HttpClient::build(HttpClientOptions::account());
  if (!http) return fail(std::move(http.error()).context("build account HTTP client"));
  // A session that cannot be loaded starts the client signed out rather than failing the build.
  // session_file() is evaluated only when no file is passed.
  return std::make_shared<AuthClient>(service_base_url(), *http, (file ? *file : session_file()).load());
}

void add_session_token_header(HttpRequest& req, std::string_view token) {
  if (req.build_error()) return;
  req.header("x-session-token", token);
}

// --- auth.json ------------------------------------------------------------------

Result<std::filesystem::path> auth_json_path() {
  auto dir = app_data_dir();
  if (!dir) return fail("LOCALAPPDATA missing");
  // A folder that cannot be made shows up as the failure to write the file.
  (void)platform::create_private_dir(*dir);
  return *dir / "auth.json";
}

namespace {

// A JSON string as the file has it: quotes, backslashes and control
// characters escaped (\u00XX with lower-case digits where there is no short
// form), everything else, UTF-8 included, as it is.
std::string json_quote(std::string_view s) {
  std::string out = "\"";
  // unsigned char keeps UTF-8 bytes from 0x80 up out of the control-character test below, where a
  // signed char would be negative and so less than 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

// Looks at the first character only, so a damaged reference still counts as one and load() rejects
// it instead of taking it for a token.
bool is_reference(std::string_view v) { return !v.empty() && v.front() == kProtectedTokenPrefix.front(); }

// The secret's name in a well-formed reference.
std::optional<std::string> reference_id(std::string_view v) {
  if (v.substr(0, kProtectedTokenPrefix.size()) != kProtectedTokenPrefix) return std::nullopt;
  auto id = v.substr(kProtectedTokenPrefix.size());
  // 32 digits are the 16 bytes of random_token(), which names the secrets in save(); the two
  // lengths must change together.
  if (id.size() != 32) return std::nullopt;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::string serialize_session_file(const AuthSession& s, std::string_view token_value) {
  return fmt::format("{{\n  \"session_token\": {},\n  \"openid\": {},\n  \"nickname\": {},\n  \"avatar\": {}\n}}",
                     json_quote(token_value), json_quote(s.openid), json_quote(s.nickname), json_quote(s.avatar));
}

std::optional<AuthSession> SessionFile::load() {
  auto path = path_();
  if (!path) return std::nullopt;
  auto text = platform::read_regular_file(*path, platform::kSessionFileCap);
  if (!text) return std::nullopt;
  auto s = parse_session(*text);
  if (!s) return std::nullopt;
  if (is_reference(s->session_token)) {
    auto id = reference_id(s->session_token);
    if (!id) return std::nullopt;
    auto token = secrets_.lookup(*id);
    if (!token) return std::nullopt;
    s->session_token = std::move(*token);
  }
  return s;
}

Status SessionFile::save(const AuthSession& s) {
  auto path = path_();
  if (!path) return fail(path.error());
  std::string id = random_token();
  // The secret is stored before the file that names it is written, so a failure here leaves
  // auth.json as it was. An error ends the save; a false result means the token goes into the file
  // itself.
  auto stored = secrets_.store(id, s.session_token);
  if (!stored) return fail(std::move(stored.error()).context("protect the session token"));
  std::string value;
  if (*stored) {
    value = std::string(kProtectedTokenPrefix) + id;
  } else {
    // Written in clear, such a token would read back as a reference.
    if (is_reference(s.session_token))
      return fail(Error("this token can only be stored in the Secret Service").context("protect the session token"));
    value = s.session_token;
    // exchange lets one caller alone see false, so concurrent saves log the warning once per
    // SessionFile.
    if (!warned_unprotected_.exchange(true)) {
      QUILL_LOG_WARN(kTarget, "no Secret Service answered: the session token is stored unprotected in auth.json");
    }
  }
  return platform::write_private_file(*path, serialize_session_file(s, value));
}

Status SessionFile::remove() {
  (void)secrets_.forget();
  auto path = path_();
  if (!path) return {};
  auto removed = platform::remove_file(*path);
  if (removed) return {};
  // Emptied, the file no longer reads as a session at the next start.
  auto emptied = platform::write_private_file(*path, "");
  if (emptied) return {};
  const auto& texts = emptied.error().texts();
  return fail(fmt::format("auth.json could be neither deleted ({}) nor emptied ({})", removed.error().outer(),
                          texts.empty() ? std::string() : texts.back()));
}

SessionFile& session_file() {
  // Declared before file, which keeps a reference to it: statics are destroyed in reverse order,
  // so the store outlives its user.
  static std::unique_ptr<SecretStore> store = make_secret_store();
  static SessionFile file(auth_json_path, *store);
  return file;
}

std::optional<AuthSession> load_session_file() { return session_file().load(); }

Status save_session_file(const AuthSession& s) { return session_file().save(s); }

}  // namespace quill
