/*
 * Carries a QR sign-in from the start request to the stored session, and undoes it at sign-out.
 * start_login gets a state from the service, claims an attempt number, opens the login window and
 * spawns poll_login, which asks until the attempt is confirmed, expired, superseded or out of
 * time. The attempt number ties these steps together: the poll, the window's owner and the session
 * replacement are checked against it. Memory changes before the session file does, and both
 * coroutines that touch the file do so under one asynchronous mutex.
 */
#include "signin.h"

#include "engine.h"
#include "json_read.h"
#include "logging.h"
#include "service_endpoints.h"

namespace quill {

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "quill_talk::auth";

// Field readers of the replies: an absent key leaves the default.
Status read_bool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean for `{}`", it->type_name(), key));
  out = it->get<bool>();
  return {};
}

Status read_text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
  out = it->get<std::string>();
  return {};
}

// Null counts as an absent key here, while read_text refuses it.
Status read_optional_text(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
  out = it->get<std::string>();
  return {};
}

Status read_i64(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  // The JSON library stores non-negative integers as unsigned, so they are tested first:
  // 9223372036854775808 is refused here instead of wrapping to a negative number, while -5 goes on
  // to the signed read below.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return fail(fmt::format("invalid value: {} out of range for `{}`", v, key));
    out = static_cast<int64_t>(v);
    return {};
  }
  if (!it->is_number_integer()) return fail(fmt::format("invalid type: {}, expected an integer for `{}`", it->type_name(), key));
  out = it->get<int64_t>();
  return {};
}

Result<json> reply_object(std::string_view body) {
  auto j = parse_json_strict(body, "reply");
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(fmt::format("invalid type: {}, expected an object", j->type_name()));
  return j;
}

bool keeps_byte(unsigned char c, std::string_view also) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         also.find(static_cast<char>(c)) != std::string_view::npos;
}

// Works on bytes, not characters, so "é" in UTF-8 (C3 A9) becomes "%C3%A9". The two public
// encoders differ only in their arguments: "a b~" becomes "a+b%7E" from form_urlencode and
// "a%20b~" from percent_encode.
std::string escape(std::string_view text, std::string_view keep, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keeps_byte(c, keep)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // `c` is unsigned, which keeps this index within 0 to 15 for bytes of 0x80 and above.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The pointer in `env` is borrowed: a file given there must outlive the coroutines and blocking
// tasks that use it.
SessionFile& file_of(const SignInEnv& env) { return env.file ? *env.file : session_file(); }

// Leaves the session token out, because the result is meant for a reply.
nlohmann::ordered_json public_profile(const AuthSession& s) {
  nlohmann::ordered_json j;
  j["openid"] = s.openid;
  j["nickname"] = s.nickname;
  j["avatar"] = s.avatar;
  return j;
}

// Closes the login window if it is still the one `attempt` opened.
void close_own_window(AppHandle& app, AuthClient& auth, uint64_t attempt) {
  // The owner test and the close share the mutex that start_login holds while it swaps windows, so
  // a newer attempt's window cannot slip in between them. Zero marks the window as unowned.
  std::lock_guard lk(auth.login_window_mutex());
  if (auth.login_window_owner() != attempt) return;
  auth.login_window_owner() = 0;
  if (app.window_exists(kLoginWindowLabel)) (void)app.request_close(kLoginWindowLabel);
}

}  // namespace

Result<WechatStartResponse> decode_start_response(std::string_view body) {
  auto j = reply_object(body);
  if (!j) return fail(j.error());
  WechatStartResponse r;
  // Without this test a missing `ok` would keep its default of false and pass for a refusal by the
  // service.
  if (j->find("ok") == j->end()) return fail("missing field `ok`");
  // The list runs each reader, in this order, before the loop looks at the first result. With both
  // `state` and `appid` of a wrong type, the error names `state`.
  for (auto st : {read_bool(*j, "ok", r.ok), read_text(*j, "state", r.state), read_text(*j, "appid", r.appid),
                  read_text(*j, "redirect_uri", r.redirect_uri), read_i64(*j, "expires_at", r.expires_at),
                  read_optional_text(*j, "error", r.error)})
    if (!st) return fail(st.error());
  return r;
}

Result<WechatPollResponse> decode_poll_response(std::string_view body) {
  auto j = reply_object(body);
  if (!j) return fail(j.error());
  WechatPollResponse r;
  for (auto st : {read_bool(*j, "ok", r.ok), read_text(*j, "status", r.status), read_optional_text(*j, "token", r.token),
                  read_optional_text(*j, "nickname", r.nickname), read_optional_text(*j, "avatar", r.avatar),
                  read_optional_text(*j, "openid", r.openid)})
    if (!st) return fail(st.error());
  return r;
}

std::string form_urlencode(std::string_view text) { return escape(text, "*-._", true); }

std::string percent_encode(std::string_view text) { return escape(text, "-._~", false); }

WindowSpec login_window_spec(std::string url) {
  WindowSpec w;
  w.label = std::string(kLoginWindowLabel);
  w.title = "微信扫码登录";
  w.width = 360;
  w.height = 480;
  w.visible = true;
  w.remote_url = std::move(url);
  return w;
}

// The clock must be set in any environment that reaches poll_login, which dereferences it without
// a test.
SignInEnv default_sign_in_env() {
  SignInEnv env;
  env.clock = steady_engine_clock();
  return env;
}

Task<Result<LoginStartInfo>> start_login(std::shared_ptr<AppHandle> app, std::shared_ptr<AuthClient> auth,
                                         SignInEnv env) {
  // The start request; a rejection names the step, never the cause.
  HttpRequest req = service_request(auth->base_url(), Endpoint::WechatStart, {});
  auto sending = auth->client()->send(std::move(req));
  HttpResult res = co_await std::move(sending);
  if (!res) co_return fail("post wechat/start");
  if (!res->success()) co_return fail(fmt::format("wechat/start http {}", status_text(res->status)));
  auto start = decode_start_response(res->body);
  if (!start) co_return fail("decode wechat/start");
  if (!start->ok) co_return fail(fmt::format("wechat/start: {}", body_excerpt(start->error.value_or(""))));

  // From here on this is the one attempt: older polls stop at their next
  // turn, and the window it opens is its own.
  uint64_t attempt = auth->begin_login_attempt();
  {
    // Held from closing the old window until the new one has its owner, so an older poll that is
    // just ending cannot close the new window. Ownership is cleared first, so a failure below
    // leaves no attempt as owner. Nothing in this block may suspend, since the coroutine could
    // resume and unlock on another thread.
    std::lock_guard lk(auth->login_window_mutex());
    auth->login_window_owner() = 0;
    if (app->window_exists(kLoginWindowLabel)) (void)app->request_close(kLoginWindowLabel);
    auto url = login_page_url(auth->base_url(), *start);
    if (!url) co_return fail(fmt::format("login url: {}", url.error().outer()));
    auto made = app->create_window(login_window_spec(std::move(*url)));
    if (!made) co_return fail(fmt::format("create wechat-login window: {}", made.error().outer()));
    auth->login_window_owner() = attempt;
  }

  // The poll outlives this coroutine, so the task gets its own copies. The state is copied too,
  // not moved, because the reply below still reads it.
  app->async_runtime().spawn([app, auth, state = start->state, attempt, env]() mutable -> Task<void> {
    auto poll = poll_login(std::move(app), std::move(auth), std::move(state), attempt, std::move(env));
    co_await std::move(poll);
  });
  co_return LoginStartInfo{start->state, start->appid, start->redirect_uri, start->expires_at};
}

// g++ 12 inlines the coroutine frame's class-specific allocation here and then
// mistakes its matching class-specific delete for a mismatched one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<void> poll_login(std::shared_ptr<AppHandle> app, std::shared_ptr<AuthClient> auth, std::string state,
                      uint64_t attempt, SignInEnv env) {
  EngineClock& clock = *env.clock;
  const auto started = clock.now();
  std::optional<AuthSession> confirmed;
  for (;;) {
    // The elapsed time is cut to whole seconds: with the default limit of 301, a test at 300.9 s
    // allows one more wait and request, and one at 301.0 s ends the loop. The poll can therefore
    // finish somewhat after the limit.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started) >= env.timings.limit) break;
    co_await clock.sleep(env.timings.poll_interval);
    // An attempt superseded during the wait stops here, before it sends another request.
    if (!auth->login_attempt_current(attempt)) break;
    // The state goes into the address percent-encoded, so that no byte of
    // it can change the address's structure.
    HttpRequest req = service_request(auth->base_url(), Endpoint::WechatPoll, {}, "state=" + percent_encode(state));
    auto sending = auth->client()->send(std::move(req));
    HttpResult res = co_await std::move(sending);
    // Transport failures, HTTP error statuses and unreadable replies are logged and the loop goes
    // on, so a short outage does not end the sign-in; the time limit still bounds the retries.
    if (!res) {
      QUILL_LOG_WARN(kTarget, "auth poll send: {:#}", res.error().error);
      continue;
    }
    if (!res->success()) {
      QUILL_LOG_WARN(kTarget, "auth poll http {}", status_text(res->status));
      continue;
    }
    auto reply = decode_poll_response(res->body);
    if (!reply) {
      QUILL_LOG_WARN(kTarget, "auth poll decode: {:#}", reply.error());
      continue;
    }
    if (!reply->ok) continue;
    if (reply->status == "confirmed") {
      // Without a token there is no session to sign in with: keep asking.
      if (!reply->token || reply->token->empty()) continue;
      confirmed = AuthSession{*reply->token, reply->openid.value_or(""), reply->nickname.value_or(""),
                              reply->avatar.value_or("")};
      break;
    }
    // Any other status, an empty one included, means ask again.
    if (reply->status == "expired") break;
  }

  // Runs on every way out of the loop. After a sign-out the window may still belong to this
  // attempt and is closed; after a newer attempt has taken it, the owner test leaves it alone.
  close_own_window(*app, *auth, attempt);
  // A newer attempt or a sign-out took over: this one ends quietly.
  if (!auth->login_attempt_current(attempt)) co_return;
  // An expired code and a reached time limit both end here, and the page gets the same event for
  // either.
  if (!confirmed) {
    (void)app->emit("auth:expired", nullptr);
    co_return;
  }
  // The attempt can still be superseded after the test above, so its number goes along; a false
  // result ends the poll with no file write and no event.
  auto replacing = auth->replace_session_for(attempt, *confirmed);
  if (!co_await std::move(replacing)) co_return;
  {
    // Kept until the save has finished. sign_out takes the session out of memory before it asks
    // for this lock, so either the comparison below notices the sign-out, or the file removal
    // waits and runs after the save.
    auto file_lock = co_await auth->session_file_mutex().lock();
    // The file follows memory: a sign-out or a newer sign-in since the
    // replacement decides what it holds.
    auto now = co_await auth->current_session();
    // Returning here skips the login event as well as the save.
    if (now != confirmed) co_return;
    SessionFile* file = &file_of(env);
    auto save = [file, s = *confirmed]() { return file->save(s); };
    auto saving = app->async_runtime().spawn_blocking(std::move(save));
    Status saved = co_await std::move(saving);
    // A failed save does not undo the sign-in: the session is already in memory, so the event
    // below is still sent.
    if (!saved) QUILL_LOG_ERROR(kTarget, "save session: {:#}", saved.error());
  }
  (void)app->emit("auth:logged_in",
                  json{{"openid", confirmed->openid}, {"nickname", confirmed->nickname}, {"avatar", confirmed->avatar}});
}
#pragma GCC diagnostic pop

Task<nlohmann::ordered_json> sign_in_status(AuthClient& auth) {
  auto s = co_await auth.current_session();
  if (!s) co_return nullptr;
  co_return public_profile(*s);
}

Task<Status> sign_out(std::shared_ptr<AppHandle> app, std::shared_ptr<AuthClient> auth, SignInEnv env) {
  // The session leaves memory first; the token for the service's request survives only in `taken`.
  // The file lock is not held during that request, so a slow service does not block other users of
  // the file.
  auto taken = co_await auth->sign_out_session();
  if (taken) {
    // Best effort: the reply, its status and any failure are ignored.
    HttpRequest req = service_request(auth->base_url(), Endpoint::Logout, taken->session_token);
    req.timeout(env.timings.logout_timeout);
    auto sending = auth->client()->send(std::move(req));
    (void)co_await std::move(sending);
  }
  // Reached even when no session was in memory, so a leftover file is removed too. Only this
  // removal decides the returned Status.
  auto file_lock = co_await auth->session_file_mutex().lock();
  SessionFile* file = &file_of(env);
  auto remove = [file]() { return file->remove(); };
  auto removing = app->async_runtime().spawn_blocking(std::move(remove));
  Status removed = co_await std::move(removing);
  co_return removed;
}

}  // namespace quill
