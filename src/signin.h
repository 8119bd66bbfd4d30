// Sign-in by WeChat QR code, the sign-in status and sign-out.
//
// `auth_start_login` asks the service for a login attempt, opens the login
// window on the service's page (a remote page: no command bridge, no page
// API) and starts `poll_login` on the shell's runtime, which asks the service
// every 2 s whether the attempt was confirmed. One attempt at a time: a new
// attempt or a sign-out makes the older poll stop without signing in, and a
// poll closes the login window only while that window is its own.
//
// The session token never leaves this module in a log line, an event, a
// reply or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth.h"
#include "error.h"
#include "platform/shell.h"
#include "runtime.h"

namespace quill {

class EngineClock;

// The service's answer to the start request.
struct WechatStartResponse {
  bool ok = false;
  std::string state;
  std::string appid;
  std::string redirect_uri;
  int64_t expires_at = 0;
  std::optional<std::string> error;
};
// `ok` is required; the other keys default when absent; unknown keys are
// ignored; a key given twice, a wrong type or null where only text may stand
// is an error.
Result<WechatStartResponse> decode_start_response(std::string_view body);

// The service's answer to a poll; every key is optional.
struct WechatPollResponse {
  bool ok = false;
  std::string status;
  std::optional<std::string> token;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar;
  std::optional<std::string> openid;
};
Result<WechatPollResponse> decode_poll_response(std::string_view body);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// space becomes "+", every other byte a %XX escape (upper-case digits).
std::string form_urlencode(std::string_view text);
// A query value: every byte but letters, digits and "-._~" as a %XX escape.
std::string percent_encode(std::string_view text);

// The login page: base_url + "/login.html?state=..&appid=..&redirect_uri=..",
// form-encoded; an error carries the address parser's text.
Result<std::string> login_page_url(std::string_view base_url, const WechatStartResponse& start);

inline constexpr std::string_view kLoginWindowLabel = "wechat-login";
// The login window: 360 x 480, titled "微信扫码登录", on `url`.
WindowSpec login_window_spec(std::string url);

// The sign-in's waits; tests shorten them or drive them with a manual clock.
struct SignInTimings {
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::seconds limit{301};  // whole seconds since the start, tested before each wait
  std::chrono::milliseconds logout_timeout{2000};
};

// What the account commands use besides the account client. Registered as
// shared state by tests; the commands use `default_sign_in_env` otherwise.
struct SignInEnv {
  std::shared_ptr<EngineClock> clock;
  SignInTimings timings;
  SessionFile* file = nullptr;  // nullptr: the process's auth.json
};
SignInEnv default_sign_in_env();

// What `auth_start_login` replies.
struct LoginStartInfo {
  std::string state;
  std::string appid;
  std::string redirect_uri;
  int64_t expires_at = 0;
};

// The command bodies. `start_login` fails with the step's text ("post
// wechat/start", "wechat/start http 404 Not Found", "decode wechat/start",
// "wechat/start: <service's error>", "login url: ..", "create wechat-login
// window: ..").
Task<Result<LoginStartInfo>> start_login(std::shared_ptr<AppHandle> app, std::shared_ptr<AuthClient> auth,
                                         SignInEnv env);
// The poll of attempt `attempt` (see AuthClient::begin_login_attempt).
Task<void> poll_login(std::shared_ptr<AppHandle> app, std::shared_ptr<AuthClient> auth, std::string state,
                      uint64_t attempt, SignInEnv env);
// Null when signed out, else {openid, nickname, avatar}.
Task<nlohmann::ordered_json> sign_in_status(AuthClient& auth);
// Signs out: forgets the session, tells the service (best effort, bounded by
// the logout time-out), deletes auth.json and the stored secret. An error
// only when auth.json could neither be deleted nor emptied.
Task<Status> sign_out(std::shared_ptr<AppHandle> app, std::shared_ptr<AuthClient> auth, SignInEnv env);

}  // namespace quill
