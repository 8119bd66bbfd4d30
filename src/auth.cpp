#include "auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  co_return std::exchange(session_.get(), std::nullopt);
}

Task<bool> AuthClient::replace_session_for(uint64_t attempt, AuthSession s) {
  auto guard = co_await session_.lock();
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
  std::error_code ec;
  bool existed = std::filesystem::is_directory(*dir, ec);
  std::filesystem::create_directories(*dir, ec);
  if (!existed && !ec) ::chmod(dir->c_str(), 0700);
  return *dir / "auth.json";
}

namespace {

// A JSON string as the file has it: quotes, backslashes and control
// characters escaped (\u00XX with lower-case digits where there is no short
// form), everything else, UTF-8 included, as it is.
std::string json_quote(std::string_view s) {
  std::string out = "\"";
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

bool is_reference(std::string_view v) { return !v.empty() && v.front() == kProtectedTokenPrefix.front(); }

// The secret's name in a well-formed reference.
std::optional<std::string> reference_id(std::string_view v) {
  if (v.substr(0, kProtectedTokenPrefix.size()) != kProtectedTokenPrefix) return std::nullopt;
  auto id = v.substr(kProtectedTokenPrefix.size());
  if (id.size() != 32) return std::nullopt;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(id);
}

Status write_whole(const std::filesystem::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error(std::strerror(errno)).context("open auth.json"));
  // A file made earlier with a wider mode is narrowed too.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error(std::strerror(e)).context("set the mode of auth.json"));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return fail(Error(std::strerror(e)).context("write auth.json"));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(Error(std::strerror(errno)).context("write auth.json"));
  return {};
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
    if (!warned_unprotected_.exchange(true)) {
      QUILL_LOG_WARN(kTarget, "no Secret Service answered: the session token is stored unprotected in auth.json");
    }
  }
  return write_whole(*path, serialize_session_file(s, value));
}

Status SessionFile::remove() {
  (void)secrets_.forget();
  auto path = path_();
  if (!path) return {};
  if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
  int unlink_err = errno;
  // Emptied, the file no longer reads as a session at the next start.
  int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0 && ::close(fd) == 0) return {};
  return fail(fmt::format("auth.json could be neither deleted ({}) nor emptied ({})", std::strerror(unlink_err),
                          std::strerror(errno)));
}

SessionFile& session_file() {
  static std::unique_ptr<SecretStore> store = make_secret_store();
  static SessionFile file(auth_json_path, *store);
  return file;
}

std::optional<AuthSession> load_session_file() { return session_file().load(); }

Status save_session_file(const AuthSession& s) { return session_file().save(s); }

}  // namespace quill
